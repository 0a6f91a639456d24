/*
 * Creates message rows and offers small lookups over them. import_message checks the fingerprint,
 * stages the blob, looks for a duplicate and then calls insert_message in the same transaction
 * that takes the blob reference. insert_message writes the thread, the message and the search
 * document, but leaves blob references and folder counts to its caller. The lookups run on a given
 * connection, so they can be used inside a transaction that is already open.
 */
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::store::messages {

namespace {

// Rounds toward the past also for times before 1970: 1.7 seconds gives 1, and -0.5 gives -1. A
// plain cast would turn the latter into 0.
std::int64_t unix_seconds(UtcTime t) {
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

sqlite::Bytes bytes_of(const blobs::BlobRef& ref) {
    return sqlite::Bytes(ref.begin(), ref.end());
}

std::string address_list(const std::vector<contracts::model::Address>& list) {
    return mime::addresses_to_json(list);
}

}  // namespace

// Records the length of the raw MIME as the size; the other overload lets the caller state the
// size itself.
StoreResult<LocalId> insert_message(sqlite::Connection& c, std::int64_t folder_id,
                                    std::int64_t account_id, const MessageImport& message,
                                    const mime::MessageSummary& parsed, SearchDocument document,
                                    std::optional<std::string> remote_id) {
    return insert_message(c, folder_id, account_id, message, message.mime.size(), parsed,
                          std::move(document), std::move(remote_id));
}

// Must run inside the caller's transaction. It writes in several steps, and a failure in a late
// one returns with the earlier rows already written, leaving it to the transaction to undo them.
StoreResult<LocalId> insert_message(sqlite::Connection& c, std::int64_t folder_id,
                                    std::int64_t account_id, const MessageImport& message,
                                    std::uint64_t size, const mime::MessageSummary& parsed,
                                    SearchDocument document, std::optional<std::string> remote_id) {
    const auto& h = parsed.header;
    const std::int64_t received = unix_seconds(message.meta.received_at);
    if (auto r = sql::execute(c,
                              "INSERT INTO threads(account_id,subject_norm,newest_at) "
                              "VALUES(?1,?2,?3)",
                              account_id, lib::unicode_lower(h.subject), received);
        !r)
        return std::unexpected(r.error());
    // Read directly after the insert, because a further insert on this connection would replace
    // the value.
    const std::int64_t thread_id = sql::last_insert_rowid(c);

    std::vector<std::string> keywords = message.meta.keywords;
    // The set removes repeats and sorts, so equal keyword collections are stored as equal text: b,
    // a, b becomes a, b.
    const std::set<std::string> keyword_set(keywords.begin(), keywords.end());
    const std::vector<std::string> sorted(keyword_set.begin(), keyword_set.end());
    auto attachments = lib::attachments_to_json(h.attachments);
    if (!attachments)
        return std::unexpected(attachments.error());

    // Taken from the sequence rather than chosen by SQLite: a deleted newest message must not
    // hand its id to the next one while old references still name it.
    auto id = ids::next_id(ids::IdSequence::Messages, c);
    if (!id)
        return std::unexpected(id.error());
    // An id that cannot be a LocalId is rejected before the message row is written.
    const auto new_id = LocalId::from_row_id(*id);
    if (!new_id)
        return std::unexpected(StoreError::invalid(new_id.error()));
    const auto& f = message.meta.flags;
    std::optional<std::int64_t> sent_at;
    if (h.sent_at)
        sent_at = unix_seconds(*h.sent_at);
    const std::optional<std::string> message_id = h.message_id;
    // Stored as a number that sorts by urgency: -1 for low, 1 for high, 0 for anything else.
    const std::int64_t importance = parsed.importance == mime::Importance::Low    ? -1
                                    : parsed.importance == mime::Importance::High ? 1
                                                                                  : 0;
    // The document is kept for every message, so its removal never depends on the parser or
    // on the body still being there.
    records::MessageSidecar sidecar;
    // Takes the time as it was given, while the received_at column gets the value rounded down to
    // seconds.
    sidecar.received_at = message.meta.received_at;
    auto sidecar_text = sidecar.to_json();
    if (!sidecar_text)
        return std::unexpected(sidecar_text.error());
    // ?3 appears twice, for fingerprint and blob_hash, and body_cached is a literal 1. The
    // parameter numbers therefore run behind the column positions: size is the seventh column but
    // ?6. Keep this in mind when adding a column. Without a remote id, the row's own id as text
    // takes its place, so row 42 gets "42".
    if (auto r = sql::execute(
            c,
            "INSERT INTO messages(account_id,folder_id,fingerprint,message_id,thread_id,"
            "blob_hash,size,received_at,sent_at,from_json,to_json,cc_json,bcc_json,"
            "reply_to_json,subject,snippet,seen,flagged,answered,forwarded,draft,deleted,junk,"
            "importance,keywords_json,has_attachments,attachments_json,body_cached,id,"
            "remote_id,sidecar_json) VALUES(?1,?2,?3,?4,?5,?3,?6,?7,?8,?9,?10,?11,?12,?13,?14,"
            "?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,1,?27,?28,?29)",
            account_id, folder_id, bytes_of(message.fingerprint), message_id, thread_id,
            static_cast<std::int64_t>(size), received, sent_at, address_list(h.from),
            address_list(h.to), address_list(h.cc), address_list(h.bcc), address_list(h.reply_to),
            h.subject, h.snippet, f.seen, f.flagged, f.answered, f.forwarded, f.draft, f.deleted,
            f.junk, importance, mime::string_list_to_json(sorted), h.has_attachments, *attachments,
            *id, remote_id ? *remote_id : new_id->to_string(), *sidecar_text);
        !r)
        return std::unexpected(r.error());
    // Comes after the insert because the document is filed under the id of the new row.
    if (auto r = search::add_and_keep_document(c, *id, document); !r)
        return std::unexpected(r.error());
    return *new_id;
}

// The bool in the result says whether the folder already had the message. In that case the
// reference names the existing row and nothing is published.
StoreResult<std::pair<bool, RemoteRef>> import_message(const Store& store, std::int64_t folder_id,
                                                       const MessageImport& message,
                                                       const mime::MessageSummary& parsed,
                                                       SearchDocument document) {
    // The fingerprint is both the key for finding duplicates and the stored blob hash. A wrong one
    // would hide duplicates and name a blob that does not match, so it is checked before any other
    // work.
    if (contracts::support::sha256(message.mime) != message.fingerprint)
        return std::unexpected(StoreError::invalid("MIME fingerprint mismatch"));
    auto folder = folders::get_folder(store, folder_id);
    if (!folder)
        return std::unexpected(folder.error());
    // A virtual folder cannot be the home of a message.
    if (folder->is_virtual)
        return std::unexpected(StoreError::invalid("Cannot import into a virtual folder"));
    // The new row takes the blob's reference in its transaction; the staged blob holds
    // blob_lock until that transaction has ended.
    std::optional<blobs::StagedBlob> blob;
    if (auto staged = blobs::stage_blob(store, message.mime); staged)
        blob.emplace(std::move(*staged));
    else
        return std::unexpected(staged.error());
    const LocalId account = folder->account_id;
    // (already present, remote id)
    auto result = write_transaction(
        store, [&](sqlite::Connection& c) -> StoreResult<std::pair<bool, std::string>> {
            // Duplicates are looked for in this folder only, so the same mail can be imported once
            // into each of two folders. The query shares the transaction with the insert, so no
            // other writer can add the row in between.
            auto existing = sql::query_optional(
                c, "SELECT remote_id FROM messages WHERE folder_id=?1 AND fingerprint=?2",
                sql::columns<std::optional<std::string>>, folder_id, bytes_of(message.fingerprint));
            if (!existing)
                return std::unexpected(existing.error());
            if (*existing)
                // Nothing was written; the guard's rollback ends the transaction.
                return std::pair<bool, std::string>{true, (*existing)->value_or("")};
            // The reference and the row that needs it are committed together, so neither can exist
            // without the other.
            if (auto r = blob->retain(c); !r)
                return std::unexpected(r.error());
            auto id = insert_message(c, folder_id, account.value(), message, parsed,
                                     std::move(document), std::nullopt);
            if (!id)
                return std::unexpected(id.error());
            // Both counts are recomputed from the rows after the insert. This needs no delta for
            // the new message and also corrects a count that had drifted.
            if (auto r = sql::execute(
                    c,
                    "UPDATE folders SET total_count=(SELECT count(*) FROM messages WHERE "
                    "folder_id=?1),unread_count=(SELECT count(*) FROM messages WHERE folder_id=?1 "
                    "AND seen=0) WHERE id=?1",
                    folder_id);
                !r)
                return std::unexpected(r.error());
            return std::pair<bool, std::string>{false, id->to_string()};
        });
    // Dropped before the change is published, so blob_lock is not held while that happens.
    blob.reset();
    if (!result || result->first) {
        if (!result)
            return std::unexpected(result.error());
        return std::pair<bool, RemoteRef>{true, RemoteRef{account, result->second, {}}};
    }
    // insert_message was given no remote id, so this text is the decimal row id and can be turned
    // back into a number.
    auto id = std::stoll(result->second);
    changes::publish(
        store,
        StoreChange{
            folder_id, {id}, account.value(), ChangeAction::Upserted, ChangeEntity::Message});
    return std::pair<bool, RemoteRef>{false, RemoteRef{account, result->second, {}}};
}

// For callers that need a body hash to be there. A hash that is not 32 bytes long is an error
// here, not an empty result.
StoreResult<blobs::BlobRef> blob_hash_of(sqlite::Connection& c, std::int64_t message_id) {
    auto bytes = sql::query_single(c, "SELECT blob_hash FROM messages WHERE id=?1",
                                   sql::columns<sqlite::Bytes>, message_id);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->size() != 32)
        return std::unexpected(StoreError::sql(sqlite::Error::invalid_query()));
    blobs::BlobRef ref;
    std::copy(bytes->begin(), bytes->end(), ref.begin());
    return ref;
}

// Reads both values with one query, so they belong to the same state of the row; the length rule
// matches blob_hash_of.
StoreResult<std::pair<std::int64_t, blobs::BlobRef>> account_and_blob_of(sqlite::Connection& c,
                                                                         std::int64_t message_id) {
    auto row = sql::query_single(c, "SELECT account_id,blob_hash FROM messages WHERE id=?1",
                                 sql::columns<std::int64_t, sqlite::Bytes>, message_id);
    if (!row)
        return std::unexpected(row.error());
    auto& [account, bytes] = *row;
    if (bytes.size() != 32)
        return std::unexpected(StoreError::sql(sqlite::Error::invalid_query()));
    blobs::BlobRef ref;
    std::copy(bytes.begin(), bytes.end(), ref.begin());
    return std::pair{account, ref};
}

StoreResult<std::optional<SubmissionLookup>> find_by_remote_id_with_submission(
    sqlite::Connection& c, std::int64_t account_id, std::string_view remote_id) {
    // json_extract gives SQL NULL for a missing key and for a JSON null alike, so both count as
    // having no submission.
    auto row = sql::query_optional(
        c,
        "SELECT id,folder_id,json_extract(sidecar_json,'$.submission') IS NOT NULL FROM messages "
        "WHERE account_id=?1 AND remote_id=?2",
        sql::columns<std::int64_t, std::int64_t, bool>, account_id, remote_id);
    if (!row)
        return std::unexpected(row.error());
    // An unknown remote id is a normal outcome and gives an empty optional; errors are kept for
    // failed queries.
    if (!*row)
        return std::optional<SubmissionLookup>{};
    auto [id, folder, submission] = **row;
    return std::optional<SubmissionLookup>{SubmissionLookup{id, folder, submission}};
}

StoreResult<bool> is_discarded(sqlite::Connection& c, std::int64_t message_id) {
    return sql::query_single(c, "SELECT discarded FROM messages WHERE id=?1", sql::columns<bool>,
                             message_id);
}

// Remote ids are looked up within one account, because two accounts may use the same text for
// different messages.
StoreResult<std::optional<std::int64_t>> id_by_remote_id(sqlite::Connection& c,
                                                         std::int64_t account_id,
                                                         std::string_view remote_id) {
    return sql::query_optional(c, "SELECT id FROM messages WHERE account_id=?1 AND remote_id=?2",
                               sql::columns<std::int64_t>, account_id, remote_id);
}

namespace {

// Prepares the statement and binds the id as its single parameter, then hands the statement to the
// caller, who reads the row from it. Shared by the two query functions below.
StoreResult<sqlite::Statement> one_parameter(sqlite::Connection& c, std::string_view statement,
                                             std::int64_t message_id) {
    auto stmt = sql::prepare(c, statement);
    if (!stmt)
        return std::unexpected(stmt.error());
    if (auto b = sql::query_with_id(*stmt, message_id); !b)
        return std::unexpected(b.error());
    return stmt;
}

}  // namespace

// The statement text comes from the caller and must take the message id as its one parameter and
// select the columns that message_view_from_row reads; the body cache, for instance, passes a
// SELECT * by id.
StoreResult<MessageView> query_message(sqlite::Connection& c, std::string_view statement,
                                       std::int64_t message_id) {
    auto stmt = one_parameter(c, statement, message_id);
    if (!stmt)
        return std::unexpected(stmt.error());
    return sql::single_row(*stmt, lib::message_view_from_row);
}

// Differs from query_message only in the row reader, so the statement has to supply the columns
// for a full Message.
StoreResult<Message> query_message_record(sqlite::Connection& c, std::string_view statement,
                                          std::int64_t message_id) {
    auto stmt = one_parameter(c, statement, message_id);
    if (!stmt)
        return std::unexpected(stmt.error());
    return sql::single_row(*stmt, lib::message_from_row);
}

// The text is built once and returned by reference; it stays valid for the rest of the program. ?1
// is the message and ?2 the folder.
const std::string& in_folder_statement() {
    // Both halves by key: an IN over the folder's memberships would list all of them per call.
    static const std::string text =
        "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND folder_id=?2) OR "
        "EXISTS(SELECT 1 FROM message_folders WHERE message_id=?1 AND folder_id=?2)";
    return text;
}

// True for the home folder as well as for an additional membership. An unknown message gives
// false, not an error, since EXISTS always yields a row.
StoreResult<bool> is_in_folder(sqlite::Connection& c, std::int64_t message_id,
                               std::int64_t folder_id) {
    return sql::query_single(c, in_folder_statement(), sql::columns<bool>, message_id, folder_id);
}

StoreResult<std::optional<std::string>> remote_id_of(sqlite::Connection& c,
                                                     std::int64_t message_id) {
    return sql::query_single(c, "SELECT remote_id FROM messages WHERE id=?1",
                             sql::columns<std::optional<std::string>>, message_id);
}

// Either part can be missing on its own, so each has its own optional.
StoreResult<std::pair<std::optional<std::string>, std::optional<std::string>>> remote_ref_of(
    sqlite::Connection& c, std::int64_t message_id) {
    auto row = sql::query_single(
        c, "SELECT remote_id,remote_rev FROM messages WHERE id=?1",
        sql::columns<std::optional<std::string>, std::optional<std::string>>, message_id);
    if (!row)
        return std::unexpected(row.error());
    return std::pair{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
}

// Accepts a message without a body: a NULL hash leaves the reference empty while the thread id is
// still returned. A hash that is present must be 32 bytes long, or the call fails.
StoreResult<std::pair<std::optional<blobs::BlobRef>, std::int64_t>> blob_and_thread_of(
    sqlite::Connection& c, std::int64_t message_id) {
    auto row =
        sql::query_single(c, "SELECT blob_hash,thread_id FROM messages WHERE id=?1",
                          sql::columns<std::optional<sqlite::Bytes>, std::int64_t>, message_id);
    if (!row)
        return std::unexpected(row.error());
    auto& [bytes, thread] = *row;
    std::optional<blobs::BlobRef> ref;
    if (bytes) {
        if (bytes->size() != 32)
            return std::unexpected(StoreError::sql(sqlite::Error::invalid_query()));
        ref.emplace();
        std::copy(bytes->begin(), bytes->end(), ref->begin());
    }
    return std::pair{ref, thread};
}

// The message itself is left out of the search, so keeping its current remote id is not a clash.
// If message 5 has "x", asking about "x" for message 5 gives false, and for message 6 in the same
// account gives true.
StoreResult<bool> remote_id_taken(sqlite::Connection& c, std::int64_t account_id,
                                  std::string_view remote_id, std::int64_t message_id) {
    return sql::query_single(c,
                             "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND "
                             "remote_id=?2 AND id<>?3)",
                             sql::columns<bool>, account_id, remote_id, message_id);
}

}  // namespace quillmere::store::messages
