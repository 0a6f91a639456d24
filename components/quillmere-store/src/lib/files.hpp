// Small POSIX file helpers for the profile directory: files 0600, directories 0700.
#pragma once

#include <filesystem>
#include <string>

#include "quillmere/store/store_error.hpp"

namespace quillmere::store::lib {

inline constexpr unsigned kFileMode = 0600;
inline constexpr unsigned kDirMode = 0700;

// fsync of a directory, so a rename in it is durable.
StoreResult<void> sync_directory(const std::filesystem::path& dir);
using DirectorySync = StoreResult<void> (*)(const std::filesystem::path& dir);
// Creates the directory and every missing parent, each new one with mode 0700, and syncs the
// parent of each directory it made (top down), so the new entries survive a crash.
StoreResult<void> create_private_directories(const std::filesystem::path& dir,
                                             DirectorySync sync = &sync_directory);
// Makes sure the file exists (mode 0600 when created); never truncates it.
StoreResult<void> ensure_private_file(const std::filesystem::path& file);

// An open file descriptor closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Opens a lock file for reading and writing, creating it (0600) when missing, never truncating.
StoreResult<UniqueFd> open_lock_file(const std::filesystem::path& file);

enum class TryLock { Acquired, HeldElsewhere };
// Exclusive whole-file lock without waiting; Io for failures other than a held lock.
StoreResult<TryLock> try_lock_exclusive(int fd);
// Exclusive whole-file lock, waiting until granted.
StoreResult<void> lock_exclusive(int fd);

}  // namespace quillmere::store::lib
