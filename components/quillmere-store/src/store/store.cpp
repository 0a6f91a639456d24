/*
 * Opens a store directory and hands out readers and writers on it. Opening holds the start-up lock
 * and then the writer turn while a connection of its own updates the schema and repairs
 * interrupted work; the pools are built after that, and both holds are dropped before stranded
 * files are swept. From then on a writer needs a turn from the queue plus a pooled connection,
 * while a reader needs just a connection from the read pool. A failed file clean-up is recorded
 * and reported but does not fail the open.
 */
#include "quillmere/store/store.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/files.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/schema.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store {

// Shared state behind a Store, kept behind a pointer; const methods can therefore still hand out
// the pools and the blob lock for use.
struct Store::State {
    std::filesystem::path dir;
    std::shared_ptr<pool::ConnectionPool> read_pool;
    std::shared_ptr<pool::ConnectionPool> write_pool;
    std::shared_ptr<WriterQueue> writer_queue;
    runtime::Broadcast<StoreChange> changes{kChangeSlots};
    BlobLock blob_lock;
    // Guards cleanup_error, which open writes and startup_cleanup_error reads.
    mutable std::mutex cleanup_mutex;
    std::optional<StoreError> cleanup_error;
};

namespace {

// Waits for the start-up lock; a wait longer than the notice time is reported to the caller.
StoreResult<void> take_startup_lock(int fd, const OpenOptions& options) {
    // Tries without blocking first, so an open that meets no contention starts no thread.
    auto first = lib::try_lock_exclusive(fd);
    if (!first)
        return std::unexpected(first.error());
    if (*first == lib::TryLock::Acquired)
        return {};

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool notified = false;
    std::jthread watcher;
    // The main thread is about to block on the file lock, so the notice has to come from a second
    // thread. on_status must therefore cope with being called from a thread other than the
    // caller's.
    if (options.on_status) {
        watcher = std::jthread([&] {
            std::unique_lock lock(m);
            // Returns false just when the notice time has run out with done still false; an early
            // or spurious wake-up sends no notice.
            if (!cv.wait_for(lock, options.startup_wait_notice, [&] { return done; })) {
                notified = true;
                // Unlocked before the callback, so a slow one does not hold the mutex that the
                // main thread needs to set done.
                lock.unlock();
                options.on_status(OpenStatus::WaitingForStartupLock);
            }
        });
    }
    auto locked = lib::lock_exclusive(fd);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    // Joining first makes the read of notified below free of a race, and ensures the waiting
    // callback has returned before the acquired one is made.
    if (watcher.joinable())
        watcher.join();
    // Sent only after a waiting notice and a successful lock, so the caller never sees an acquired
    // status without its waiting status.
    if (notified && locked)
        options.on_status(OpenStatus::StartupLockAcquired);
    return locked;
}

// Finds accounts that still have a marker row in settings: account 7 is listed if the key
// internal.sync_staging.7 exists. The ids are gathered in full first, because the repair deletes
// the very rows this query looks at.
StoreResult<std::vector<std::int64_t>> interrupted_sync_accounts(sqlite::Connection& c) {
    auto stmt = sql::prepare(c,
                             "SELECT id FROM accounts WHERE EXISTS(SELECT 1 FROM settings WHERE "
                             "key='internal.sync_staging.'||accounts.id)");
    if (!stmt)
        return std::unexpected(stmt.error());
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = sql::lift(stmt->step());
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return ids;
        auto id = sql::lift(stmt->column_int64(0));
        if (!id)
            return std::unexpected(id.error());
        ids.push_back(*id);
    }
}

// Recounts an account's folders and deletes its marker in one transaction. A crash in between
// leaves the marker in place, so the next open repeats the repair. Accounts are handled one by
// one: if the third fails, the first two stay repaired.
StoreResult<void> repair_interrupted_syncs(sqlite::Connection& c) {
    auto ids = interrupted_sync_accounts(c);
    if (!ids)
        return std::unexpected(ids.error());
    for (auto id : *ids) {
        if (auto b = sql::begin_immediate(c); !b)
            return b;
        auto step = folders::recount_account_folders(c, id);
        if (step) {
            auto del = sql::execute(c, "DELETE FROM settings WHERE key=?1",
                                    "internal.sync_staging." + std::to_string(id));
            if (!del)
                step = std::unexpected(del.error());
        }
        if (!step) {
            sql::rollback(c);
            return step;
        }
        if (auto done = sql::commit(c); !done)
            return done;
    }
    return {};
}

pool::PoolSettings pool_settings(const std::filesystem::path& db, std::size_t size, bool read,
                                 const OpenOptions& options) {
    pool::PoolSettings s;
    s.path = db.string();
    s.flags = sqlite::kOpenDefault;
    s.max_size = size;
    s.min_idle = 1;
    s.connection_timeout = options.pool_connection_timeout;
    s.on_connect = read ? &pool::init_read_connection : &pool::init_connection;
    return s;
}

}  // namespace

StoreResult<Store> Store::open(std::filesystem::path requested, OpenOptions options) {
    if (auto made = lib::create_private_directories(requested); !made)
        return std::unexpected(made.error());
    std::error_code ec;
    // Needs an existing directory, so it follows the creation. It resolves links and dot segments,
    // so different spellings of one path give the same lock file and the same registry key.
    auto dir = std::filesystem::canonical(requested, ec);
    if (ec)
        return std::unexpected(StoreError::io_errno(ec.value()));

    auto lock_file = lib::open_lock_file(dir / kStartupLockFile);
    if (!lock_file)
        return std::unexpected(lock_file.error());
    if (auto locked = take_startup_lock(lock_file->get(), options); !locked)
        return std::unexpected(locked.error());

    auto queue = writer::registry_get_or_create(dir);
    if (!queue)
        return std::unexpected(queue.error());
    // Taken before any schema work, so that migration and repair do not run beside a writer on the
    // same queue.
    auto turn = writer::acquire_turn(*queue);
    if (!turn)
        return std::unexpected(turn.error());

    const auto db = dir / kDatabaseFile;
    // SQLite gives its companion files the main file's mode; create it private first.
    if (auto f = lib::ensure_private_file(db); !f)
        return std::unexpected(f.error());

    std::int64_t staged = 0;
    {
        // A connection outside the pools, closed at the end of this block, so no pooled connection
        // is opened before the schema is up to date.
        auto schema = sql::lift(sqlite::Connection::open(db.string(), sqlite::kOpenDefault));
        if (!schema)
            return std::unexpected(schema.error());
        if (auto prepared = sql::lift(pool::init_connection(*schema)); !prepared)
            return std::unexpected(prepared.error());
        if (auto r = schema::bring_to_latest(*schema); !r)
            return std::unexpected(r.error());
        auto released = content_cache::release_staging_leftovers(*schema, dir);
        if (!released)
            return std::unexpected(released.error());
        staged = *released;
        if (auto r = repair_interrupted_syncs(*schema); !r)
            return std::unexpected(r.error());
    }

    auto state = std::make_shared<State>();
    state->dir = dir;
    auto read_pool = pool::ConnectionPool::build(pool_settings(db, kReadPoolSize, true, options));
    if (!read_pool)
        return std::unexpected(read_pool.error());
    auto write_pool =
        pool::ConnectionPool::build(pool_settings(db, kWritePoolSize, false, options));
    if (!write_pool)
        return std::unexpected(write_pool.error());
    state->read_pool = std::move(*read_pool);
    state->write_pool = std::move(*write_pool);
    state->writer_queue = std::move(*queue);
    Store store(std::move(state));

    // Let go before the clean-up below: Store::writer takes its turn from this same queue, so a
    // clean-up step that asked for a writer would otherwise wait on its own caller.
    turn->release();
    lock_file->reset();

    // Files a stopped write or an older release left without a row go at every open; nothing
    // else runs on the store yet.
    auto swept = blobs::sweep_stranded_files(store);
    // Collection runs if leftovers were released and the sweep worked. If the sweep failed,
    // collection is skipped and the sweep's error is reported in its place. With staged at 0 and a
    // good sweep there is nothing to do.
    if (staged > 0 || !swept) {
        // A clean-up that fails must not keep the program from starting: keep the store, report.
        auto collected = swept ? blobs::collect_garbage(store)
                               : StoreResult<std::uint64_t>(std::unexpect, swept.error());
        if (!collected) {
            {
                std::lock_guard lock(store.state_->cleanup_mutex);
                store.state_->cleanup_error = collected.error();
            }
            if (options.on_cleanup_failure)
                options.on_cleanup_failure(collected.error());
        }
    }
    return store;
}

const std::filesystem::path& Store::dir() const {
    return state_->dir;
}

// Both settings are applied at each checkout, so whatever the last borrower left on the pooled
// connection is overridden.
StoreResult<StoreReader> Store::reader() const {
    auto conn = pool::checkout(*state_->read_pool);
    if (!conn)
        return std::unexpected(conn.error());
    if (auto q = conn->connection().exec("PRAGMA query_only=1"); !q)
        return std::unexpected(StoreError::sql(q.error()));
    if (auto b = conn->connection().set_busy_handler(&pool::busy_backoff); !b)
        return std::unexpected(StoreError::sql(b.error()));
    return StoreReader(std::move(*conn));
}

// The turn comes before the connection, so callers waiting in the queue do not tie up write
// connections that the holder of the turn may need.
StoreResult<StoreWriter> Store::writer() const {
    auto turn = writer::acquire_turn(state_->writer_queue);
    if (!turn)
        return std::unexpected(turn.error());
    auto conn = pool::checkout(*state_->write_pool);
    if (!conn)
        return std::unexpected(conn.error());  // the turn is released on the way out
    return StoreWriter(std::move(*turn), std::move(*conn));
}

const runtime::Broadcast<StoreChange>& Store::changes() const {
    return state_->changes;
}
BlobLock& Store::blob_lock() const {
    return state_->blob_lock;
}
const std::shared_ptr<WriterQueue>& Store::writer_queue() const {
    return state_->writer_queue;
}
pool::ConnectionPool& Store::read_pool() const {
    return *state_->read_pool;
}
pool::ConnectionPool& Store::write_pool() const {
    return *state_->write_pool;
}

// Returns a copy made under the lock; empty means that no start-up clean-up failure was recorded.
std::optional<StoreError> Store::startup_cleanup_error() const {
    std::lock_guard lock(state_->cleanup_mutex);
    return state_->cleanup_error;
}

// Moves the blocking open onto a worker of the given pool. The result has two layers: the outer
// error means the worker was lost, the inner one is the error of open itself, so callers must
// check both. The path and options are moved into the lambda, which may run after this call has
// returned.
runtime::Task<std::expected<StoreResult<Store>, runtime::WorkerLost>> open_on(
    runtime::BlockingPool& pool, std::filesystem::path dir, OpenOptions options) {
    return runtime::spawn_blocking(pool,
                                   [dir = std::move(dir), options = std::move(options)]() mutable {
                                       return Store::open(dir, options);
                                   });
}

}  // namespace quillmere::store
