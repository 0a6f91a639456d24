// Cache staging and the content-cache lookups the store core runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/message_rows.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::os::files {
class UniqueFd;
}

namespace quillmere::store::content_cache {

inline constexpr std::string_view kStagingLockFile = "content-staging.lock";

inline constexpr std::string_view kPeriodChanged =
    "Device mail period changed during synchronization";

// The device mail period a synchronization works under; writes made under it are refused
// once the account's period or generation moved or the device budget is gone.
struct MobilePlan {
    contracts::json::UtcTime cutoff{};  // mail received before it lies outside the period
    std::uint16_t mail_days = 30;
    contracts::identity::LocalId account_id;
    std::int64_t generation = 0;
};

struct MailPeriod {
    std::uint16_t mail_days = 30;
    std::int64_t generation = 0;
    friend bool operator==(const MailPeriod&, const MailPeriod&) = default;
};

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
    // After the commit that consumed the reservation: dropping it then releases nothing.
    void disarm() { staging_id_.reset(); }

  private:
    friend void release_reservation(CacheReservation& reservation);

    // Deletes the reservation's staging row inside the caller's transaction: its reference now
    // belongs to the caller's row. Disarm the reservation after the commit.
    StoreResult<void> consume_reservation(sqlite::Connection& c,
                                          const CacheReservation& reservation);

    // Policy reads and admission on the caller's connection, inside its transaction when it has
    // one.
    StoreResult<MailPeriod> account_mail_period(sqlite::Connection& c, std::int64_t account_id);
    // Conflict "Device mail period changed during synchronization" unless the device budget exists
    // and the plan's account still has the plan's period and generation.
    StoreResult<void> check_mail_period(sqlite::Connection& c, const MobilePlan& plan);
    StoreResult<std::optional<std::int64_t>> device_cache_budget(sqlite::Connection& c);
    // The device budget when there is one, else the desktop budget.
    StoreResult<std::optional<std::int64_t>> cache_budget(sqlite::Connection& c);
    StoreResult<std::int64_t> content_bytes_used(sqlite::Connection& c);
    // Whether content of `length` bytes counts against a budget: false without one; CacheLimit
    // when it does not fit in what is left (a blob counted already always fits).
    StoreResult<bool> admit_content(sqlite::Connection& c, const blobs::BlobRef& hash,
                                    std::uint64_t length);
    // Counts a retained blob against the budget when `counted`.
    StoreResult<void> record_admission(sqlite::Connection& c, const blobs::BlobRef& hash,
                                       bool counted);
    // Whether the message's cached content must stay (local, unsent, draft, flagged, queued, ...).
    StoreResult<bool> is_pinned(sqlite::Connection& c, std::int64_t message_id);
    Store store_;
    std::optional<std::string> staging_id_;
    blobs::BlobRef hash_;
    StagingLockFile lock_;
};

void release_reservation(CacheReservation& reservation);

// Deletes the reservation's staging row inside the caller's transaction: its reference now
// belongs to the caller's row. Disarm the reservation after the commit.
StoreResult<void> consume_reservation(sqlite::Connection& c, const CacheReservation& reservation);

// Policy reads and admission on the caller's connection, inside its transaction when it has
// one.
StoreResult<MailPeriod> account_mail_period(sqlite::Connection& c, std::int64_t account_id);
// Conflict "Device mail period changed during synchronization" unless the device budget exists
// and the plan's account still has the plan's period and generation.
StoreResult<void> check_mail_period(sqlite::Connection& c, const MobilePlan& plan);
StoreResult<std::optional<std::int64_t>> device_cache_budget(sqlite::Connection& c);
// The device budget when there is one, else the desktop budget.
StoreResult<std::optional<std::int64_t>> cache_budget(sqlite::Connection& c);
StoreResult<std::int64_t> content_bytes_used(sqlite::Connection& c);
// Whether content of `length` bytes counts against a budget: false without one; CacheLimit
// when it does not fit in what is left (a blob counted already always fits).
StoreResult<bool> admit_content(sqlite::Connection& c, const blobs::BlobRef& hash,
                                std::uint64_t length);
// Counts a retained blob against the budget when `counted`.
StoreResult<void> record_admission(sqlite::Connection& c, const blobs::BlobRef& hash, bool counted);
// Whether the message's cached content must stay (local, unsent, draft, flagged, queued, ...).
StoreResult<bool> is_pinned(sqlite::Connection& c, std::int64_t message_id);

// ---- budgets, policies and pruning (each takes its own reader or writer turn) ----

inline constexpr std::int64_t kDeviceBudgetBytes = 1'073'741'824;
inline constexpr std::int64_t kDesktopBudgetBytes = 26'843'545'600;
inline constexpr std::size_t kPrunePage = 500;

struct CacheStatus {
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    friend bool operator==(const CacheStatus&, const CacheStatus&) = default;
};

// An account's offline download policy, saved under "internal.mail_download.v1.<id>".
struct MailDownloadPolicy {
    bool download_on_open = true;
    contracts::model::SyncWindow window = contracts::model::SyncWindow::all();
    friend bool operator==(const MailDownloadPolicy&, const MailDownloadPolicy&) = default;
};

struct PruneProgress {
    bool more = false;  // the page was full: call again from `next_after`
    std::int64_t next_after = 0;
    std::uint32_t removed = 0;
    // The removals are committed; the garbage collection after them failed.
    std::optional<StoreError> garbage_error;
};

// The budget in force (the device one first) and the bytes counted; none without a budget.
StoreResult<std::optional<CacheStatus>> cache_status(const Store& store);
// The same for the device budget alone.
StoreResult<std::optional<CacheStatus>> usage_and_budget(const Store& store);
// Remembers the size of a body that did not fit (only under a budget; 0 is kept as 1).
StoreResult<void> defer_body(const Store& store, contracts::identity::LocalId message_id,
                             std::uint64_t required_bytes);
// Deletes up to one page of the plan's account mail received before its cutoff, unless
// pinned. Pass `after` = the previous `next_after` while `more`.
StoreResult<PruneProgress> prune_outside_window(const Store& store, const MobilePlan& plan,
                                                std::optional<std::int64_t> after);
// Switches the account to synchronizing all headers once; its folders start again.
StoreResult<void> set_all_headers_flag(const Store& store, contracts::identity::LocalId account_id);
StoreResult<MailDownloadPolicy> mail_download_policy(const Store& store,
                                                     contracts::identity::LocalId account_id);

// ---- initialisation, eviction and body batches ----

inline constexpr std::size_t kEvictionPage = 100;
inline constexpr std::uint32_t kMaxBodyBatch = 200;

// The device budget (1 GiB) when missing, counting the cached bodies of server accounts and
// restarting their folders; cached bodies without a last-use stamp get 0.
StoreResult<void> init_device_policy(const Store& store);
// The desktop budget (25 GiB) when missing, counting as the device one without touching the
// folders; then an eviction pass towards the budget.
StoreResult<void> init_desktop_policy(const Store& store);
// Drops the least recently used bodies until `needed` bytes fit; `keep` (0 for none) and
// pinned messages keep theirs. CacheLimit when they cannot be made to fit.
StoreResult<void> evict_bodies(const Store& store, std::uint64_t needed, std::int64_t keep);
// Up to `n` (1..200) messages of the account whose bodies to fetch next, newest first, within
// its download period and the room left in the budget.
StoreResult<std::vector<MessageView>> next_body_batch(const Store& store,
                                                      contracts::identity::LocalId account_id,
                                                      std::uint32_t n);
// The same at `now` (whole seconds).
StoreResult<std::vector<MessageView>> next_body_batch(const Store& store,
                                                      contracts::identity::LocalId account_id,
                                                      std::uint32_t n,
                                                      std::chrono::sys_seconds now);

// Single statements on the caller's connection.
StoreResult<std::string> new_staging_id(sqlite::Connection& c);
StoreResult<bool> device_policy_exists(sqlite::Connection& c);
StoreResult<std::uint16_t> account_mail_days(sqlite::Connection& c, std::int64_t account_id);

}  // namespace quillmere::store::content_cache

namespace quillmere::store::settings {

StoreResult<bool> key_exists(sqlite::Connection& c, std::string_view key);

}  // namespace quillmere::store::settings
