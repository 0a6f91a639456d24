// The mail transfer engine: runs one stored `CopyMessages` or `MoveMessages` job from its plan
// to its settlement. Every message is staged in the store, imported into the destination
// folder, read back and compared by size and SHA-256, and only then, for a move, removed from
// its source; each step is a checkpoint in the store's item journal, so a run stopped anywhere
// resumes without importing twice or removing an unverified source.
//
// Store steps run on the blocking pool, one at a time; provider calls on the caller's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::transfer {

using contracts::provider::AccountProvider;
using contracts::provider::ProviderError;
using store::StoreError;
using store::transfers::JobItem;
using store::transfers::JobItemStep;
using store::transfers::TransferPlan;

// The error of every engine operation: a provider's (the engine's own refusals included), a
// store step's, or a store step that could not be joined.
class TransferError {
  public:
    struct WorkerStopped {
        friend bool operator==(const WorkerStopped&, const WorkerStopped&) = default;
    };
    using Value = std::variant<ProviderError, StoreError, WorkerStopped>;

    TransferError(ProviderError e) : value_(std::move(e)) {}  // NOLINT: implicit by design
    TransferError(StoreError e) : value_(std::move(e)) {}     // NOLINT
    static TransferError worker_stopped() { return TransferError(WorkerStopped{}); }

    const ProviderError* provider() const { return std::get_if<ProviderError>(&value_); }
    const StoreError* store() const { return std::get_if<StoreError>(&value_); }
    bool is_worker_stopped() const { return std::holds_alternative<WorkerStopped>(value_); }
    const Value& value() const { return value_; }

  private:
    explicit TransferError(WorkerStopped w) : value_(w) {}
    Value value_;
};

template <class T>
using TransferResult = std::expected<T, TransferError>;
template <class T>
using TransferTask = runtime::Task<TransferResult<T>>;

// One of eight fixed sentences for the user; the same text for a paused job and a failed item.
std::string_view failure_text(const TransferError& error);

// A monotonic clock; tests advance it instead of waiting.
class TransferClock {
  public:
    virtual ~TransferClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual runtime::Task<void> sleep(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<TransferClock> steady_clock();

// Told after every store write of the engine and after every write a provider answered, before
// the engine records it (crash tests stop the process there).
class TransferProbe {
  public:
    virtual ~TransferProbe() = default;
    virtual void wrote() = 0;
    virtual void side_effect() = 0;
};

struct TransferContext {
    store::Store store;
    runtime::BlockingPool* pool = nullptr;
    std::shared_ptr<TransferClock> clock;
    std::shared_ptr<TransferProbe> probe;
};

// A message's raw octets, shared between the steps of one try.
using Content = std::shared_ptr<const contracts::support::Bytes>;

inline constexpr std::chrono::milliseconds kLockRetry{250};
inline constexpr std::chrono::milliseconds kStateCheck{1000};
inline constexpr std::uint32_t kPauseAttempt = 5;

}  // namespace quillmere::transfer

namespace quillmere::transfer::lib {

using AccountSet = std::set<std::int64_t>;
using Locks = std::vector<store::outbox::OutboundLock>;

// Runs the job; success means the run stopped in good order (done, paused, cancelled and
// settled, or left as it was).
TransferTask<void> run_transfer_plan(TransferContext ctx, std::int64_t job_id,
                                     std::shared_ptr<AccountProvider> source,
                                     std::shared_ptr<AccountProvider> destination);

// Brings the job to rest; true when no transfer work is to be done now.
TransferTask<bool> finish_transfer(const TransferContext& ctx, std::int64_t job_id);
// True while the job is queued or running; a cancelled job is settled first.
TransferTask<bool> load_job(const TransferContext& ctx, std::int64_t job_id);
TransferTask<JobItem> load_journal(const TransferContext& ctx, std::int64_t job_id,
                                   std::uint32_t seq);
TransferTask<void> advance_checkpoint(
    const TransferContext& ctx, std::int64_t job_id, std::uint32_t seq, JobItemStep from,
    JobItemStep to, std::optional<contracts::identity::RemoteRef> receipt,
    store::transfers::CountAttempt count = store::transfers::CountAttempt::No);
// TooLarge (104,857,600) before any work, else the parse with the content's SHA-256.
TransferTask<mime::MessageSummary> parse_staged_message(const TransferContext& ctx, Content content,
                                                        contracts::model::MessageMeta meta,
                                                        contracts::identity::RemoteRef folder);
// One try of one item.
TransferTask<void> transfer_message(const TransferContext& ctx, JobItem entry,
                                    const TransferPlan& plan,
                                    std::shared_ptr<AccountProvider> source,
                                    std::shared_ptr<AccountProvider> destination,
                                    std::int64_t job_id, bool move);

// A reader failure of the plan as Protocol "Invalid transfer plan".
TransferResult<TransferPlan> invalid_plan_error(
    std::expected<TransferPlan, contracts::json::Error> plan);

// The storage steps with logic of their own.
TransferTask<Locks> lock_accounts(const TransferContext& ctx, AccountSet accounts);
TransferTask<bool> any_pending_outbound(const TransferContext& ctx, AccountSet accounts);
TransferTask<store::transfers::JobState> read_job_state(const TransferContext& ctx,
                                                        std::int64_t job_id);
TransferTask<JobItem> find_journal_item(const TransferContext& ctx, std::int64_t job_id,
                                        std::uint32_t seq);
TransferTask<void> skip_oversized_item(const TransferContext& ctx, std::int64_t job_id,
                                       std::uint32_t seq, JobItemStep checkpoint);

}  // namespace quillmere::transfer::lib
