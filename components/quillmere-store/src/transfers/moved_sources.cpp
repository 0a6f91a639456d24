/*
 * Deletes one message row together with what hangs on it, either as the source side of a move or
 * as a plain delete. The optional item picks the guard: without it the message must be free of any
 * transfer, with it the journal must show an active, verified move that holds this very message.
 * The row, its search document, an emptied thread, the blob reference and the folder counts change
 * in one write transaction, and the removal is published only after that has succeeded.
 */
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/messages/send_replay.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::transfers {

StoreResult<void> ensure_message_not_in_transfer(sqlite::Connection& connection,
                                                 std::int64_t message_id) {
    // Below the error layer the result has two more: an empty optional means there is no such row,
    // and the bool is true when either column is set. IS NOT NULL yields 0 or 1, so the bool never
    // has to carry a NULL.
    auto held = sql::query_optional(
        connection,
        "SELECT in_flight_job_id IS NOT NULL OR pending_purge IS NOT NULL FROM messages WHERE "
        "id=?1",
        sql::columns<bool>, message_id);
    if (!held)
        return std::unexpected(std::move(held.error()));
    if (!*held)
        return std::unexpected(StoreError::not_found());
    if (**held)
        return std::unexpected(StoreError::conflict(
            "Message is being transferred; cancel its job or wait for completion"));
    return {};
}

StoreResult<void> delete_moved_source(const Store& store, std::int64_t message_id,
                                      const records::SearchDocument& document,
                                      std::optional<MovedItem> item) {
    auto removed = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Message> {
        auto found = sql::query_optional(
            c, fmt::format("SELECT {} FROM messages WHERE id=?1", lib::message_columns()),
            lib::message_from_row, message_id);
        if (!found)
            return std::unexpected(std::move(found.error()));
        if (!*found)
            return std::unexpected(StoreError::not_found());
        auto& message = **found;
        if (auto editable = send_replay::ensure_draft_editable(c, message_id); !editable)
            return std::unexpected(std::move(editable.error()));
        if (!item) {
            if (auto free = ensure_message_not_in_transfer(c, message_id); !free)
                return std::unexpected(std::move(free.error()));
        } else {
            // One query ties item, job, message and account together. The recorded fingerprint
            // must still equal the message's blob_hash, so a body replaced after staging blocks
            // the delete, and a paused or cancelled job does not qualify. The kind column holds
            // JSON text, hence the quotes inside the bound value.
            auto verified = sql::query_row<bool>(
                c,
                "SELECT EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id JOIN "
                "messages m ON m.id=i.local_id JOIN accounts a ON a.id=m.account_id WHERE "
                "i.job_id=?1 AND i.seq=?2 AND i.local_id=?3 AND i.state='verified' AND "
                "i.fingerprint=m.blob_hash AND m.in_flight_job_id=j.id AND a.kind='local' AND "
                "j.kind=?4 AND j.state IN('queued','running'))",
                item->job_id, std::int64_t{item->seq}, message_id,
                std::string_view("\"MoveMessages\""));
            if (!verified)
                return std::unexpected(std::move(verified.error()));
            if (!*verified)
                return std::unexpected(
                    StoreError::conflict("Source deletion requires an active verified move"));
        }
        const std::int64_t changed[] = {message_id};
        // Taken while the row still exists, since the delete below removes what it is computed
        // from; apply_share_change needs it at the end.
        auto before = folders::folder_shares(c, message.account_id.value(), changed);
        if (!before)
            return std::unexpected(std::move(before.error()));
        if (auto r = search::remove_document(c, message_id, document); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = sql::execute(c, "DELETE FROM messages WHERE id=?1", message_id); !r)
            return std::unexpected(std::move(r.error()));
        // Runs after the message delete, or the message itself would still count as a member. A
        // thread of two messages survives the first delete and goes with the second.
        if (message.thread_id) {
            auto r = sql::execute(c,
                                  "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM "
                                  "messages WHERE thread_id=?1)",
                                  message.thread_id->value());
            if (!r)
                return std::unexpected(std::move(r.error()));
        }
        if (message.blob_hash) {
            auto r = blobs::release_blob_ref(c, *message.blob_hash);
            if (!r)
                return std::unexpected(std::move(r.error()));
        }
        if (auto r = folders::apply_share_change(c, *before, {}); !r)
            return std::unexpected(std::move(r.error()));
        return std::move(message);
    });
    if (!removed)
        return std::unexpected(std::move(removed.error()));
    changes::publish(store, StoreChange{.folder_id = removed->folder_id.value(),
                                        .ids = {message_id},
                                        .account_id = removed->account_id.value(),
                                        .action = ChangeAction::Removed,
                                        .entity = ChangeEntity::Message});
    return {};
}

}  // namespace quillmere::store::transfers
