/*
 * Wraps the POSIX file calls so that failures come back as error codes in a FileResult instead of
 * exceptions or a bare errno. The pieces fit together for atomic writes: create_temp_file makes a
 * uniquely named file in a directory, write_all and sync_file fill it and flush it,
 * rename_no_replace gives it its final name, and sync_directory makes that name durable. Opened
 * descriptors travel as UniqueFd, which closes them, while the functions taking a plain int borrow
 * the descriptor and leave it open. Calls taking a directory descriptor resolve the name relative
 * to it, so a renamed parent path does not redirect them.
 */
#include "quillmere/os/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

namespace quillmere::os::files {

namespace {

constexpr std::string_view kTempAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;

// The generic category holds plain errno values, which lets callers compare a result with
// std::errc constants, as create_temp_file does.
std::error_code error_of(int code) {
    return {code, std::generic_category()};
}

// Seeded from getrandom before the first name, so two processes never walk the same names.
FileResult<std::mt19937_64> seeded_generator() {
    std::array<std::uint64_t, 4> seed{};
    auto* out = reinterpret_cast<unsigned char*>(seed.data());
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues at the offset reached
    // until all 32 bytes are filled.
    while (got < sizeof seed) {
        const ssize_t n = ::getrandom(out + got, sizeof seed - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        got += static_cast<std::size_t>(n);
    }
    std::seed_seq sequence{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(sequence);
}

std::string temp_name(std::mt19937_64& rng) {
    // Both ends of the distribution are inclusive, hence the minus one: 62 letters and digits give
    // the indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
    std::string name(kTempPrefix);
    for (std::size_t i = 0; i < kTempRandomChars; ++i)
        name += kTempAlphabet[pick(rng)];
    return name;
}

// Shared by the open functions here: an open interrupted by a signal is repeated, other errors go
// back to the caller. The mode counts only when flags contain O_CREAT, so plain opens pass 0. The
// caller owns the raw descriptor returned.
FileResult<int> open_retrying(int dir_fd, const char* path, int flags, unsigned mode) {
    for (;;) {
        const int fd = ::openat(dir_fd, path, flags, mode);
        if (fd >= 0)
            return fd;
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

}  // namespace

// Must run directly after the failed call, because any later library call may overwrite errno.
std::error_code last_error() {
    return error_of(errno);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// A negative value means that no descriptor is held, so a second reset does nothing. The close is
// not repeated on EINTR: Linux has released the number by then, and another thread may already
// have been given it.
void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// O_NOFOLLOW refuses a symbolic link in the last path component only; links in earlier components
// are still followed.
FileResult<UniqueFd> open_directory(const std::filesystem::path& dir) {
    auto fd =
        open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!fd)
        return std::unexpected(fd.error());
    return UniqueFd(*fd);
}

FileResult<UniqueFd> open_read_nofollow(const std::filesystem::path& file) {
    // O_NONBLOCK keeps a FIFO planted under the name from stalling the worker; it changes
    // nothing for regular files.
    auto fd = open_retrying(AT_FDCWD, file.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (!fd)
        return std::unexpected(fd.error());
    return UniqueFd(*fd);
}

FileResult<UniqueFd> open_read_at_nofollow(int dir_fd, const std::string& name) {
    auto fd = open_retrying(dir_fd, name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (!fd)
        return std::unexpected(fd.error());
    return UniqueFd(*fd);
}

// O_EXCL makes the existence check and the creation one step, so of two callers racing for a name
// one gets the file and the other EEXIST.
FileResult<UniqueFd> create_exclusive(int dir_fd, const std::string& name, unsigned mode) {
    auto fd = open_retrying(dir_fd, name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (!fd)
        return std::unexpected(fd.error());
    return UniqueFd(*fd);
}

FileResult<TempFile> create_temp_file(int dir_fd, unsigned mode) {
    auto rng = seeded_generator();
    if (!rng)
        return std::unexpected(rng.error());
    // Only a name that is already taken is worth another try. Other errors, such as a missing
    // write permission, would hit the next name too and end the loop at once.
    for (std::size_t attempt = 0; attempt < kMaxTempNames; ++attempt) {
        std::string name = temp_name(*rng);
        auto fd = create_exclusive(dir_fd, name, mode);
        if (fd)
            return TempFile{std::move(*fd), std::move(name)};
        if (fd.error() != std::errc::file_exists)
            return std::unexpected(fd.error());
    }
    // Reached when each of the kMaxTempNames names was taken.
    return std::unexpected(error_of(EEXIST));
}

// Must accept exactly what temp_name produces. The length check comes first: 4 prefix characters
// plus 6 random ones make 10, so ".tmpAb3dE9" passes, while ".tmp-12345" has the right length but
// fails on the hyphen.
bool is_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix))
        return false;
    return std::ranges::all_of(name.substr(kTempPrefix.size()), [](char c) {
        return kTempAlphabet.find(c) != std::string_view::npos;
    });
}

FileResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    // A write may take only part of the data, so the next one starts after the bytes already
    // accepted. An empty span succeeds without a call. After an error, the file may hold the first
    // part of the data.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        // A write that makes no progress would otherwise keep this loop running forever.
        if (n == 0)
            return std::unexpected(error_of(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

FileResult<std::vector<std::uint8_t>> read_all(int fd, std::uint64_t limit) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
        // Asks for one byte more than the limit, to tell a file that just fits from one that is
        // too long. With a limit of 10, an 11-byte file yields 11 bytes and EFBIG; a 10-byte file
        // leaves room for 1, the next read returns 0 and the data is accepted.
        const std::uint64_t room = limit + 1 - out.size();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        if (out.size() > limit)
            return std::unexpected(error_of(EFBIG));
    }
}

FileResult<void> sync_file(int fd) {
    for (;;) {
        if (::fsync(fd) == 0)
            return {};
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

// A new or renamed entry survives a crash only once its directory has been flushed too, not just
// the file itself.
FileResult<void> sync_directory(int dir_fd) {
    return sync_file(dir_fd);
}

FileResult<void> sync_directory(const std::filesystem::path& dir) {
    auto fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (!fd)
        return std::unexpected(fd.error());
    UniqueFd owned(*fd);
    return sync_file(owned.get());
}

// Returns true when the file was moved and false when the target name exists, in which case the
// source stays as it was. Other failures are errors.
FileResult<bool> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                   const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // EINVAL is the file system's refusal of the flag and ENOSYS the kernel's lack of the call;
    // both lead to the link fallback below.
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(last_error());
    // File systems without RENAME_NOREPLACE: a hard link fails when the name exists.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
        if (errno == EEXIST)
            return false;
        return std::unexpected(last_error());
    }
    ::unlinkat(from_dir, from.c_str(), 0);
    return true;
}

FileResult<bool> rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    return rename_no_replace(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

FileResult<void> unlink_at(int dir_fd, const std::string& name) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0)
        return std::unexpected(last_error());
    return {};
}

// Describes a symbolic link itself rather than its target, as lstat_path does for a full path.
FileResult<struct stat> stat_at_nofollow(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_error());
    return st;
}

FileResult<struct stat> lstat_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(last_error());
    return st;
}

FileResult<struct stat> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(last_error());
    return st;
}

std::chrono::sys_time<std::chrono::nanoseconds> modification_time(const struct stat& st) {
    using namespace std::chrono;
    return sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

FileResult<void> create_private_directories(const std::filesystem::path& dir,
                                            const DirectorySync& sync) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Walks upwards from the target, collecting missing directories until it meets an existing
    // one. For /a/b/c with only /a present, the list becomes /a/b/c, /a/b.
    for (auto p = std::filesystem::absolute(dir, ec); !p.empty(); p = p.parent_path()) {
        if (ec)
            return std::unexpected(ec);
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(error_of(ENOTDIR));
            break;
        }
        if (errno != ENOENT)
            return std::unexpected(last_error());
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    // Goes through the list backwards so that parents come first: /a/b is made and /a synced, then
    // /a/b/c is made and /a/b synced. Syncing the parent is what makes the new entry durable.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kDirMode) != 0 && errno != EEXIST)
            return std::unexpected(last_error());
        // Also after EEXIST: the writer that won the race may not have synced it yet.
        if (auto synced = sync(it->parent_path()); !synced)
            return synced;
    }
    return {};
}

// Creates the file if it is missing. An existing one keeps its content and its mode, since the
// open neither truncates nor changes permissions.
FileResult<void> ensure_private_file(const std::filesystem::path& file) {
    auto fd = open_retrying(AT_FDCWD, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (!fd)
        return std::unexpected(fd.error());
    ::close(*fd);
    return {};
}

// The caller must keep the returned descriptor open for as long as it wants the lock, because a
// flock lock ends when its open file is closed.
FileResult<UniqueFd> open_lock_file(const std::filesystem::path& file) {
    auto fd = open_retrying(AT_FDCWD, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (!fd)
        return std::unexpected(fd.error());
    return UniqueFd(*fd);
}

// A lock held through another open of the same file is an ordinary result here, not an error, even
// if that open belongs to this process.
FileResult<TryLock> try_lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return TryLock::Acquired;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return TryLock::HeldElsewhere;
        return std::unexpected(last_error());
    }
}

// Blocks until the lock is free; a signal that interrupts the wait just starts it again.
FileResult<void> lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0)
            return {};
        if (errno == EINTR)
            continue;
        return std::unexpected(last_error());
    }
}

}  // namespace quillmere::os::files
