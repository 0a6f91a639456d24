/*
 * Attaches a downloaded message body to an existing message row in two stages. First stage_body
 * takes a blob reference in one transaction, writes the file and returns a reservation that owns
 * the reference. Then apply_body rechecks the message in a second transaction and moves that
 * reference onto the row, together with new search terms and attachment data. Until the second
 * transaction has committed, the reservation is what gives the reference back on failure. The
 * change is published last, and only when a body was really stored.
 */
#include "quillmere/store/messages/body_cache.hpp"

#include "lib/files.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::remote {

namespace {

// Built from the ref's own pointer and size, so the ref has to stay alive until the statement
// using the view has run.
sqlite::ByteView view(const blobs::BlobRef& ref) {
    return sqlite::ByteView(ref.data(), ref.size());
}

// A NULL hash and one that is not 32 bytes long both come back as an empty optional, so callers
// treat such a row as holding no body reference. Only a failed query is an error.
StoreResult<std::optional<blobs::BlobRef>> stored_blob(sqlite::Connection& c,
                                                       std::int64_t message_id) {
    auto bytes = sql::query_single(c, "SELECT blob_hash FROM messages WHERE id=?1",
                                   sql::columns<std::optional<sqlite::Bytes>>, message_id);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (!*bytes || (*bytes)->size() != 32)
        return std::optional<blobs::BlobRef>{};
    blobs::BlobRef ref;
    std::copy((*bytes)->begin(), (*bytes)->end(), ref.begin());
    return std::optional<blobs::BlobRef>{ref};
}

// Steps 1-11: the reservation holding one reference to the written body file.
StoreResult<content_cache::CacheReservation> stage_body(const Store& store,
                                                        std::span<const std::uint8_t> body) {
    // The staging lock is taken before blob_lock and later moved into the reservation, so it lasts
    // as long as the reservation does, past the end of this function.
    auto lock = content_cache::open_staging_lock(store.dir());
    if (!lock)
        return std::unexpected(lock.error());
    if (auto locked = lib::lock_exclusive(lock->fd()); !locked)
        return std::unexpected(locked.error());
    // Both are declared outside the inner scope because the failure path below needs them after
    // the guard is gone.
    std::optional<content_cache::CacheReservation> reservation;
    StoreResult<blobs::BlobRef> written;
    {
        auto guard = store.blob_lock().lock();
        if (!guard)
            return std::unexpected(StoreError::conflict("Blob lock poisoned"));
        const blobs::BlobRef address = blobs::digest_of(body);
        // The blob reference, the admission record and the staging row go into one transaction, so
        // a reference is not committed without the row that accounts for it. This happens before
        // the file is written.
        auto staging_id = write_transaction(store, [&](sqlite::Connection& c) {
            return [&]() -> StoreResult<std::string> {
                auto counted = content_cache::admit_content(c, address, body.size());
                if (!counted)
                    return std::unexpected(counted.error());
                if (auto r = blobs::retain_blob(c, address, body.size()); !r)
                    return std::unexpected(r.error());
                if (auto r = content_cache::record_admission(c, address, *counted); !r)
                    return std::unexpected(r.error());
                auto id = content_cache::new_staging_id(c);
                if (!id)
                    return id;
                auto inserted = sql::execute(
                    c, "INSERT INTO cache_staging VALUES(?1,?2,unixepoch())", *id, view(address));
                if (!inserted)
                    return std::unexpected(inserted.error());
                return id;
            }();
        });
        if (!staging_id)
            return std::unexpected(staging_id.error());
        // Created before the file write, so that a failed write already has an owner through which
        // the committed reference can be released.
        reservation.emplace(store, std::move(*staging_id), address, std::move(*lock));
        written = blobs::write_blob_file(store, body);
    }
    // blob_lock is free again: the release collects garbage under it.
    if (!written) {
        content_cache::release_reservation(*reservation);
        return std::unexpected(written.error());
    }
    return std::move(*reservation);
}

// When stored is false the row already had this very body; the account and folder ids are filled
// in either way.
struct Applied {
    bool stored = false;
    std::int64_t account_id = 0;
    std::int64_t folder_id = 0;
};

// Steps 13-22 inside the apply transaction.
StoreResult<Applied> apply_body(
    sqlite::Connection& c, std::int64_t message_id, const contracts::identity::RemoteRef& expected,
    std::span<const std::uint8_t> body, const records::SearchDocument& index,
    const std::optional<std::vector<records::AttachmentMeta>>& attachments,
    const std::optional<content_cache::MobilePlan>& plan,
    const content_cache::CacheReservation& reservation) {
    // A plan is optional. When given, it must belong to the account of the expected message and
    // pass the period check before the message row is even read.
    if (plan) {
        if (plan->account_id != expected.account_id)
            return std::unexpected(StoreError::invalid("Mobile plan account mismatch"));
        if (auto r = content_cache::check_mail_period(c, *plan); !r)
            return std::unexpected(r.error());
    }
    auto message = messages::query_message(c, "SELECT * FROM messages WHERE id=?1", message_id);
    if (!message) {
        // Only "no rows" becomes NotFound; other SQL failures keep their own error so that they
        // are not mistaken for a deleted message.
        if (message.error().is(StoreErrorKind::Sql) && message.error().sql_error().is_no_rows())
            return std::unexpected(StoreError::not_found());
        return std::unexpected(message.error());
    }
    // For these three account kinds the size on the row is not compared with the body. With 5000
    // on the row and a body of 5120 bytes, a gmail account passes, while an account of a kind
    // outside the list gets a conflict.
    auto size_reported =
        sql::query_row<bool>(c, "SELECT kind IN ('ews','gmail','graph') FROM accounts WHERE id=?1",
                             message->account_id.value());
    if (!size_reported)
        return std::unexpected(size_reported.error());
    // The body was fetched for a particular remote reference. If the row names another one by now,
    // storing the body would attach it to the wrong version.
    if (message->remote != expected || (!*size_reported && message->size != body.size()))
        return std::unexpected(
            StoreError::conflict("Message changed before body caching completed"));

    // Read before the UPDATE further down overwrites blob_hash; the old value is needed afterwards
    // to release its reference.
    auto held = stored_blob(c, message_id);
    if (!held)
        return std::unexpected(held.error());
    const Applied applied{true, message->account_id.value(), message->home_folder_id.value()};
    // A cached body is final. Sending the same bytes again is harmless and reports stored=false,
    // while a different hash is refused.
    if (message->body_cached) {
        if (*held == reservation.hash())
            return Applied{false, applied.account_id, applied.folder_id};
        return std::unexpected(StoreError::conflict("Canonical MIME cannot be overwritten"));
    }
    // Comes after the checks above, so their early returns leave the reservation unconsumed and
    // the caller can still release it.
    if (auto r = content_cache::consume_reservation(c, reservation); !r)
        return std::unexpected(r.error());

    // The terms indexed earlier can only be taken out with the document they were made from, so it
    // is loaded here. Without it the old terms could not be removed, and the body is refused.
    auto sidecar = records::MessageSidecar::load(c, message_id);
    if (!sidecar)
        return std::unexpected(sidecar.error());
    if (!sidecar->index)
        return std::unexpected(
            StoreError::conflict("Cached search terms need reconciliation before deletion"));
    if (auto r = search::remove_document(c, message_id, *sidecar->index); !r)
        return std::unexpected(r.error());
    // The old text can be a whole body's; it is not needed past its removal.
    sidecar->index.reset();
    if (auto r = search::add_and_keep_document(c, message_id, index); !r)
        return std::unexpected(r.error());

    // An absent list leaves the attachment columns as they are, whereas an empty list is written
    // and sets has_attachments to 0.
    if (attachments) {
        auto list = lib::attachments_to_json(*attachments);
        if (!list)
            return std::unexpected(list.error());
        auto r = sql::execute(
            c, "UPDATE messages SET attachments_json=?2,has_attachments=?3 WHERE id=?1", message_id,
            *list, attachments->empty() ? 0 : 1);
        if (!r)
            return std::unexpected(r.error());
    }
    // Fingerprint and blob_hash share one parameter, since both are the digest of the same body.
    // The operating system index state is reset because the text it covered has changed.
    auto updated =
        sql::execute(c,
                     "UPDATE messages SET blob_hash=?2,fingerprint=?2,body_cached=1,size=?3,"
                     "os_index_state='stale',os_index_at=NULL WHERE id=?1",
                     message_id, view(reservation.hash()), static_cast<std::int64_t>(body.size()));
    if (!updated)
        return std::unexpected(updated.error());
    // An envelope row that still names a body holds a reference of its own; the new body
    // replaces it.
    if (*held) {
        if (auto r = blobs::release_blob_ref(c, **held); !r)
            return std::unexpected(r.error());
    }
    // The first access inserts a row for the message; later ones only move used_at forward, so a
    // message has one entry.
    auto stamped = sql::execute(c,
                                "INSERT INTO content_access VALUES(?1,unixepoch()) ON "
                                "CONFLICT(message_id) DO UPDATE SET used_at=excluded.used_at",
                                message_id);
    if (!stamped)
        return std::unexpected(stamped.error());
    return applied;
}

}  // namespace

StoreResult<bool> cache_message_body(
    const Store& store, contracts::identity::LocalId message_id,
    const contracts::identity::RemoteRef& expected, std::span<const std::uint8_t> body,
    const records::SearchDocument& index,
    const std::optional<std::vector<records::AttachmentMeta>>& attachments,
    const std::optional<content_cache::MobilePlan>& plan) {
    auto reservation = stage_body(store, body);
    if (!reservation)
        return std::unexpected(reservation.error());
    // A failed or unneeded apply leaves the reservation armed: dropping it gives the reference
    // back (also after a failed commit, which restored the staging row).
    auto applied = write_transaction(store, [&](sqlite::Connection& c) {
        return apply_body(c, message_id.value(), expected, body, index, attachments, plan,
                          *reservation);
    });
    if (!applied)
        return std::unexpected(applied.error());
    // The same body was already there, so the extra reference taken by stage_body is returned and
    // no change is published.
    if (!applied->stored) {
        content_cache::release_reservation(*reservation);
        return false;
    }
    // The transaction has succeeded and the message row now owns the reference. Leaving the
    // reservation armed would release it a second time.
    reservation->disarm();
    changes::publish(store, StoreChange{.folder_id = applied->folder_id,
                                        .ids = {message_id.value()},
                                        .account_id = applied->account_id,
                                        .action = ChangeAction::Upserted,
                                        .entity = ChangeEntity::Message});
    return true;
}

}  // namespace quillmere::store::remote
