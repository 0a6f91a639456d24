/*
 * Implements a mutex for tasks that is handed over in arrival order. Ownership is a guard holding
 * the shared state, so that state outlives the Mutex while a guard or a pending lock remains.
 * Releasing a guard either completes the next waiter with a new guard or marks the mutex free.
 */
#include "quillmere/runtime/mutex.hpp"

#include <deque>

#include "quillmere/runtime/detail/waiter.hpp"

namespace quillmere::runtime {
namespace detail {

struct MutexState : std::enable_shared_from_this<MutexState> {
    // Protects the two fields below for short steps only; `locked` is what a task holds across its
    // waiting points.
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter<MutexGuard>>> queue;

    MutexGuard make_guard() { return MutexGuard(shared_from_this()); }

    void release() {
        std::lock_guard lock(mutex);
        // Handing over directly keeps `locked` set, so nobody can barge in between.
        if (auto next = claim_front(queue)) {
            next->complete({}, make_guard());
            return;
        }
        locked = false;
    }
};

namespace {

// Takes the pointer by value so the lazy task keeps the state alive until it is awaited.
Task<MutexGuard> lock_mutex(std::shared_ptr<MutexState> state) {
    auto guard = co_await park<MutexGuard>(
        std::move(state),
        [](MutexState& s,
           const std::shared_ptr<Waiter<MutexGuard>>& waiter) -> std::optional<MutexGuard> {
            if (!s.locked) {
                s.locked = true;
                return s.make_guard();
            }
            s.queue.push_back(waiter);
            return std::nullopt;
        },
        [](MutexState& s, const Waiter<MutexGuard>* waiter) { erase_waiter(s.queue, waiter); });
    co_return std::move(*guard);
}

}  // namespace
}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
        // Gives up the mutex held so far before taking over the other one.
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

MutexGuard::~MutexGuard() {
    unlock();
}

void MutexGuard::unlock() {
    // Emptying `state_` first means an explicit unlock followed by the destructor releases once.
    if (auto state = std::move(state_))
        state->release();
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}
Mutex::~Mutex() = default;

Task<MutexGuard> Mutex::lock() {
    return detail::lock_mutex(state_);
}

std::optional<MutexGuard> Mutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked)
        return std::nullopt;
    state_->locked = true;
    return state_->make_guard();
}

std::size_t Mutex::queued() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    // Claimed waiters may still sit in the queue, so they are not counted.
    for (const auto& waiter : state_->queue)
        n += waiter->claimed() ? 0 : 1;
    return n;
}

}  // namespace quillmere::runtime
