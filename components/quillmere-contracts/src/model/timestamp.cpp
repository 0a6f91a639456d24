/*
 * Converts between timestamps and RFC 3339 text. Formatting always writes UTC with a Z, while
 * parsing also accepts numeric offsets and converts them to UTC. The parser reads fixed positions
 * up to the seconds, then moves a cursor through the optional fraction and the zone, and fails if
 * anything is left over.
 */
#include "quillmere/contracts/model/timestamp.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace quillmere::contracts::model {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Text that is too short gives nullopt instead of a read past the end.
  if (pos + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::unexpected<std::string> invalid(std::string_view text) {
  // The {:?} form quotes and escapes the input, so control characters show up visibly in the
  // message.
  return std::unexpected(fmt::format("invalid RFC 3339 date-time: {:?}", text));
}

}  // namespace

std::string format_rfc3339(Timestamp at) {
  // floor rounds towards the earlier day, so the time of day is never negative: one second before
  // the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> clock{at - day};
  const int y = static_cast<int>(ymd.year());
  std::string out;
  if (y < 0) {
    out = fmt::format("-{:04}", -y);
  } else if (y > 9999) {
    out = fmt::format("+{:04}", y);
  } else {
    out = fmt::format("{:04}", y);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}",
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const std::int64_t nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 500000000 gives .500,
    // and 1500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  out.push_back('Z');
  return out;
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.f+](Z|+HH:MM|-HH:MM)
  const auto y = digits(text, 0, 4);
  const auto mo = digits(text, 5, 2);
  const auto d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2);
  const auto mi = digits(text, 14, 2);
  const auto s = digits(text, 17, 2);
  // The digit checks must come first: once the seconds have been read, the text has at least 19
  // characters and the separator lookups stay in range.
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return invalid(text);
  }
  // Building the date checks nothing; ok() below is what rejects 30 February.
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  // 60 is a leap second; it is read as the first instant of the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) {
    return invalid(text);
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused rather than rounded, because nanoseconds cannot hold it.
      if (pos - start >= 9) {
        return invalid(text);
      }
      // For .25 this adds 2 * 100000000 and 5 * 10000000, giving 250000000.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return invalid(text);
    }
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    const auto oh = digits(text, pos + 1, 2);
    const auto om = digits(text, pos + 4, 2);
    // Reading the offset minutes proves that the text reaches pos + 6, so the colon lookup is in
    // range.
    if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return invalid(text);
    }
    offset = hours{*oh} + minutes{*om};
    if (negative) {
      offset = -offset;
    }
    pos += 6;
  } else {
    return invalid(text);
  }
  if (pos != text.size()) {
    return invalid(text);
  }
  // The representable range of a nanosecond count is about 1678 to 2261.
  const sys_seconds local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
  // Local time is ahead of UTC by the offset, so 12:00+02:00 becomes 10:00Z.
  const sys_seconds utc = local - offset;
  // Checked in whole seconds, before the conversion to nanoseconds could overflow. The one second
  // taken off leaves room for the fraction added at the end.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (utc.time_since_epoch().count() > kLimit || utc.time_since_epoch().count() < -kLimit) {
    return invalid(text);
  }
  return Timestamp{utc} + nanoseconds{nanos};
}

}  // namespace quillmere::contracts::model
