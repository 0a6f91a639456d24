#pragma once

#include <string>
#include <vector>

#include "quillmere/graph/calendar.hpp"

namespace quillmere::graph::calendar {

// The id and change key of every event of `calendar` whose calendar-UID property is `uid`.
ProviderTask<std::vector<Value>> find_by_uid(GraphProvider& provider, const RemoteRef& calendar,
                                             const std::string& uid);

// "calendar-create:" + SHA-256 (hex) of the calendar id + ":" + the UID.
std::string creation_key(const RemoteRef& calendar, const std::string& uid);

}  // namespace quillmere::graph::calendar
