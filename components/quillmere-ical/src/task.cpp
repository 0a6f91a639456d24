/*
 * Turns an iCalendar text with exactly one VTODO into a ParsedTask, or returns the error of the
 * first check that fails. parse_task limits the size, unfolds the text and counts its BEGIN and
 * END lines before content::read_calendar builds a tree from it. It then picks out the VTODO and
 * fills the task field by field through the readers above it. Absent optional properties leave
 * empty or default values, while a malformed date, number, status or recurrence rule refuses the
 * whole task.
 */
#include "quillmere/ical/task.hpp"

#include <fmt/format.h>

#include "quillmere/ical/content.hpp"
#include "quillmere/ical/recurrence_rule.hpp"
#include "quillmere/ical/values.hpp"

namespace quillmere::ical::transfer {

namespace {

ProviderError protocol(std::string_view text) {
    return ProviderError::protocol(text);
}

// A fixed set, unlike std::isspace, which depends on the locale and must not be given a negative
// char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Tracks depth only and does not compare names, so BEGIN:A closed by END:B passes here. It needs
// unfolded text, since a marker counts only at the start of a line.
std::expected<void, ProviderError> scan_nesting(std::string_view text) {
    std::size_t depth = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // After a last line without a break this lies past the size, which ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() < 4)
            continue;
        if (line.starts_with("BEGIN:")) {
            // Raised before the comparison: exactly kMaxDepth open components are allowed, one
            // more is not.
            if (++depth > content::kMaxDepth)
                return std::unexpected(protocol("Task nesting exceeds limits"));
        } else if (line.starts_with("END:")) {
            // Tested before the decrement because an unsigned depth would wrap at zero.
            if (depth == 0)
                return std::unexpected(protocol("Invalid task nesting"));
            --depth;
        }
    }
    if (depth != 0)
        return std::unexpected(protocol("Incomplete task calendar"));
    return {};
}

// A missing or empty property gives a default TaskDate. Eight characters are a plain date kept as
// text, so 20240305 becomes "2024-03-05" and is tied to no zone; other values become an instant,
// read as UTC when they name no zone.
std::expected<TaskDate, ProviderError> read_task_date(const content::Component& todo,
                                                      std::string_view name) {
    const auto* p = todo.property(name);
    if (!p || p->value.empty())
        return TaskDate{};
    if (p->value.size() == 8) {
        const auto day = read_date(p->value);
        if (!day)
            return std::unexpected(protocol("Invalid task date"));
        const auto text = format_local(*day, Layout::Date);
        return TaskDate{
            fmt::format("{}-{}-{}", text.substr(0, 4), text.substr(4, 2), text.substr(6, 2))};
    }
    auto instant = parse_date_time(*p, utc_zone());
    if (!instant)
        return std::unexpected(std::move(instant.error()));
    return TaskDate{*instant};
}

// Empty text counts as 0 and one leading plus is accepted, so "+7" gives 7. With a maximum of 9,
// "10" is outside the range, while "256" already fails inside the loop.
std::expected<std::uint8_t, ProviderError> read_task_number(std::string_view text,
                                                            unsigned maximum) {
    if (text.empty())
        return 0;
    std::size_t i = text[0] == '+' ? 1 : 0;
    if (i == text.size())
        return std::unexpected(protocol("Invalid task number"));
    unsigned value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::unexpected(protocol("Invalid task number"));
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after each digit, so `value` never passes 2559 and a long run of digits cannot
        // overflow. It also keeps the final cast exact.
        if (value > 255)
            return std::unexpected(protocol("Invalid task number"));
    }
    if (value > maximum)
        return std::unexpected(protocol("Task number outside range"));
    return static_cast<std::uint8_t>(value);
}

}  // namespace

std::expected<ParsedTask, ProviderError> parse_task(std::string_view text) {
    if (text.size() > content::kMaxTextBytes)
        return std::unexpected(ProviderError::too_large(content::kMaxTextBytes));
    const std::string unfolded = content::unfold(text);
    if (auto scanned = scan_nesting(unfolded); !scanned)
        return std::unexpected(std::move(scanned.error()));
    // A view into `unfolded`. Blank space around the calendar is tolerated, but other text before
    // or after it is not.
    const std::string_view body = trim(unfolded);
    if (!body.starts_with("BEGIN:VCALENDAR") || !body.ends_with("END:VCALENDAR"))
        return std::unexpected(protocol("Incomplete task calendar"));
    auto calendar = content::read_calendar(unfolded);
    if (!calendar) {
        if (calendar.error() == content::ReadFailure::TooManyComponents)
            return std::unexpected(protocol("Task nesting exceeds limits"));
        return std::unexpected(protocol("Invalid task calendar"));
    }

    // Points into `calendar`, which must stay alive and unchanged until the last field is read.
    const content::Component* todo = nullptr;
    std::size_t todos = 0;
    for (const auto& c : calendar->components) {
        if (c.name == "VTODO") {
            todo = &c;
            ++todos;
        } else if (c.name != "VTIMEZONE") {
            return std::unexpected(ProviderError::unsupported("One VTODO per resource"));
        }
    }
    // Refuses both none and several, so a second VTODO with the same UID is not merged or skipped.
    if (todos != 1)
        return std::unexpected(ProviderError::unsupported("One VTODO per resource"));

    ParsedTask task;
    task.uid = property_text(todo->properties, "UID");
    if (task.uid.empty())
        return std::unexpected(protocol("Task UID is required"));
    // Rules are only checked here; no field of the task is filled from them.
    for (const auto& p : todo->properties) {
        if ((p.name == "RRULE" || p.name == "EXRULE") && !valid_recurrence_rule(p.value))
            return std::unexpected(protocol(fmt::format(
                "{}: {}", kInvalidRecurrenceRule, quoted_recurrence_line(p.name + ":" + p.value))));
    }

    // An absent status means the task still needs action. The comparison is case-sensitive.
    const std::string status = property_text(todo->properties, "STATUS");
    if (status.empty() || status == "NEEDS-ACTION")
        task.status = TaskStatus::NeedsAction;
    else if (status == "IN-PROCESS")
        task.status = TaskStatus::InProgress;
    else if (status == "COMPLETED")
        task.status = TaskStatus::Completed;
    else if (status == "CANCELLED")
        task.status = TaskStatus::Cancelled;
    else
        return std::unexpected(protocol("Invalid task status"));

    task.title = property_text(todo->properties, "SUMMARY");
    task.description = property_text(todo->properties, "DESCRIPTION");

    auto start = read_task_date(*todo, "DTSTART");
    if (!start)
        return std::unexpected(std::move(start.error()));
    task.start = std::move(*start);
    auto due = read_task_date(*todo, "DUE");
    if (!due)
        return std::unexpected(std::move(due.error()));
    task.due = std::move(*due);
    // The task's zone comes from DUE alone; a TZID on DTSTART affects only the start instant.
    if (const auto* p = todo->property("DUE"))
        task.tz = tzid_parameter(p->parameters);

    // A completed task is at 100 whatever PERCENT-COMPLETE says. The property is not read then, so
    // a malformed one does not fail the task.
    if (task.status == TaskStatus::Completed) {
        task.percent_complete = 100;
    } else {
        auto percent = read_task_number(property_text(todo->properties, "PERCENT-COMPLETE"), 100);
        if (!percent)
            return std::unexpected(std::move(percent.error()));
        task.percent_complete = *percent;
    }
    auto priority = read_task_number(property_text(todo->properties, "PRIORITY"), 9);
    if (!priority)
        return std::unexpected(std::move(priority.error()));
    task.priority = *priority;

    // Read whatever the status is. Unlike DTSTART and DUE, a COMPLETED property with an empty
    // value is an error, because it goes straight to parse_date_time.
    if (const auto* p = todo->property("COMPLETED")) {
        auto at = parse_date_time(*p, utc_zone());
        if (!at)
            return std::unexpected(std::move(at.error()));
        task.completed_at = *at;
    }
    return task;
}

}  // namespace quillmere::ical::transfer
