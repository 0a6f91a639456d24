#include "quillmere/contracts/json/datetime.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::contracts::json {

namespace {

using namespace std::chrono;

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void trim_start(std::string_view& s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
}

// At least `min`, at most `max` digits.
std::expected<std::int64_t, std::string_view> number(std::string_view& s, std::size_t min,
                                                     std::size_t max) {
    if (s.size() < min)
        return std::unexpected(kTooShort);
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s.size() && i < max; ++i) {
        if (!is_digit(s[i])) {
            if (i < min)
                return std::unexpected(kInvalid);
            break;
        }
        if (n > (std::numeric_limits<std::int64_t>::max() - (s[i] - '0')) / 10) {
            return std::unexpected(kOutOfRange);
        }
        n = n * 10 + (s[i] - '0');
    }
    s.remove_prefix(i);
    return n;
}

std::expected<void, std::string_view> literal(std::string_view& s, char c) {
    if (s.empty())
        return std::unexpected(kTooShort);
    if (s.front() != c)
        return std::unexpected(kInvalid);
    s.remove_prefix(1);
    return {};
}

std::expected<std::int64_t, std::string_view> offset_seconds(std::string_view& s) {
    if (s.size() >= 3 && support::ascii_iequals(s.substr(0, 3), "UTC")) {
        s.remove_prefix(3);
        return 0;
    }
    if (s.empty())
        return std::unexpected(kTooShort);
    bool negative = false;
    if (s.front() == 'Z' || s.front() == 'z') {
        s.remove_prefix(1);
        return 0;
    }
    if (s.front() == '+') {
        s.remove_prefix(1);
    } else if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    } else if (s.starts_with("\u2212")) {
        negative = true;
        s.remove_prefix(3);
    } else {
        return std::unexpected(kInvalid);
    }
    if (s.size() < 2)
        return std::unexpected(kTooShort);
    if (!is_digit(s[0]) || !is_digit(s[1]))
        return std::unexpected(kInvalid);
    const std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    while (!s.empty() && (s.front() == ':' || is_space(s.front())))
        s.remove_prefix(1);
    if (s.size() < 2)
        return std::unexpected(kTooShort);
    std::int64_t minutes = 0;
    if (s[0] >= '0' && s[0] <= '5' && is_digit(s[1])) {
        minutes = (s[0] - '0') * 10 + (s[1] - '0');
    } else if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) {
        return std::unexpected(kOutOfRange);
    } else {
        return std::unexpected(kInvalid);
    }
    s.remove_prefix(2);
    const std::int64_t total = hours * 3600 + minutes * 60;
    if (total >= 86400)
        return std::unexpected(kOutOfRange);
    return negative ? -total : total;
}

__extension__ typedef unsigned __int128 UtcMagnitude;

constexpr UtcTicks kNanosPerSecond = 1'000'000'000;
constexpr UtcTicks kNanosPerDay = kNanosPerSecond * 86400;

bool is_leap_year(std::int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned days_in_month(std::int64_t y, std::int64_t m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year, month 1-12, valid day).
std::int64_t civil_days_from_date(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    UtcTicks year;
    unsigned month;
    unsigned day;
};

// The inverse, in 128 bits so that every UtcTime has a date.
CivilDate civil_date_from_days(UtcTicks z) {
    z += 719468;
    const UtcTicks era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<UtcTicks>(yoe) + era * 400 + (month <= 2), month, day};
}

// Four digits from 0 to 9999, otherwise the sign and at least four digits.
void append_year(std::string& out, UtcTicks year) {
    const bool plain = year >= 0 && year <= 9999;
    if (!plain)
        out += year < 0 ? '-' : '+';
    UtcMagnitude magnitude = year < 0 ? UtcMagnitude(0) - static_cast<UtcMagnitude>(year)
                                      : static_cast<UtcMagnitude>(year);
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    for (; n < 4; ++n)
        digits[n] = '0';
    while (n > 0)
        out += digits[--n];
}

}  // namespace

void append_rfc3339(std::string& out, UtcTime instant) {
    const UtcTicks ticks = instant.time_since_epoch().count();
    UtcTicks day = ticks / kNanosPerDay;
    UtcTicks of_day = ticks % kNanosPerDay;
    if (of_day < 0) {
        of_day += kNanosPerDay;
        --day;
    }
    const CivilDate date = civil_date_from_days(day);
    const auto seconds = static_cast<std::int64_t>(of_day / kNanosPerSecond);
    const auto nanos = static_cast<std::int64_t>(of_day % kNanosPerSecond);
    append_year(out, date.year);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, seconds / 3600,
                       seconds / 60 % 60, seconds % 60);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += 'Z';
}

std::string format_rfc3339(UtcTime instant) {
    std::string out;
    append_rfc3339(out, instant);
    return out;
}

std::expected<UtcTime, std::string_view> parse_rfc3339(std::string_view s) {
    // Date: year (four digits, or signed with any number), month, day; blanks may stand
    // before each hyphen.
    std::int64_t year = 0;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        const bool negative = s.front() == '-';
        s.remove_prefix(1);
        auto v = number(s, 1, std::numeric_limits<std::size_t>::max());
        if (!v)
            return std::unexpected(v.error());
        year = negative ? -*v : *v;
    } else {
        auto v = number(s, 1, 4);
        if (!v)
            return std::unexpected(v.error());
        year = *v;
    }
    trim_start(s);
    if (auto l = literal(s, '-'); !l)
        return std::unexpected(l.error());
    auto month = number(s, 1, 2);
    if (!month)
        return std::unexpected(month.error());
    if (*month < 1 || *month > 12)
        return std::unexpected(kOutOfRange);
    trim_start(s);
    if (auto l = literal(s, '-'); !l)
        return std::unexpected(l.error());
    auto day = number(s, 1, 2);
    if (!day)
        return std::unexpected(day.error());
    if (*day < 1 || *day > 31)
        return std::unexpected(kOutOfRange);

    if (s.empty())
        return std::unexpected(kTooShort);
    if (s.front() != 'T' && s.front() != 't' && s.front() != ' ')
        return std::unexpected(kInvalid);
    s.remove_prefix(1);

    auto hour = number(s, 1, 2);
    if (!hour)
        return std::unexpected(hour.error());
    if (*hour > 23)
        return std::unexpected(kOutOfRange);
    trim_start(s);
    if (auto l = literal(s, ':'); !l)
        return std::unexpected(l.error());
    auto minute = number(s, 1, 2);
    if (!minute)
        return std::unexpected(minute.error());
    if (*minute > 59)
        return std::unexpected(kOutOfRange);
    trim_start(s);
    if (auto l = literal(s, ':'); !l)
        return std::unexpected(l.error());
    auto second = number(s, 1, 2);
    if (!second)
        return std::unexpected(second.error());
    if (*second > 60)
        return std::unexpected(kOutOfRange);
    std::int64_t nanos = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        const std::size_t before = s.size();
        auto fraction = number(s, 1, 9);
        if (!fraction)
            return std::unexpected(fraction.error());
        std::size_t digits = before - s.size();
        nanos = *fraction;
        for (; digits < 9; ++digits)
            nanos *= 10;
        while (!s.empty() && is_digit(s.front()))
            s.remove_prefix(1);
    }
    trim_start(s);
    auto offset = offset_seconds(s);
    if (!offset)
        return std::unexpected(offset.error());
    trim_start(s);
    if (!s.empty())
        return std::unexpected(kTooLong);

    if (year < -400000 || year > 400000)
        return std::unexpected(kOutOfRange);
    if (static_cast<unsigned>(*day) > days_in_month(year, *month))
        return std::unexpected(kOutOfRange);
    const std::int64_t seconds = civil_days_from_date(year, *month, *day) * 86400 + *hour * 3600 +
                                 *minute * 60 + *second - *offset;
    return UtcTime{UtcNanoseconds{UtcTicks{seconds} * kNanosPerSecond + nanos}};
}

std::expected<UtcTime, Error> Rfc3339::read(Reader& reader) {
    auto text = reader.read_string(kRfc3339Expectation);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto instant = parse_rfc3339(*text);
    if (!instant)
        return reader.fail(custom_error(instant.error()));
    return *instant;
}

void Rfc3339::write(Writer& writer, UtcTime instant) {
    writer.string(format_rfc3339(instant));
}

std::expected<std::chrono::sys_seconds, Error> UnixSeconds::read(Reader& reader) {
    auto value = reader.read_signed(std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), "i64");
    if (!value)
        return std::unexpected(std::move(value.error()));
    return std::chrono::sys_seconds{std::chrono::seconds{*value}};
}

void UnixSeconds::write(Writer& writer, std::chrono::sys_seconds instant) {
    writer.signed_integer(instant.time_since_epoch().count());
}

}  // namespace quillmere::contracts::json
