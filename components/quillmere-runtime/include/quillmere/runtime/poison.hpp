#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <utility>

#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

// The lock's holder failed fatally while holding it; the guarded value may be half-changed.
struct Poisoned {
    friend bool operator==(const Poisoned&, const Poisoned&) = default;
};

template <class T>
class PoisonLock;

// Access to the value of a PoisonLock. poison() marks the lock unusable for good: this holder
// keeps its access, every later lock() fails with Poisoned.
template <class T>
class PoisonGuard {
  public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void poison() const noexcept { poisoned_->store(true, std::memory_order_release); }
    void unlock() { guard_.unlock(); }

  private:
    friend class PoisonLock<T>;
    PoisonGuard(MutexGuard guard, T* value, std::atomic<bool>* poisoned)
        : guard_(std::move(guard)), value_(value), poisoned_(poisoned) {}
    MutexGuard guard_;
    T* value_;
    std::atomic<bool>* poisoned_;
};

// A value behind a fair asynchronous mutex that can be marked unusable ("poisoned") by a holder
// that fails fatally, so that later callers report the resource as unavailable instead of
// working on broken state. Waiters already in line when it is poisoned fail too.
template <class T>
class PoisonLock {
  public:
    explicit PoisonLock(T value) : value_(std::move(value)) {}
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    Task<std::expected<PoisonGuard<T>, Poisoned>> lock() {
        if (is_poisoned())
            co_return std::unexpected(Poisoned{});
        MutexGuard guard = co_await mutex_.lock();
        if (is_poisoned())
            co_return std::unexpected(Poisoned{});
        co_return PoisonGuard<T>(std::move(guard), &value_, &poisoned_);
    }

    // Marks the lock unusable without holding it.
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  private:
    Mutex mutex_;
    T value_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace quillmere::runtime
