#pragma once

#include "quillmere/contracts/json/utc_time.hpp"

namespace quillmere::contracts::model {

// A point in time, UTC, nanosecond precision (the account and message records). Its JSON form
// is RFC 3339 (json::Rfc3339).
using Timestamp = json::UtcTime;

}  // namespace quillmere::contracts::model
