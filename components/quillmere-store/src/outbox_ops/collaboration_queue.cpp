#include "quillmere/store/collaboration_queue.hpp"

#include <fmt/format.h>

#include "quillmere/store/json_members.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::outbox {

namespace {

struct ItemTables {
    std::string_view item;
    std::string_view parent;
    std::string_view parent_column;
    std::string_view digest;
};

constexpr ItemTables kEventTables{"events", "calendars", "calendar_id", "ical_blob_hash"};
constexpr ItemTables kTaskTables{"tasks", "task_lists", "list_id", "vtodo_blob_hash"};
constexpr ItemTables kContactTables{"contacts", "addressbooks", "addressbook_id",
                                    "vcard_blob_hash"};

constexpr std::string_view kInvalidTarget = "Invalid collaboration replay target";

}  // namespace

StoreResult<void> ensure_no_pending_event_change(sqlite::Connection& connection,
                                                 std::int64_t event_id) {
    auto pending = sql::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM local_ops WHERE json_extract(payload_json,'$.item')=?1 AND "
        "json_extract(payload_json,'$.tasks')=?2 AND "
        "coalesce(json_extract(payload_json,'$.events'),0)=?3 AND kind IN "
        "('\"UpsertContact\"','\"DeleteContact\"','\"UpsertTask\"','\"DeleteTask\"',"
        "'\"UpsertEvent\"','\"DeleteEvent\"') AND state<>'done')",
        std::to_string(event_id), false, true);
    if (!pending)
        return std::unexpected(std::move(pending.error()));
    if (*pending)
        return std::unexpected(StoreError::conflict(
            "This item has a pending server change; synchronize before editing again"));
    return {};
}

StoreResult<void> queue_collaboration_change(sqlite::Connection& connection, std::int64_t event_id,
                                             const records::Digest& digest,
                                             bool send_scheduling_messages) {
    if (auto free = ensure_no_pending_event_change(connection, event_id); !free)
        return free;
    const auto& t = kEventTables;
    auto row = sql::query_single(
        connection,
        fmt::format("SELECT c.account_id,c.remote_id,i.remote_id,i.remote_rev FROM {} i JOIN {} "
                    "c ON c.id=i.{} WHERE i.id=?1",
                    t.item, t.parent, t.parent_column),
        sql::columns<std::int64_t, std::optional<std::string>, std::optional<std::string>,
                     std::optional<std::string>>,
        event_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    auto& [account_value, calendar_remote, event_remote, event_rev] = *row;
    auto account = records::LocalId::from_row_id(account_value);
    if (!account)
        return std::unexpected(StoreError::invalid(contracts::identity::kIdNotPositive));
    if (!calendar_remote || !event_remote)
        return std::unexpected(StoreError::conflict("The new item has not reached the server yet"));
    // The replay names the server version it deletes; without one it could never be sent.
    if (!event_rev)
        return std::unexpected(
            StoreError::conflict("The item has no server revision yet; synchronize first"));
    auto item = records::LocalId::from_row_id(event_id);
    if (!item)
        return std::unexpected(StoreError::invalid(contracts::identity::kIdNotPositive));

    lib::JsonValue payload = lib::JsonValue::object();
    payload["version"] = send_scheduling_messages ? 2 : 1;
    lib::value_insert_local_id(payload, "item", *item);
    lib::value_insert_bool(payload, "tasks", false);
    lib::value_insert_bool(payload, "events", true);
    lib::value_insert_bool(payload, "send_scheduling_messages", send_scheduling_messages);
    lib::value_insert_bool(payload, "delete", true);
    lib::value_insert_collection(payload, records::RemoteRef{*account, *calendar_remote, {}});
    lib::value_insert_existing(payload, records::RemoteRef{*account, *event_remote, event_rev});
    lib::value_insert_blob(payload, digest);
    auto queued = insert_local_op(connection, account_value, LocalChangeKind::DeleteEvent,
                                  lib::value_to_json_text(payload));
    if (!queued)
        return std::unexpected(std::move(queued.error()));
    auto retained = sql::execute(connection, "UPDATE blobs SET refcount=refcount+1 WHERE hash=?1",
                                 sqlite::Bytes(digest.begin(), digest.end()));
    if (!retained)
        return std::unexpected(std::move(retained.error()));
    return {};
}

StoreResult<records::CollaborationOperation> collaboration_replay_target(
    sqlite::Connection& connection, std::int64_t account_id,
    records::CollaborationOperation operation) {
    const auto& op = operation;
    const bool valid =
        (op.version == 1 || op.version == 2) && !(op.version == 1 && op.send_scheduling_messages) &&
        (!op.send_scheduling_messages || op.events) && !(op.events && op.tasks) &&
        op.collection.account_id.value() == account_id && !op.collection.remote_id.empty() &&
        (!op.existing ||
         (op.existing->account_id.value() == account_id && op.existing->remote_rev.has_value()));
    if (!valid)
        return std::unexpected(StoreError::invalid(kInvalidTarget));
    const auto& t = op.events ? kEventTables : op.tasks ? kTaskTables : kContactTables;
    auto row = sql::query_single(
        connection,
        fmt::format("SELECT c.account_id,c.remote_id,i.{} FROM {} i JOIN {} c ON c.id=i.{} WHERE "
                    "i.id=?1",
                    t.digest, t.item, t.parent, t.parent_column),
        sql::columns<std::int64_t, std::optional<std::string>, std::optional<sqlite::Bytes>>,
        op.item.value());
    if (!row)
        return std::unexpected(std::move(row.error()));
    const auto& [parent_account, parent_remote, digest] = *row;
    const bool same = parent_account == account_id && parent_remote &&
                      *parent_remote == op.collection.remote_id && digest &&
                      digest->size() == op.blob.size() &&
                      std::equal(digest->begin(), digest->end(), op.blob.begin());
    if (!same)
        return std::unexpected(StoreError::conflict("Collaboration replay source changed"));
    return operation;
}

}  // namespace quillmere::store::outbox
