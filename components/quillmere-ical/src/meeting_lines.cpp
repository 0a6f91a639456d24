/*
 * Copies online-meeting lines from one parsed calendar into another without reformatting the rest
 * of the text. collect_event_lines turns one VEVENT into byte spans of its raw text;
 * merge_meeting_lines uses those spans to pair events by UID and recurrence id, cut lines out of
 * the source and splice them in before the event's END line. Events are reached by position, so
 * the events vector must follow the order of the VEVENT blocks in text.
 */
#include "quillmere/ical/meeting_lines.hpp"

#include <algorithm>

#include "quillmere/ical/syntax.hpp"

namespace quillmere::ical::transfer {

namespace {

// Gives CONFERENCE for both CONFERENCE:x and CONFERENCE;VALUE=URI:x. The result is a view into
// text and keeps its case.
std::string_view line_name(std::string_view text) {
    const auto at = text.find_first_of(":;");
    return at == std::string_view::npos ? text : text.substr(0, at);
}

ProviderError nesting() {
    return ProviderError::protocol("Invalid calendar nesting for edit");
}

}  // namespace

std::expected<EventLines, ProviderError> collect_event_lines(std::string_view raw, std::size_t n) {
    const auto lines = protocol::split_logical_lines(raw);
    std::vector<std::string> stack;
    std::size_t events = 0;
    bool in_wanted = false;
    std::size_t child_start = 0;
    EventLines out;
    for (const auto& line : lines) {
        const std::string_view text = line.text;
        if (text.starts_with("BEGIN:")) {
            const std::string name(text.substr(6));
            if (in_wanted && stack.size() == 2)
                child_start = line.start;
            // Only a VEVENT directly inside VCALENDAR advances the count, and n is zero-based: n =
            // 1 picks the second such block.
            if (name == "VEVENT" && stack.size() == 1 && stack[0] == "VCALENDAR") {
                if (events == n)
                    in_wanted = true;
                ++events;
            }
            stack.push_back(name);
            continue;
        }
        if (text.starts_with("END:")) {
            if (stack.empty() || stack.back() != text.substr(4))
                return std::unexpected(nesting());
            // The stack still holds VCALENDAR and VEVENT here, since the pop comes later. Text
            // after the wanted event is not read.
            if (in_wanted && stack.size() == 2) {
                out.end_line_start = line.start;
                return out;
            }
            // A child such as VALARM is recorded once, as a span from its BEGIN to its END; its
            // own lines and deeper children add no entries.
            if (in_wanted && stack.size() == 3)
                out.lines.push_back({stack.back(), child_start, line.end, true});
            stack.pop_back();
            continue;
        }
        if (in_wanted && stack.size() == 2)
            out.lines.push_back({line.text, line.start, line.end, false});
    }
    return std::unexpected(ProviderError::protocol("Calendar component not found for edit"));
}

std::expected<std::string, ProviderError> merge_meeting_lines(const ParsedCalendar& target,
                                                              const ParsedCalendar& source) {
    const bool crlf = target.text.find("\r\n") != std::string::npos;
    std::vector<std::pair<std::size_t, std::string>> inserts;
    for (std::size_t i = 0; i < target.events.size(); ++i) {
        auto lines = collect_event_lines(target.text, i);
        if (!lines)
            return std::unexpected(std::move(lines.error()));
        const auto named = [](const EventLines& l, std::string_view name) {
            return std::ranges::any_of(l.lines, [&](const EventLine& line) {
                return !line.component && line_name(line.text) == name;
            });
        };
        if (named(*lines, "CONFERENCE"))
            continue;
        const auto& event = target.events[i];
        std::size_t match = source.events.size();
        for (std::size_t j = 0; j < source.events.size(); ++j) {
            if (source.events[j].uid == event.uid &&
                source.events[j].recurrence_id == event.recurrence_id) {
                match = j;
                break;
            }
        }
        if (match == source.events.size())
            continue;
        auto from = collect_event_lines(source.text, match);
        if (!from)
            return std::unexpected(std::move(from.error()));
        if (!named(*from, "CONFERENCE"))
            continue;
        std::string insertion;
        for (const auto& line : from->lines) {
            if (line.component)
                continue;
            const auto name = line_name(line.text);
            if (name != "CONFERENCE" && name != "X-TARVEXO-MEET-ROOM")
                continue;
            // This looks at the target before the merge, so several CONFERENCE lines of the source
            // are all copied, while a name the target already has is left alone.
            if (named(*lines, name))
                continue;
            std::string bytes;
            const std::string_view raw =
                std::string_view(source.text).substr(line.start, line.end - line.start);
            for (std::size_t k = 0; k < raw.size(); ++k) {
                // A source CRLF thus becomes one CRLF or one LF, whichever the target uses. No
                // terminator is added beyond what the span holds.
                if (raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n')
                    continue;
                if (raw[k] == '\n' && crlf)
                    bytes.append("\r\n");
                else
                    bytes.push_back(raw[k]);
            }
            insertion.append(bytes);
        }
        inserts.emplace_back(lines->end_line_start, std::move(insertion));
    }
    std::string out = target.text;
    // Offsets refer to the unmodified target and grow with i, so inserting from the last one back
    // keeps the earlier ones valid.
    for (auto it = inserts.rbegin(); it != inserts.rend(); ++it)
        out.insert(it->first, it->second);
    return out;
}

}  // namespace quillmere::ical::transfer
