/*
 * Applies what a mail server reports to the local tables and answers the questions that must be
 * settled first, such as whether local work still needs a message. Removing a message from a
 * server folder drops a membership or moves the message to another folder; when no other real
 * folder is left, the message is deleted together with its search entry, blob reference and empty
 * thread. Messages with a submission in their sidecar are left alone by flag updates and removals.
 * Further queries look for unfinished operations of an account, and new inbox mail is recorded for
 * notification. Everything runs on the connection passed in and begins no transaction here, so a
 * caller that needs several writes to succeed or fail together must provide one.
 */
#include "quillmere/store/messages/remote.hpp"

#include <fmt/format.h>

#include "lib/unicode.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbox_queue.hpp"

namespace quillmere::store::remote {

// Three outcomes: an unknown account is not found, a local one is refused as invalid, and any
// other kind passes.
StoreResult<void> ensure_server_account(sqlite::Connection& c, std::int64_t account_id) {
    auto kind = sql::query_optional(c, "SELECT kind FROM accounts WHERE id=?1",
                                    sql::columns<std::string>, account_id);
    if (!kind)
        return std::unexpected(kind.error());
    if (!*kind)
        return std::unexpected(StoreError::not_found());
    if (**kind == "local")
        return std::unexpected(StoreError::invalid("Server sync cannot overwrite Local Folders"));
    return {};
}

// Returns success for a good reference and an error for a bad one, which is easy to read the wrong
// way round from the name.
StoreResult<void> invalid_remote_reference(std::int64_t account_id,
                                           const contracts::identity::RemoteRef& reference) {
    const auto refused = [] {
        return std::unexpected(
            StoreError::invalid("Remote reference crosses an account boundary or is invalid"));
    };
    const auto& id = reference.remote_id;
    // The size limit counts bytes, not characters, so an id of accented letters reaches it sooner.
    // An id of exactly kMaxRemoteIdBytes still passes.
    if (reference.account_id.value() != account_id || id.empty() || id.size() > kMaxRemoteIdBytes)
        return refused();
    // Control characters are looked for among decoded code points, so text that is not valid UTF-8
    // has to be refused first.
    auto cps = lib::decode_utf8(id);
    if (!cps)
        return refused();
    for (const auto& cp : *cps)
        if (contracts::support::is_control(cp.value))
            return refused();
    return {};
}

StoreResult<void> apply_server_flags(sqlite::Connection& c, std::int64_t message_id,
                                     const contracts::model::Flags& f,
                                     std::span<const std::string> keywords) {
    const std::vector<std::string> list(keywords.begin(), keywords.end());
    // A message with a submission in its sidecar matches no row and keeps its flags; the call
    // still succeeds, as it also does for an unknown id. The index state turns 'stale' only where
    // a body is cached and otherwise stays as it was.
    if (auto r = sql::execute(
            c,
            "UPDATE messages SET seen=?2,flagged=?3,answered=?4,forwarded=?5,draft=?6,deleted=?7,"
            "junk=?8,keywords_json=?9,os_index_state=CASE WHEN body_cached=1 THEN 'stale' ELSE "
            "os_index_state END WHERE id=?1 AND json_extract(sidecar_json,'$.submission') IS NULL",
            message_id, f.seen, f.flagged, f.answered, f.forwarded, f.draft, f.deleted, f.junk,
            mime::string_list_to_json(list));
        !r)
        return std::unexpected(r.error());
    return {};
}

// True means the message row itself was deleted. False means it still exists, either because it
// has a submission, because just a membership went, or because it moved to another folder. An
// unknown message id is an error, since the first query expects a row.
StoreResult<bool> remove_server_membership(sqlite::Connection& c, std::int64_t folder_id,
                                           std::int64_t message_id) {
    auto submission = sql::query_single(
        c, "SELECT json_extract(sidecar_json,'$.submission') IS NOT NULL FROM messages WHERE id=?1",
        sql::columns<bool>, message_id);
    if (!submission)
        return std::unexpected(submission.error());
    if (*submission)
        return false;
    auto primary = sql::query_single(c, "SELECT folder_id FROM messages WHERE id=?1",
                                     sql::columns<std::int64_t>, message_id);
    if (!primary)
        return std::unexpected(primary.error());
    const auto drop_membership = [&](std::int64_t folder) -> StoreResult<void> {
        if (auto r = sql::execute(c,
                                  "DELETE FROM message_folders WHERE message_id=?1 AND "
                                  "folder_id=?2",
                                  message_id, folder);
            !r)
            return std::unexpected(r.error());
        return {};
    };
    // The folder is not the one stored in the message row, so removing the link is enough and the
    // message stays where it is.
    if (*primary != folder_id) {
        if (auto r = drop_membership(folder_id); !r)
            return std::unexpected(r.error());
        return false;
    }
    // Looks for another real folder to take over, lowest id first so that the choice is
    // repeatable. Virtual folders are left out, so membership in a virtual outbox alone does not
    // keep a message alive.
    auto other = sql::query_optional(
        c,
        "SELECT mf.folder_id FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE "
        "mf.message_id=?1 AND f.is_virtual=0 ORDER BY mf.folder_id LIMIT 1",
        sql::columns<std::int64_t>, message_id);
    if (!other)
        return std::unexpected(other.error());
    if (*other) {
        // The new home moves from message_folders into the message row, and its link is then
        // dropped. With home 5 and links to 8 and 12, removing 5 makes 8 the home and leaves the
        // link to 12.
        if (auto r = sql::execute(c, "UPDATE messages SET folder_id=?2 WHERE id=?1", message_id,
                                  **other);
            !r)
            return std::unexpected(r.error());
        if (auto r = drop_membership(**other); !r)
            return std::unexpected(r.error());
        return false;
    }
    // No real folder remains, so the message would be deleted. Pinned work turns this into a
    // conflict before anything has been written, and the removal can be tried again once the work
    // is done.
    auto pinned = messages::is_pinned_by_local_work(c, message_id);
    if (!pinned)
        return std::unexpected(pinned.error());
    if (*pinned)
        return std::unexpected(
            StoreError::conflict("Server deletion is waiting for pinned local work"));
    if (auto r = messages::delete_indexed_message(
            c, message_id, "Cached search terms need reconciliation before deletion");
        !r)
        return std::unexpected(r.error());
    return true;
}

std::int64_t server_folder_by_remote_id(const FolderMap& map, std::string_view remote_id) {
    return map.find(remote_id)->second;
}

// EXISTS yields one row even when nothing matches, so no operations reads as false and not as a
// missing row.
StoreResult<bool> has_pending_outbound(sqlite::Connection& c, std::int64_t account_id) {
    static const std::string text =
        fmt::format("SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND {})",
                    outbox::kPendingOutbound);
    return sql::query_single(c, text, sql::columns<bool>, account_id);
}

}  // namespace quillmere::store::remote

namespace quillmere::store::messages {

// Deletes in a fixed order: search entry, id reservation, message row, blob reference, thread. The
// text in missing_terms is used as the conflict message when no search document was kept.
StoreResult<void> delete_indexed_message(sqlite::Connection& c, std::int64_t message_id,
                                         std::string_view missing_terms) {
    auto sidecar = records::MessageSidecar::load(c, message_id);
    if (!sidecar)
        return std::unexpected(sidecar.error());
    // Checked before the first write. The kept document is what remove_document takes to clear the
    // search entry, so without it the message is not deleted.
    if (!sidecar->index)
        return std::unexpected(StoreError::conflict(missing_terms));
    if (auto r = search::remove_document(c, message_id, *sidecar->index); !r)
        return std::unexpected(r.error());
    // The blob and thread are read while the row still exists; after the DELETE there would be
    // nothing left to tell which ones to release.
    auto held = messages::blob_and_thread_of(c, message_id);
    if (!held)
        return std::unexpected(held.error());
    // The high mark first, so the id is never handed out again.
    if (auto r = ids::reserve_ids(ids::IdSequence::Messages, c, 0); !r)
        return std::unexpected(r.error());
    if (auto r = sql::execute(c, "DELETE FROM messages WHERE id=?1", message_id); !r)
        return std::unexpected(r.error());
    if (held->first) {
        if (auto r = blobs::release_blob_ref(c, *held->first); !r)
            return std::unexpected(r.error());
    }
    // The thread goes only when no message refers to it any more. This has to run after the
    // message is deleted, or the message itself would keep its thread alive.
    if (auto r = sql::execute(c,
                              "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM "
                              "messages WHERE thread_id=?1)",
                              held->second);
        !r)
        return std::unexpected(r.error());
    return {};
}

// Covers more than work on this one message: a pending outbound operation of the account, or an
// open job whose source or target is that account, pins every message in it. Closer ties are an
// in-flight job, a draft in the sidecar, or an open job item with the same id or fingerprint. The
// account ids are compared as text so that 7 and "7" in the job JSON both match. An unknown
// message id is an error, not false.
StoreResult<bool> is_pinned_by_local_work(sqlite::Connection& c, std::int64_t message_id) {
    static const std::string text = fmt::format(
        "SELECT m.in_flight_job_id IS NOT NULL OR json_extract(m.sidecar_json,'$.draft') IS NOT "
        "NULL\n"
        "         OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=m.account_id AND {})\n"
        "         OR EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id WHERE\n"
        "            j.state NOT IN ('done','cancelled') AND (i.local_id=m.id OR "
        "i.fingerprint=m.fingerprint))\n"
        "         OR EXISTS(SELECT 1 FROM jobs WHERE state NOT IN ('done','cancelled') AND\n"
        "            (CAST(json_extract(source_json,'$.account_id') AS "
        "TEXT)=CAST(m.account_id AS TEXT)\n"
        "            OR CAST(json_extract(target_json,'$.account_id') AS "
        "TEXT)=CAST(m.account_id AS TEXT)))\n"
        "         FROM messages m WHERE m.id=?1",
        outbox::kPendingOutbound);
    return sql::query_single(c, text, sql::columns<bool>, message_id);
}

}  // namespace quillmere::store::messages

namespace quillmere::store::outbox {

// The kind column holds JSON, and json_extract with '$' turns the stored string "UpsertEvent",
// quotes included, into the bare word used in the comparison.
StoreResult<bool> has_pending_event_changes(sqlite::Connection& c, std::int64_t account_id) {
    return sql::query_single(c,
                             "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND "
                             "json_extract(kind,'$') IN ('UpsertEvent','DeleteEvent') AND "
                             "state<>'done')",
                             sql::columns<bool>, account_id);
}

// Compares kind as stored, without unpacking the JSON, so kind_a and kind_b must be given in
// exactly the stored form. To ask about a single kind, pass it twice.
StoreResult<bool> has_unfinished_ops(sqlite::Connection& c, std::int64_t account_id,
                                     std::string_view kind_a, std::string_view kind_b) {
    return sql::query_single(c,
                             "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND kind "
                             "IN (?2,?3) AND state<>'done')",
                             sql::columns<bool>, account_id, kind_a, kind_b);
}

}  // namespace quillmere::store::outbox

namespace quillmere::store::notifications {

// Records a notification if both the folder and the message qualify; otherwise it succeeds without
// writing anything.
StoreResult<void> record_arrival(sqlite::Connection& c, std::int64_t folder_id,
                                 std::int64_t message_id, std::int64_t arrived_at) {
    // The folder must be an inbox with a sync token and a floor row, and the arrival must not
    // precede the floor: with started_at 1000, an arrival at 1000 counts and one at 999 does not.
    // The message must be unseen and not deleted, junk or a draft. A folder without a floor row
    // matches nothing, so its mail is not recorded.
    auto notify = sql::query_single(
        c,
        "SELECT EXISTS(SELECT 1 FROM folders f JOIN mail_notification_floors floor ON "
        "floor.folder_id=f.id\n"
        "        WHERE f.id=?1 AND f.role='inbox' AND f.sync_token IS NOT NULL AND "
        "?3>=floor.started_at)\n"
        "        AND EXISTS(SELECT 1 FROM messages WHERE id=?2 AND seen=0 AND deleted=0 AND junk=0 "
        "AND draft=0)",
        sql::columns<bool>, folder_id, message_id, arrived_at);
    if (!notify)
        return std::unexpected(notify.error());
    if (!*notify)
        return {};
    auto id = ids::next_id(ids::IdSequence::MailNotifications, c);
    if (!id)
        return std::unexpected(id.error());
    // OR IGNORE turns a row that breaks a uniqueness rule into a silent success, and the id drawn
    // above then goes unused. created_at is the time of this insert, not arrived_at.
    if (auto r = sql::execute(c,
                              "INSERT OR IGNORE INTO mail_notifications(id,message_id,created_at) "
                              "VALUES(?1,?2,unixepoch())",
                              *id, message_id);
        !r)
        return std::unexpected(r.error());
    return {};
}

}  // namespace quillmere::store::notifications
