/*
 * Guards an account's outbound work with an exclusively locked file in the store directory, held
 * through a descriptor that its OutboundLock closes when destroyed.
 */
#include "quillmere/store/outbound_lock.hpp"

#include <unistd.h>

#include "lib/files.hpp"

namespace quillmere::store::outbox {

OutboundLock::OutboundLock(OutboundLock&& other) noexcept
    : store_(other.store_), account_id_(other.account_id_), fd_(std::exchange(other.fd_, -1)) {}

OutboundLock& OutboundLock::operator=(OutboundLock&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        store_ = other.store_;
        account_id_ = other.account_id_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OutboundLock::~OutboundLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string outbound_lock_name(std::int64_t account_id) {
    return "outbound-" + std::to_string(account_id) + ".lock";
}

// Does not wait: a lock held elsewhere returns busy. release() hands the descriptor over only once
// the lock is taken.
StoreResult<OutboundLock> lock_outbound(const Store& store, std::int64_t account_id) {
    auto fd = lib::open_lock_file(store.dir() / outbound_lock_name(account_id));
    if (!fd)
        return std::unexpected(fd.error());
    auto taken = lib::try_lock_exclusive(fd->get());
    if (!taken)
        return std::unexpected(taken.error());
    if (*taken == lib::TryLock::HeldElsewhere)
        return std::unexpected(StoreError::busy());
    return OutboundLock(store, account_id, fd->release());
}

}  // namespace quillmere::store::outbox
