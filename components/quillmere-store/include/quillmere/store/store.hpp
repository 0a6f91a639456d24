// The open store: a shared, reference-counted handle on one profile directory's database.
//
// Every operation is a blocking call for the runtime's blocking pool (never the asynchronous
// workers). It takes a StoreReader or a StoreWriter, uses it on that one thread, and drops it
// before it returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/broadcast.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/blob_lock.hpp"
#include "quillmere/store/pool.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_change.hpp"
#include "quillmere/store/store_error.hpp"
#include "quillmere/store/writer_queue.hpp"

namespace quillmere::store {

inline constexpr std::string_view kDatabaseFile = "quillmere.db";
inline constexpr std::string_view kStartupLockFile = "database-startup.lock";
inline constexpr std::size_t kReadPoolSize = 8;
inline constexpr std::size_t kWritePoolSize = 1;

// What Store::open reports while it waits for the start-up lock.
enum class OpenStatus : std::uint8_t {
    WaitingForStartupLock,  // another open of this profile holds the lock; still waiting
    StartupLockAcquired,    // sent after WaitingForStartupLock once the wait is over
};

struct OpenOptions {
    // A wait on the start-up lock longer than this is reported through on_status.
    std::chrono::milliseconds startup_wait_notice{3000};
    // Called (from a helper thread for WaitingForStartupLock) so the caller can show the wait.
    std::function<void(OpenStatus)> on_status;
    // Called when the blob clean-up after opening fails; the store stays open.
    std::function<void(const StoreError&)> on_cleanup_failure;
    // How long building a pool waits for its first connection.
    std::chrono::milliseconds pool_connection_timeout{5000};
};

class StoreReader {
  public:
    sqlite::Connection& connection() { return conn_.connection(); }
    sqlite::Connection* operator->() { return &conn_.connection(); }

  private:
    friend class Store;
    explicit StoreReader(pool::PooledConnection conn) : conn_(std::move(conn)) {}
    pool::PooledConnection conn_;
};

// Holds the writer turn and the single write connection. Dropping it returns the connection
// to the pool first, then releases the turn.
class StoreWriter {
  public:
    sqlite::Connection& connection() { return conn_.connection(); }
    sqlite::Connection* operator->() { return &conn_.connection(); }

  private:
    friend class Store;
    StoreWriter(WriterTurn turn, pool::PooledConnection conn)
        : turn_(std::move(turn)), conn_(std::move(conn)) {}
    WriterTurn turn_;              // released last
    pool::PooledConnection conn_;  // returned first
};

class Store {
  public:
    // Creates the directory when missing, serialises opens through "database-startup.lock",
    // brings "quillmere.db" to schema version 24, finishes interrupted work and builds the
    // pools. Nothing stays open after a failure.
    static StoreResult<Store> open(std::filesystem::path dir, OpenOptions options = {});

    // The canonical profile directory.
    const std::filesystem::path& dir() const;
    StoreResult<StoreReader> reader() const;
    StoreResult<StoreWriter> writer() const;

    const runtime::Broadcast<StoreChange>& changes() const;
    BlobLock& blob_lock() const;
    const std::shared_ptr<WriterQueue>& writer_queue() const;
    pool::ConnectionPool& read_pool() const;
    pool::ConnectionPool& write_pool() const;
    // The failure of the blob clean-up run after opening, when it failed.
    std::optional<StoreError> startup_cleanup_error() const;

    long use_count() const { return state_.use_count(); }

  private:
    struct State;
    explicit Store(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Store::open on a blocking worker thread.
runtime::Task<std::expected<StoreResult<Store>, runtime::WorkerLost>> open_on(
    runtime::BlockingPool& pool, std::filesystem::path dir, OpenOptions options = {});

// The write discipline: writer, "BEGIN IMMEDIATE", body(connection), commit; on any failure
// "ROLLBACK" (outcome ignored) and the first error. The transaction is an RAII guard declared
// after the writer, so it also rolls back when the body throws, before the connection goes
// back to the pool. The writer is dropped before returning, so the caller publishes its
// changes afterwards.
template <class F>
auto write_transaction(const Store& store, F body)
    -> std::invoke_result_t<F&, sqlite::Connection&> {
    using R = std::invoke_result_t<F&, sqlite::Connection&>;
    auto w = store.writer();
    if (!w)
        return R(std::unexpect, w.error());
    auto& c = w->connection();
    auto transaction = sqlite::Transaction::begin(c, sqlite::TransactionKind::Immediate);
    if (!transaction)
        return R(std::unexpect, StoreError::sql(transaction.error()));
    R result = body(c);
    if (!result)
        return result;  // the guard rolls back
    if (auto done = transaction->commit(); !done)
        return R(std::unexpect, StoreError::sql(done.error()));
    return result;
}

}  // namespace quillmere::store
