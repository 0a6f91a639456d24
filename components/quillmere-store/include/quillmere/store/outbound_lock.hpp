// The per-account exclusive lock file "outbound-<id>.lock": account-level work takes it before
// its store work; a second holder is told at once that the account is busy (no waiting).
// Take it before the writer turn.
#pragma once

#include <cstdint>

#include "quillmere/store/store.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::outbox {

class OutboundLock {
  public:
    OutboundLock(OutboundLock&& other) noexcept;
    OutboundLock& operator=(OutboundLock&& other) noexcept;
    OutboundLock(const OutboundLock&) = delete;
    OutboundLock& operator=(const OutboundLock&) = delete;
    // Closing the file releases the lock.
    ~OutboundLock();

    std::int64_t account_id() const { return account_id_; }
    const Store& store() const { return store_; }

  private:
    friend StoreResult<OutboundLock> lock_outbound(const Store& store, std::int64_t account_id);
    OutboundLock(Store store, std::int64_t account_id, int fd)
        : store_(std::move(store)), account_id_(account_id), fd_(fd) {}
    Store store_;
    std::int64_t account_id_;
    int fd_;
};

std::string outbound_lock_name(std::int64_t account_id);

// Busy when another guard (in this or another process) holds the account's lock; Io when the
// file cannot be opened or locked. Does not touch the database.
StoreResult<OutboundLock> lock_outbound(const Store& store, std::int64_t account_id);

}  // namespace quillmere::store::outbox
