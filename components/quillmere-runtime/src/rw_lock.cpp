/*
 * Implements an asynchronous reader-writer lock that serves requests in order of arrival. The lock
 * and its guards share one RwLockState; a request that can't be granted at once is queued there as
 * a waiter, and its coroutine parks until dispatch() completes the waiter with a guard. A guard
 * gives its hold back when destroyed or overwritten, which can let the next in line through. Apart
 * from release_read() and release_write(), the state's methods take no lock themselves, so the
 * caller must hold `mutex`.
 */
#include "quillmere/runtime/rw_lock.hpp"

#include <deque>
#include <variant>

#include "quillmere/runtime/detail/waiter.hpp"

namespace quillmere::runtime {
namespace detail {

using ReadWaiter = std::shared_ptr<Waiter<ReadGuard>>;
using WriteWaiter = std::shared_ptr<Waiter<WriteGuard>>;

struct RwLockState : std::enable_shared_from_this<RwLockState> {
    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<std::variant<ReadWaiter, WriteWaiter>> queue;

    static bool claimed(const std::variant<ReadWaiter, WriteWaiter>& entry) {
        return std::visit([](const auto& w) { return w->claimed(); }, entry);
    }

    // True when no live request is in line (claimed entries are leftovers of cancellations).
    bool line_empty() {
        // Sweeps only the front. Claimed entries behind a live one stay, which is why queued()
        // filters them out for itself.
        while (!queue.empty() && claimed(queue.front()))
            queue.pop_front();
        return queue.empty();
    }

    // Grants the head of the line as far as it can go. Called with `mutex` held.
    void dispatch() {
        while (!queue.empty() && !writer) {
            auto& front = queue.front();
            if (auto* w = std::get_if<WriteWaiter>(&front)) {
                // The writer keeps its place and holds back all behind it, so later readers can't
                // starve it: with 2 readers inside and a writer then a reader in line, nothing is
                // granted until both readers leave.
                if (readers > 0)
                    return;
                // Moved out first, because pop_front() destroys the entry that `w` points into.
                auto waiter = std::move(*w);
                queue.pop_front();
                if (waiter->claim()) {
                    writer = true;
                    waiter->complete({}, WriteGuard(shared_from_this()));
                }
                continue;
            }
            // Neighbouring readers are let in by one pass: with the lock free and reader, reader,
            // writer in line, `readers` reaches 2 and the loop stops at the writer.
            auto waiter = std::get<ReadWaiter>(std::move(front));
            queue.pop_front();
            if (waiter->claim()) {
                ++readers;
                waiter->complete({}, ReadGuard(shared_from_this()));
            }
        }
    }

    void release_read() {
        std::lock_guard lock(mutex);
        // Only the last reader leaving can change anything, since a writer at the head needs the
        // count at zero.
        if (--readers == 0)
            dispatch();
    }

    void release_write() {
        std::lock_guard lock(mutex);
        writer = false;
        dispatch();
    }

    std::optional<ReadGuard> try_read() {
        if (writer || !line_empty())
            return std::nullopt;
        ++readers;
        return ReadGuard(shared_from_this());
    }

    std::optional<WriteGuard> try_write() {
        if (writer || readers > 0 || !line_empty())
            return std::nullopt;
        writer = true;
        return WriteGuard(shared_from_this());
    }

    template <class W>
    void remove(const W* raw) {
        // Compared by address as untyped pointers, because an entry may hold either kind of
        // waiter.
        std::erase_if(queue, [raw](const auto& entry) {
            return std::visit(
                [raw](const auto& w) { return static_cast<const void*>(w.get()) == raw; }, entry);
        });
        // A cancelled writer at the head may have been holding readers back.
        dispatch();
    }
};

namespace {

Task<ReadGuard> lock_read(std::shared_ptr<RwLockState> state) {
    auto guard = co_await park<ReadGuard>(
        std::move(state),
        [](RwLockState& s, const ReadWaiter& waiter) -> std::optional<ReadGuard> {
            if (auto now = s.try_read())
                return now;
            s.queue.emplace_back(waiter);
            return std::nullopt;
        },
        [](RwLockState& s, const Waiter<ReadGuard>* waiter) { s.remove(waiter); });
    co_return std::move(*guard);
}

Task<WriteGuard> lock_write(std::shared_ptr<RwLockState> state) {
    auto guard = co_await park<WriteGuard>(
        std::move(state),
        [](RwLockState& s, const WriteWaiter& waiter) -> std::optional<WriteGuard> {
            if (auto now = s.try_write())
                return now;
            s.queue.emplace_back(waiter);
            return std::nullopt;
        },
        [](RwLockState& s, const Waiter<WriteGuard>* waiter) { s.remove(waiter); });
    co_return std::move(*guard);
}

}  // namespace
}  // namespace detail

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
    // Without this check, assigning a guard to itself would give up the lock it holds.
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}
ReadGuard::~ReadGuard() {
    unlock();
}
void ReadGuard::unlock() {
    // Emptying state_ first makes a second unlock() do nothing, and the local pointer keeps the
    // mutex alive until release_read() has returned.
    if (auto state = std::move(state_))
        state->release_read();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}
WriteGuard::~WriteGuard() {
    unlock();
}
void WriteGuard::unlock() {
    if (auto state = std::move(state_))
        state->release_write();
}

// Guards hold their own reference to this state, so a guard that outlives the RwLock can still
// release into it.
RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}
RwLock::~RwLock() = default;

Task<ReadGuard> RwLock::read() {
    return detail::lock_read(state_);
}
Task<WriteGuard> RwLock::write() {
    return detail::lock_write(state_);
}

std::optional<ReadGuard> RwLock::try_read() {
    std::lock_guard lock(state_->mutex);
    return state_->try_read();
}

std::optional<WriteGuard> RwLock::try_write() {
    std::lock_guard lock(state_->mutex);
    return state_->try_write();
}

std::size_t RwLock::queued() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& entry : state_->queue)
        n += detail::RwLockState::claimed(entry) ? 0 : 1;
    return n;
}

}  // namespace quillmere::runtime
