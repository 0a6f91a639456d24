/*
 * Converts calendars, event transfers and their steps to and from JSON through the shared codecs.
 * Reading a transfer plan has two levels: from_json accepts what the codec accepts, and
 * from_stored builds on it with limits on version and size.
 */
#include "quillmere/store/records/calendar_plan.hpp"

namespace quillmere::store::records {

namespace cj = contracts::json;

namespace {
constexpr std::size_t kMaxPlanSources = 256;
}

std::expected<Calendar, cj::Error> Calendar::from_json(cj::Reader& reader) {
    return cj::read<Calendar>(reader);
}

std::expected<std::vector<EventTransferItem>, cj::Error> EventTransferItem::from_json(
    cj::Reader& reader) {
    return cj::read<std::vector<EventTransferItem>>(reader);
}

// Appends to out and keeps what it already holds.
void EventTransferPlan::to_json(std::string& out) const {
    out += cj::to_json(*this);
}

std::expected<EventTransferPlan, cj::Error> EventTransferPlan::from_json(std::string_view text) {
    return cj::from_json<EventTransferPlan>(text);
}

StoreResult<EventTransferPlan> EventTransferPlan::from_stored(std::string_view text) {
    auto plan = from_json(text);
    if (!plan)
        return std::unexpected(lib::json_error(plan.error()));
    // Only version 1 with 1 to 256 sources passes; an empty list or 257 sources is refused as
    // invalid, apart from the JSON error for text that cannot be read.
    if (plan->version != 1 || plan->sources.empty() || plan->sources.size() > kMaxPlanSources)
        return std::unexpected(StoreError::invalid("Unsupported calendar transfer"));
    return std::move(*plan);
}

}  // namespace quillmere::store::records

namespace quillmere::store::lib {

void write_item_state(records::EventTransferStep step, std::string& out) {
    cj::append_string(out, cj::Codec<records::EventTransferStep>::enumeration.name_of(step));
}

std::expected<records::EventTransferStep, ReadError> item_state_from_json(cj::Reader& reader) {
    return cj::read<records::EventTransferStep>(reader);
}

}  // namespace quillmere::store::lib
