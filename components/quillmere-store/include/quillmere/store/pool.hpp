// Pools of SQLite connections on one database file, and the store's connection preparation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::pool {

// Milliseconds slept by the busy handler on call `count` (clamped to 0..6): 2 << n, at most 100.
std::chrono::milliseconds busy_backoff_delay(int count);
// The busy handler: sleeps busy_backoff_delay(count) and always asks SQLite to retry.
bool busy_backoff(int count);

// Installs busy_backoff, then "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA
// synchronous=FULL;".
sqlite::Result<void> init_connection(sqlite::Connection& connection);
// init_connection, then query_only=1.
sqlite::Result<void> init_read_connection(sqlite::Connection& connection);

struct PoolSettings {
    std::string path;
    int flags = sqlite::kOpenDefault;
    std::size_t max_size = 1;
    std::size_t min_idle = 1;
    std::chrono::milliseconds connection_timeout{5000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds sweep_interval{30'000};
    // Pause between failed attempts to open a connection.
    std::chrono::milliseconds retry_pause{250};
    std::string health_check = "SELECT 1;";
    std::function<sqlite::Result<void>(sqlite::Connection&)> on_connect;
};

class ConnectionPool;

// A connection checked out of a pool; goes back to the pool's idle set when destroyed. One
// given back inside a transaction is rolled back first, and closed when that fails.
class PooledConnection {
  public:
    PooledConnection() = default;
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection() { give_back(); }

    sqlite::Connection& connection() { return entry_->connection; }
    sqlite::Connection* operator->() { return &entry_->connection; }
    explicit operator bool() const { return entry_ != nullptr; }
    // Closes the connection instead of returning it (a connection found broken).
    void discard();

    struct Entry {
        sqlite::Connection connection;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point idle_since;
    };

  private:
    friend class ConnectionPool;
    PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Entry> entry)
        : pool_(std::move(pool)), entry_(std::move(entry)) {}
    void give_back();
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Entry> entry_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    // Builds the pool and waits up to connection_timeout for its first connection; fails with
    // Pool carrying the last connection error text.
    static StoreResult<std::shared_ptr<ConnectionPool>> build(PoolSettings settings);

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool();

    // Waits at most `timeout` for a connection (store::pool::get_timeout). Idle connections pass
    // the health check first; a failing one is closed and its error kept as the last error.
    std::expected<PooledConnection, PoolError> get(std::chrono::milliseconds timeout);
    // Connections currently open, in use or idle.
    std::size_t open_count() const;
    std::size_t idle_count() const;
    std::optional<std::string> last_error() const;
    const PoolSettings& settings() const { return settings_; }
    // One sweep of idle and old connections, then top-up to min_idle (also run periodically).
    void sweep();

  private:
    friend class PooledConnection;
    explicit ConnectionPool(PoolSettings settings) : settings_(std::move(settings)) {}
    sqlite::Result<sqlite::Connection> open_one();
    void give_back(std::unique_ptr<PooledConnection::Entry> entry, bool discard);
    void run_sweeper(std::stop_token stop);

    PoolSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<PooledConnection::Entry>> idle_;
    std::size_t open_ = 0;
    std::size_t opening_ = 0;
    std::optional<std::string> last_error_;
    std::chrono::steady_clock::time_point next_attempt_{};
    std::condition_variable_any sweep_cv_;
    std::mutex sweep_mutex_;
    std::jthread sweeper_;
};

// A connection from the pool: rounds of 250 ms without limit while the pool holds any
// connection; Pool with the pool's last error when it holds none.
StoreResult<PooledConnection> checkout(ConnectionPool& pool);

inline constexpr std::chrono::milliseconds kCheckoutRound{250};

}  // namespace quillmere::store::pool
