/*
 * Converts between Google's task JSON and iCalendar VTODO text. On the way out, task_to_vtodo
 * awaits the UIDs of the task and its parent from the state store and passes them to vtodo_text,
 * which touches no store and so can also run on a worker thread. On the way in, vtodo_to_task
 * accepts only what a Google task can hold and refuses the rest instead of dropping it silently. A
 * task without a recorded UID gets one derived from its reference, so repeated reads agree.
 */
#include <fmt/format.h>

#include <array>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/tasks.hpp"
#include "quillmere/ical/content.hpp"
#include "quillmere/ical/task.hpp"

namespace quillmere::gmail::tasks {

namespace {

using ical::transfer::ParsedTask;
using ical::transfer::TaskStatus;

std::unexpected<ProviderError> unsupported(std::string_view text) {
    return std::unexpected(ProviderError::unsupported(text));
}

// The VCALENDAR around one component's lines, CR LF ended, unfolded.
std::string wrap_vcalendar(std::string_view component, const std::vector<std::string>& lines) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Google//EN\r\n";
    out += "BEGIN:" + std::string(component) + "\r\n";
    for (const std::string& line : lines)
        out += line + "\r\n";
    out += "END:" + std::string(component) + "\r\nEND:VCALENDAR\r\n";
    return out;
}

// An empty text is not a number here, though all_of alone would say yes. The plain range test
// keeps the result free of the locale.
bool digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The date of an RFC 3339 date-time as written (in its own offset), as YYYYMMDD.
std::optional<std::string> written_date(std::string_view text) {
    // The parser vouches for a real date and time; its result is dropped because the instant could
    // fall on another day in UTC. "2024-03-05T23:30:00-05:00" gives 20240305, while in UTC it is
    // already 6 March.
    if (!contracts::json::parse_rfc3339(text))
        return std::nullopt;
    // The length check comes first because the separator is read at index 10.
    if (text.size() < 11 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const char separator = text[10];
    if (separator != 'T' && separator != 't' && separator != ' ')
        return std::nullopt;
    const std::string_view year = text.substr(0, 4);
    const std::string_view month = text.substr(5, 2);
    const std::string_view day = text.substr(8, 2);
    if (!digits(year) || !digits(month) || !digits(day))
        return std::nullopt;
    return std::string(year) + std::string(month) + std::string(day);
}

// Unlike written_date, this converts to UTC: "2024-03-05T23:30:00-05:00" becomes 20240306T043000Z.
// Fractions of a second are cut off.
std::optional<std::string> utc_stamp(std::string_view text) {
    auto instant = contracts::json::parse_rfc3339(text);
    if (!instant)
        return std::nullopt;
    // floor rounds towards the past, also before 1970. A plain cast would round towards zero there
    // and leave a negative time of day.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*instant);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    const int year = static_cast<int>(date.year());
    // The stamp has room for exactly four year digits, and a year outside 0 to 9999 would shift
    // every field after it.
    if (year < 0 || year > 9999)
        return std::nullopt;
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", year,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

// A line with any other name makes check_lines refuse the text. Names are compared as written,
// letter case included. RELATED-TO is not among them, so a text carrying a parent line is refused
// on the way in.
constexpr std::array<std::string_view, 17> kAcceptedNames = {
    "BEGIN",    "END",       "UID",         "DUE",           "PRODID",          "STATUS",
    "VERSION",  "SUMMARY",   "CREATED",     "DTSTAMP",       "CALSCALE",        "PRIORITY",
    "SEQUENCE", "COMPLETED", "DESCRIPTION", "LAST-MODIFIED", "PERCENT-COMPLETE"};

// The unfolded lines, without their line ends; no empty line after a final break.
std::vector<std::string_view> unfolded_lines(std::string_view unfolded) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < unfolded.size()) {
        auto end = unfolded.find('\n', start);
        std::string_view line = unfolded.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Cuts at the first colon or semicolon, so parameters do not count: "DUE;VALUE=DATE:20240305"
// gives DUE.
std::string_view property_name(std::string_view line) {
    const auto cut = line.find_first_of(":;");
    return cut == std::string_view::npos ? line : line.substr(0, cut);
}

// Recurrence and alarms are refused by the lines that carry them, not by their letters inside
// a summary or description.
ProviderResult<void> check_lines(std::string_view ical) {
    // Must be a named string, since lines holds views into it.
    const std::string unfolded = ical::content::unfold(ical);
    const auto lines = unfolded_lines(unfolded);
    // The passes run one after the other to fix which reason wins. A text with both an unknown
    // property and an RRULE is refused as not simple, even when the unknown property comes first.
    for (const std::string_view line : lines) {
        if (property_name(line) == "RRULE")
            return unsupported(kOnlySimpleTasks);
    }
    for (const std::string_view line : lines) {
        // BEGIN is an accepted name, so an alarm would slip through the name check below; the
        // whole line is compared instead.
        if (line == "BEGIN:VALARM")
            return unsupported(kOnlySimpleTasks);
    }
    for (const std::string_view line : lines) {
        const std::string_view name = property_name(line);
        if (std::find(kAcceptedNames.begin(), kAcceptedNames.end(), name) == kAcceptedNames.end())
            return unsupported(kUnsafeProperty);
    }
    return {};
}

}  // namespace

// The list id and the task are taken by value, so they stay valid in the coroutine while the store
// is awaited.
ProviderTask<std::string> task_to_vtodo(const GmailProvider& provider, std::string list_id,
                                        Json task) {
    const std::string id = lib::string_field(task, "id");
    if (id.empty())
        co_return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
    const std::string reference = lib::format_resource_reference(list_id, id);
    auto written = co_await written_uid(provider, reference);
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    auto parent = co_await parent_uid(provider, list_id, task);
    if (!parent)
        co_return std::unexpected(std::move(parent.error()));
    co_return vtodo_text(task, written->value_or(derived_uid(reference)), *parent);
}

// Finds the parent's UID just as task_to_vtodo finds it for the parent itself, record first and
// derived otherwise, so RELATED-TO matches the parent's own UID line. The parent is not fetched,
// and a missing one still gets a UID. An empty result means the task names no parent.
ProviderTask<std::optional<std::string>> parent_uid(const GmailProvider& provider,
                                                    std::string list_id, const Json& task) {
    const std::string parent = lib::string_field(task, "parent");
    if (parent.empty())
        co_return std::optional<std::string>();
    const std::string reference = lib::format_resource_reference(list_id, parent);
    auto written = co_await written_uid(provider, reference);
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    co_return written->value_or(derived_uid(reference));
}

ProviderTask<std::optional<std::string>> written_uid(const GmailProvider& provider,
                                                     std::string reference) {
    auto stored = co_await provider.state_store().load("task-canonical:" + reference);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    // A record of another shape counts as no record, and callers fall back to derived_uid. Only a
    // failure of the store itself is an error.
    if (*stored && (*stored)->is_object() && (*stored)->contains("uid") &&
        (**stored)["uid"].is_string())
        co_return (**stored)["uid"].get<std::string>();
    co_return std::optional<std::string>();
}

// Depends on nothing but the reference, so a task keeps its UID over every read. A change to the
// hash input or the suffix would make all tasks without a record look new.
std::string derived_uid(std::string_view reference) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(reference)) +
           "@google-tasks";
}

ProviderResult<std::string> vtodo_text(const Json& task, std::string_view uid,
                                       std::optional<std::string_view> parent_uid) {
    // Any status other than "completed", a missing one included, is written as NEEDS-ACTION.
    const bool completed = lib::string_field(task, "status") == "completed";
    // A VTODO must carry its stamp: the task's last change, when Google says it.
    std::string stamp = "19700101T000000Z";
    // An unreadable change time falls back to the fixed stamp, whereas a bad due or completion
    // time below fails the task. The fallback is constant, so the same task gives the same text
    // each time.
    if (const auto updated = task.find("updated"); updated != task.end() && updated->is_string())
        stamp = utc_stamp(updated->get_ref<const std::string&>()).value_or(stamp);
    std::vector<std::string> lines{"UID:" + lib::escape_text(uid), "DTSTAMP:" + stamp};
    // Empty texts are left out: a property without a value says nothing.
    for (const auto& [member, head] :
         {std::pair{"title", "SUMMARY:"}, std::pair{"notes", "DESCRIPTION:"}}) {
        const std::string value = lib::string_field(task, member);
        if (!value.empty())
            lines.push_back(head + lib::escape_text(value));
    }
    lines.push_back(completed ? "STATUS:COMPLETED" : "STATUS:NEEDS-ACTION");
    lines.push_back(completed ? "PERCENT-COMPLETE:100" : "PERCENT-COMPLETE:0");
    if (const auto due = task.find("due"); due != task.end() && due->is_string()) {
        // Takes the day as written, so no offset can move it: "2024-03-05T00:00:00.000Z" becomes
        // DUE;VALUE=DATE:20240305.
        auto date = written_date(due->get_ref<const std::string&>());
        if (!date)
            return std::unexpected(ProviderError::protocol(kInvalidDate));
        lines.push_back("DUE;VALUE=DATE:" + *date);
    }
    if (const auto done = task.find("completed"); done != task.end() && done->is_string()) {
        auto stamp = utc_stamp(done->get_ref<const std::string&>());
        if (!stamp)
            return std::unexpected(ProviderError::protocol(kInvalidCompletion));
        lines.push_back("COMPLETED:" + *stamp);
    }
    if (parent_uid)
        lines.push_back("RELATED-TO;RELTYPE=PARENT:" + lib::escape_text(*parent_uid));
    std::string text = wrap_vcalendar("VTODO", lines);
    // The text is parsed once as a check and the result dropped. A task whose text the parser
    // refuses thus fails here, with the parser's reason, and not later in the hands of a reader.
    auto parsed = ical::transfer::parse_task(text);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return text;
}

ProviderResult<Json> vtodo_to_task(std::string_view ical) {
    auto parsed = ical::transfer::parse_task(ical);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    const ParsedTask& task = *parsed;
    // A start, a priority, the other two states and a partial percentage have no counterpart in
    // the body built below. PERCENT-COMPLETE:50 is refused, for instance, while 0 and 100 pass.
    if (!std::holds_alternative<std::monostate>(task.start) || task.priority != 0 ||
        task.status == TaskStatus::InProgress || task.status == TaskStatus::Cancelled ||
        (task.percent_complete != 0 && task.percent_complete != 100))
        return unsupported(kOnlySimpleTasks);
    // The raw lines are checked as well, because the parsed fields alone do not show every
    // property the text carried.
    auto lines = check_lines(ical);
    if (!lines)
        return std::unexpected(std::move(lines.error()));
    // The body keeps only a day, so a due time in UTC is refused rather than cut down to its date.
    if (std::holds_alternative<ical::UtcTime>(task.due))
        return unsupported(kDueHasTime);

    Json body = Json::object();
    // Completion and due date are sent as null when absent, not left out. write_task uses this
    // body for PATCH too, where a missing member would leave the old value standing.
    body["completed"] =
        task.completed_at
            ? Json(lib::format_rfc3339(
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(*task.completed_at)))
            : Json(nullptr);
    // The date is used as it stands and midnight UTC is added: 2024-03-05 becomes
    // 2024-03-05T00:00:00.000Z, from which written_date recovers the same day.
    if (const auto* date = std::get_if<std::string>(&task.due))
        body["due"] = *date + "T00:00:00.000Z";
    else
        body["due"] = nullptr;
    body["notes"] = task.description;
    // The status alone decides; the percentage is not sent, and vtodo_text rebuilds it from the
    // status.
    body["status"] = task.status == TaskStatus::Completed ? "completed" : "needsAction";
    body["title"] = task.title;
    return body;
}

}  // namespace quillmere::gmail::tasks
