#pragma once

// Google Tasks: task resources to and from VTODO text, the task list and task listings with
// deletions found against the previous listing, and the task writes guarded by receipts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/gmail/gmail_provider.hpp"

namespace quillmere::gmail::tasks {

inline constexpr std::string_view kOnlySimpleTasks =
    "Google Tasks supports title, notes, date-only due dates and completion";
inline constexpr std::string_view kUnsafeProperty =
    "This task property cannot be represented by Google safely";
inline constexpr std::string_view kDueHasTime = "Google Tasks due dates have no time of day";
inline constexpr std::string_view kInvalidDate = "Invalid Google task date";
inline constexpr std::string_view kInvalidCompletion = "Invalid Google task completion date";
inline constexpr std::string_view kInvalidReceipt = "Invalid task receipt";
// Google refuses longer titles and notes (in characters).
inline constexpr std::size_t kMaxTitleChars = 1024;
inline constexpr std::size_t kMaxNotesChars = 8192;
inline constexpr std::string_view kTitleTooLong =
    "Google Tasks titles are limited to 1,024 characters";
inline constexpr std::string_view kNotesTooLong =
    "Google Tasks notes are limited to 8,192 characters";

// The task as a VCALENDAR holding one VTODO. The UID is the one the task was written with
// (its "task-canonical:" record), else the digest of its reference and "@google-tasks".
ProviderTask<std::string> task_to_vtodo(const GmailProvider& provider, std::string list_id,
                                        Json task);
// The steps of task_to_vtodo. The UID of the task of `reference` (its list and id, as
// lib::format_resource_reference writes them) is the one its "task-canonical:" record holds,
// else derived_uid; the text of a task whose UID is known needs nothing but the task.
ProviderTask<std::optional<std::string>> written_uid(const GmailProvider& provider,
                                                     std::string reference);
std::string derived_uid(std::string_view reference);
// The UID of the task's parent (its `parent` member), found as the task's own is; none for a
// task at the top of its list.
ProviderTask<std::optional<std::string>> parent_uid(const GmailProvider& provider,
                                                    std::string list_id, const Json& task);
// A subtask names its parent as RELATED-TO;RELTYPE=PARENT with `parent_uid`.
ProviderResult<std::string> vtodo_text(const Json& task, std::string_view uid,
                                       std::optional<std::string_view> parent_uid);
// The report's sentence for a subtask whose parent is not in its list's listing.
std::string missing_parent_note(std::string_view title, std::string_view parent_id);

// The body Google is sent for a VTODO: title, notes, due, status, completed. Refuses what
// Google Tasks cannot hold without loss.
ProviderResult<Json> vtodo_to_task(std::string_view ical);

// A task list resource as the provider's record.
ProviderResult<cp::RemoteTaskList> task_list_from_json(const Json& list,
                                                       const GmailProvider& provider);

// Every task of a list, completed and hidden ones included.
ProviderTask<std::vector<Json>> list_tasks_page(const GmailProvider& provider, std::string list_id);

// Imports (no `existing`: creates unless the list holds the UID already) or updates a task.
ProviderTask<cp::ImportReceipt> write_task(const GmailProvider& provider, RemoteRef list,
                                           std::string ical, std::optional<RemoteRef> existing);

// "task-import:" + list id + ":" + the hexadecimal SHA-256 of the UID.
std::string import_receipt_key(std::string_view list_id, std::string_view uid);

}  // namespace quillmere::gmail::tasks
