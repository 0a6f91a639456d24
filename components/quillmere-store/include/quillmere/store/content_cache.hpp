// Cache staging and the content-cache lookups the store core runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/store/blobs.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::lib {
class UniqueFd;
}

namespace quillmere::store::content_cache {

inline constexpr std::string_view kStagingLockFile = "content-staging.lock";

// An open handle of "content-staging.lock" (created 0600 when missing, never truncated).
class StagingLockFile {
  public:
    StagingLockFile() = default;
    explicit StagingLockFile(int fd) : fd_(fd) {}
    StagingLockFile(StagingLockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StagingLockFile& operator=(StagingLockFile&& other) noexcept;
    StagingLockFile(const StagingLockFile&) = delete;
    StagingLockFile& operator=(const StagingLockFile&) = delete;
    ~StagingLockFile();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

StoreResult<StagingLockFile> open_staging_lock(const std::filesystem::path& dir);

// Gives back the references of staging rows left by an earlier process and deletes them,
// unless another holder has the staging lock (then 0 and nothing done).
StoreResult<std::int64_t> release_staging_leftovers(sqlite::Connection& c,
                                                    const std::filesystem::path& dir);

// One staged blob reference while a body is cached. Dropped unconsumed, it releases its row
// and reference (failures dropped; the next opening releases a surviving row).
class CacheReservation {
  public:
    CacheReservation(Store store, std::string staging_id, blobs::BlobRef hash, StagingLockFile lock)
        : store_(std::move(store)),
          staging_id_(std::move(staging_id)),
          hash_(hash),
          lock_(std::move(lock)) {}
    // The source gives up its staging id, so only the new owner releases the reservation.
    CacheReservation(CacheReservation&& other) noexcept
        : store_(std::move(other.store_)),
          staging_id_(std::exchange(other.staging_id_, std::nullopt)),
          hash_(other.hash_),
          lock_(std::move(other.lock_)) {}
    CacheReservation& operator=(CacheReservation&&) = delete;
    ~CacheReservation();

    const std::optional<std::string>& staging_id() const { return staging_id_; }
    const blobs::BlobRef& hash() const { return hash_; }
    // Marks the reservation consumed: its staging row was deleted by the caller.
    std::optional<std::string> take_staging_id() {
        return std::exchange(staging_id_, std::nullopt);
    }

  private:
    friend void release_reservation(CacheReservation& reservation);
    Store store_;
    std::optional<std::string> staging_id_;
    blobs::BlobRef hash_;
    StagingLockFile lock_;
};

void release_reservation(CacheReservation& reservation);

// Single statements on the caller's connection.
StoreResult<std::string> new_staging_id(sqlite::Connection& c);
StoreResult<bool> device_policy_exists(sqlite::Connection& c);
StoreResult<std::uint16_t> account_mail_days(sqlite::Connection& c, std::int64_t account_id);

}  // namespace quillmere::store::content_cache

namespace quillmere::store::settings {

StoreResult<bool> key_exists(sqlite::Connection& c, std::string_view key);

}  // namespace quillmere::store::settings
