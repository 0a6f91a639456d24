#pragma once

// Exchange tasks as VTODO text and back. A task this system wrote carries its UID and the text
// it was written from in the Uid and Canonical markers; export rebuilds the VTODO from the
// Exchange fields and takes from Canonical what those fields cannot hold.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/ical/task.hpp"

namespace quillmere::ews::tasks {

using contracts::identity::RemoteRef;
using contracts::provider::ProviderResult;
using contracts::provider::ProviderTask;
using xml::SoapElement;

struct TaskField {
    std::string uri;
    // Absent for a DueDate or StartDate the task does not have.
    std::optional<std::string> xml;

    friend bool operator==(const TaskField&, const TaskField&) = default;
};

// "%Y-%m-%d" naming a real date.
bool reads_as_date(std::string_view text);

// A date as midnight UTC of that date, an instant as RFC 3339 text in UTC.
ProviderResult<std::string> task_date_text(const ical::transfer::TaskDate& value);

// The seven task fields in schema order: Subject, Body, Importance, DueDate, PercentComplete,
// StartDate, Status.
ProviderResult<std::vector<TaskField>> task_fields_xml(std::string_view ical);

// A task's Recurrence as an iCalendar rule.
struct TaskRecurrence {
    // The FREQ value, and the parts after the range (";INTERVAL=2;BYDAY=MO", in the order
    // iCalendar libraries write them).
    std::string frequency;
    std::string parts;
    // The range: its first date as YYYYMMDD, and its number of occurrences or last date (as
    // YYYYMMDD; the UNTIL form depends on the start's form).
    std::string start_date;
    std::optional<std::string> count;
    std::optional<std::string> until_date;

    friend bool operator==(const TaskRecurrence&, const TaskRecurrence&) = default;
};

// The rule of a Recurrence element; nothing for a regenerating pattern (counted from each
// completion, which no rule can say). "Invalid Exchange task recurrence" for one that does
// not read.
ProviderResult<std::optional<TaskRecurrence>> task_recurrence(const SoapElement& recurrence);

// The VTODO calendar text of a Task item (the export of one task).
ProviderResult<std::string> task_to_ical(const SoapElement& item);

// Creates the task in `list`, or updates `existing` field by field. The caller holds the
// provider's write lock.
ProviderTask<RemoteRef> write_task(provider::EwsProvider& provider, RemoteRef list,
                                   std::optional<RemoteRef> existing, std::string ical);

}  // namespace quillmere::ews::tasks
