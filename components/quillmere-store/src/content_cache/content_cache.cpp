/*
 * Keeps staging rows and blob reference counts in step when a cache reservation ends or is left
 * behind. A row in cache_staging stands for one reference on its blob, so both are dropped in the
 * same transaction. release_reservation does this for a single reservation, also from its
 * destructor, while release_staging_leftovers clears the whole table once it has the exclusive
 * lock. Small lookups on policies and settings follow.
 */
#include "quillmere/store/content_cache.hpp"

#include <unistd.h>

#include "lib/files.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::content_cache {

// Closes the descriptor it owns before taking the other's, and leaves -1 behind so that just one
// object closes it. Without the self-check, a self-move would close the descriptor and keep its
// stale number.
StagingLockFile& StagingLockFile::operator=(StagingLockFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StagingLockFile::~StagingLockFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

StoreResult<StagingLockFile> open_staging_lock(const std::filesystem::path& dir) {
    auto fd = lib::open_lock_file(dir / kStagingLockFile);
    if (!fd)
        return std::unexpected(fd.error());
    return StagingLockFile(fd->release());
}

// Returns the number of staging rows cleared. While the lock is held elsewhere the rows may belong
// to live reservations, so nothing is touched and the result is 0.
StoreResult<std::int64_t> release_staging_leftovers(sqlite::Connection& c,
                                                    const std::filesystem::path& dir) {
    auto lock = open_staging_lock(dir);
    if (!lock)
        return std::unexpected(lock.error());
    auto taken = lib::try_lock_exclusive(lock->fd());
    if (!taken)
        return std::unexpected(taken.error());
    if (*taken == lib::TryLock::HeldElsewhere)
        return 0;

    if (auto b = sql::begin_immediate(c); !b)
        return std::unexpected(b.error());
    auto body = [&]() -> StoreResult<std::int64_t> {
        auto n = sql::query_row<std::int64_t>(c, "SELECT count(*) FROM cache_staging");
        if (!n)
            return n;
        if (*n > 0) {
            // References go back before the rows are deleted, because the subtraction counts those
            // rows. A blob with refcount 3 and two staging rows ends at 1.
            auto give_back =
                sql::execute_no_params(c,
                                       "UPDATE blobs SET refcount=refcount-(SELECT count(*) FROM "
                                       "cache_staging s WHERE s.hash=blobs.hash) WHERE "
                                       "hash IN(SELECT hash FROM cache_staging)");
            if (!give_back)
                return std::unexpected(give_back.error());
            if (auto d = sql::execute_no_params(c, "DELETE FROM cache_staging"); !d)
                return std::unexpected(d.error());
        }
        return n;
    };
    auto n = body();
    if (!n) {
        sql::rollback(c);
        return n;
    }
    if (auto done = sql::commit(c); !done)
        return std::unexpected(done.error());
    return n;
}

CacheReservation::~CacheReservation() {
    release_reservation(*this);
}

// Returns nothing on failure, since the destructor could not pass an error on. A row that survives
// a failure here stays in the table for release_staging_leftovers.
void release_reservation(CacheReservation& reservation) {
    auto id = reservation.take_staging_id();
    if (!id)
        return;
    const Store& store = reservation.store_;
    bool released = false;
    {
        auto w = store.writer();
        if (!w)
            return;
        auto& c = w->connection();
        if (!sql::begin_immediate(c))
            return;
        auto body = [&]() -> StoreResult<void> {
            auto deleted = sql::execute(c, "DELETE FROM cache_staging WHERE id=?1", *id);
            if (!deleted)
                return std::unexpected(deleted.error());
            // If no row was deleted, the reservation was consumed or cleared before, and dropping
            // a reference now would take one that belongs to someone else.
            if (*deleted == 1) {
                auto r = blobs::release_blob_ref(c, reservation.hash_);
                if (!r)
                    return std::unexpected(r.error());
            }
            return {};
        };
        if (auto r = body(); !r) {
            sql::rollback(c);
            return;
        }
        released = sql::commit(c).has_value();
    }
    // The writer went out of scope with the block above, so this function no longer holds it when
    // garbage collection starts.
    if (released)
        (void)blobs::collect_garbage(store);
}

// Sixteen random bytes give an id of 32 lowercase hex digits.
StoreResult<std::string> new_staging_id(sqlite::Connection& c) {
    return sql::query_row<std::string>(c, "SELECT lower(hex(randomblob(16)))");
}

StoreResult<bool> device_policy_exists(sqlite::Connection& c) {
    return sql::query_row<bool>(c, "SELECT EXISTS(SELECT 1 FROM mobile_device_policy)");
}

// A missing row becomes a no_rows error, which mail_download_policy recognises and replaces with
// 30 days.
StoreResult<std::uint16_t> account_mail_days(sqlite::Connection& c, std::int64_t account_id) {
    auto stmt = sql::prepare(c, "SELECT mail_days FROM mobile_account_policy WHERE account_id=?1");
    if (!stmt)
        return std::unexpected(stmt.error());
    if (auto b = sql::query_with_id(*stmt, account_id); !b)
        return std::unexpected(b.error());
    auto row = sql::lift(stmt->step());
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(StoreError::sql(sqlite::Error::no_rows()));
    return lib::column_u16(*stmt, 0);
}

}  // namespace quillmere::store::content_cache

namespace quillmere::store::settings {

StoreResult<bool> key_exists(sqlite::Connection& c, std::string_view key) {
    return sql::query_row<bool>(c, "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?1)", key);
}

}  // namespace quillmere::store::settings
