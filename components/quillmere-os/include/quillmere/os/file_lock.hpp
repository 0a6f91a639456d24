#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quillmere::os {

struct LockError {
    enum class Kind {
        HeldElsewhere,  // another holder has the lock (this process or another one)
        Io,             // the lock file could not be opened or locked; see `code`
    };
    Kind kind;
    int code = 0;  // errno for Io
    std::string message;
};

// An exclusive lock on a named lock file (flock). The lock belongs to the open file, so two
// FileLocks on one path exclude each other even within one process. Released when destroyed
// or on unlock(); the file itself stays. Lock files are created private to the user (0600).
class FileLock {
  public:
    // Takes the lock without waiting; HeldElsewhere when someone holds it.
    static std::expected<FileLock, LockError> try_lock(const std::filesystem::path& path);
    // Waits until the lock is free. Blocks the calling thread: use the blocking pool.
    static std::expected<FileLock, LockError> lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    void unlock() noexcept;
    bool held() const noexcept { return fd_ >= 0; }
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    static std::expected<FileLock, LockError> acquire(const std::filesystem::path& path, bool wait);

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace quillmere::os
