/*
 * Checks queued draft uploads and sends against the stored draft before they are replayed, and
 * guards or settles rows tied to a send. Both checks first test the payload by itself, then load
 * the draft through read_managed_draft, then compare account, revision, folder, server mapping and
 * retained bytes. The result is a snapshot for the replay to work from. The functions take an open
 * connection and start no transaction, so a caller that acts on a result must run check and write
 * in one transaction.
 */
#include "quillmere/store/messages/send_replay.hpp"

#include <limits>

#include "quillmere/store/blobs.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/messages/send_progress.hpp"

namespace quillmere::store::send_replay {

namespace {

struct DraftRow {
    Message message;
    std::optional<std::uint8_t> version;
    std::optional<std::uint32_t> revision;
};

// A NULL column gives an empty optional and leaves the row valid, while a number outside T fails
// the whole row. For uint8_t, 255 is returned and 256 or -1 becomes an out_of_range error.
template <class T>
std::optional<T> bounded(sql::Row& r, std::string_view name) {
    const int index = r.index(name);
    if (!r.ok())
        return std::nullopt;
    if (r.statement().is_null(index))
        return std::nullopt;
    const auto v = r.get<std::int64_t>(index);
    if (!r.ok())
        return std::nullopt;
    if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        r.fail(sqlite::Error::out_of_range(index, v));
        return std::nullopt;
    }
    return static_cast<T>(v);
}

sqlite::Result<DraftRow> draft_row(const sqlite::Statement& row) {
    auto m = lib::message_from_row(row);
    if (!m)
        return std::unexpected(std::move(m.error()));
    sql::Row r(row);
    auto version = bounded<std::uint8_t>(r, "draft_version");
    auto revision = bounded<std::uint32_t>(r, "draft_revision");
    return r.finish(DraftRow{std::move(*m), version, revision});
}

blobs::BlobRef digest(const contracts::support::Digest& d) {
    blobs::BlobRef ref;
    std::copy(d.begin(), d.end(), ref.begin());
    return ref;
}

}  // namespace

StoreResult<ManagedDraft> read_managed_draft(sqlite::Connection& c, std::int64_t message_id) {
    static const std::string text =
        "SELECT m.*,json_extract(sidecar_json,'$.received_at') AS precise_received_at,\n"
        "        json_extract(sidecar_json,'$.draft.version') AS draft_version,\n"
        "        json_extract(sidecar_json,'$.draft.revision') AS draft_revision,\n"
        "        (SELECT kind FROM accounts WHERE accounts.id=m.account_id) AS account_kind\n"
        "        FROM messages m WHERE id=?1";
    auto row = sql::query_found(c, text, draft_row, message_id);
    if (!row)
        return std::unexpected(row.error());
    auto& d = *row;
    if (!d.revision)
        return std::unexpected(StoreError::conflict("Message is not a managed draft"));
    // A missing version also fails here, because an empty optional is unequal to 1. Revision 0 is
    // refused as well; a created draft starts at 1.
    if (d.version != 1 || *d.revision == 0 || !d.message.flags.draft || d.message.flags.deleted)
        return std::unexpected(StoreError::conflict("Draft is not editable"));
    // Copied before the message is moved from, since the braces below evaluate the move first.
    const LocalId id = d.message.id;
    return ManagedDraft{std::move(d.message), id, *d.revision};
}

// Runs at claim time and again from load_active_submission before each progress change, so a draft
// edited or relinked in between is caught. The stored revision has to equal the queued one: a send
// queued for revision 3 is refused once the draft is at 4.
StoreResult<QueuedSubmission> check_queued_submission(sqlite::Connection& c,
                                                      std::int64_t account_id,
                                                      std::int64_t operation_id,
                                                      const records::SendPayload& payload) {
    // Version 1 payloads may only be Preparing; the other states need version 2, which
    // record_prepared_submission writes.
    if ((payload.version != 1 && payload.version != 2) || payload.revision == 0 ||
        (payload.version == 1 && payload.progress.state != records::SendState::Preparing))
        return std::unexpected(StoreError::invalid("Invalid queued submission version"));
    auto draft = read_managed_draft(c, payload.draft_id.value());
    if (!draft)
        return std::unexpected(draft.error());
    if (draft->message.account_id.value() != account_id || draft->revision != payload.revision)
        return std::unexpected(StoreError::conflict("Submission source changed"));
    auto link = sql::query_single(
        c, "SELECT json_extract(sidecar_json,'$.submission'),remote_id FROM messages WHERE id=?1",
        sql::columns<std::optional<std::string>, std::optional<std::string>>,
        payload.draft_id.value());
    if (!link)
        return std::unexpected(link.error());
    auto& [submission, remote_id] = *link;
    // The sidecar holds the operation id as decimal text, so operation 42 must find "42". Another
    // id or none means that this operation no longer owns the draft.
    if (!submission ||
        *submission != lib::integer_to_string(static_cast<std::uint64_t>(operation_id)))
        return std::unexpected(StoreError::conflict("Submission link changed"));
    auto drafts = folders::server_drafts_remote_id(c, draft->message.folder_id.value(), account_id);
    if (!drafts)
        return std::unexpected(drafts.error());
    const auto blob = digest(payload.blob_ref);
    auto retained = blobs::is_retained(c, blob);
    if (!retained)
        return std::unexpected(retained.error());
    if (!*retained || !remote_id || remote_id->empty())
        return std::unexpected(
            StoreError::conflict("Submission requires retained bytes and an uploaded draft"));
    QueuedSubmission q{.account_id = account_id,
                       .draft_id = payload.draft_id,
                       .revision = payload.revision,
                       .blob = blob,
                       .envelope = payload.envelope,
                       .save_to_sent = payload.save_to_sent,
                       .receipt = std::nullopt,
                       .draft_remote_id = std::move(*remote_id),
                       .drafts_folder_remote_id = std::move(*drafts),
                       .draft_folder_id = draft->message.folder_id,
                       .message_id_header = draft->message.message_id};
    // Only a Confirmed payload passes on its receipt, so its presence tells the caller that the
    // submission has already been acknowledged.
    if (payload.progress.state == records::SendState::Confirmed)
        q.receipt = payload.progress.receipt;
    return q;
}

// Accepts a draft that has moved on: a queued revision 3 passes against a stored revision 5, while
// a stored revision 2 is a conflict. This differs from check_queued_submission, which needs
// equality.
StoreResult<QueuedDraft> check_queued_draft(sqlite::Connection& c, std::int64_t account_id,
                                            DraftOperation kind,
                                            const records::DraftPayload& payload) {
    // Version 1 carries no flags. Version 2 must carry them, with draft set and deleted clear.
    const bool flags_ok =
        (payload.version == 1 && !payload.flags) ||
        (payload.version == 2 && payload.flags && payload.flags->draft && !payload.flags->deleted);
    // The first revision belongs to a create and later ones to updates, so an update for revision
    // 1 or a create for revision 2 is refused.
    const bool revision_ok =
        payload.revision != 0 &&
        (kind == DraftOperation::CreateDraft ? payload.revision == 1 : payload.revision >= 2);
    if (!flags_ok || !revision_ok || payload.folder.account_id.value() != account_id ||
        payload.folder.remote_id.empty())
        return std::unexpected(StoreError::invalid("Invalid queued draft snapshot"));
    auto draft = read_managed_draft(c, payload.draft_id.value());
    if (!draft)
        return std::unexpected(draft.error());
    if (draft->message.account_id.value() != account_id || draft->revision < payload.revision)
        return std::unexpected(
            StoreError::conflict("Draft no longer matches its queued operation"));
    auto in_folder = is_server_drafts_folder(c, draft->message.folder_id.value(), account_id,
                                             payload.folder.remote_id);
    if (!in_folder)
        return std::unexpected(in_folder.error());
    if (!*in_folder)
        return std::unexpected(StoreError::conflict("Queued draft folder changed"));
    auto ref = messages::remote_ref_of(c, payload.draft_id.value());
    if (!ref)
        return std::unexpected(ref.error());
    // The two sides are equal in just the wrong cases: a create whose draft already has a server
    // id, and an update whose draft has none.
    if ((kind == DraftOperation::CreateDraft) == ref->first.has_value())
        return std::unexpected(
            StoreError::conflict("Queued draft has an unexpected server mapping"));
    const auto blob = digest(payload.blob_ref);
    auto retained = blobs::is_retained(c, blob);
    if (!retained)
        return std::unexpected(retained.error());
    if (!*retained)
        return std::unexpected(StoreError::conflict("Queued draft bytes are not retained"));
    return QueuedDraft{.folder = payload.folder,
                       .remote_id = std::move(ref->first),
                       .remote_rev = std::move(ref->second),
                       .account_id = account_id,
                       .draft_id = payload.draft_id,
                       .blob = blob,
                       .revision = payload.revision,
                       .flags = payload.flags};
}

// A draft linked to a submission, discarded or marked for purging is locked. A missing message
// gives the query's error, not an editable result.
StoreResult<void> ensure_draft_editable(sqlite::Connection& c, std::int64_t message_id) {
    auto locked =
        sql::query_single(c,
                          "SELECT json_extract(sidecar_json,'$.submission') IS NOT NULL OR "
                          "discarded=1 OR pending_purge IS NOT NULL FROM messages WHERE id=?1",
                          sql::columns<bool>, message_id);
    if (!locked)
        return std::unexpected(locked.error());
    if (*locked)
        return std::unexpected(
            StoreError::conflict("Draft is queued for sending or discard and cannot be edited"));
    return {};
}

// Does not compare the attempt number. mark_delivery_unconfirmed has matched it through
// load_active_submission, and prepare works on a row just read, in both cases within the
// transaction that runs this update.
StoreResult<void> fail_unconfirmed_submission(sqlite::Connection& c, std::int64_t account_id,
                                              std::int64_t operation_id) {
    auto n = sql::execute(c,
                          "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND "
                          "account_id=?2 AND state='inflight'",
                          operation_id, account_id, kDeliveryUnconfirmed);
    if (!n)
        return std::unexpected(n.error());
    if (*n != 1)
        return std::unexpected(StoreError::conflict("Submission attempt changed"));
    return {};
}

// Any count other than 1 is a conflict, so an attempt to release bytes that are not retained is
// reported to the caller.
StoreResult<void> release_submission_blob(sqlite::Connection& c, const blobs::BlobRef& digest) {
    auto n = blobs::release_blob_ref(c, digest);
    if (!n)
        return std::unexpected(n.error());
    if (*n != 1)
        return std::unexpected(StoreError::conflict("Submission bytes are not retained"));
    return {};
}

// EXISTS returns a row even when nothing matches, so an unknown folder comes back as false and not
// as a no-rows error. Virtual folders and folders of local accounts also give false.
StoreResult<bool> is_server_drafts_folder(sqlite::Connection& c, std::int64_t folder_id,
                                          std::int64_t account_id, std::string_view remote_id) {
    return sql::query_single(c,
                             "SELECT EXISTS(SELECT 1 FROM folders f JOIN accounts a ON "
                             "a.id=f.account_id\n"
                             "        WHERE f.id=?1 AND f.account_id=?2 AND f.remote_id=?3 AND "
                             "f.role='drafts'\n"
                             "        AND f.is_virtual=0 AND a.kind<>'local')",
                             sql::columns<bool>, folder_id, account_id, remote_id);
}

}  // namespace quillmere::store::send_replay

namespace quillmere::store::changes {

StoreChange message_change(std::int64_t account_id, std::int64_t message_id) {
    return StoreChange{
        std::nullopt, {message_id}, account_id, ChangeAction::Changed, ChangeEntity::Message};
}

}  // namespace quillmere::store::changes
