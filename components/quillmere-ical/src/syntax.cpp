/*
 * Validates an iCalendar text and returns it with only its TZID values rewritten. check_syntax
 * parses the unfolded text, settles zone names on a copy of the components and compares that copy
 * with the parse to get a map from old to new names. The map is then applied to the original
 * bytes: they are split into logical lines that remember their raw range, the values to replace
 * are marked, and the new lines are spliced in. A text with no zone to change comes back byte for
 * byte, while a changed line comes back unfolded.
 */
#include "quillmere/ical/syntax.hpp"

#include <algorithm>

#include "quillmere/ical/embedded_zones.hpp"
#include "quillmere/ical/event.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ical::protocol {

// The range [start, end) of each line covers its raw bytes, breaks and folded continuations
// included, so the caller can replace the whole of it. "AB\r\n C\r\n" gives one line with the text
// "ABC", start 0 and end 8.
std::vector<LogicalLine> split_logical_lines(std::string_view raw) {
    std::vector<LogicalLine> lines;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        auto nl = raw.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
        std::string_view content = raw.substr(pos, end - pos);
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
            content.remove_suffix(1);
        // Only the first blank is the fold mark; further blanks belong to the value. A
        // continuation with no line before it is dropped.
        if (!content.empty() && (content.front() == ' ' || content.front() == '\t')) {
            if (!lines.empty()) {
                lines.back().text.append(content.substr(1));
                lines.back().end = end;
            }
        } else {
            lines.push_back({std::string(content), pos, end});
        }
        pos = end;
    }
    return lines;
}

// Pairs the two trees purely by index, so it relies on settling having edited values in place
// without reordering. The minimums only keep the indexes in bounds.
void collect_tzid_changes(const std::vector<content::Component>& parsed,
                          const std::vector<content::Component>& settled, TzidChanges& changes) {
    const std::size_t n = std::min(parsed.size(), settled.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = parsed[i];
        const auto& b = settled[i];
        const std::size_t props = std::min(a.properties.size(), b.properties.size());
        for (std::size_t p = 0; p < props; ++p) {
            const auto& pa = a.properties[p].parameters;
            const auto& pb = b.properties[p].parameters;
            const std::size_t params = std::min(pa.size(), pb.size());
            for (std::size_t k = 0; k < params; ++k) {
                if (pa[k].name != "TZID" || pb[k].name != "TZID" || !pa[k].value || !pb[k].value)
                    continue;
                // The key loses its quotes because mark() looks names up unquoted. If one old name
                // meets two new values, the last pair visited wins for the whole text.
                if (*pa[k].value != *pb[k].value)
                    changes.insert_or_assign(std::string(content::strip_quotes(*pa[k].value)),
                                             *pb[k].value);
            }
        }
        collect_tzid_changes(a.components, b.components, changes);
    }
}

namespace {

// Windows zone names in TZID parameters become the IANA names they stand for, as the readers
// take them; the JSCalendar side needs the IANA name.
void settle_windows_names(content::Component& component) {
    for (auto& p : component.properties) {
        for (auto& param : p.parameters) {
            if (param.name != "TZID" || !param.value)
                continue;
            const auto name = content::strip_quotes(*param.value);
            const auto iana = embedded_zones::iana_zone_for_windows(name);
            // The find_zone test keeps a name as written when its mapped zone cannot be loaded.
            if (iana != name && find_zone(iana))
                param.value = std::string(iana);
        }
    }
    for (auto& c : component.components)
        settle_windows_names(c);
}

// Raw lines keep the sender's spelling, so "tzid" has to match too.
bool tzid_key(std::string_view key) {
    if (key.size() != 4)
        return false;
    return std::ranges::equal(key, std::string_view("TZID"), [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
    });
}

// Offsets [from, to) count within the logical line's text. `with` views a value held by the
// changes map, which must stay unmodified while marks are in use.
struct Replacement {
    std::size_t from;
    std::size_t to;
    std::string_view with;
};

// Stops at the first unquoted colon, where the property value begins. In "DTSTART;TZID=X:..." the
// segment starts at 8, so the mark is from 13 to 14. Quotes around a value lie inside the mark and
// are replaced with it.
std::vector<Replacement> mark(std::string_view line, const TzidChanges& changes) {
    std::vector<Replacement> marks;
    bool quoted = false;
    bool first = true;
    std::size_t segment = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted || (c != ';' && c != ':'))
            continue;
        // The first segment is the property name, not a parameter.
        if (!first) {
            const std::string_view seg = line.substr(segment, i - segment);
            const auto eq = seg.find('=');
            if (eq != std::string_view::npos && tzid_key(seg.substr(0, eq))) {
                const auto value = seg.substr(eq + 1);
                if (auto it = changes.find(content::strip_quotes(value)); it != changes.end())
                    marks.push_back({segment + eq + 1, i, it->second});
            }
        }
        first = false;
        segment = i + 1;
        if (c == ':')
            break;
    }
    return marks;
}

}  // namespace

std::expected<std::string, ProviderError> check_syntax(std::string_view text) {
    if (text.size() > content::kMaxTextBytes)
        return std::unexpected(ProviderError::too_large(content::kMaxTextBytes));
    const std::string unfolded = content::unfold(text);
    auto calendar = content::read_calendar(unfolded);
    if (!calendar) {
        if (calendar.error() == content::ReadFailure::TooLarge)
            return std::unexpected(ProviderError::too_large(content::kMaxTextBytes));
        if (calendar.error() == content::ReadFailure::TooManyComponents)
            return std::unexpected(ProviderError::protocol("Calendar component limit exceeded"));
        return std::unexpected(ProviderError::protocol("Invalid iCalendar syntax"));
    }
    // The parse itself must keep the names as written, or there would be nothing to compare with.
    std::vector<content::Component> settled = calendar->components;
    if (auto r = read_components(settled); !r)
        return std::unexpected(std::move(r.error()));
    for (auto& c : settled)
        settle_windows_names(c);

    TzidChanges changes;
    collect_tzid_changes(calendar->components, settled, changes);
    std::string out(text);
    if (changes.empty())
        return out;

    const auto lines = split_logical_lines(text);
    // Back to front, because a replacement of another length shifts only the bytes behind it; the
    // ranges of earlier lines stay valid in `out`. The marks within a line are applied in reverse
    // for the same reason.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto marks = mark(it->text, changes);
        if (marks.empty())
            continue;
        std::string line = it->text;
        for (auto m = marks.rbegin(); m != marks.rend(); ++m)
            line.replace(m->from, m->to - m->from, m->with);
        // The logical text has lost its line break, so the one that ended the raw range is put
        // back; a last line without a break gets none.
        const std::string_view raw = std::string_view(text).substr(it->start, it->end - it->start);
        if (raw.ends_with("\r\n"))
            line.append("\r\n");
        else if (raw.ends_with('\n'))
            line.push_back('\n');
        out.replace(it->start, it->end - it->start, line);
    }
    return out;
}

std::expected<std::string, ProviderError> check_syntax(const transfer::ParsedCalendar& calendar) {
    return check_syntax(std::string_view(calendar.text));
}

}  // namespace quillmere::ical::protocol
