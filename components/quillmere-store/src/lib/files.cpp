#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillmere::store::lib {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

StoreResult<void> create_private_directories(const std::filesystem::path& dir, DirectorySync sync) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto p = std::filesystem::absolute(dir, ec); !p.empty(); p = p.parent_path()) {
        if (ec)
            return std::unexpected(StoreError::io_errno(ec.value()));
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(StoreError::io_errno(ENOTDIR));
            break;
        }
        if (errno != ENOENT)
            return std::unexpected(StoreError::io_errno(errno));
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kDirMode) != 0 && errno != EEXIST)
            return std::unexpected(StoreError::io_errno(errno));
        // Also after EEXIST: the writer that won the race may not have synced it yet.
        if (auto synced = sync(it->parent_path()); !synced)
            return synced;
    }
    return {};
}

StoreResult<void> ensure_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return std::unexpected(StoreError::io_errno(errno));
    ::close(fd);
    return {};
}

StoreResult<void> sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(StoreError::io_errno(errno));
    if (::fsync(fd.get()) != 0)
        return std::unexpected(StoreError::io_errno(errno));
    return {};
}

StoreResult<UniqueFd> open_lock_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!fd)
        return std::unexpected(StoreError::io_errno(errno));
    return fd;
}

StoreResult<TryLock> try_lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return TryLock::Acquired;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return TryLock::HeldElsewhere;
        return std::unexpected(StoreError::io_errno(errno));
    }
}

StoreResult<void> lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0)
            return {};
        if (errno == EINTR)
            continue;
        return std::unexpected(StoreError::io_errno(errno));
    }
}

}  // namespace quillmere::store::lib
