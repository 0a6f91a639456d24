/*
 * Turns an optional Retry-After style value into a wait in whole seconds, plus a flag that is true
 * when the wait came from the value and false when it is the caller's fallback. parse_retry_after
 * trims the text, then reads a run of digits as a count of seconds and hands other text to
 * parse_date_time, whose result is measured against `now`. The date parser drives a Scanner from
 * left to right and gives up at the first token that does not fit, so a half-read date never
 * yields a wait. Both forms end up between one second and kMaxDelaySeconds.
 */
#include "quillmere/contracts/support/retry_after.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::contracts::support {

namespace {

using namespace std::chrono;

// Upper limit for both the numeric and the date form. It is held as a signed 64-bit value because
// it is compared with, and stored through, signed second counts.
constexpr std::int64_t kMaxDelaySeconds = 4294967295;

// Length of a Unicode White_Space character at the start (`front`) or end of `text`, 0 if none.
std::size_t white_space_length(std::string_view text, bool front) {
    if (text.empty()) {
        return 0;
    }
    const unsigned char edge = static_cast<unsigned char>(front ? text.front() : text.back());
    if ((edge >= 9 && edge <= 13) || edge == 32) {
        return 1;
    }
    // UTF-8 encodings of the characters longer than one byte. Whole encodings are compared, so the
    // caller removes two or three bytes at once and does not cut a character in half.
    static constexpr std::array<std::string_view, 19> kWide = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
    };
    for (std::string_view w : kWide) {
        if (front ? text.starts_with(w) : text.ends_with(w)) {
            return w.size();
        }
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    // A length of 0 ends the loop, and empty text also gives 0, so text made only of white space
    // shrinks to an empty view here and the second loop does nothing.
    while (std::size_t n = white_space_length(text, true)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = white_space_length(text, false)) {
        text.remove_suffix(n);
    }
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A cursor over the date-time text; folding white space between tokens is spaces and tabs.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // Returns how many blanks were passed, which lets the parser use one call both for optional
    // space (result ignored) and for required space (result 0 is refused).
    std::size_t skip_blanks() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
            ++pos_;
        }
        return pos_ - start;
    }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Gives the letters at the cursor as a view into the original text. With no letter there the
    // view is empty and the cursor stays put, so callers have to reject the empty case themselves
    // or through a failed lookup.
    std::string_view word() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_alpha(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    // Takes the whole run of digits, however long. Length limits are left to the caller, which
    // needs the digit count to tell a two-digit year from a four-digit one.
    std::string_view number() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    bool peek_alpha() const { return pos_ < text_.size() && is_alpha(text_[pos_]); }

  private:
    std::string_view text_;
    // Never passes text_.size(): each advance first checks that a character is left.
    std::size_t pos_ = 0;
};

// Has no overflow check. It relies on callers passing digits only and limiting their number
// beforehand; the longest input here is a four-digit year.
int to_int(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<unsigned> month_number(std::string_view name) {
    // The order matters, since the month number is the index plus one: "jan" at index 0 gives 1.
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (ascii_iequals(name, kMonths[i])) {
            return static_cast<unsigned>(i + 1);
        }
    }
    return std::nullopt;
}

bool is_day_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                              "fri", "sat", "sun"};
    for (std::string_view d : kDays) {
        if (ascii_iequals(name, d)) {
            return true;
        }
    }
    return false;
}

// Offset from UTC in minutes of a zone name; military letters count as unknown, i.e. UTC.
std::optional<int> zone_offset(std::string_view name) {
    struct Zone {
        std::string_view name;
        int minutes;
    };
    // Minutes east of UTC, so American zones are negative: "est" is five hours behind, -300.
    static constexpr std::array<Zone, 11> kZones = {{
        {"ut", 0},
        {"gmt", 0},
        {"z", 0},
        {"est", -300},
        {"edt", -240},
        {"cst", -360},
        {"cdt", -300},
        {"mst", -420},
        {"mdt", -360},
        {"pst", -480},
        {"pdt", -420},
    }};
    for (const Zone& z : kZones) {
        if (ascii_iequals(name, z.name)) {
            return z.minutes;
        }
    }
    // "z" was already matched in the table. The other single letters give 0, for example "A",
    // while "J" falls through and is refused.
    if (name.size() == 1 && ascii_lower(name[0]) != 'j') {
        return 0;
    }
    return std::nullopt;
}

// RFC 2822 date-time: [day-name ","] day month year hour ":" minute [":" second] zone.
std::optional<sys_seconds> parse_date_time(std::string_view text) {
    Scanner in(text);
    in.skip_blanks();
    if (in.peek_alpha()) {
        // The name only has to be one of the seven weekdays; it is not compared with the date that
        // follows.
        if (!is_day_name(in.word())) {
            return std::nullopt;
        }
        in.skip_blanks();
        if (!in.take(',')) {
            return std::nullopt;
        }
        in.skip_blanks();
    }
    // One or two digits are accepted for the day, unlike the hour, minute and second, which need
    // exactly two. Whether the day exists in its month is settled by date.ok() at the end.
    const std::string_view day_text = in.number();
    if (day_text.empty() || day_text.size() > 2) {
        return std::nullopt;
    }
    if (in.skip_blanks() == 0) {
        return std::nullopt;
    }
    const auto month_value = month_number(in.word());
    if (!month_value || in.skip_blanks() == 0) {
        return std::nullopt;
    }
    const std::string_view year_text = in.number();
    if (year_text.size() < 2 || year_text.size() > 4 || in.skip_blanks() == 0) {
        return std::nullopt;
    }
    // Four digits are taken as they stand. With fewer, 49 becomes 2049, 50 becomes 1950 and 103
    // becomes 2003. The digit count decides, not the value, so "0049" stays year 49.
    int year_value = to_int(year_text);
    // Obsolete two- and three-digit years.
    if (year_text.size() == 2) {
        year_value += year_value < 50 ? 2000 : 1900;
    } else if (year_text.size() == 3) {
        year_value += 1900;
    }
    const std::string_view hour_text = in.number();
    // The colon must touch the digits, because no blanks are skipped between number() and take().
    if (hour_text.size() != 2 || !in.take(':')) {
        return std::nullopt;
    }
    const std::string_view minute_text = in.number();
    if (minute_text.size() != 2) {
        return std::nullopt;
    }
    int second_value = 0;
    if (in.take(':')) {
        const std::string_view second_text = in.number();
        if (second_text.size() != 2) {
            return std::nullopt;
        }
        second_value = to_int(second_text);
    }
    // The zone must be set off by a blank: "10:00:00 +0000" passes and "10:00:00+0000" does not.
    if (in.skip_blanks() == 0) {
        return std::nullopt;
    }
    int offset_minutes = 0;
    // The minus is tried only when no plus was taken, so at most one sign is consumed and "+-0100"
    // fails on the empty number that follows.
    const bool plus = in.take('+');
    const bool minus = !plus && in.take('-');
    if (plus || minus) {
        const std::string_view zone = in.number();
        if (zone.size() != 4) {
            return std::nullopt;
        }
        const int hh = to_int(zone.substr(0, 2));
        const int mm = to_int(zone.substr(2, 2));
        if (mm > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together: "-0330" gives -(3 * 60 + 30) = -210.
        offset_minutes = (minus ? -1 : 1) * (hh * 60 + mm);
    } else {
        const auto named = zone_offset(in.word());
        if (!named) {
            return std::nullopt;
        }
        offset_minutes = *named;
    }
    // Blanks may trail the zone, but anything else left over refuses the whole text.
    in.skip_blanks();
    if (!in.at_end()) {
        return std::nullopt;
    }
    const int hour_value = to_int(hour_text);
    const int minute_value = to_int(minute_text);
    const year_month_day date{year{year_value}, month{*month_value},
                              day{static_cast<unsigned>(to_int(day_text))}};
    // Second 60 is let through for leap seconds; the addition below carries it into the next
    // minute, so 23:59:60 becomes midnight of the next day. date.ok() refuses days such as 30
    // February.
    if (!date.ok() || hour_value > 23 || minute_value > 59 || second_value > 60) {
        return std::nullopt;
    }
    // Subtracting the offset turns local time into UTC: 10:00 at -0500 is 10:00 + 300 minutes =
    // 15:00.
    return sys_days{date} + hours{hour_value} + minutes{minute_value} + seconds{second_value} -
           minutes{offset_minutes};
}

}  // namespace

// An absent, blank or unreadable value returns `fallback` exactly as passed in, without applying
// the limits that bind a parsed wait.
RetryAfter parse_retry_after(std::optional<std::string_view> value, system_clock::time_point now,
                             seconds fallback) {
    const RetryAfter fallback_answer{fallback, false};
    if (!value) {
        return fallback_answer;
    }
    const std::string_view text = trim(*value);
    if (text.empty()) {
        return fallback_answer;
    }
    // The text is known not to be empty here, so `true` cannot survive without at least one digit.
    // A sign makes the text non-numeric: "-5" goes to the date parser, which finds no day and
    // refuses it.
    bool numeric = true;
    for (char c : text) {
        numeric = numeric && is_digit(c);
    }
    if (numeric) {
        std::uint64_t count = 0;
        bool fits = true;
        for (char c : text) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, since unsigned overflow would wrap silently. With count
            // 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes, while
            // a digit of 6 lowers the bound by one and stops the loop.
            if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
                break;
            }
            count = count * 10 + digit;
        }
        if (fits) {
            // A count of 0 becomes 1 and a huge one becomes the limit. Clamping first also
            // guarantees that the cast to a signed type keeps the value.
            const auto bounded = std::clamp<std::uint64_t>(count, 1, kMaxDelaySeconds);
            return RetryAfter{seconds(static_cast<std::int64_t>(bounded)), true};
        }
        // Too long for 64 bits: not a date-time either, so this ends with the fallback.
    }
    const auto at = parse_date_time(text);
    if (!at) {
        return fallback_answer;
    }
    // Milliseconds truncated toward zero, at least 1, then rounded up to whole seconds.
    // Computed on milliseconds: a far date in nanoseconds would overflow.
    const auto now_ms = floor<milliseconds>(now);
    // now_ms was rounded down, so the difference below is too large by the part cut off. Taking
    // one off restores truncation. With now at 9.9995 s and a date at 12 s, 12000 - 9999 = 2001
    // becomes 2000, which is 2 seconds rather than 3.
    const bool now_has_remainder = now_ms != now;
    std::int64_t millis = (time_point_cast<milliseconds>(*at) - now_ms).count();
    if (now_has_remainder) {
        --millis;
    }
    // A date that is now or in the past gives zero or less; raising it to 1 ms makes the rounding
    // below answer one second.
    millis = std::max<std::int64_t>(millis, 1);
    const std::int64_t whole = millis / 1000 + (millis % 1000 != 0 ? 1 : 0);
    return RetryAfter{seconds(std::min(whole, kMaxDelaySeconds)), true};
}

}  // namespace quillmere::contracts::support
