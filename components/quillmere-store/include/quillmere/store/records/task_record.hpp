// The stored task record (`tasks.data_json`) and the texts of its status, which are also the
// `status` column with their quotes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/store/records/event_record.hpp"
#include "quillmere/store/records/record_text.hpp"

namespace quillmere::store::records {

// Holds a task in memory and maps it to JSON through two codec tables, one pairing each status
// with its text and one pairing each field with its member name. The record table names the status
// field without a codec of its own, so that field goes through the enum table. Both tables are
// explicit specializations and must be visible before code converts a Task or TaskStatus.
enum class TaskStatus : std::uint8_t { NeedsAction, InProgress, Completed, Cancelled };

struct Task {
    LocalId id;
    // The row of `task_lists` the task belongs to.
    LocalId list_id;
    std::string uid;
    RemoteRef remote;
    Digest vtodo_blob_ref{};
    std::string title;
    std::string description;
    std::optional<EventTime> start;
    std::optional<EventTime> due;
    std::optional<std::string> tz;
    TaskStatus status = TaskStatus::NeedsAction;
    std::uint8_t percent_complete = 0;
    std::uint8_t priority = 0;
    std::optional<UtcTime> completed_at;

    StoreResult<std::string> to_json() const;
    // Fails with the JSON layer's own error; a row mapper needs column_json_error to turn it into
    // an SQL layer error.
    static std::expected<Task, contracts::json::Error> from_json(std::string_view text);

    friend bool operator==(const Task&, const Task&) = default;
};

}  // namespace quillmere::store::records

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::TaskStatus> {
    using E = quillmere::store::records::TaskStatus;
    // Stored texts depend on these strings, not on the enumerators' numbers: reordering the enum
    // is harmless, but changing a string stops earlier rows from matching.
    static constexpr auto enumeration = json::enumeration<E>(
        "TaskStatus", json::variant("NeedsAction", E::NeedsAction),
        json::variant("InProgress", E::InProgress), json::variant("Completed", E::Completed),
        json::variant("Cancelled", E::Cancelled));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::Task> {
    using T = quillmere::store::records::Task;
    // A field added to Task needs a member here too; otherwise the JSON drops it while operator==
    // still compares it, so a round trip can give an unequal task. Only completed_at names its
    // codec, Rfc3339; the others use their type's.
    static constexpr auto record = json::record<T>(
        "Task", json::member("id", &T::id), json::member("list_id", &T::list_id),
        json::member("uid", &T::uid), json::member("remote", &T::remote),
        json::member("vtodo_blob_ref", &T::vtodo_blob_ref), json::member("title", &T::title),
        json::member("description", &T::description), json::member("start", &T::start),
        json::member("due", &T::due), json::member("tz", &T::tz),
        json::member("status", &T::status), json::member("percent_complete", &T::percent_complete),
        json::member("priority", &T::priority),
        json::member<json::Rfc3339>("completed_at", &T::completed_at));
};

namespace quillmere::store::lib {

// The status as a JSON string, quotes included ("\"InProgress\"", twelve characters).
StoreResult<std::string> task_status_to_json(records::TaskStatus status);
void write_task_status(records::TaskStatus status, std::string& out);
std::expected<records::TaskStatus, ReadError> task_status_from_json(cj::Reader& reader);
// The member `status` with the quoted status text.
void write_status_field(ObjectWriter& w, records::TaskStatus status);

}  // namespace quillmere::store::lib
