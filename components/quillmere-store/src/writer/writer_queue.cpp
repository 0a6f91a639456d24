/*
 * Serialises writers: a thread gets a WriterTurn from acquire_turn, and releasing that turn lets
 * the next ticket in. Foreground and sync tickets wait in separate lists, and a burst limit keeps
 * foreground work from starving sync work. A turn released by an unwinding exception poisons its
 * queue, so waiters wake and fail instead of writing after a half-done turn. The registry hands
 * out one live queue per directory path. Queue state is touched only under the queue's mutex_, and
 * waiters sleep on turn_changed_.
 */
#include "quillmere/store/writer_queue.hpp"

#include <exception>
#include <limits>
#include <map>

namespace quillmere::store {

namespace {

// Per thread, so a sync scope on one thread leaves the tickets of other threads in the foreground
// list.
thread_local bool tl_sync_writer = false;

// Ordered by path, compared component by component.
struct Registry {
    std::mutex mutex;
    bool poisoned = false;
    // Weak, so the registry does not keep a queue alive; its users do.
    std::map<std::filesystem::path, std::weak_ptr<WriterQueue>> queues;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

WriterQueue::Snapshot WriterQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{foreground_tickets_.size(),
                    sync_tickets_.size(),
                    next_ticket_,
                    turn_active_,
                    foreground_streak_,
                    poisoned_};
}

void WriterQueue::poison() {
    {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }
    turn_changed_.notify_all();
}

void WriterQueue::set_next_ticket_for_testing(std::uint64_t next) {
    std::lock_guard lock(mutex_);
    next_ticket_ = next;
}

WriterTurn& WriterTurn::operator=(WriterTurn&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
        uncaught_at_grant_ = other.uncaught_at_grant_;
    }
    return *this;
}

// Moving queue_ out first makes a second release do nothing, and the local pointer keeps the queue
// alive until release_turn has notified.
void WriterTurn::release() {
    if (auto q = std::move(queue_))
        release_turn(*q, uncaught_at_grant_);
}

StoreResult<WriterTurn> acquire_turn_impl(const std::shared_ptr<WriterQueue>& queue) {
    static const auto unavailable = [] {
        return std::unexpected(StoreError::conflict("Writer queue unavailable"));
    };
    auto& q = *queue;
    std::unique_lock lock(q.mutex_);
    if (q.poisoned_)
        return unavailable();
    while (q.foreground_tickets_.size() + q.sync_tickets_.size() >= WriterQueue::kMaxWaiting) {
        q.turn_changed_.wait(lock);
        if (q.poisoned_)
            return unavailable();
    }
    const std::uint64_t ticket = q.next_ticket_;
    // The maximum itself is never handed out; going past it would wrap to 0 and repeat tickets.
    if (q.next_ticket_ == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(StoreError::conflict("Writer sequence exhausted"));
    q.next_ticket_ = ticket + 1;
    const bool sync = tl_sync_writer;
    (sync ? q.sync_tickets_ : q.foreground_tickets_).push_back(ticket);

    // Worked out afresh on each wake. With foreground 5 and 6 and sync 4 waiting, 5 goes first
    // although 4 is older; once the streak reaches kForegroundBurst, 4 goes and the streak
    // restarts at 0.
    for (;;) {
        std::deque<std::uint64_t>* served = nullptr;
        if (!q.foreground_tickets_.empty() &&
            (q.sync_tickets_.empty() || q.foreground_streak_ < WriterQueue::kForegroundBurst))
            served = &q.foreground_tickets_;
        else if (!q.sync_tickets_.empty())
            served = &q.sync_tickets_;
        if (!q.turn_active_ && served && served->front() == ticket) {
            q.turn_active_ = true;
            served->pop_front();
            if (served == &q.foreground_tickets_) {
                if (q.foreground_streak_ < 255)
                    ++q.foreground_streak_;
            } else {
                q.foreground_streak_ = 0;
            }
            return WriterTurn(queue, std::uncaught_exceptions());
        }
        q.turn_changed_.wait(lock);
        if (q.poisoned_) {
            // The ticket stays behind: a poisoned queue is never served again.
            return unavailable();
        }
    }
}

namespace writer {

StoreResult<std::shared_ptr<WriterQueue>> registry_get_or_create(const std::filesystem::path& dir) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.poisoned)
        return std::unexpected(StoreError::conflict("Writer registry unavailable"));
    std::erase_if(r.queues, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = r.queues.find(dir); it != r.queues.end()) {
        // The last owner can let go without holding this mutex, so lock() may fail even after the
        // purge above; a new queue then replaces the entry.
        if (auto q = it->second.lock())
            return q;
    }
    auto q = std::make_shared<WriterQueue>();
    r.queues.insert_or_assign(dir, q);
    return q;
}

StoreResult<WriterTurn> acquire_turn(const std::shared_ptr<WriterQueue>& queue) {
    return acquire_turn_impl(queue);
}

void release_turn(WriterQueue& queue, int uncaught_at_grant) {
    {
        std::lock_guard lock(queue.mutex_);
        if (queue.poisoned_)
            return;
        queue.turn_active_ = false;
        // Compared with the count at grant, not with 0: a turn taken inside a destructor during
        // unwinding starts at 1 and may end normally at 1.
        if (std::uncaught_exceptions() > uncaught_at_grant)
            queue.poisoned_ = true;
    }
    queue.turn_changed_.notify_all();
}

SyncWriterScope::SyncWriterScope() : previous_(tl_sync_writer) {
    tl_sync_writer = true;
}
SyncWriterScope::~SyncWriterScope() {
    tl_sync_writer = previous_;
}
bool is_sync_writer() {
    return tl_sync_writer;
}

void poison_registry_for_testing(bool poisoned) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.poisoned = poisoned;
}

}  // namespace writer

}  // namespace quillmere::store
