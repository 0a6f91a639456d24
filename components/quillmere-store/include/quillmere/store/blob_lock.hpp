// The store's process-local lock around work on blob files, taken from blocking worker
// threads. A holder that leaves by an exception marks it broken for good ("poisoned").
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace quillmere::store {

class BlobLock {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : lock_(std::move(other.lock_)), owner_(other.owner_), exceptions_(other.exceptions_) {
            other.owner_ = nullptr;
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_)
                owner_->poison();
        }

      private:
        friend class BlobLock;
        Guard(std::unique_lock<std::mutex> lock, BlobLock* owner)
            : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> lock_;
        BlobLock* owner_;
        int exceptions_;
    };

    // The held lock, or nothing when it is poisoned (the lock is then not held).
    std::optional<Guard> lock() {
        std::unique_lock l(mutex_);
        if (poisoned_.load(std::memory_order_acquire))
            return std::nullopt;
        return Guard(std::move(l), this);
    }
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace quillmere::store
