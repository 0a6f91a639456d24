#pragma once

// Calendar transfer jobs (`CopyEvents`, `MoveEvents`): one appointment at a time is imported
// into the destination calendar from its staged text, read back and compared, recorded as a
// local event, and for a move only then removed from its source. Every external write is
// followed by its checkpoint in the job's plan, so a run stopped anywhere resumes from the
// plan without a second copy and without removing an unverified source.
//
// Store steps run on the blocking pool, one at a time; provider calls on the caller's executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/oauth/clock.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::calendar_transfers {

using contracts::provider::ProviderHandle;

inline constexpr std::string_view kAccountUnavailable =
    "The account is unavailable. The original is retained. Reconnect, then retry this "
    "appointment.";
inline constexpr std::chrono::milliseconds kNoProviderWait{1000};
inline constexpr std::chrono::milliseconds kBusyWait{250};
// Network and throttling failures of one appointment before the job is paused.
inline constexpr std::uint32_t kPauseAfterTransient = 5;

// Told after every store write of the transfer and after every provider write was answered,
// before it is recorded (crash tests stop the process there).
class TransferProbe {
  public:
    virtual ~TransferProbe() = default;
    virtual void wrote() = 0;
    virtual void side_effect() = 0;
};

// What a calendar transfer uses of the core; tests build it from fakes.
struct TransferContext {
    store::Store store;
    runtime::BlockingPool* pool = nullptr;
    // The job semaphore shared with message transfers and the account worker.
    std::shared_ptr<runtime::Semaphore> permit;
    // The provider object of an account right now; none while it is not connected. Fails only
    // when the scheduler's locks are broken.
    std::function<std::expected<std::optional<ProviderHandle>, CoreError>(
        contracts::identity::LocalId)>
        session;
    std::shared_ptr<oauth::MonotonicClock> clock;
    std::shared_ptr<TransferProbe> probe;
};

// The core's store, pool, job semaphore, session selection and clock.
TransferContext context_of(const lib::Core& core);

// A failed appointment step: the error, and what the runner needs to decide on it.
struct StepFailure {
    CoreError error;
    // The provider error's kind when a provider call failed (its text may be a server's).
    std::optional<ProviderError::Kind> provider_kind;
    // A throttling refusal's delay, already capped.
    std::optional<std::chrono::milliseconds> retry_after;
};

// True while the job is queued or running.
runtime::Task<std::expected<bool, CoreError>> load_job(const TransferContext& ctx,
                                                       std::int64_t job_id);

// One call for the item at `index` of `job` (as read under the outbound locks), resumed from
// the item's stored step. Success also when the job stopped being active at one of its checks
// or the item stood at source_deleted.
runtime::Task<std::expected<void, StepFailure>> transfer_event_step(ProviderHandle source,
                                                                    ProviderHandle destination,
                                                                    std::size_t index,
                                                                    TransferContext ctx,
                                                                    store::transfers::Job job);
runtime::Task<std::expected<void, CoreError>> transfer_event(ProviderHandle source,
                                                             ProviderHandle destination,
                                                             std::size_t index, TransferContext ctx,
                                                             store::transfers::Job job);

// The text an item keeps for a failure: fixed texts only, never a server's words.
std::string item_error_text(const StepFailure& failure);

// Drives the job until it is settled, paused, failed or cancelled. A failed appointment is
// recorded on its item and the next one is tried; network and throttling failures are tried
// again after 5, 15, 60 and 300 seconds (or the server's delay), and a sign-in failure or the
// fifth such failure in a row pauses the job. Fails only when the runner's own machinery does
// (store steps, the plan, the session lookup, the permit).
runtime::Task<std::expected<void, CoreError>> run_calendar_transfer(TransferContext ctx,
                                                                    std::int64_t job_id);
runtime::Task<std::expected<void, CoreError>> run_calendar_transfer(
    lib::Core core, contracts::identity::LocalId job_id);

}  // namespace quillmere::core::calendar_transfers
