/*
 * Reads iCalendar text into a tree of components and writes such a tree back as folded lines. The
 * text has to pass through unfold before read_calendar, which parses line by line and keeps a
 * stack of open components until the VCALENDAR closes. write_component and written_size share one
 * line builder and one folding routine, so the measured size equals the bytes written. Names,
 * parameter values and property values are stored as they stand in the text; quotes and escapes
 * remain until strip_quotes or decode_text is applied.
 */
#include "quillmere/ical/content.hpp"

#include <algorithm>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/text_escape.hpp"
#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::ical::content {

namespace {

using contracts::support::ascii_iequals;

// iana-token / x-name of RFC 5545: letters, digits and "-".
bool valid_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// One content line: name *(";" param) ":" value.
std::optional<Property> read_line(std::string_view line, std::size_t offset) {
    Property p;
    p.offset = offset;
    std::size_t i = 0;
    while (i < line.size() && line[i] != ';' && line[i] != ':')
        ++i;
    if (i == line.size())
        return std::nullopt;
    p.name = std::string(line.substr(0, i));
    if (!valid_name(p.name))
        return std::nullopt;
    // Each round begins on ";" and leaves i on the next ";" or ":". Running off the end returns
    // first, so line[i] stays in range here and after the loop.
    while (line[i] == ';') {
        ++i;
        const std::size_t name_start = i;
        while (i < line.size() && line[i] != '=' && line[i] != ';' && line[i] != ':')
            ++i;
        if (i == line.size())
            return std::nullopt;
        Parameter param;
        param.name = std::string(line.substr(name_start, i - name_start));
        if (!valid_name(param.name))
            return std::nullopt;
        // Without "=", the value stays unset, which differs from an empty one: ";X-A" and ";X-A="
        // are kept apart and written back as they were.
        if (line[i] == '=') {
            ++i;
            const std::size_t value_start = i;
            // Between double quotes, ";" and ":" belong to the value: X-A="a:b;c" is one
            // parameter, stored with its quotes. An unclosed quote runs to the end of the line,
            // which is then refused.
            bool quoted = false;
            while (i < line.size() && (quoted || (line[i] != ';' && line[i] != ':'))) {
                if (line[i] == '"')
                    quoted = !quoted;
                ++i;
            }
            if (i == line.size())
                return std::nullopt;
            param.value = std::string(line.substr(value_start, i - value_start));
        }
        p.parameters.push_back(std::move(param));
    }
    // line[i] is the ":" that starts the value.
    p.value = std::string(line.substr(i + 1));
    return p;
}

}  // namespace

// Names match by exact case, and a parameter without a value is passed over in favour of a later
// one that has it. The pointer refers into this property's own list, so changing the list can
// invalidate it.
const Parameter* Property::parameter(std::string_view wanted) const {
    for (const auto& p : parameters) {
        if (p.name == wanted && p.value)
            return &p;
    }
    return nullptr;
}

// Gives the first match; for properties that may repeat, such as ATTENDEE, walk the list instead.
const Property* Component::property(std::string_view wanted) const {
    for (const auto& p : properties) {
        if (p.name == wanted)
            return &p;
    }
    return nullptr;
}

std::string unfold(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Drops the line end and exactly one space or tab: "ab\r\n", then two spaces and "c",
        // becomes "ab c". Working on bytes also rejoins a UTF-8 character that a fold split, so
        // UTF-8 can be checked only after unfolding.
        if (c == '\n' && i + 1 < raw.size() && (raw[i + 1] == ' ' || raw[i + 1] == '\t')) {
            if (!out.empty() && out.back() == '\r')
                out.pop_back();
            ++i;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// Reads a single line outside any calendar, so it makes the UTF-8 and control character checks
// that read_calendar makes for its own text. The property's offset is 0.
std::optional<Property> read_property(std::string_view line) {
    if (!contracts::support::valid_utf8(line) || contracts::support::has_line_control(line))
        return std::nullopt;
    return read_line(line, 0);
}

std::expected<Component, ReadFailure> read_calendar(std::string_view text) {
    if (text.size() > kMaxTextBytes)
        return std::unexpected(ReadFailure::TooLarge);
    if (!contracts::support::valid_utf8(text))
        return std::unexpected(ReadFailure::Syntax);

    // Set when the outermost component closes. From then on, a further BEGIN is refused, so a text
    // holds one calendar.
    std::optional<Component> calendar;
    // Open components, innermost last; the finished calendar leaves it empty.
    std::vector<Component> open;
    std::size_t begins = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t offset = pos;
        pos = next;
        // A bare carriage return, NUL, ESC and the like are never content: passed on, another
        // reader could end a line there or cut the value short.
        if (contracts::support::has_line_control(line))
            return std::unexpected(ReadFailure::Syntax);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        auto prop = read_line(line, offset);
        if (!prop)
            return std::unexpected(ReadFailure::Syntax);
        if (ascii_iequals(prop->name, "BEGIN")) {
            if (!valid_name(prop->value))
                return std::unexpected(ReadFailure::Syntax);
            // The outermost component must be a VCALENDAR, in any letter case.
            if (open.empty() && (calendar || !ascii_iequals(prop->value, "VCALENDAR")))
                return std::unexpected(ReadFailure::Syntax);
            // Depth is tested before the push, hence the + 1. begins counts every component of the
            // text, the VCALENDAR included, and does not go down at an END.
            if (open.size() + 1 > kMaxDepth || ++begins > kMaxComponents)
                return std::unexpected(ReadFailure::TooManyComponents);
            Component c;
            c.name = std::move(prop->value);
            c.offset = offset;
            open.push_back(std::move(c));
            continue;
        }
        // Catches properties before the first BEGIN or after the last END, and an END with nothing
        // open. It must come before the uses of open.back() below.
        if (open.empty())
            return std::unexpected(ReadFailure::Syntax);
        if (ascii_iequals(prop->name, "END")) {
            if (!ascii_iequals(prop->value, open.back().name))
                return std::unexpected(ReadFailure::Syntax);
            // Moved out before the pop destroys its slot, then attached to the parent that has
            // become the innermost. Siblings therefore stay in text order.
            Component done = std::move(open.back());
            open.pop_back();
            if (open.empty())
                calendar = std::move(done);
            else
                open.back().components.push_back(std::move(done));
            continue;
        }
        open.back().properties.push_back(std::move(*prop));
    }
    // Reached with a component still open, or with no calendar at all, as for an empty text.
    if (!open.empty() || !calendar)
        return std::unexpected(ReadFailure::Syntax);
    return std::move(*calendar);
}

namespace {

// Cuts one content line as the writer folds it: `piece` gets each part and its line end.
template <class Piece>
void fold_line(std::string_view line, Piece&& piece) {
    // A line of 160 ASCII bytes is cut into 75, 74 and 11; one of exactly 75 stays whole.
    constexpr std::size_t kOctets = 75;
    std::size_t limit = kOctets;
    while (line.size() > limit) {
        std::size_t cut = limit;
        // Back up to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        // Backing up to 0 would yield an empty piece and loop forever, so bytes that are not valid
        // UTF-8 are cut at the limit.
        if (cut == 0)
            cut = limit;
        piece(line.substr(0, cut), std::string_view("\r\n "));
        line.remove_prefix(cut);
        // The leading space of a continuation counts towards its 75 octets.
        limit = kOctets - 1;
    }
    piece(line, std::string_view("\r\n"));
}

// Hands each content line of `component` and everything below it to `emit`; `line` is the
// buffer the lines are built in.
template <class Emit>
void component_lines(const Component& component, std::string& line, Emit& emit) {
    // Properties are written before sub-components, whatever their order in the text read, because
    // the tree holds them in separate lists. The buffer is reused for the next line and in the
    // recursion, so emit must finish with the text before it returns.
    line.assign("BEGIN:").append(component.name);
    emit(line);
    for (const auto& p : component.properties) {
        line.assign(p.name);
        for (const auto& param : p.parameters) {
            line.push_back(';');
            line.append(param.name);
            if (param.value)
                line.append("=").append(*param.value);
        }
        line.push_back(':');
        line.append(p.value);
        emit(line);
    }
    for (const auto& c : component.components)
        component_lines(c, line, emit);
    line.assign("END:").append(component.name);
    emit(line);
}

}  // namespace

void append_folded_line(std::string& out, std::string_view line) {
    fold_line(line, [&](std::string_view part, std::string_view end) {
        out.append(part);
        out.append(end);
    });
}

void write_component(std::string& out, const Component& component) {
    std::string line;
    auto emit = [&](std::string_view text) { append_folded_line(out, text); };
    component_lines(component, line, emit);
}

// Counts instead of storing, line ends and continuation spaces included: a line of 100 ASCII bytes
// counts as 75 + 3 + 25 + 2 = 105.
std::uint64_t written_size(const Component& component) {
    std::string line;
    std::uint64_t size = 0;
    auto emit = [&](std::string_view text) {
        fold_line(text, [&](std::string_view part, std::string_view end) {
            size += part.size() + end.size();
        });
    };
    component_lines(component, line, emit);
    return size;
}

std::string write_component(const Component& component) {
    std::string out;
    write_component(out, component);
    return out;
}

std::string decode_text(std::string_view raw) {
    return contracts::support::decode_text(raw, contracts::support::OtherEscape::Kept);
}

// Removes every quote at either end, paired or not, so a value made up of quotes becomes empty;
// quotes further inside stay.
std::string_view strip_quotes(std::string_view value) {
    while (!value.empty() && value.front() == '"')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '"')
        value.remove_suffix(1);
    return value;
}

}  // namespace quillmere::ical::content
