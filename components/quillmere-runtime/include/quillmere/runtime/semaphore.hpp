#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {
struct SemaphoreState;
}

// The semaphore was closed: no permits are handed out any more.
struct SemaphoreClosed {
    friend bool operator==(const SemaphoreClosed&, const SemaphoreClosed&) = default;
};

enum class TryAcquireError {
    NoPermits,  // not enough permits now, or someone is already waiting
    Closed,
};

// Permits taken from a Semaphore; given back when destroyed, unless forgotten.
class SemaphorePermit {
  public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();

    std::size_t count() const noexcept { return count_; }
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept;

  private:
    friend struct detail::SemaphoreState;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    void release();
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

// A fair counting semaphore: requests are served in arrival order, and a request for several
// permits at the head of the line holds back smaller ones behind it. Closing fails every
// waiter and every later acquire with SemaphoreClosed; permits already out stay valid.
class Semaphore {
  public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    Task<std::expected<SemaphorePermit, SemaphoreClosed>> acquire(std::size_t count = 1);
    // Never waits and never jumps the line.
    std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t count = 1);
    void add_permits(std::size_t count);
    void close();
    bool is_closed() const;
    std::size_t available() const;
    std::size_t queued() const;

  private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quillmere::runtime
