// Signed-in sessions kept between the operations of one provider, and a session's way back.

#include <mutex>

#include "lib/session_impl.hpp"

namespace quillmere::imap {

// Lent sessions reach this state through a weak pointer, so they may outlive the pool: close()
// then finds no state and shuts the connection itself. The mutex guards the idle list and the
// generation.
struct ImapSessionPool::State {
    struct Idle {
        std::unique_ptr<ImapSession::Impl> session;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex;
    std::vector<Idle> idle;  // most recently returned last
    std::uint64_t generation = 0;
    std::size_t capacity = 0;
    std::chrono::milliseconds max_idle{};
};

ImapSessionPool::ImapSessionPool(std::size_t capacity, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
    state_->max_idle = idle;
}

ImapSessionPool::~ImapSessionPool() {
    clear();
}

std::optional<ImapSession> ImapSessionPool::take() {
    std::vector<State::Idle> stale;
    std::optional<ImapSession> found;
    {
        std::lock_guard lock(state_->mutex);
        const auto now = std::chrono::steady_clock::now();
        // Entries are ordered by return time, so the newest is tried first. If it has been idle
        // too long, so has all below it, and the loop empties the list into `stale`, to be shut
        // after the lock is released.
        while (!state_->idle.empty()) {
            State::Idle entry = std::move(state_->idle.back());
            state_->idle.pop_back();
            if (now - entry.since > state_->max_idle) {
                stale.push_back(std::move(entry));
                continue;
            }
            found.emplace(ImapSession(std::move(entry.session)));
            break;
        }
    }
    for (State::Idle& entry : stale) {
        entry.session->shut();
    }
    return found;
}

std::vector<ImapSession> ImapSessionPool::take_idle(bool all) {
    std::vector<ImapSession> taken;
    std::lock_guard lock(state_->mutex);
    const auto now = std::chrono::steady_clock::now();
    auto& idle = state_->idle;
    for (auto it = idle.begin(); it != idle.end();) {
        if (all || now - it->since > state_->max_idle) {
            taken.emplace_back(std::move(it->session));
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void ImapSessionPool::clear() {
    std::vector<State::Idle> idle;
    {
        std::lock_guard lock(state_->mutex);
        // Sessions lent before this point carry the old number, so close() shuts them instead of
        // putting them back.
        ++state_->generation;
        idle.swap(state_->idle);
    }
    for (State::Idle& entry : idle) {
        entry.session->shut();
    }
}

void ImapSession::close() {
    if (!impl_ || !impl_->open) {
        return;
    }
    auto pool = impl_->pool.lock();
    // Any recorded failure bars the return, even a plain NO, which leaves the connection open.
    if (!pool || impl_->last_failure) {
        impl_->shut();
        return;
    }
    auto returned = impl_->detach();
    {
        std::lock_guard lock(pool->mutex);
        // The generation is compared under the lock because a clear() may have run since the weak
        // pointer was locked. With capacity 0 nothing is kept. A session that does not fit is shut
        // below, outside the lock.
        if (pool->generation == returned->pool_generation && pool->idle.size() < pool->capacity) {
            pool->idle.push_back({std::move(returned), std::chrono::steady_clock::now()});
            return;
        }
    }
    returned->shut();
}

void ImapSession::return_to(ImapSessionPool& pool) {
    std::lock_guard lock(pool.state_->mutex);
    impl_->pool = pool.state_;
    impl_->pool_generation = pool.state_->generation;
}

}  // namespace quillmere::imap
