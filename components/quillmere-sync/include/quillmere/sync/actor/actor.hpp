#pragma once

// The synchronization actor of one connected account: its loop runs cycles one after another
// (outbound replay first, then, when a full pass is due, contacts, calendars, tasks and mail
// with a push watcher, then one batch of bodies for offline use), turns every result into a
// status and a wait, and never ends by itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/runtime/clock.hpp"
#include "quillmere/runtime/notify.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/sync/actor/actor_handle.hpp"
#include "quillmere/sync/actor/sync_status.hpp"
#include "quillmere/sync/lib/store_step.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"

namespace quillmere::sync::actor {

using lib::SyncResult;
using mail::SyncContext;

inline constexpr std::size_t kCyclePermits = 4;
inline constexpr std::uint32_t kReplayBatch = 20;
inline constexpr std::uint32_t kBodyBatch = 20;
inline constexpr std::chrono::seconds kFullPassEvery{60};
inline constexpr std::chrono::milliseconds kBusyPause{250};

inline constexpr std::string_view kCheckingPendingChanges = "Checking pending changes\u2026";
inline constexpr std::string_view kCheckingContacts = "Checking contacts\u2026";
inline constexpr std::string_view kCheckingCalendars = "Checking calendars\u2026";
inline constexpr std::string_view kCheckingTasks = "Checking tasks\u2026";
inline constexpr std::string_view kDownloadingOffline = "Downloading mail for offline use\u2026";
inline constexpr std::string_view kWaitingForDatabase = "Waiting for local database updates\u2026";

struct CycleOutcome {
    // Offline download entries worked through (0 when no download ran or it stopped early).
    std::uint64_t body_batch = 0;
    // The replay used its whole batch: more local changes are waiting.
    bool outbound_backlog = false;
    friend bool operator==(const CycleOutcome&, const CycleOutcome&) = default;
};

// What a cycle runs, one callable per phase. Tests script them; production_phases() binds the
// real ones. Each is called once per run and its task awaited before the next is called.
struct CyclePhases {
    // The number of local changes handled, at most the batch size.
    std::function<runtime::Task<SyncResult<std::uint64_t>>(const SyncContext&, std::uint32_t)>
        replay;
    std::function<runtime::Task<SyncResult<void>>(const SyncContext&)> contacts;
    std::function<runtime::Task<SyncResult<void>>(const SyncContext&)> calendars;
    std::function<runtime::Task<SyncResult<void>>(const SyncContext&)> tasks;
    std::function<runtime::Task<SyncResult<mail::MailSyncOutcome>>(const SyncContext&,
                                                                   const StatusSender&)>
        mail;
    std::function<runtime::Task<SyncResult<bool>>(const SyncContext&)> download_on_open;
    // The batch entries worked through. `left_out` holds the messages whose bodies cannot be
    // fetched; the run adds to it and passes over them.
    std::function<runtime::Task<SyncResult<std::uint64_t>>(
        const SyncContext&, const StatusSender&, std::uint32_t, std::set<std::int64_t>& left_out)>
        download;
};

CyclePhases production_phases();

// The actor's state that outlives a cycle; the loop leaves it alone while a cycle runs.
struct CycleContext {
    SyncContext account;
    const StatusSender* status = nullptr;
    const CyclePhases* phases = nullptr;
    runtime::MonotonicClock* clock = nullptr;
    // Shared by the cycles of every account; the process-wide one unless a test gives its own.
    runtime::Semaphore* limiter = nullptr;

    bool mail_flag = false;
    bool full_pass = true;
    bool replay_ran = false;
    std::optional<std::string> contacts_warning{};
    std::optional<std::string> calendars_warning{};
    std::optional<std::string> tasks_warning{};
    // Per-folder problems of the last mail synchronization; shown, but not an error state.
    std::vector<std::string> mail_warnings{};
    runtime::TimePoint last_full_pass{};
    std::unique_ptr<contracts::provider::PushSubscription> push_watcher{};
    // Messages whose bodies the offline download gave up on while this actor runs.
    std::set<std::int64_t> left_out_bodies{};
};

// At most 4 cycles of different accounts at once; created on first use, never destroyed.
runtime::Semaphore& cycle_limiter();

runtime::Task<SyncResult<CycleOutcome>> run_cycle(CycleContext& context);

// What a collaboration phase's result means for the cycle: nothing (success), a warning text,
// or an error that ends the cycle.
std::expected<std::optional<std::string>, SyncError> phase_outcome(SyncResult<void> result,
                                                                   std::string_view label);

// The present warnings, contacts, calendars, tasks, then mail, as the status's notes (absent
// when there are none); nothing else changes.
void publish_warnings(const StatusSender& status, const std::optional<std::string>& contacts,
                      const std::optional<std::string>& calendars,
                      const std::optional<std::string>& tasks,
                      const std::vector<std::string>& mail = {});

// Completes on a wake-up (which it consumes) or, with a timeout, when that has passed.
runtime::Task<void> wait_for_wake(std::optional<runtime::Duration> timeout,
                                  const runtime::Notify& wake, runtime::MonotonicClock& clock);

// The earliest future time (Unix seconds) of the account's pending scheduled sends.
runtime::Task<SyncResult<std::optional<std::int64_t>>> load_next_scheduled_send(
    const SyncContext& context);

// Turns the provider's running byte count into a rate, at most once per half second.
class TransferSampler {
  public:
    // A reading; the rate to publish, if any.
    std::optional<TransferRate> sample(std::optional<std::uint64_t> count, runtime::TimePoint now);

  private:
    std::optional<std::pair<std::uint64_t, runtime::TimePoint>> last_;
};

// What an actor needs besides its account.
struct ActorEnv {
    runtime::Runtime* runtime = nullptr;
    // The steady clock when none.
    std::shared_ptr<runtime::MonotonicClock> clock{};
    // The current Unix time in whole seconds; the system clock when none.
    std::function<std::int64_t()> unix_now{};
    // production_phases() when every member is empty.
    CyclePhases phases{};
    // cycle_limiter() when none.
    runtime::Semaphore* limiter = nullptr;
};

struct ActorInputs {
    ActorEnv env;
    store::Store store;
    contracts::provider::ProviderHandle provider;
    contracts::identity::LocalId account_id;
    StatusSender status;
    std::shared_ptr<runtime::Notify> wake;
    std::shared_ptr<std::atomic<bool>> throttled;
};

// The actor's task body; never returns, ends only by cancellation.
runtime::Task<void> run(ActorInputs inputs);

// Starts the actor of one connected account on `env.runtime` and answers its handle, whose
// reader has seen the first status ("syncing").
SyncActorHandle spawn(ActorEnv env, store::Store store,
                      contracts::provider::ProviderHandle provider,
                      contracts::identity::LocalId account_id);

// spawn bound to `env`, in the form the account scheduler takes.
SpawnActor spawner(ActorEnv env);

}  // namespace quillmere::sync::actor
