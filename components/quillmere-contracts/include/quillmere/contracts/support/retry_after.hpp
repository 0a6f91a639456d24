#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quillmere::contracts::support {

struct RetryAfter {
    // Whole seconds, 1 to 4294967295 when taken from the header; else the caller's fallback.
    std::chrono::seconds delay{};
    // True when `delay` came from the header.
    bool from_server = false;

    friend bool operator==(const RetryAfter&, const RetryAfter&) = default;
};

// Reads an HTTP Retry-After value: a count of seconds (0 counts as 1, anything above
// 4294967295 as 4294967295) or an RFC 2822 date-time (the preferred HTTP date form among them;
// the RFC 850 and asctime forms are refused), measured from `now` and rounded up to whole
// seconds, at least 1. An absent, empty or unreadable value gives `fallback` unchanged.
//
// The answer is the server's value as announced. The wait the system acts on is capped where
// the throttling error is built (ProviderError::throttled, kMaxThrottleDelay).
RetryAfter parse_retry_after(std::optional<std::string_view> value,
                             std::chrono::system_clock::time_point now,
                             std::chrono::seconds fallback);

}  // namespace quillmere::contracts::support
