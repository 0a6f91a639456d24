/*
 * Checks how a Retry-After value becomes a delay, given the current time and a fallback. A value
 * is either a count of seconds or a date, and the result also tells whether the delay came from
 * the server. Delays from the server are held between 1 second and 4294967295 seconds, while a
 * value that cannot be read yields the caller's fallback as it is. The clock is passed in, so the
 * date cases give the same result on every run.
 */
#include "quillmere/contracts/support/retry_after.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::contracts::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The date of the cases below: Sun, 06 Nov 1994 08:49:37 GMT.
constexpr sys_seconds kDate = sys_days{1994y / November / 6} + 8h + 49min + 37s;
constexpr seconds kFallback = 60s;

// The value owns its text, because one row builds its string at run time and a view of that
// temporary would dangle once the table is initialised.
struct Case {
    std::optional<std::string> value;
    system_clock::time_point now;
    RetryAfter expected;
};

// Too large a number has two outcomes: 18446744073709551615 still fits 64 bits and is capped, but
// 25 nines do not fit and give the fallback. Parts of a second round up, so 90.5 s left becomes 91
// and 1001 ms becomes 2. A date without seconds is read as 08:49:00, 37 s earlier, which leaves 53
// of the 90.
TEST(ParseRetryAfter, EdgeCases) {
    const system_clock::time_point now = kDate - 90s;
    // The flag is false here, so a row expecting the fallback also fails if the delay is wrongly
    // credited to the server.
    const RetryAfter fallback{kFallback, false};
    const Case cases[] = {
        {std::nullopt, now, fallback},
        {"", now, fallback},
        {" \t ", now, fallback},
        // Unicode blanks only: NBSP, ideographic space.
        {"\xc2\xa0\xe3\x80\x80", now, fallback},
        {"120", now, {120s, true}},
        {"0120", now, {120s, true}},
        {"  120\t", now, {120s, true}},
        {"\xe2\x80\x83"
         "120\xc2\x85",
         now,
         {120s, true}},
        {"0", now, {1s, true}},
        {"4294967295", now, {4294967295s, true}},
        {"4294967296", now, {4294967295s, true}},
        {"18446744073709551615", now, {4294967295s, true}},
        {std::string(25, '9'), now, fallback},
        {"+120", now, fallback},
        {"-5", now, fallback},
        {"1.5", now, fallback},
        {"12 0", now, fallback},
        {"soon", now, fallback},
        // Preferred HTTP form.
        {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 90s - 500ms, {91s, true}},
        {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 90s, {90s, true}},
        {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 1ms, {1s, true}},
        {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 1001ms, {2s, true}},
        // A sub-millisecond remainder of the current time truncates toward zero.
        {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 90s - 250us, {90s, true}},
        {"Sun, 06 Nov 1994 08:49:37 GMT", kDate, {1s, true}},
        {"Sun, 06 Nov 1994 08:49:37 GMT", kDate + 1h, {1s, true}},
        // Same moment, other accepted spellings.
        {"06 Nov 1994 08:49:37 GMT", kDate - 90s, {90s, true}},
        {"sun, 6 nov 1994 08:49:37 gmt", kDate - 90s, {90s, true}},
        {"Sun, 06 Nov 1994 08:49:37 +0000", kDate - 90s, {90s, true}},
        {"Sun, 06 Nov 1994 10:49:37 +0200", kDate - 90s, {90s, true}},
        {"Sun, 06 Nov 1994 03:49:37 EST", kDate - 90s, {90s, true}},
        {"Sun, 06 Nov 1994 08:49 GMT", kDate - 90s, {53s, true}},
        // +0200 names the instant two hours earlier than the same clock reading in GMT.
        {"Sun, 06 Nov 1994 08:49:37 +0200", kDate - 2h - 90s, {90s, true}},
        // Obsolete HTTP forms are refused.
        {"Sunday, 06-Nov-94 08:49:37 GMT", kDate - 90s, fallback},
        {"Sun Nov  6 08:49:37 1994", kDate - 90s, fallback},
        // Broken dates.
        {"Sun, 31 Nov 1994 08:49:37 GMT", kDate - 90s, fallback},
        {"Sun, 06 Nov 1994 24:00:00 GMT", kDate - 90s, fallback},
        {"Sun, 06 Nov 1994 08:49:37", kDate - 90s, fallback},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", kDate - 90s, fallback},
        {"Sun 06 Nov 1994 08:49:37 GMT", kDate - 90s, fallback},
        // A far date is capped at the 32-bit maximum without overflow.
        {"Fri, 31 Dec 9999 23:59:59 GMT", kDate, {4294967295s, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        // An absent header stays nullopt instead of turning into an empty text. The view points
        // into the table row, which outlives the call.
        const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        const RetryAfter got = parse_retry_after(value, c.now, kFallback);
        EXPECT_EQ(got.delay, c.expected.delay);
        EXPECT_EQ(got.from_server, c.expected.from_server);
    }
}

TEST(ParseRetryAfter, FallbackIsTheCallersUnchanged) {
    const auto now = system_clock::now();
    EXPECT_EQ(parse_retry_after(std::nullopt, now, 30s), (RetryAfter{30s, false}));
    // The lower bound of 1 second is for server values; a fallback of zero comes back as zero.
    EXPECT_EQ(parse_retry_after("x", now, 0s), (RetryAfter{0s, false}));
}

}  // namespace
}  // namespace quillmere::contracts::support
