/*
 * Records how a replayed outbox operation ended and applies the local consequences. For flags,
 * deletions and drafts, a function checks the kind of the active operation, then moves the attempt
 * to done or failed in the same write transaction as the message and folder updates. ActiveReplay
 * is cleared only after that transaction succeeds, and changes are published later still, so an
 * error leaves the caller's attempt in place. The two functions at the end need no ActiveReplay:
 * they take a failed calendar, contact or task change by id and either queue it again or close it.
 */
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/messages/send_progress.hpp"
#include "quillmere/store/outbox_replay.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/trash.hpp"

namespace quillmere::store::outbox {

namespace {

// A flag change has no marker of its own and is recognised by the absence of the other kinds. A
// kind added to ActiveReplay must be excluded here as well, or fail_active_replay would settle it
// as a flag change. Callers test for an empty replay first, since this check does not.
bool is_flag_change(const ActiveReplay& a) {
    return !a.is_deletion && !a.draft_upload && !a.send && !a.collaboration && !a.folder_action;
}

// Settles both outcomes of a flag change: with a failure text the attempt ends as failed and keeps
// that text, without one it ends as done.
StoreResult<void> settle_flags(ActiveReplay& active, std::optional<std::string_view> failure) {
    if (active.empty)
        return std::unexpected(StoreError::conflict("No active replay operation"));
    if (!is_flag_change(active))
        return std::unexpected(StoreError::conflict("Active operation is not a flag change"));
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto guarded = settle_attempt(c, active, failure ? "failed" : "done", failure);
        if (!guarded)
            return std::unexpected(guarded.error());
        // False without an error means the stored attempt is no longer the one held in active.
        // Returning an error here stops the transaction before the folders are touched.
        if (!*guarded)
            return std::unexpected(StoreError::conflict("Replay attempt changed"));
        // After a refused flag the local and server flags may differ. Dropping the tokens of all
        // folders in the account keeps the next sync from continuing where the last one stopped.
        if (failure) {
            auto r = sql::execute(c, "UPDATE folders SET sync_token=NULL WHERE account_id=?1",
                                  active.account_id);
            if (!r)
                return std::unexpected(r.error());
        }
        return {};
    });
    if (done)
        active.clear();
    return done;
}

// Four outcomes meet here. A discarded draft is removed when the server accepted the deletion and
// shown again when it refused; other messages waiting under this operation are purged or released
// in the same way. The text is stored only on rejection.
StoreResult<void> settle_deletion(ActiveReplay& active, bool rejected, std::string_view text) {
    if (active.empty || !active.is_deletion)
        return std::unexpected(StoreError::conflict("No deletion active"));
    const std::int64_t account = active.account_id;
    const std::int64_t operation = active.operation_id;
    std::optional<std::int64_t> display_folder;
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto guarded = settle_attempt(c, active, rejected ? "failed" : "done",
                                      rejected ? std::optional(text) : std::nullopt);
        if (!guarded)
            return std::unexpected(guarded.error());
        if (!*guarded)
            return std::unexpected(StoreError::conflict("Deletion attempt changed"));
        if (active.discard) {
            auto draft = send_replay::read_managed_draft(c, active.draft_id);
            if (!draft)
                return std::unexpected(draft.error());
            // The draft is looked up by its id alone, so its account must be compared before the
            // row is deleted or changed.
            if (draft->message.account_id.value() != account)
                return std::unexpected(StoreError::conflict("Discarded draft changed owner"));
            // The folder has to be read while the row still exists, because the removal below
            // deletes it and the published change needs the folder afterwards.
            auto shown = sql::query_row<std::int64_t>(
                c, "SELECT " + messages::kDisplayFolderColumn + " FROM messages WHERE id=?1",
                active.draft_id);
            if (!shown)
                return std::unexpected(shown.error());
            display_folder = *shown;
            if (!rejected) {
                auto removed = messages::delete_indexed_message(c, active.draft_id,
                                                                "Draft search terms are missing");
                if (!removed)
                    return removed;
            } else {
                // The server kept the draft, so the local copy becomes visible again instead of
                // being lost.
                auto r =
                    sql::execute(c, "UPDATE messages SET discarded=0 WHERE id=?1", active.draft_id);
                if (!r)
                    return std::unexpected(r.error());
            }
        } else if (!rejected) {
            if (auto r = trash::purge_pending(c, operation); !r)
                return r;
        } else {
            // pending_purge holds the id of the operation that hid the message, so this brings
            // back just the messages of this deletion and leaves those of other queued deletions
            // hidden.
            auto r = sql::execute(
                c, "UPDATE messages SET pending_purge=NULL WHERE pending_purge=?1", operation);
            if (!r)
                return std::unexpected(r.error());
        }
        // Runs after the rows were removed or restored, as either one changes what the folder
        // counts must show.
        if (auto r = folders::recount_account_folders(c, account); !r)
            return r;
        // A rejection clears the tokens for every account kind, while a success clears them for
        // kinds other than ews. With rejected=false an ews account keeps its tokens; with
        // rejected=true ?2 is true and the EXISTS test no longer matters.
        auto r = sql::execute(c,
                              "UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND (?2 OR "
                              "EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind<>'ews'))",
                              account, rejected);
        if (!r)
            return std::unexpected(r.error());
        return {};
    });
    if (!done)
        return done;
    // Both values are copied out because clear() empties the replay before the change is
    // published.
    const bool discard = active.discard;
    const std::int64_t draft = active.draft_id;
    active.clear();
    changes::publish_item_pair(active.store, account);
    if (discard)
        changes::publish(active.store,
                         StoreChange{display_folder,
                                     {draft},
                                     account,
                                     rejected ? ChangeAction::Changed : ChangeAction::Removed,
                                     ChangeEntity::Message});
    return {};
}

// A change of the collaboration kinds in state failed, for the two operations below.
StoreResult<bool> is_failed_collaboration(sqlite::Connection& c, std::int64_t account_id,
                                          std::int64_t operation_id) {
    // The kind column holds JSON text, so the double quotes are part of the compared value. Flag,
    // deletion, draft and send operations do not match and can be neither retried nor discarded
    // through the functions below.
    return sql::query_row<bool>(
        c,
        "SELECT EXISTS(SELECT 1 FROM local_ops WHERE id=?1 AND account_id=?2 AND state='failed' "
        "AND kind IN('\"UpsertEvent\"','\"DeleteEvent\"','\"UpsertContact\"','\"DeleteContact\"',"
        "'\"UpsertTask\"','\"DeleteTask\"'))",
        operation_id, account_id);
}

}  // namespace

// An absent failure means the server accepted the flags. A present one is turned into its stored
// text first, since settle_flags decides between done and failed by whether there is a text.
StoreResult<void> finish_flag_replay(ActiveReplay& active,
                                     std::optional<FlagReplayFailure> failure) {
    std::optional<std::string_view> text;
    if (failure)
        text = flag_failure_text(*failure);
    return settle_flags(active, text);
}

StoreResult<void> finish_deletion_replay(ActiveReplay& active, bool rejected) {
    return settle_deletion(active, rejected, kDeletionRejected);
}

// Ties a local draft to the server copy that its upload produced. Every check on the draft runs
// inside the transaction, because the user may have edited, moved or remapped it while the upload
// was under way.
StoreResult<void> finish_draft_replay(ActiveReplay& active, const RemoteRef& uploaded) {
    if (active.empty)
        return std::unexpected(StoreError::conflict("No active replay operation"));
    if (!active.draft_upload)
        return std::unexpected(StoreError::conflict("Active operation is not a draft"));
    const auto& upload = *active.draft_upload;
    if (auto bad = send_replay::invalid_draft_mapping(upload.folder, uploaded); !bad)
        return bad;
    const std::int64_t account = active.account_id;
    const std::int64_t draft_id = upload.draft_id.value();
    std::int64_t folder_id = 0;
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto draft = send_replay::read_managed_draft(c, draft_id);
        if (!draft)
            return std::unexpected(draft.error());
        folder_id = draft->message.folder_id.value();
        auto drafts = folders::drafts_remote_id(c, folder_id, account);
        if (!drafts)
            return std::unexpected(drafts.error());
        // The draft must still belong to the account and lie in the drafts folder it was uploaded
        // to. A newer local revision is accepted: with an upload of revision 4, a draft at 5
        // passes and one at 3 is a conflict.
        if (draft->message.account_id.value() != account || !*drafts ||
            draft->revision < upload.revision || **drafts != upload.folder.remote_id)
            return std::unexpected(StoreError::conflict("Draft changed scope during upload"));
        auto mapped = messages::remote_id_of(c, draft_id);
        if (!mapped)
            return std::unexpected(mapped.error());
        // The stored remote id must equal the one the upload started from, otherwise another
        // writer has already mapped the draft and this result would overwrite that mapping.
        if (*mapped != upload.remote_id)
            return std::unexpected(StoreError::conflict("Draft mapping changed during upload"));
        // The draft itself is left out of the search, so an upload that keeps its remote id does
        // not collide with its own row.
        auto taken = messages::remote_id_taken(c, account, uploaded.remote_id, draft_id);
        if (!taken)
            return std::unexpected(taken.error());
        if (*taken)
            return std::unexpected(
                StoreError::conflict("Server draft already belongs to another cached message"));
        auto guarded = settle_attempt(c, active, "done", std::nullopt);
        if (!guarded)
            return std::unexpected(guarded.error());
        if (!*guarded)
            return std::unexpected(StoreError::conflict("Replay attempt changed"));
        if (auto r = sql::execute(c, "UPDATE messages SET remote_id=?2,remote_rev=?3 WHERE id=?1",
                                  draft_id, uploaded.remote_id, uploaded.remote_rev);
            !r)
            return std::unexpected(r.error());
        if (auto r = clear_sync_tokens_unless_ews(c, account); !r)
            return r;
        // The queued upload held a reference on its bytes. Exactly one must be given back; another
        // count fails the whole settlement, so the mapping is not reported as finished with the
        // accounting wrong.
        auto released = blobs::release_blob_ref(c, upload.blob);
        if (!released)
            return std::unexpected(released.error());
        if (*released != 1)
            return std::unexpected(StoreError::conflict("Queued draft bytes are not retained"));
        return {};
    });
    if (!done)
        return done;
    active.clear();
    changes::publish(
        active.store,
        StoreChange{folder_id, {draft_id}, account, ChangeAction::Changed, ChangeEntity::Message});
    return {};
}

// Ends whatever operation is active as failed, choosing the path by kind. Deletions and flags need
// local state put back or synced again, so they go through their own settling functions.
StoreResult<void> fail_active_replay(ActiveReplay& active, std::string_view text) {
    if (active.empty)
        return std::unexpected(StoreError::conflict("No active replay operation"));
    // These copies outlive the active replay, which the branches below clear before the outbox
    // change is published.
    const Store store = active.store;
    const std::int64_t account = active.account_id;
    const std::int64_t operation = active.operation_id;
    StoreResult<void> settled;
    // Returns directly, so the outbox notification at the end of this function is not sent for
    // folder actions.
    if (active.folder_action) {
        return trash::fail_folder_action(active, text);
    } else if (active.is_deletion) {
        settled = settle_deletion(active, true, text);
    } else if (is_flag_change(active)) {
        settled = settle_flags(active, text);
    } else {
        // Draft uploads, sends and collaboration changes arrive here. Only the attempt is marked
        // as failed; no message or item is altered.
        settled = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
            auto guarded = settle_attempt(c, active, "failed", text);
            if (!guarded)
                return std::unexpected(guarded.error());
            if (!*guarded)
                return std::unexpected(StoreError::conflict("Replay attempt changed"));
            return {};
        });
        if (settled)
            active.clear();
    }
    if (settled)
        changes::publish_outbox_change(store, account, operation);
    return settled;
}

// Puts a failed calendar, contact or task change back in the queue. The state is checked in the
// same transaction as the update, so a change that is pending, in flight or done is refused and
// cannot be queued a second time.
StoreResult<void> retry_failed_change(const Store& store, std::int64_t account_id,
                                      std::int64_t operation_id) {
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto failed = is_failed_collaboration(c, account_id, operation_id);
        if (!failed)
            return std::unexpected(failed.error());
        if (!*failed)
            return std::unexpected(StoreError::conflict(
                "Only a failed calendar, contact or task change can be retried"));
        auto r = sql::execute(c, "UPDATE local_ops SET state='pending',last_error=NULL WHERE id=?1",
                              operation_id);
        if (!r)
            return std::unexpected(r.error());
        return {};
    });
    if (done)
        changes::publish_outbox_change(store, account_id, operation_id);
    return done;
}

// Gives up a failed change without altering the local item. The operation counts as done from then
// on, which also stops it from blocking further edits in ensure_no_pending_event_change.
StoreResult<void> discard_failed_change(const Store& store, std::int64_t account_id,
                                        std::int64_t operation_id) {
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto failed = is_failed_collaboration(c, account_id, operation_id);
        if (!failed)
            return std::unexpected(failed.error());
        if (!*failed)
            return std::unexpected(StoreError::conflict(
                "Only a failed calendar, contact or task change can be discarded"));
        // The payload names the blob to release. If it cannot be parsed the transaction fails and
        // the operation stays failed, rather than being closed with its reference still held.
        auto payload = sql::query_row<std::string>(
            c, "SELECT payload_json FROM local_ops WHERE id=?1", operation_id);
        if (!payload)
            return std::unexpected(payload.error());
        auto op = records::CollaborationOperation::from_json(*payload);
        if (!op)
            return std::unexpected(lib::json_error(op.error()));
        // The text stays in last_error to tell a discarded change from one the server accepted,
        // where finish_collaboration_replay sets it to NULL.
        auto r = sql::execute(c, "UPDATE local_ops SET state='done',last_error=?2 WHERE id=?1",
                              operation_id, kChangeDiscarded);
        if (!r)
            return std::unexpected(r.error());
        // The queued change held a reference of its own on the content it would have sent.
        blobs::BlobRef blob{};
        std::copy(op->blob.begin(), op->blob.end(), blob.begin());
        auto released = blobs::release_blob_ref(c, blob);
        if (!released)
            return std::unexpected(released.error());
        return {};
    });
    if (done)
        changes::publish_outbox_change(store, account_id, operation_id);
    return done;
}

}  // namespace quillmere::store::outbox
