#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {
struct RwLockState;
}

// Shared ownership of a RwLock; released when destroyed.
class ReadGuard {
  public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    explicit operator bool() const noexcept { return state_ != nullptr; }
    void unlock();

  private:
    friend struct detail::RwLockState;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
};

// Exclusive ownership of a RwLock; released when destroyed.
class WriteGuard {
  public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    explicit operator bool() const noexcept { return state_ != nullptr; }
    void unlock();

  private:
    friend struct detail::RwLockState;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
};

// A fair read-write lock: requests are served in arrival order. Consecutive readers at the head
// of the line enter together; a queued writer holds back every reader behind it, so writers are
// never starved and readers never overtake a waiting writer.
class RwLock {
  public:
    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    ~RwLock();

    Task<ReadGuard> read();
    Task<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    std::size_t queued() const;

  private:
    std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace quillmere::runtime
