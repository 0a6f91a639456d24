/*
 * Lends out a bounded set of SQLite connections and takes them back through PooledConnection.
 * build() opens the first one and starts a sweeper thread; after that get() lends, give_back()
 * returns or closes, and sweep() retires old connections and opens replacements. mutex_ guards the
 * idle list, the counters, the last error and the next attempt time, and is released while a
 * connection is opened, checked or closed. open_ counts idle and lent connections, opening_ counts
 * attempts under way, and their sum is what is held against max_size.
 */
#include "quillmere/store/pool.hpp"

#include <algorithm>

namespace quillmere::store::pool {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds busy_backoff_delay(int count) {
    // The delay doubles from 2 ms: counts 0 to 5 give 2, 4, 8, 16, 32 and 64, and from 6 on the
    // 128 is cut to 100. The clamp also keeps the shift within the range of int.
    const int n = std::clamp(count, 0, 6);
    return std::chrono::milliseconds(std::min(2 << n, 100));
}

bool busy_backoff(int count) {
    std::this_thread::sleep_for(busy_backoff_delay(count));
    // True asks SQLite to try again, so this handler sets no limit on the number of retries.
    return true;
}

sqlite::Result<void> init_connection(sqlite::Connection& connection) {
    // The handler goes in first because switching the journal mode may itself meet a lock and has
    // to wait for it.
    if (auto r = connection.set_busy_handler(&busy_backoff); !r)
        return r;
    return connection.exec(
        "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
}

sqlite::Result<void> init_read_connection(sqlite::Connection& connection) {
    if (auto r = init_connection(connection); !r)
        return r;
    // This comes last because the shared setup may need to write to the database file to switch it
    // to WAL.
    return connection.exec("PRAGMA query_only=1");
}

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far must go back first. Overwriting entry_ would close it while
        // the pool still counted it in open_.
        give_back();
        pool_ = std::move(other.pool_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void PooledConnection::give_back() {
    if (entry_ && pool_) {
        // A transaction left open would make the next user's BEGIN fail and hold its writes
        // hostage: roll it back, and close a connection that stays inside one.
        auto& c = entry_->connection;
        if (c.in_transaction())
            sqlite::rollback_quietly(c);
        // The rollback reports no result, so the connection is asked again whether it has left the
        // transaction.
        const bool stuck = c.in_transaction();
        pool_->give_back(std::move(entry_), stuck);
    }
    entry_.reset();
    pool_.reset();
}

// Closes the connection instead of making it idle again; the pool lowers its count and wakes a
// waiter, who may then open a new one.
void PooledConnection::discard() {
    if (entry_ && pool_)
        pool_->give_back(std::move(entry_), true);
    entry_.reset();
    pool_.reset();
}

// ---- ConnectionPool ----

StoreResult<std::shared_ptr<ConnectionPool>> ConnectionPool::build(PoolSettings settings) {
    std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(settings)));
    // The deadline is tested after an attempt, so even a zero timeout gets one try. The pause is
    // cut to the time left: with quick failures, a 1000 ms timeout and a 300 ms pause, tries fall
    // near 0, 300, 600, 900 and 1000 ms.
    const auto deadline = Clock::now() + pool->settings_.connection_timeout;
    for (;;) {
        auto c = pool->open_one();
        if (c) {
            auto entry = std::make_unique<PooledConnection::Entry>();
            entry->connection = std::move(*c);
            entry->created = entry->idle_since = Clock::now();
            std::lock_guard lock(pool->mutex_);
            pool->idle_.push_back(std::move(entry));
            ++pool->open_;
            break;
        }
        {
            std::lock_guard lock(pool->mutex_);
            pool->last_error_ = c.error().message;
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return std::unexpected(StoreError::pool(PoolError{pool->last_error()}));
        std::this_thread::sleep_for(
            std::min<Clock::duration>(pool->settings_.retry_pause, deadline - now));
    }
    // The thread holds a raw pointer because a shared one would keep the pool alive for as long as
    // the thread ran. That works because the destructor joins the thread before the members go
    // away.
    pool->sweeper_ =
        std::jthread([raw = pool.get()](std::stop_token stop) { raw->run_sweeper(stop); });
    return pool;
}

ConnectionPool::~ConnectionPool() {
    // There is no thread to join when build() gave up before starting one.
    if (sweeper_.joinable()) {
        sweeper_.request_stop();
        sweep_cv_.notify_all();
        sweeper_.join();
    }
}

// Uses only settings_ and no counters, so callers run it without the mutex and do the counting
// themselves. If on_connect fails, the new connection is dropped and its error returned.
sqlite::Result<sqlite::Connection> ConnectionPool::open_one() {
    auto c = sqlite::Connection::open(settings_.path, settings_.flags);
    if (!c)
        return c;
    if (settings_.on_connect) {
        if (auto r = settings_.on_connect(*c); !r)
            return std::unexpected(r.error());
    }
    return c;
}

// Tries an idle connection, then a new one, then waits, and starts over after each wake-up. The
// deadline is looked at only after the first two, so a zero timeout can still succeed.
std::expected<PooledConnection, PoolError> ConnectionPool::get(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!idle_.empty()) {
            // Taking the most recently returned connection lets the others reach idle_timeout.
            // While it is checked outside the lock it still counts in open_, so its place is not
            // given away.
            auto entry = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            auto check = entry->connection.exec(settings_.health_check);
            if (check)
                return PooledConnection(shared_from_this(), std::move(entry));
            // The failed connection is closed before open_ drops, so no replacement can be opened
            // while it still exists.
            entry.reset();
            lock.lock();
            --open_;
            last_error_ = check.error().message;
        }
        const auto now = Clock::now();
        if (open_ + opening_ < settings_.max_size && now >= next_attempt_) {
            // Reserves a place while the lock is released. With max_size 4 and three open, a
            // second caller sees 3 + 1 and waits instead of opening a fifth.
            ++opening_;
            lock.unlock();
            auto c = open_one();
            lock.lock();
            --opening_;
            if (c) {
                ++open_;
                auto entry = std::make_unique<PooledConnection::Entry>();
                entry->connection = std::move(*c);
                entry->created = entry->idle_since = Clock::now();
                return PooledConnection(shared_from_this(), std::move(entry));
            }
            last_error_ = c.error().message;
            // Shared by all callers of get(), so one failed attempt holds back the others for
            // retry_pause too.
            next_attempt_ = Clock::now() + settings_.retry_pause;
            continue;
        }
        if (now >= deadline)
            return std::unexpected(PoolError{last_error_});
        auto wake = deadline;
        // Nobody signals the end of the retry pause, so a caller with room to open must wake by
        // itself at that time.
        if (open_ + opening_ < settings_.max_size)
            wake = std::min(wake, next_attempt_);
        cv_.wait_until(lock, wake);
    }
}

void ConnectionPool::give_back(std::unique_ptr<PooledConnection::Entry> entry, bool discard) {
    const auto now = Clock::now();
    std::unique_lock lock(mutex_);
    if (discard || now - entry->created >= settings_.max_lifetime) {
        --open_;
        lock.unlock();
        entry.reset();
    } else {
        entry->idle_since = now;
        idle_.push_back(std::move(entry));
        lock.unlock();
    }
    // A discarded connection also frees a place, so a waiter is woken in both cases, after any
    // closing is done.
    cv_.notify_one();
}

std::size_t ConnectionPool::open_count() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::optional<std::string> ConnectionPool::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

void ConnectionPool::sweep() {
    // Expired connections are moved here under the lock and closed after it is released, so
    // closing does not block borrowers.
    std::deque<std::unique_ptr<PooledConnection::Entry>> closing;
    {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - (*it)->idle_since >= settings_.idle_timeout ||
                now - (*it)->created >= settings_.max_lifetime) {
                closing.push_back(std::move(*it));
                it = idle_.erase(it);
                --open_;
            } else {
                ++it;
            }
        }
    }
    closing.clear();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Lent connections count towards min_idle as well: with min_idle 2 and two lent out,
            // nothing is opened.
            if (open_ + opening_ >= settings_.min_idle || open_ + opening_ >= settings_.max_size)
                break;
            ++opening_;
        }
        auto c = open_one();
        std::lock_guard lock(mutex_);
        --opening_;
        if (!c) {
            last_error_ = c.error().message;
            // A failed open ends this round; the next sweep tries again.
            break;
        }
        auto entry = std::make_unique<PooledConnection::Entry>();
        entry->connection = std::move(*c);
        entry->created = entry->idle_since = Clock::now();
        idle_.push_back(std::move(entry));
        ++open_;
        cv_.notify_one();
    }
}

void ConnectionPool::run_sweeper(std::stop_token stop) {
    std::unique_lock lock(sweep_mutex_);
    while (!stop.stop_requested()) {
        // The predicate is always false, so stray wake-ups do not cut the interval short. The wait
        // ends on time or on a stop request, and the check after it tells which.
        if (sweep_cv_.wait_for(lock, stop, settings_.sweep_interval, [] { return false; }))
            break;
        if (stop.stop_requested())
            break;
        lock.unlock();
        sweep();
        lock.lock();
    }
}

StoreResult<PooledConnection> checkout(ConnectionPool& pool) {
    for (;;) {
        auto c = pool.get(kCheckoutRound);
        if (c)
            return std::move(*c);
        // While a connection is open it may still come back, so another round begins and the call
        // has no time limit of its own. The error is returned only when a round fails and none is
        // open.
        if (pool.open_count() != 0)
            continue;
        return std::unexpected(StoreError::pool(std::move(c.error())));
    }
}

}  // namespace quillmere::store::pool
