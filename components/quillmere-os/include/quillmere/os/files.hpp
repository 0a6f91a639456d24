#pragma once

// The file steps that must survive a crash or a hostile folder: exclusive creation relative to
// an open directory, whole writes, fsync of a file and of its directory, a rename that never
// replaces, and stats that never follow a final link. Every call blocks: use the blocking pool.
// Failures are the errno behind them.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace quillmere::os::files {

inline constexpr unsigned kFileMode = 0600;
inline constexpr unsigned kDirMode = 0700;
// Temporary names drawn before creation gives up.
inline constexpr std::size_t kMaxTempNames = 65536;

template <class T>
using FileResult = std::expected<T, std::error_code>;

// The current errno as an error code.
std::error_code last_error();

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

// Opens a directory for *at calls; a final symbolic link is refused (ELOOP), so is anything
// that is not a directory (ENOTDIR).
FileResult<UniqueFd> open_directory(const std::filesystem::path& dir);
// Opens a file read-only without following a final link (ELOOP). Never blocks on a FIFO.
FileResult<UniqueFd> open_read_nofollow(const std::filesystem::path& file);
// The same, `name` taken relative to `dir_fd`.
FileResult<UniqueFd> open_read_at_nofollow(int dir_fd, const std::string& name);
// Creates `name` in `dir_fd`, failing with EEXIST when any entry of that name exists (a
// dangling link included). Read and write.
FileResult<UniqueFd> create_exclusive(int dir_fd, const std::string& name,
                                      unsigned mode = kFileMode);

// ".tmp" followed by six of A-Z, a-z, 0-9.
struct TempFile {
    UniqueFd fd;
    std::string name;
};
// Draws names from a generator seeded by getrandom until one is created exclusively; EEXIST
// after kMaxTempNames names that all exist, any other creation failure at once.
FileResult<TempFile> create_temp_file(int dir_fd, unsigned mode = kFileMode);
// Whether `name` has the form create_temp_file gives.
bool is_temp_name(std::string_view name);

// Writes every byte, repeating interrupted and partial writes; a write that takes nothing is
// EIO.
FileResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);
// Reads to the end; more than `limit` bytes stop with EFBIG after limit + 1 were read.
FileResult<std::vector<std::uint8_t>> read_all(int fd, std::uint64_t limit);
FileResult<void> sync_file(int fd);
// fsync of a directory, so an entry made or renamed in it is durable.
FileResult<void> sync_directory(int dir_fd);
FileResult<void> sync_directory(const std::filesystem::path& dir);

// Renames without ever replacing: false when the target exists. renameat2 with
// RENAME_NOREPLACE, else (file systems without it) linkat and unlinkat.
FileResult<bool> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                   const std::string& to);
FileResult<bool> rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
FileResult<void> unlink_at(int dir_fd, const std::string& name);

// The entry itself, never what a link points at.
FileResult<struct stat> stat_at_nofollow(int dir_fd, const std::string& name);
FileResult<struct stat> lstat_path(const std::filesystem::path& path);
FileResult<struct stat> stat_fd(int fd);

// Modification time with its nanoseconds.
std::chrono::sys_time<std::chrono::nanoseconds> modification_time(const struct stat& st);

// Creates the directory and every missing parent, each new one 0700, and syncs the parent of
// each directory it made (top down), so the new entries survive a crash.
using DirectorySync = std::function<FileResult<void>(const std::filesystem::path&)>;
FileResult<void> create_private_directories(const std::filesystem::path& dir,
                                            const DirectorySync& sync);
// Makes sure the file exists (0600 when created); never truncates it.
FileResult<void> ensure_private_file(const std::filesystem::path& file);
// A lock file for reading and writing, created 0600 when missing, never truncated.
FileResult<UniqueFd> open_lock_file(const std::filesystem::path& file);

enum class TryLock { Acquired, HeldElsewhere };
// Exclusive whole-file flock without waiting.
FileResult<TryLock> try_lock_exclusive(int fd);
// Exclusive whole-file flock, waiting until granted.
FileResult<void> lock_exclusive(int fd);

}  // namespace quillmere::os::files
