/*
 * Turns an Exchange task element into iCalendar text with one VTODO. The item's own fields are
 * written first; lines from an earlier text, kept in the item's Canonical extended property, then
 * add what those fields do not rebuild. That stored text also steers earlier choices: whether
 * dates are plain days, whether a deferred task reads as cancelled and whether the reminder is
 * written. Recurrence is converted on its own into rule parts, a start and an end or count, before
 * any date is written, because it affects their value type. The finished text is parsed once
 * before it is returned, and an unreadable date, reminder or recurrence gives an error instead of
 * text.
 */
#include <charconv>
#include <cmath>

#include "provider/failure.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/tasks.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews::tasks {

namespace {

// A missing child and an empty one both give an empty view. The view points into the item, so it
// must not outlive it.
std::string_view task_text(const SoapElement& item, std::string_view name) {
    const auto* child = xml::find_child(item, name);
    return child != nullptr ? std::string_view(child->text) : std::string_view();
}

// "Deferred" is a postponed task, still to be done; only a task this system wrote as
// CANCELLED (and stored so) comes back cancelled.
std::string_view ical_status(std::string_view status, bool stored_cancelled) {
    if (status == "Completed")
        return "COMPLETED";
    if (status == "InProgress")
        return "IN-PROCESS";
    if (status == "Deferred" && stored_cancelled)
        return "CANCELLED";
    return "NEEDS-ACTION";
}

// iCalendar counts 1 as the highest priority and 9 as the lowest; a missing or unknown importance
// falls to the middle value.
std::string_view ical_priority(std::string_view importance) {
    if (importance == "High")
        return "1";
    if (importance == "Low")
        return "9";
    return "5";
}

// Unreadable text counts as 0 instead of failing the export: "12.7" gives "13", "150" gives "100",
// and "50%" gives "0" because the whole text must be a number.
std::string ical_percent(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars also accepts "inf" and "nan", and a NaN would pass through the clamp into the
    // integer cast, so only finite values go on.
    if (error != std::errc() || at != end || !std::isfinite(value))
        value = 0;
    value = std::clamp(value, 0.0, 100.0);
    return std::to_string(static_cast<int>(std::nearbyint(value)));
}

// Physical lines of a text, each without its line end.
std::vector<std::string_view> task_lines(std::string_view text) {
    // The lines are views into the given text, which must stay alive and unchanged while they are
    // used. A final line end adds no empty line: "A\r\nB\r\n" gives "A" and "B".
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool held_as_date(const std::vector<std::string_view>& canonical, std::string_view property) {
    // The colon in the head keeps VALUE=DATE-TIME from matching. VALUE must be the sole parameter:
    // "DUE;VALUE=DATE:20240501" matches, a line with another parameter in front of it does not.
    const std::string head = std::string(property) + ";VALUE=DATE:";
    for (const auto line : canonical)
        if (line.starts_with(head))
            return true;
    return false;
}

// Cuts at the first parameter or value separator, so "DUE;VALUE=DATE:20240501" gives "DUE". A line
// with neither is returned whole.
std::string_view property_name(std::string_view line) {
    return line.substr(0, line.find_first_of(":;"));
}

bool stored_line(const std::vector<std::string_view>& canonical, std::string_view line) {
    return std::find(canonical.begin(), canonical.end(), line) != canonical.end();
}

bool stores_property(const std::vector<std::string_view>& canonical, std::string_view name) {
    return std::any_of(canonical.begin(), canonical.end(),
                       [&](std::string_view line) { return property_name(line) == name; });
}

// A content line whose value is empty (its text ends at the first ':' outside quotes).
bool empty_valued(std::string_view line) {
    // A colon inside a quoted parameter does not start the value: X-A;P="b:c": is empty-valued,
    // since its first unquoted colon is the last character.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ':' && !quoted)
            return i + 1 == line.size();
    }
    return false;
}

// Turns a space-separated list into BYDAY codes in the order given: "Monday Wednesday" becomes
// "MO,WE", and "Weekday" alone becomes five codes. An unknown name or an empty list is an error,
// since a rule without its days would repeat differently.
ProviderResult<std::string> rule_days(std::string_view names) {
    static constexpr std::pair<std::string_view, std::string_view> kDays[] = {
        {"Monday", "MO"},
        {"Tuesday", "TU"},
        {"Wednesday", "WE"},
        {"Thursday", "TH"},
        {"Friday", "FR"},
        {"Saturday", "SA"},
        {"Sunday", "SU"},
        {"Day", "MO,TU,WE,TH,FR,SA,SU"},
        {"Weekday", "MO,TU,WE,TH,FR"},
        {"WeekendDay", "SA,SU"}};
    std::string out;
    while (!names.empty()) {
        const auto end = names.find(' ');
        const std::string_view name = names.substr(0, end);
        names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
        // Double or leading spaces give empty names, which are skipped.
        if (name.empty())
            continue;
        const auto* found = std::find_if(std::begin(kDays), std::end(kDays),
                                         [&](const auto& d) { return d.first == name; });
        if (found == std::end(kDays))
            return provider::protocol_failure("Invalid Exchange task recurrence");
        if (!out.empty())
            out += ',';
        out += found->second;
    }
    if (out.empty())
        return provider::protocol_failure("Invalid Exchange task recurrence");
    return out;
}

bool digits(std::string_view text) {
    // Nine digits at most keeps the number below the limit of a 32-bit int, so the std::stoi calls
    // on accepted text cannot throw.
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The calendar date of an xs:date (a zone suffix allowed) as YYYYMMDD.
std::optional<std::string> range_date(std::string_view text) {
    // The zone suffix is dropped without shifting the day: "2024-05-01+02:00" gives "20240501".
    if (text.size() < 10 || !reads_as_date(text.substr(0, 10)))
        return std::nullopt;
    std::string out;
    for (const char c : text.substr(0, 10))
        if (c != '-')
            out += c;
    return out;
}

}  // namespace

// Reads the pattern and the range from the children, then builds the rule parts, the start and the
// optional end. Every success carries a value; anything the code does not recognise is an error,
// so that a task is not exported with a wrong rule.
ProviderResult<std::optional<TaskRecurrence>> task_recurrence(const SoapElement& recurrence) {
    const SoapElement* pattern = nullptr;
    const SoapElement* range = nullptr;
    for (const auto& child : recurrence.children) {
        if (child.name.ends_with("Recurrence") || child.name.ends_with("Regeneration")) {
            if (child.name.ends_with("Regeneration")) {
                // Counted from each completion: no iCalendar rule says that, and a copy without
                // it would be a task that never comes back.
                return std::unexpected(contracts::provider::ProviderError::unsupported(
                    "Exchange tasks that repeat counted from their completion (regenerating)"));
            }
            // The range elements also end in "Recurrence", so they are picked out by full name and
            // whatever is left is taken as the pattern.
            if (child.name == "NoEndRecurrence" || child.name == "EndDateRecurrence" ||
                child.name == "NumberedRecurrence")
                range = &child;
            else
                pattern = &child;
        }
    }
    const auto invalid = [] {
        return provider::protocol_failure("Invalid Exchange task recurrence");
    };
    if (pattern == nullptr || range == nullptr)
        return invalid();
    auto text = [](const SoapElement& e, std::string_view name) { return task_text(e, name); };

    // The parts in the order iCalendar libraries write them (FREQ, the range, INTERVAL, BYDAY,
    // BYMONTHDAY, BYMONTH, BYSETPOS), so that a server that writes the rule anew keeps its text.
    TaskRecurrence out;
    const std::string_view kind = pattern->name;
    if (kind == "DailyRecurrence")
        out.frequency = "DAILY";
    else if (kind == "WeeklyRecurrence")
        out.frequency = "WEEKLY";
    else if (kind == "AbsoluteMonthlyRecurrence" || kind == "RelativeMonthlyRecurrence")
        out.frequency = "MONTHLY";
    else if (kind == "AbsoluteYearlyRecurrence" || kind == "RelativeYearlyRecurrence")
        out.frequency = "YEARLY";
    else
        return invalid();
    // Gathered separately because they are found in a different order from the one in which they
    // must be written.
    std::string by_day;
    std::string by_month_day;
    std::string by_month;
    std::string by_set_pos;
    // No interval is read for the yearly patterns, so their rule repeats every year. For the
    // others zero is refused, and 1 is left out because it is iCalendar's default.
    if (!kind.ends_with("YearlyRecurrence")) {
        const std::string_view interval = text(*pattern, "Interval");
        if (!digits(interval) || interval.find_first_not_of('0') == std::string_view::npos)
            return invalid();
        if (interval != "1")
            out.parts += ";INTERVAL=" + std::string(interval);
    }
    if (kind.ends_with("YearlyRecurrence")) {
        static constexpr std::string_view kMonths[] = {
            "January", "February", "March",     "April",   "May",      "June",
            "July",    "August",   "September", "October", "November", "December"};
        const std::string_view month = text(*pattern, "Month");
        const auto* found = std::find(std::begin(kMonths), std::end(kMonths), month);
        if (found == std::end(kMonths))
            return invalid();
        // The position in the list gives the month number: "March" is at index 2 and becomes 3.
        by_month = std::to_string(found - std::begin(kMonths) + 1);
    }
    if (kind == "WeeklyRecurrence") {
        auto days = rule_days(text(*pattern, "DaysOfWeek"));
        if (!days)
            return std::unexpected(std::move(days.error()));
        by_day = *days;
    } else if (kind.starts_with("Absolute")) {
        const std::string_view day = text(*pattern, "DayOfMonth");
        // The digit test must come first, as std::stoi throws on text that is empty or not a
        // number.
        if (!digits(day) || std::stoi(std::string(day)) < 1 || std::stoi(std::string(day)) > 31)
            return invalid();
        by_month_day = day;
    } else if (kind.starts_with("Relative")) {
        static constexpr std::pair<std::string_view, std::string_view> kIndex[] = {
            {"First", "1"}, {"Second", "2"}, {"Third", "3"}, {"Fourth", "4"}, {"Last", "-1"}};
        const std::string_view index = text(*pattern, "DayOfWeekIndex");
        const auto* found = std::find_if(std::begin(kIndex), std::end(kIndex),
                                         [&](const auto& i) { return i.first == index; });
        auto days = rule_days(text(*pattern, "DaysOfWeek"));
        if (found == std::end(kIndex) || !days)
            return invalid();
        // Two characters mean a single day code, which can carry the position itself: Second and
        // Tuesday give BYDAY=2TU. With several days a prefix would apply to one day only, so the
        // position applies to the whole set: Last and Weekday give
        // BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1.
        if (days->size() == 2) {
            by_day = std::string(found->second) + *days;
        } else {
            by_day = *days;
            by_set_pos = found->second;
        }
    }
    // The list order is the output order, and empty parts are skipped. A yearly task on 15 March
    // gives ";BYMONTHDAY=15;BYMONTH=3".
    for (const auto& [name, value] :
         {std::pair<std::string_view, const std::string&>{"BYDAY", by_day},
          {"BYMONTHDAY", by_month_day},
          {"BYMONTH", by_month},
          {"BYSETPOS", by_set_pos}})
        if (!value.empty())
            out.parts += ";" + std::string(name) + "=" + value;

    auto start = range_date(text(*range, "StartDate"));
    if (!start)
        return invalid();
    out.start_date = std::move(*start);
    // At most one of count and until_date is set, as iCalendar forbids both in one rule.
    // NoEndRecurrence sets neither, and the rule runs on without end.
    if (range->name == "NumberedRecurrence") {
        const std::string_view count = text(*range, "NumberOfOccurrences");
        if (!digits(count) || count.find_first_not_of('0') == std::string_view::npos)
            return invalid();
        out.count = count;
    } else if (range->name == "EndDateRecurrence") {
        auto end = range_date(text(*range, "EndDate"));
        if (!end)
            return invalid();
        out.until_date = std::move(*end);
    }
    return std::optional<TaskRecurrence>(std::move(out));
}

namespace {

// The task's UID: the one its marker keeps, else one made from the item id.
std::string task_uid(const SoapElement& item) {
    if (auto marker = xml::read_extended_property(item.children, "Uid"))
        return std::move(*marker);
    const auto* id = xml::find_child(item, "ItemId");
    const std::string* value = id != nullptr ? xml::first_attribute(*id, "Id") : nullptr;
    // Hashing the item id gives the same UID on every read of the same item, so an item without a
    // marker does not appear as a new task each time.
    return "urn:quillmere:ews:" +
           contracts::support::hex_encode_digest(contracts::support::sha256(value ? *value : ""));
}

// The stored text's lines of the task (and all it nests) that the item's own fields do not
// rebuild: the rule and the categories only when the item has none of its own. A property line
// without a value is left out.
void keep_stored_lines(std::string& text, const std::vector<std::string_view>& lines,
                       bool rule_rebuilt, bool categories_rebuilt) {
    static constexpr std::string_view kRebuilt[] = {"UID",       "DUE",         "STATUS",
                                                    "SUMMARY",   "DTSTART",     "PRIORITY",
                                                    "COMPLETED", "DESCRIPTION", "PERCENT-COMPLETE"};
    bool inside = false;
    int depth = 0;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::string_view current = lines[at];
        // Everything up to and including the first BEGIN:VTODO is passed over, as the caller has
        // already written its own calendar header.
        if (!inside) {
            inside = current == "BEGIN:VTODO";
            continue;
        }
        if (current == "END:VTODO")
            break;
        if (current == "BEGIN:VTODO")
            continue;
        // The depth rises before the copy decision and falls only after it, so a nested component
        // keeps its own BEGIN and END lines.
        if (current.starts_with("BEGIN:"))
            ++depth;
        // Inside a nested component every property name is kept. An alarm's DESCRIPTION survives,
        // for example, although the task's own is rebuilt from the item.
        bool copy = depth >= 1;
        if (!copy) {
            const auto name = property_name(current);
            copy =
                std::find(std::begin(kRebuilt), std::end(kRebuilt), name) == std::end(kRebuilt) &&
                !(rule_rebuilt && name == "RRULE") && !(categories_rebuilt && name == "CATEGORIES");
        }
        // A line that ends at its colon is not empty when its value follows on a folded line,
        // which starts with a space or tab.
        const bool continued = at + 1 < lines.size() &&
                               (lines[at + 1].starts_with(' ') || lines[at + 1].starts_with('\t'));
        if (copy && !continued && empty_valued(current))
            copy = false;
        if (copy) {
            text += current;
            text += "\r\n";
        }
        if (current.starts_with("END:") && depth > 0)
            --depth;
    }
}

}  // namespace

ProviderResult<std::string> task_to_ical(const SoapElement& item) {
    if (item.name != "Task")
        return provider::protocol_failure("Expected an Exchange task");
    const std::string uid = task_uid(item);
    const auto canonical = xml::read_extended_property(item.children, "Canonical");
    // These views point into canonical, which therefore has to stay in scope and unmodified until
    // the stored lines have been copied.
    const auto canonical_lines =
        canonical ? task_lines(*canonical) : std::vector<std::string_view>();

    std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Exchange//EN\r\n"
        "BEGIN:VTODO\r\n";
    // Writes the value as it is, so free text must be escaped by the caller. Dates and the rule go
    // in unescaped because their commas and semicolons are syntax.
    auto line = [&](std::string_view head, std::string_view value) {
        text += head;
        text += value;
        text += "\r\n";
    };
    using contacts::escape_vcard_text;
    // A property without a value is written as no line at all: servers drop such lines, and
    // the copy would then read back otherwise than it was written.
    auto text_line = [&](std::string_view head, std::string_view value) {
        if (!value.empty())
            line(head, escape_vcard_text(value));
    };
    line("UID:", escape_vcard_text(uid));
    text_line("SUMMARY:", task_text(item, "Subject"));
    text_line("DESCRIPTION:", task_text(item, "Body"));
    line("STATUS:", ical_status(task_text(item, "Status"),
                                canonical && stored_line(canonical_lines, "STATUS:CANCELLED")));
    line("PRIORITY:", ical_priority(task_text(item, "Importance")));
    line("PERCENT-COMPLETE:", ical_percent(task_text(item, "PercentComplete")));

    const auto* repeating = xml::find_child(item, "Recurrence");
    std::optional<TaskRecurrence> recurrence;
    // Read ahead of the dates because a rule without a StartDate makes DTSTART a plain date, and
    // DUE has to follow it.
    if (repeating != nullptr) {
        auto read = task_recurrence(*repeating);
        if (!read)
            return std::unexpected(std::move(read.error()));
        recurrence = std::move(*read);
    }
    const std::string_view start = task_text(item, "StartDate");
    // DTSTART is a date when the stored text held it so, or when a rule makes one up; DUE
    // takes DTSTART's value type, which the two must share.
    const bool date_start =
        (!start.empty() && canonical && held_as_date(canonical_lines, "DTSTART")) ||
        (start.empty() && recurrence);
    // Tells the loop whether a DTSTART will exist at all; if not, DUE is free to keep the form it
    // had in the stored text.
    const bool has_start = !start.empty() || recurrence;
    for (const auto& [field, property] :
         {std::pair{"StartDate", "DTSTART"}, std::pair{"DueDate", "DUE"},
          std::pair{"CompleteDate", "COMPLETED"}}) {
        const std::string_view value = task_text(item, field);
        if (value.empty())
            continue;
        // Parsed even when only the day is written, so a malformed value fails in both forms.
        auto instant = contracts::json::parse_rfc3339(value);
        if (!instant || value.size() < 10)
            return provider::protocol_failure("Invalid Exchange task date");
        const std::string_view name = property;
        // For a task stored with DTSTART as a time and DUE as a date, DUE comes out as a time as
        // long as there is a start. COMPLETED depends on its own stored form alone.
        const bool as_date =
            name == "DTSTART" ? date_start
            : name == "DUE"
                ? (has_start ? date_start : canonical && held_as_date(canonical_lines, "DUE"))
                : canonical && held_as_date(canonical_lines, property);
        if (as_date) {
            // The day Exchange means: a task due on the 1st at +01:00 stays due on the 1st.
            auto date = xml::whole_day_date(value);
            if (!date)
                return provider::protocol_failure("Invalid Exchange task date");
            line(std::string(property) + ";VALUE=DATE:", *date);
        } else {
            line(std::string(property) + ":", ical::format_utc(*instant));
        }
    }

    if (recurrence) {
        // A rule needs its start; a date start takes a date UNTIL, a UTC start a UTC one.
        if (start.empty())
            line("DTSTART;VALUE=DATE:", recurrence->start_date);
        // For an end date of 30 June 2024 this adds UNTIL=20240630 to a date start and
        // UNTIL=20240630T235959Z to a timed one, so that the last day counts in full in UTC. A
        // bounded rule might read FREQ=MONTHLY;COUNT=10;INTERVAL=2;BYDAY=2TU.
        std::string rule = "FREQ=" + recurrence->frequency;
        if (recurrence->until_date)
            rule += ";UNTIL=" + *recurrence->until_date + (date_start ? "" : "T235959Z");
        if (recurrence->count)
            rule += ";COUNT=" + *recurrence->count;
        line("RRULE:", rule + recurrence->parts);
    }
    // Each name is escaped by itself before the joining comma is added, so the comma stays a
    // separator. Empty entries are skipped, and if nothing remains the stored CATEGORIES line is
    // kept instead.
    std::string categories;
    if (const auto* listed = xml::find_child(item, "Categories"))
        for (const auto& entry : listed->children)
            if (!entry.text.empty())
                categories += (categories.empty() ? "" : ",") + escape_vcard_text(entry.text);
    if (!categories.empty())
        line("CATEGORIES:", categories);
    // Exchange's one reminder, at the time it names; a stored text with alarms of its own
    // speaks for them instead.
    const bool stored_alarm = canonical && stored_line(canonical_lines, "BEGIN:VALARM");
    if (task_text(item, "ReminderIsSet") == "true" && !stored_alarm) {
        // A reminder marked as set needs a readable time; a missing one fails the export instead
        // of dropping the alarm silently.
        auto due_by = contracts::json::parse_rfc3339(task_text(item, "ReminderDueBy"));
        if (!due_by)
            return provider::protocol_failure("Invalid Exchange task reminder");
        text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\n";
        line("TRIGGER;VALUE=DATE-TIME:", ical::format_utc(*due_by));
        text += "END:VALARM\r\n";
    }
    // A stored DTSTAMP is not among the rebuilt properties and gets copied below, so one is
    // written here only when there is none.
    if (!canonical || !stores_property(canonical_lines, "DTSTAMP")) {
        // The item's own time of change: the same on every read of an unchanged item.
        std::string stamp = "19700101T000000Z";
        // The first readable time wins, so the creation time counts only when the modification
        // time is missing or malformed.
        for (const std::string_view name : {"LastModifiedTime", "DateTimeCreated"}) {
            auto instant = contracts::json::parse_rfc3339(task_text(item, name));
            if (instant) {
                stamp = ical::format_utc(*instant);
                break;
            }
        }
        line("DTSTAMP:", stamp);
    }

    // Has to run after the rule and categories are known, since their stored lines are left out
    // only when the item supplied its own, and before END:VTODO closes the task.
    if (canonical)
        keep_stored_lines(text, canonical_lines, recurrence.has_value(), !categories.empty());
    text += "END:VTODO\r\nEND:VCALENDAR\r\n";
    // The parsed result is used only as a check that the assembled text, stored lines included,
    // reads back as a task; the text itself is returned.
    auto parsed = ical::transfer::parse_task(text);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return text;
}

}  // namespace quillmere::ews::tasks
