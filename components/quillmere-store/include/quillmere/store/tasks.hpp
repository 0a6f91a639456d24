// Task lists, and the lookups of tasks and contacts by server id that the application of
// server changes runs inside its own transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::tasks {

inline constexpr std::string_view kLocalTaskListId = "local-tasks";

// Makes sure the local account has its list "My tasks", then lists the task lists of every
// account not being removed, by account and id. Holds the writer; each statement commits on
// its own.
StoreResult<std::vector<records::TaskList>> list_task_lists(const Store& store);
// The task's JSON record unparsed; no row is the no-rows condition.
StoreResult<std::string> data_json_of(sqlite::Connection& connection, std::int64_t task_id);

}  // namespace quillmere::store::tasks

namespace quillmere::store::remote {

// Which tables a collaboration statement names; its text is composed only from the constant
// names of the kind.
enum class CollaborationKind : std::uint8_t { Contacts = 0, Tasks = 1 };

struct CollaborationTables {
    std::string_view collection;
    std::string_view item;
    std::string_view parent;
    std::string_view digest;
};
CollaborationTables collaboration_tables(CollaborationKind kind);

// A stored task or contact found by its server id.
struct StoredCollaborationItem {
    std::int64_t id = 0;
    std::optional<sqlite::Bytes> digest;
    std::string uid;
};

// A task list or address book of the account by server id: its id and sync token.
StoreResult<std::optional<std::pair<std::int64_t, std::optional<std::string>>>>
find_collaboration_collection(sqlite::Connection& connection, CollaborationKind kind,
                              std::int64_t account_id, std::string_view remote_id);
// A task or contact of the collection by server id.
StoreResult<std::optional<StoredCollaborationItem>> find_collaboration_item(
    sqlite::Connection& connection, CollaborationKind kind, std::int64_t collection_id,
    std::string_view remote_id);

}  // namespace quillmere::store::remote
