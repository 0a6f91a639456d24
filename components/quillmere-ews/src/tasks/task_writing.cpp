/*
 * Turns an iCalendar task into Exchange field elements and sends them as a new item or as an
 * update. fields_of produces one ordered list for both paths, in which an entry without XML means
 * that the task has no such value: a create leaves it out, an update deletes it on the server.
 * Beside the visible fields, write_task stores the UID and the full iCalendar text as extended
 * properties. An update first exports the stored task and goes ahead only if its UID equals the
 * new one.
 */
#include <chrono>

#include "provider/failure.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/tasks.hpp"

namespace quillmere::ews::tasks {

namespace {

using ical::transfer::ParsedTask;
using ical::transfer::TaskStatus;

// Priorities 1 to 4 become High and 6 to 9 Low. The rest, which is 0, 5 and anything above 9,
// becomes Normal.
std::string_view exchange_importance(std::uint8_t priority) {
    if (priority >= 1 && priority <= 4)
        return "High";
    if (priority >= 6 && priority <= 9)
        return "Low";
    return "Normal";
}

std::string_view exchange_status(TaskStatus status) {
    switch (status) {
        case TaskStatus::InProgress:
            return "InProgress";
        case TaskStatus::Completed:
            return "Completed";
        // Exchange has no cancelled status for tasks, so Deferred stands in for it.
        case TaskStatus::Cancelled:
            return "Deferred";
        // Leaves the switch for the shared NotStarted return, which also catches a value outside
        // the enumeration.
        case TaskStatus::NeedsAction:
            break;
    }
    return "NotStarted";
}

// Only the value is escaped. The name goes into both tags as it is, so it must be a plain element
// name.
ProviderResult<std::string> task_element(std::string_view name, std::string_view value) {
    auto escaped = xml::escape_text(value);
    if (!escaped)
        return escaped;
    return "<t:" + std::string(name) + ">" + *escaped + "</t:" + std::string(name) + ">";
}

// Has three outcomes: an error for a date that cannot be written, an empty optional when the task
// has no date, and otherwise the finished element. The empty case must stay distinct from an
// error, because an update turns it into a deletion.
ProviderResult<std::optional<std::string>> date_element(std::string_view name,
                                                        const ical::transfer::TaskDate& value) {
    if (std::holds_alternative<std::monostate>(value))
        return std::optional<std::string>();
    auto text = task_date_text(value);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return std::optional<std::string>("<t:" + std::string(name) + ">" + *text +
                                      "</t:" + std::string(name) + ">");
}

// The order of the list is part of the contract with write_task. The first three entries, subject,
// body and importance, always carry XML, and the create path dereferences them untested. The task
// fields follow in the order the Exchange schema expects, and of these only the two dates can be
// empty.
ProviderResult<std::vector<TaskField>> fields_of(const ParsedTask& task) {
    std::vector<TaskField> fields;
    auto subject = task_element("Subject", task.title);
    if (!subject)
        return std::unexpected(std::move(subject.error()));
    auto body = xml::escape_text(task.description);
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto due = date_element("DueDate", task.due);
    if (!due)
        return std::unexpected(std::move(due.error()));
    auto start = date_element("StartDate", task.start);
    if (!start)
        return std::unexpected(std::move(start.error()));
    fields.push_back({"item:Subject", std::move(*subject)});
    fields.push_back({"item:Body", "<t:Body BodyType=\"Text\">" + *body + "</t:Body>"});
    fields.push_back(
        {"item:Importance",
         "<t:Importance>" + std::string(exchange_importance(task.priority)) + "</t:Importance>"});
    fields.push_back({"task:DueDate", std::move(*due)});
    fields.push_back(
        {"task:PercentComplete",
         "<t:PercentComplete>" + std::to_string(task.percent_complete) + "</t:PercentComplete>"});
    fields.push_back({"task:StartDate", std::move(*start)});
    fields.push_back(
        {"task:Status", "<t:Status>" + std::string(exchange_status(task.status)) + "</t:Status>"});
    return fields;
}

}  // namespace

// Accepts exactly YYYY-MM-DD for a day that exists: 2024-02-29 passes, while 2023-02-29 and
// 2024-2-9 do not.
bool reads_as_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // Must come before the conversion below, which subtracts '0' from each character without
    // looking at it.
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    return day.ok();
}

// A plain date is written as midnight UTC, so 2024-03-15 becomes 2024-03-15T00:00:00Z, and an
// instant is formatted in UTC. A value holding neither is an error here; date_element filters that
// case out before calling.
ProviderResult<std::string> task_date_text(const ical::transfer::TaskDate& value) {
    if (const auto* date = std::get_if<std::string>(&value)) {
        if (!reads_as_date(*date))
            return provider::protocol_failure("Invalid task date");
        return *date + "T00:00:00Z";
    }
    if (const auto* instant = std::get_if<ical::UtcTime>(&value))
        return xml::format_datetime_utc(*instant);
    return provider::protocol_failure("Invalid task date");
}

ProviderResult<std::vector<TaskField>> task_fields_xml(std::string_view ical) {
    auto task = ical::transfer::parse_task(ical);
    if (!task)
        return std::unexpected(std::move(task.error()));
    return fields_of(*task);
}

ProviderTask<RemoteRef> write_task(provider::EwsProvider& provider, RemoteRef list,
                                   std::optional<RemoteRef> existing, std::string ical) {
    // The list is checked on both paths, although only a create uses its id.
    if (auto checked = provider::check_reference(provider, list); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto task = ical::transfer::parse_task(ical);
    if (!task)
        co_return std::unexpected(std::move(task.error()));
    auto fields = fields_of(*task);
    if (!fields)
        co_return std::unexpected(std::move(fields.error()));
    auto session = co_await provider::read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // Both markers are built before the paths part, so a UID or text that cannot be escaped stops
    // an update as well, before it has sent anything.
    auto uid_marker = xml::extended_property("Uid", task->uid);
    auto canonical_marker = xml::extended_property("Canonical", ical);
    if (!uid_marker || !canonical_marker)
        co_return std::unexpected(!uid_marker ? uid_marker.error() : canonical_marker.error());

    if (!existing) {
        std::string body;
        for (std::size_t i = 0; i < 3; ++i)
            body += *(*fields)[i].xml;
        body += *uid_marker + *canonical_marker;
        // Child elements have a fixed order in the Exchange schema: those common to all items,
        // extended properties among them, come before those of a task. A task with a due date but
        // no start is sent as Subject, Body, Importance, the two markers, DueDate,
        // PercentComplete, Status.
        for (std::size_t i = 3; i < fields->size(); ++i)
            if ((*fields)[i].xml)
                body += *(*fields)[i].xml;
        auto sent = provider::create_item(*session, list.remote_id, "Task", std::move(body), false);
        auto message = co_await std::move(sent);
        if (!message)
            co_return std::unexpected(std::move(message.error()));
        co_return xml::read_item_reference(provider.account_id(), *message);
    }

    // From here on the resolved reference is used for both the read and the update, not the one
    // the caller gave.
    auto resolving = provider::resolve_item_ref(provider, std::move(*existing));
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return std::unexpected(std::move(resolved.error()));
    // save_task holds its guard while this runs. export_task does not ask for that guard, and it
    // has to stay so, or the save would wait for itself.
    auto current = co_await provider.export_task(*resolved);
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    auto stored = ical::transfer::parse_task(*current);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    // The new text must describe the same task. Without this check a wrong reference would
    // overwrite some other task's fields and markers.
    if (stored->uid != task->uid)
        co_return provider::protocol_failure("Task UID cannot change");

    std::string updates;
    for (const auto& field : *fields) {
        if (field.xml) {
            auto set = xml::set_item_field("Task", field.uri, *field.xml);
            if (!set)
                co_return std::unexpected(std::move(set.error()));
            updates += *set;
        } else {
            // An update leaves fields it does not name as they are, so a value the task no longer
            // has must be deleted by name. Dropping the due date, for example, sends a deletion of
            // task:DueDate.
            auto uri = xml::field_uri(field.uri);
            if (!uri)
                co_return std::unexpected(std::move(uri.error()));
            updates += "<t:DeleteItemField>" + *uri + "</t:DeleteItemField>";
        }
    }
    // The markers are rewritten along with the fields, so the stored iCalendar text does not fall
    // behind what Exchange shows.
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"Uid", task->uid},
          std::pair<std::string_view, std::string_view>{"Canonical", ical}}) {
        auto set = xml::set_extended_property_field("Task", name, value);
        if (!set)
            co_return std::unexpected(std::move(set.error()));
        updates += *set;
    }
    auto sent = provider::update_item(*session, *resolved, std::move(updates), false);
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    co_return xml::read_item_reference(provider.account_id(), *message);
}

}  // namespace quillmere::ews::tasks
