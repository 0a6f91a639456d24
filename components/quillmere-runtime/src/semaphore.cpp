/*
 * Implements an asynchronous counting semaphore with a first-come, first-served line. Semaphore
 * and its permits share one SemaphoreState; a request that can't be met at once is queued with its
 * count, and its coroutine parks until dispatch() or close() completes the waiter. Destroying or
 * overwriting a permit returns its count through give_back(), which then serves the line. Closing
 * fails the waiters and later requests, while permits already handed out stay valid.
 */
#include "quillmere/runtime/semaphore.hpp"

#include <deque>

#include "quillmere/runtime/detail/waiter.hpp"

namespace quillmere::runtime {
namespace detail {

using Acquired = std::expected<SemaphorePermit, SemaphoreClosed>;

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
    struct Entry {
        std::size_t count;
        std::shared_ptr<Waiter<Acquired>> waiter;
    };

    std::mutex mutex;
    std::size_t permits;
    bool closed = false;
    std::deque<Entry> queue;

    explicit SemaphoreState(std::size_t initial) : permits(initial) {}

    bool line_empty() {
        while (!queue.empty() && queue.front().waiter->claimed())
            queue.pop_front();
        return queue.empty();
    }

    // Needs `mutex` held and `count` no larger than `permits`, or the unsigned subtraction would
    // wrap; both callers check this first.
    SemaphorePermit grant(std::size_t count) {
        permits -= count;
        return SemaphorePermit(shared_from_this(), count);
    }

    // Called with `mutex` held.
    void dispatch() {
        while (!closed && !queue.empty()) {
            auto& front = queue.front();
            // Claimed entries go before the count is looked at, so a cancelled large request can't
            // hold up the line.
            if (front.waiter->claimed()) {
                queue.pop_front();
                continue;
            }
            // A large request isn't overtaken: with 2 permits and requests for 3 and 1 in line,
            // neither is served. Once one more permit comes back, the 3 is granted, leaving 0, and
            // the 1 keeps waiting.
            if (front.count > permits)
                return;
            auto entry = std::move(front);
            queue.pop_front();
            // The permits are subtracted only after the claim succeeds, so a waiter cancelled
            // meanwhile costs none.
            if (entry.waiter->claim())
                entry.waiter->complete({}, Acquired(grant(entry.count)));
        }
    }

    void give_back(std::size_t count) {
        std::lock_guard lock(mutex);
        permits += count;
        dispatch();
    }

    // Has three outcomes: an empty optional means the caller would have to wait, an error inside
    // means closed, and a value inside is the permit.
    std::optional<Acquired> try_acquire(std::size_t count) {
        if (closed)
            return Acquired(std::unexpect);
        if (line_empty() && permits >= count)
            return Acquired(grant(count));
        return std::nullopt;
    }
};

namespace {

Task<std::expected<SemaphorePermit, SemaphoreClosed>> acquire_permits(
    std::shared_ptr<SemaphoreState> state, std::size_t count) {
    auto acquired = co_await park<Acquired>(
        std::move(state),
        [count](SemaphoreState& s, const std::shared_ptr<Waiter<Acquired>>& waiter) {
            auto now = s.try_acquire(count);
            if (!now)
                s.queue.push_back({count, waiter});
            return now;
        },
        [](SemaphoreState& s, const Waiter<Acquired>* waiter) {
            erase_waiter(s.queue, waiter);
            // A large request leaving the head may let smaller ones through.
            s.dispatch();
        });
    co_return std::move(*acquired);
}

}  // namespace
}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    release();
}

// Lets go of the state without give_back(), so the permits stay out of circulation: a semaphore of
// 3 that forgets a permit for 1 has 2 left until add_permits() is called.
void SemaphorePermit::forget() noexcept {
    state_.reset();
    count_ = 0;
}

void SemaphorePermit::release() {
    if (auto state = std::move(state_))
        state->give_back(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
// Permits may keep the state alive beyond this point, so parked requests are failed here instead
// of waiting on.
Semaphore::~Semaphore() {
    close();
}

Task<std::expected<SemaphorePermit, SemaphoreClosed>> Semaphore::acquire(std::size_t count) {
    return detail::acquire_permits(state_, count);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    auto now = state_->try_acquire(count);
    if (!now)
        return std::unexpected(TryAcquireError::NoPermits);
    if (!now->has_value())
        return std::unexpected(TryAcquireError::Closed);
    return std::move(**now);
}

void Semaphore::add_permits(std::size_t count) {
    state_->give_back(count);
}

void Semaphore::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Waiters already claimed are skipped and just dropped with the queue. A second close() finds
    // the queue empty, since try_acquire() answers "closed" before anything can be queued.
    for (auto& entry : state_->queue) {
        if (entry.waiter->claim())
            entry.waiter->complete({}, detail::Acquired(std::unexpect));
    }
    state_->queue.clear();
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

std::size_t Semaphore::queued() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& entry : state_->queue)
        n += entry.waiter->claimed() ? 0 : 1;
    return n;
}

}  // namespace quillmere::runtime
