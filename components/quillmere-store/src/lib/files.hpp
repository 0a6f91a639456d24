// The store's view of the shared file layer (quillmere/os/files.hpp): the same steps with
// failures as StoreError. Files 0600, directories 0700.
#pragma once

#include <filesystem>
#include <string>

#include "quillmere/os/files.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::lib {

inline constexpr unsigned kFileMode = os::files::kFileMode;
inline constexpr unsigned kDirMode = os::files::kDirMode;

// fsync of a directory, so a rename in it is durable.
StoreResult<void> sync_directory(const std::filesystem::path& dir);
using DirectorySync = StoreResult<void> (*)(const std::filesystem::path& dir);
// Creates the directory and every missing parent, each new one with mode 0700, and syncs the
// parent of each directory it made (top down), so the new entries survive a crash.
StoreResult<void> create_private_directories(const std::filesystem::path& dir,
                                             DirectorySync sync = &sync_directory);
// Makes sure the file exists (mode 0600 when created); never truncates it.
StoreResult<void> ensure_private_file(const std::filesystem::path& file);

// The descriptor and lock types of the shared file layer.
using os::files::TryLock;
using os::files::UniqueFd;

// Opens a lock file for reading and writing, creating it (0600) when missing, never truncating.
StoreResult<UniqueFd> open_lock_file(const std::filesystem::path& file);

// Exclusive whole-file lock without waiting; Io for failures other than a held lock.
StoreResult<TryLock> try_lock_exclusive(int fd);
// Exclusive whole-file lock, waiting until granted.
StoreResult<void> lock_exclusive(int fd);

}  // namespace quillmere::store::lib
