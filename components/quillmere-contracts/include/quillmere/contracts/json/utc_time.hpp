#pragma once

#include <chrono>

namespace quillmere::contracts::json {

// Nanoseconds counted in 128 bits: 64 bits end in the years 1677 and 2262, and servers send
// years such as 1601 and 9999 as "never" or "always".
__extension__ typedef __int128 UtcTicks;
using UtcNanoseconds = std::chrono::duration<UtcTicks, std::nano>;

// An instant in UTC with nanosecond precision, far beyond the years 0001 to 9999 either way.
// Built and compared like any sys_time; its count() is 128 bits wide, so convert with
// std::chrono::floor / duration_cast rather than narrowing the count by hand.
using UtcTime = std::chrono::sys_time<UtcNanoseconds>;

}  // namespace quillmere::contracts::json
