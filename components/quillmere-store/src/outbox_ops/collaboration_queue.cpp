/*
 * Queues event deletions for the server and settles replayed calendar, contact and task changes. A
 * queued change records the item's server identity and the digest of its content, and holds its
 * own reference on that blob. At replay the digest is compared with the item's current row, so a
 * local edit made meanwhile turns into a conflict instead of being overwritten. Finishing stores
 * the server's identity or deletes the row, gives back the references and closes the operation in
 * one transaction; failing only marks the operation and keeps content and reference.
 */
#include "quillmere/store/collaboration_queue.hpp"

#include <fmt/format.h>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/json_members.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/outbox_replay.hpp"
#include "quillmere/store/records/task_record.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::outbox {

namespace {

// Names the tables and columns in which the item kinds differ, so one query text serves all three.
// The names are formatted straight into SQL and must therefore stay constants like those below;
// values are bound as parameters.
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

// Refuses a new change while an earlier one for the same event is not done. Failed operations
// count too, so the event stays blocked until that change is retried successfully or discarded.
StoreResult<void> ensure_no_pending_event_change(sqlite::Connection& connection,
                                                 std::int64_t event_id) {
    // Events, tasks and contacts have their own tables and can share a number, so the two flags
    // are needed to tell event 7 from task 7. A payload without an events member counts as not
    // being an event. The id is bound as text because SQLite does not treat the text '7' from the
    // payload as equal to the integer 7.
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

// Queues the deletion of an event; no other kind of change is built here. The caller supplies the
// connection, and since the insert and the blob reference are separate statements, it should hold
// a transaction around the call. The digest must be that of the event's current content, or
// collaboration_replay_target will refuse the operation later.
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
    // Without a remote id for both the calendar and the event, the server has nothing that the
    // deletion could be addressed to.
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
    // Version 2 is written only when scheduling messages are wanted. collaboration_replay_target
    // rejects version 1 combined with that flag, so the two values must change together.
    payload["version"] = send_scheduling_messages ? 2 : 1;
    lib::value_insert_local_id(payload, "item", *item);
    lib::value_insert_bool(payload, "tasks", false);
    lib::value_insert_bool(payload, "events", true);
    lib::value_insert_bool(payload, "send_scheduling_messages", send_scheduling_messages);
    lib::value_insert_bool(payload, "delete", true);
    // The collection carries no revision, while the existing item carries the one read above; the
    // replay check demands a revision there.
    lib::value_insert_collection(payload, records::RemoteRef{*account, *calendar_remote, {}});
    lib::value_insert_existing(payload, records::RemoteRef{*account, *event_remote, event_rev});
    lib::value_insert_blob(payload, digest);
    auto queued = insert_local_op(connection, account_value, LocalChangeKind::DeleteEvent,
                                  lib::value_to_json_text(payload));
    if (!queued)
        return std::unexpected(std::move(queued.error()));
    // The queue takes a reference of its own, so the content survives even if the event row lets
    // go of it. Finishing or discarding the operation gives this reference back.
    auto retained = sql::execute(connection, "UPDATE blobs SET refcount=refcount+1 WHERE hash=?1",
                                 sqlite::Bytes(digest.begin(), digest.end()));
    if (!retained)
        return std::unexpected(std::move(retained.error()));
    return {};
}

// Checks that an operation is consistent in itself and still matches the local item, and returns
// it unchanged if so. A malformed operation is invalid, whereas an item that was edited or moved
// since queuing is a conflict.
StoreResult<records::CollaborationOperation> collaboration_replay_target(
    sqlite::Connection& connection, std::int64_t account_id,
    records::CollaborationOperation operation) {
    const auto& op = operation;
    // Scheduling messages need version 2 and an event, and an operation cannot be both event and
    // task; with neither flag set it is a contact. An existing server item must belong to the same
    // account and have a revision, while a new item has no existing part at all.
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
    // The digest comparison detects local edits: if the item was queued with one content and now
    // has another, the queued bytes are out of date. A missing digest or parent remote id fails in
    // the same way.
    const bool same = parent_account == account_id && parent_remote &&
                      *parent_remote == op.collection.remote_id && digest &&
                      digest->size() == op.blob.size() &&
                      std::equal(digest->begin(), digest->end(), op.blob.begin());
    if (!same)
        return std::unexpected(StoreError::conflict("Collaboration replay source changed"));
    return operation;
}

namespace {

// Checks what the server reported before any of it is stored. A receipt is the identity of the
// saved item, so a removal must come without one and any other change must bring one with a
// revision.
StoreResult<void> check_receipt(const records::CollaborationOperation& op,
                                const std::optional<RemoteRef>& receipt, std::int64_t account,
                                contracts::model::AccountKind kind) {
    const auto invalid = StoreError::invalid("Invalid collaboration receipt");
    if (op.remove != !receipt.has_value())
        return std::unexpected(invalid);
    if (!receipt)
        return {};
    if (receipt->account_id.value() != account || !receipt->remote_rev ||
        receipt->remote_id.empty())
        return std::unexpected(invalid);
    using contracts::model::AccountKind;
    // For the remaining account kinds, contacts and tasks must lie below their collection's path.
    // With the collection "/books/a/", "/books/a/x.vcf" passes, but "/books/b/x.vcf" and the bare
    // "/books/a/" do not. The required closing slash keeps "/books/a" from also matching
    // "/books/ab/x.vcf".
    if (!op.events && kind != AccountKind::Gmail && kind != AccountKind::ExchangeEws) {
        const std::string& book = op.collection.remote_id;
        if (book.empty() || !book.ends_with('/') || receipt->remote_id.size() <= book.size() ||
            !receipt->remote_id.starts_with(book))
            return std::unexpected(invalid);
    }
    // An update must keep its remote id; a different one would attach the local row to another
    // server item.
    if (op.existing && receipt->remote_id != op.existing->remote_id)
        return std::unexpected(invalid);
    return {};
}

}  // namespace

// Applies the server's answer to the local item and closes the operation. With a receipt the row
// gets its new remote id and revision, without one it is deleted.
StoreResult<void> finish_collaboration_replay(ActiveReplay& active,
                                              const std::optional<RemoteRef>& receipt) {
    if (active.empty)
        return std::unexpected(StoreError::conflict("No active collaboration change"));
    if (!active.collaboration)
        return std::unexpected(StoreError::invalid("Not a collaboration change"));
    // A copy, since the operation is still needed for the published change after active.clear().
    const records::CollaborationOperation op = *active.collaboration;
    const std::int64_t account = active.account_id;
    auto settings = accounts::account_settings(active.store, account);
    if (!settings)
        return std::unexpected(settings.error());
    if (auto r = check_receipt(op, receipt, account, settings->kind); !r)
        return r;
    const auto& t = op.events ? kEventTables : op.tasks ? kTaskTables : kContactTables;
    const sqlite::Bytes blob(op.blob.begin(), op.blob.end());
    const std::int64_t item = op.item.value();
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // Repeated inside the transaction because the item may have been edited while the request
        // was running. It also proves that the row refers to the same blob as the operation, on
        // which the reference counting below depends.
        auto target = collaboration_replay_target(c, account, op);
        if (!target)
            return std::unexpected(target.error());
        if (receipt) {
            if (auto r = sql::execute(c,
                                      fmt::format("UPDATE {} SET remote_id=?1,remote_rev=?2 WHERE "
                                                  "id=?3 AND {}=?4",
                                                  t.item, t.digest),
                                      receipt->remote_id, receipt->remote_rev, item, blob);
                !r)
                return std::unexpected(r.error());
            // A task keeps its remote identity a second time inside data_json. Both places must be
            // updated together, or readers of the JSON would go on using the old revision.
            if (op.tasks) {
                auto data =
                    sql::query_row<std::string>(c, "SELECT data_json FROM tasks WHERE id=?1", item);
                if (!data)
                    return std::unexpected(data.error());
                auto task = records::Task::from_json(*data);
                if (!task)
                    return std::unexpected(lib::json_error(task.error()));
                task->remote = *receipt;
                auto text = task->to_json();
                if (!text)
                    return std::unexpected(text.error());
                if (auto r =
                        sql::execute(c, "UPDATE tasks SET data_json=?1 WHERE id=?2", *text, item);
                    !r)
                    return std::unexpected(r.error());
            }
        } else {
            if (auto r = sql::execute(c, fmt::format("DELETE FROM {} WHERE id=?1", t.item), item);
                !r)
                return std::unexpected(r.error());
            // The trigger of `tasks` gives back the deleted row's reference itself.
            if (!op.tasks) {
                // This gives back the deleted row's reference, not the one held by the queue.
                if (auto r = sql::execute(
                        c, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                        blob);
                    !r)
                    return std::unexpected(r.error());
            }
        }
        // Gives back the queue's reference in every case. For a blob used only by one contact and
        // its queued change, the count goes from 2 to 1 after a save, and from 2 through 1 to 0
        // after a removal.
        if (auto r = sql::execute(
                c, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0", blob);
            !r)
            return std::unexpected(r.error());
        // State and attempt number together guard against a late result: if this attempt is number
        // 3 and the row already stands at 4, no row matches. The error then fails the transaction,
        // so the item and blob updates above do not stand either.
        auto n = sql::execute(c,
                              "UPDATE local_ops SET state='done',last_error=NULL WHERE id=?1 AND "
                              "state='inflight' AND attempts=?2",
                              active.operation_id, static_cast<std::int64_t>(active.attempts));
        if (!n)
            return std::unexpected(n.error());
        if (*n != 1)
            return std::unexpected(StoreError::conflict("Collaboration attempt changed"));
        return {};
    });
    if (!done)
        return done;
    active.clear();
    const auto entity = op.events  ? ChangeEntity::Event
                        : op.tasks ? ChangeEntity::Task
                                   : ChangeEntity::Contact;
    changes::publish(active.store,
                     StoreChange{std::nullopt,
                                 {item},
                                 account,
                                 op.remove ? ChangeAction::Removed : ChangeAction::Changed,
                                 entity});
    return {};
}

// Marks a collaboration change as failed with a fixed conflict text. The payload and the blob
// reference stay as they are, so retry_failed_change can send the same content again and
// discard_failed_change can release it.
StoreResult<void> fail_collaboration_replay(ActiveReplay& active) {
    if (active.empty)
        return std::unexpected(StoreError::conflict("No active collaboration change"));
    if (!active.collaboration)
        return std::unexpected(StoreError::invalid("Not a collaboration change"));
    auto w = active.store.writer();
    if (!w)
        return std::unexpected(w.error());
    // A single guarded statement needs no further checks inside a transaction: it either changes
    // the row of exactly this attempt or nothing. In the second case active is kept and the caller
    // gets a conflict.
    auto n = sql::execute(w->connection(),
                          "UPDATE local_ops SET state='failed',last_error='Collaboration revision "
                          "conflict; local content retained' WHERE id=?1 AND account_id=?2 AND "
                          "state='inflight' AND attempts=?3",
                          active.operation_id, active.account_id,
                          static_cast<std::int64_t>(active.attempts));
    if (!n)
        return std::unexpected(n.error());
    if (*n != 1)
        return std::unexpected(StoreError::conflict("Collaboration attempt changed"));
    active.clear();
    return {};
}

}  // namespace quillmere::store::outbox
