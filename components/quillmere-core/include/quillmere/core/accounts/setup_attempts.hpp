#pragma once

// Set-up attempts: every set-up try of the front-end carries an identifier of its own. The
// registry lets a cancel reach the try running under that identifier (even when the cancel
// comes first), makes each identifier usable once, and fixes the point after which a cancel no
// longer takes effect. The core owns one registry, created empty at core start.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/runtime/watch.hpp"

namespace quillmere::core::account_setup {

inline constexpr std::size_t kMaxSetupAttempts = 256;
// Cancelled and finished identifiers are remembered this long after they were last touched.
inline constexpr std::chrono::seconds kSetupAttemptMemory{300};

inline constexpr std::string_view kInvalidSetupAttempt = "Invalid account setup attempt";
inline constexpr std::string_view kSetupAttemptUsed = "Account setup attempt already used";
inline constexpr std::string_view kTooManySetupAttempts =
    "Too many account setup attempts. Try again shortly.";
inline constexpr std::string_view kSetupUnavailable = "Account setup unavailable";
inline constexpr std::string_view kSetupCancelled =
    "Account setup cancelled. No account was saved.";

enum class AttemptState { Registered = 0, Cancelled = 1, Used = 2, Finished = 3 };

struct SetupAttempt {
    // Monotonic: when the entry was created, cancelled or used, whichever came last.
    std::chrono::steady_clock::time_point touched;
    // Sending side of the attempt's "cancelled" signal; guards hold receivers.
    runtime::WatchSender<bool> cancel;
    AttemptState state;
};

using SetupAttemptMap = std::map<std::string, SetupAttempt, std::less<>>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class SetupAttemptRegistry;

// The registry's map, locked and purged. A holder that leaves by an exception marks the lock
// broken; every later lock then fails with "Account setup unavailable".
class LockedAttempts {
  public:
    LockedAttempts(LockedAttempts&&) noexcept = default;
    LockedAttempts& operator=(LockedAttempts&&) = delete;
    ~LockedAttempts();

    SetupAttemptMap& operator*() const noexcept;
    SetupAttemptMap* operator->() const noexcept;
    std::chrono::steady_clock::time_point now() const;

  private:
    friend std::expected<LockedAttempts, CoreError> lock_attempt_registry(SetupAttemptRegistry&);
    explicit LockedAttempts(SetupAttemptRegistry& registry);
    SetupAttemptRegistry* registry_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

class SetupAttemptRegistry {
  public:
    // The clock is injectable so tests can pass the 300 seconds without waiting.
    explicit SetupAttemptRegistry(MonotonicClock clock = std::chrono::steady_clock::now);
    SetupAttemptRegistry(const SetupAttemptRegistry&) = delete;
    SetupAttemptRegistry& operator=(const SetupAttemptRegistry&) = delete;

  private:
    friend class LockedAttempts;
    friend class SetupAttemptGuard;
    friend std::expected<LockedAttempts, CoreError> lock_attempt_registry(SetupAttemptRegistry&);
    MonotonicClock clock_;
    std::mutex mutex_;
    bool broken_ = false;
    SetupAttemptMap attempts_;
};

std::shared_ptr<SetupAttemptRegistry> new_setup_attempt_registry(
    MonotonicClock clock = std::chrono::steady_clock::now);

// Held by a set-up flow for its whole run. Dropping it finishes the attempt (a cancelled one
// keeps its state, only its clock restarts).
class SetupAttemptGuard {
  public:
    SetupAttemptGuard(SetupAttemptGuard&&) noexcept = default;
    SetupAttemptGuard& operator=(SetupAttemptGuard&&) noexcept;
    SetupAttemptGuard(const SetupAttemptGuard&) = delete;
    SetupAttemptGuard& operator=(const SetupAttemptGuard&) = delete;
    ~SetupAttemptGuard();

    const std::string& id() const noexcept { return id_; }
    // Whether a cancel has reached this attempt.
    bool is_cancelled() const;
    // Waits until the attempt is cancelled (true) or its signal is dropped without a cancel
    // (false). Meant to be raced against the flow's slow steps; the guard must outlive it.
    runtime::Task<bool> cancelled();

  private:
    friend std::expected<SetupAttemptGuard, CoreError> begin_setup_attempt(
        std::shared_ptr<SetupAttemptRegistry>, std::string);
    friend std::expected<void, CoreError> check_setup_attempt(const SetupAttemptGuard&);
    SetupAttemptGuard(std::string id, std::shared_ptr<SetupAttemptRegistry> registry,
                      runtime::WatchReceiver<bool> cancel);
    void finish() noexcept;
    std::string id_;
    std::shared_ptr<SetupAttemptRegistry> registry_;
    runtime::WatchReceiver<bool> cancel_;
};

// Takes the lock ("Account setup unavailable" when broken) and purges entries cancelled or
// finished 300 seconds ago or more.
std::expected<LockedAttempts, CoreError> lock_attempt_registry(SetupAttemptRegistry& registry);

// 8 to 80 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_attempt_id(std::string_view id);

// {"Cancelled", "Account setup cancelled. No account was saved.", false}
CoreError cancelled_error();

// Registers a new attempt. The core passes its registry handle.
std::expected<SetupAttemptGuard, CoreError> begin_setup_attempt(
    std::shared_ptr<SetupAttemptRegistry> registry, std::string id);

// The point of no return, called immediately before the account is written: fails with
// cancelled_error unless the attempt is still Registered, and marks it Used.
std::expected<void, CoreError> check_setup_attempt(const SetupAttemptGuard& guard);

// The body of account_cancel_setup. True: cancelled now or before (also before the attempt
// began); false: the attempt has passed its point of no return.
std::expected<bool, CoreError> cancel_setup_attempt(SetupAttemptRegistry& registry,
                                                    std::string_view id);

}  // namespace quillmere::core::account_setup
