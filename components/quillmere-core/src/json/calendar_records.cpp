/*
 * Decodes JSON values into event and calendar store records, each function fixing one target type
 * for the shared codec and handing back its result or error unchanged, so callers need not
 * instantiate the codec templates themselves.
 */
#include "quillmere/core/json/calendar_records.hpp"

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::core::json {

namespace cj = contracts::json;
namespace records = store::records;

std::expected<std::vector<records::EventTransferItem>, cj::Error> event_transfer_items_from_value(
    const cj::Value& value) {
    return cj::from_value<std::vector<records::EventTransferItem>>(value);
}

std::expected<records::Event, cj::Error> event_from_value(const cj::Value& value) {
    return cj::from_value<records::Event>(value);
}

std::expected<records::Calendar, cj::Error> calendar_from_value(const cj::Value& value) {
    return cj::from_value<records::Calendar>(value);
}

}  // namespace quillmere::core::json
