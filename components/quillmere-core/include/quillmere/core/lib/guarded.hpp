#pragma once

// A value behind a standard lock that counts as broken once a holder has left by an exception
// while holding it: the value may then be half-changed, so every later lock() refuses it.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmere::core::lib {

template <class T>
class Guarded {
  public:
    class Access {
      public:
        Access(Access&& other) noexcept
            : lock_(std::move(other.lock_)),
              owner_(std::exchange(other.owner_, nullptr)),
              exceptions_(other.exceptions_) {}
        Access& operator=(Access&&) = delete;
        ~Access() {
            if (owner_ && std::uncaught_exceptions() > exceptions_)
                owner_->break_lock();
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

      private:
        friend class Guarded;
        Access(std::unique_lock<std::mutex> lock, Guarded* owner)
            : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> lock_;
        Guarded* owner_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The held value, or nothing when the lock is broken (it is then not held).
    std::optional<Access> lock() {
        std::unique_lock held(mutex_);
        if (broken_.load(std::memory_order_acquire))
            return std::nullopt;
        return Access(std::move(held), this);
    }

    void break_lock() noexcept { broken_.store(true, std::memory_order_release); }
    bool is_broken() const noexcept { return broken_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    T value_{};
    std::atomic<bool> broken_{false};
};

}  // namespace quillmere::core::lib
