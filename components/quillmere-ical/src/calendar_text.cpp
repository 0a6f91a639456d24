/*
 * Strips white space from UTF-8 text, checks an unfolded calendar before it becomes a component
 * tree, and measures a component's written length. The check looks at the outer frame, then scans
 * BEGIN and END lines for depth and count, and then hands the trimmed text to
 * content::read_calendar, so that frame, nesting and syntax failures get separate error texts.
 * Callers must unfold first, because the scan reads physical lines.
 */
#include "calendar_text.hpp"

namespace quillmere::ical::detail {

namespace {

// The length of a white-space character at the start of `s` (ASCII or one of the Unicode
// spaces a UTF-8 text may carry), or 0.
std::size_t leading_white(std::string_view s) {
    if (s.empty())
        return 0;
    const char c = s[0];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v')
        return 1;
    for (std::string_view w : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
        if (s.starts_with(w))
            return w.size();
    }
    // U+2000 to U+200A.
    if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

// Tries tails of one to three bytes and takes the one that is exactly one white-space character:
// for a text ending in C2 A0, the tail A0 fails and C2 A0 matches.
std::size_t trailing_white(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto tail = s.substr(s.size() - n);
        if (leading_white(tail) == n)
            return n;
    }
    return 0;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
    while (auto n = leading_white(text))
        text.remove_prefix(n);
    while (auto n = trailing_white(text))
        text.remove_suffix(n);
    return text;
}

std::expected<content::Component, ProviderError> read_bounded_calendar(std::string_view unfolded) {
    const std::string_view body = trim_white(unfolded);
    if (!body.starts_with("BEGIN:VCALENDAR") || !body.ends_with("END:VCALENDAR"))
        return std::unexpected(ProviderError::protocol("Expected one complete VCALENDAR"));

    std::size_t depth = 0;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < unfolded.size()) {
        auto end = unfolded.find('\n', pos);
        if (end == std::string_view::npos)
            end = unfolded.size();
        std::string_view line = unfolded.substr(pos, end - pos);
        pos = end + 1;
        while (auto n = leading_white(line))
            line.remove_prefix(n);
        if (line.starts_with("BEGIN:")) {
            if (++depth > content::kMaxDepth || ++count > content::kMaxComponents)
                return std::unexpected(
                    ProviderError::protocol("Calendar component limit exceeded"));
        } else if (line.starts_with("END:")) {
            // Refused before the decrement, since the unsigned depth would wrap around. Whether
            // the names of BEGIN and END match is left to the reader.
            if (depth == 0)
                return std::unexpected(ProviderError::protocol("Invalid calendar nesting"));
            --depth;
        }
    }
    if (depth != 0)
        return std::unexpected(ProviderError::protocol("Incomplete calendar nesting"));

    // Two calendars in a row pass the frame and nesting checks and are refused here.
    auto calendar = content::read_calendar(body);
    if (!calendar)
        return std::unexpected(ProviderError::protocol("Invalid iCalendar syntax"));
    return std::move(*calendar);
}

std::uint64_t written_length(const content::Component& component) {
    // The bare VCALENDAR's own BEGIN and END lines, then the component: no copy of it is made.
    content::Component calendar;
    // These two lines come to 17 + 15 = 32 bytes with their line ends.
    calendar.name = "VCALENDAR";
    return content::written_size(calendar) + content::written_size(component);
}

}  // namespace quillmere::ical::detail
