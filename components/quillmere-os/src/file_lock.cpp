#include "quillmere/os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "quillmere/os/os_error.hpp"

namespace quillmere::os {
namespace {

LockError io_error(int code, const std::string& what) {
    auto error = os_error(code, what);
    return LockError{LockError::Kind::Io, error.code, std::move(error.message)};
}

}  // namespace

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& path, bool wait) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(io_error(errno, "Could not open the lock file " + path.string()));
    int rc = -1;
    do {
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return std::unexpected(LockError{LockError::Kind::HeldElsewhere, code,
                                             "The lock " + path.string() + " is held elsewhere"});
        }
        return std::unexpected(io_error(code, "Could not lock " + path.string()));
    }
    return FileLock(fd, path);
}

std::expected<FileLock, LockError> FileLock::try_lock(const std::filesystem::path& path) {
    return acquire(path, false);
}

std::expected<FileLock, LockError> FileLock::lock(const std::filesystem::path& path) {
    return acquire(path, true);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        unlock();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileLock::~FileLock() {
    unlock();
}

void FileLock::unlock() noexcept {
    if (fd_ < 0)
        return;
    // Closing the last descriptor of the open file releases the lock.
    ::close(std::exchange(fd_, -1));
}

}  // namespace quillmere::os
