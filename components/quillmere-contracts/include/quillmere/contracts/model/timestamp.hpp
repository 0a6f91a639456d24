#pragma once

#include <chrono>

namespace quillmere::contracts::model {

// A point in time, UTC, nanosecond precision (the account and message records). Its JSON form
// is RFC 3339 (json::Rfc3339).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace quillmere::contracts::model
