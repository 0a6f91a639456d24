#pragma once

// Tree readers of the records a calendar transfer plan carries (job options): the same record
// declarations as the store's text readers, read from a value tree. Records are lenient (other
// members are read past); in the array form of an event the last two members may be left off.

#include <expected>
#include <vector>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/store/records/calendar_plan.hpp"

namespace quillmere::core::json {

std::expected<std::vector<store::records::EventTransferItem>, contracts::json::Error>
event_transfer_items_from_value(const contracts::json::Value& value);
std::expected<store::records::Event, contracts::json::Error> event_from_value(
    const contracts::json::Value& value);
std::expected<store::records::Calendar, contracts::json::Error> calendar_from_value(
    const contracts::json::Value& value);

}  // namespace quillmere::core::json
