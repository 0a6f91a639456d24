/*
 * Null-returning lookups let callers test for a missing or mistyped JSON member without
 * exceptions; two small builders supply a capability list and a string array.
 */
#pragma once

// Small readers of JMAP answers shared by the calendar reads and writes.

#include <string>
#include <string_view>
#include <vector>

#include "transport/session.hpp"

namespace quillmere::jmap::calendar::detail {

using transport::Json;

inline constexpr std::string_view kFieldMissing = "JMAP result field is missing";

inline std::vector<std::string> calendar_capabilities() {
    return {std::string(transport::kCalendarsCapability)};
}

// Also null when `object` is not an object. The result points into `object` and must not outlive
// it.
inline const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

inline const Json* string_member(const Json& object, std::string_view name) {
    const Json* found = member(object, name);
    return found != nullptr && found->is_string() ? found : nullptr;
}

inline Json string_array(const std::vector<std::string>& texts) {
    // Made as an array up front, so no texts give [] rather than null.
    Json out = Json::array();
    for (const auto& text : texts)
        out.push_back(text);
    return out;
}

}  // namespace quillmere::jmap::calendar::detail
