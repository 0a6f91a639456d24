#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {
struct MutexState;
}

// Ownership of a Mutex; releases it when destroyed. Movable, not copyable.
class MutexGuard {
  public:
    MutexGuard() = default;
    MutexGuard(MutexGuard&& other) noexcept = default;
    MutexGuard& operator=(MutexGuard&& other) noexcept;
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard();

    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Releases early; the guard is empty afterwards.
    void unlock();

  private:
    friend struct detail::MutexState;
    explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
};

// A fair asynchronous mutex: waiters get the lock strictly in the order they asked, and
// try_lock never jumps the line. A waiter abandoned while queued leaves the line without
// a trace. Not recursive.
class Mutex {
  public:
    Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();

    Task<MutexGuard> lock();
    std::optional<MutexGuard> try_lock();
    // Waiters in line (diagnostics and tests).
    std::size_t queued() const;

  private:
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace quillmere::runtime
