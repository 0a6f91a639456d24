#pragma once

// The task of one account's slot: in every pass it opens the account, connects its provider,
// records the connection, lends the provider as the live session and runs the account's
// synchronization actor, whose status it mirrors; after a failure it publishes why and waits
// (a fixed or computed delay, or a new request). It loops until it is cancelled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quillmere/core/scheduler/sync_scheduler.hpp"
#include "quillmere/runtime/semaphore.hpp"

namespace quillmere::core::scheduler {

inline constexpr std::chrono::seconds kFirstFailureWait{60};
inline constexpr std::chrono::seconds kLaterFailureWait{300};
inline constexpr std::size_t kAccountConnectPermits = 4;
inline constexpr std::string_view kPersistFailedNote = "Could not persist account status";
inline constexpr std::string_view kAccountStorageWorkerStopped = "Account storage worker stopped";
// Shown while recording a connection waits for a busy database, from the fifth try on.
inline constexpr std::string_view kDatabaseBusyDetail =
    "The local database is busy. Quillmere keeps trying to record the connection.";

struct AccountTaskInputs {
    std::shared_ptr<accounts::ProviderFactory> factory;
    store::Store store;
    ConnectionContext context;
    LocalId account_id;
    std::shared_ptr<SlotControl> control;
    std::shared_ptr<StatusChannel> status;
    runtime::Broadcast<AccountSyncStatus> events;
    SchedulerEnv env;
};

// The task body; returns only by cancellation.
runtime::Task<void> run_account(AccountTaskInputs inputs);

// Stores the account status derived from the record when it changed (busy database: retried
// without bound), then replaces the slot's status and sends the record on the broadcast. Never
// fails: a failed store write is carried as a note and the next publication writes again.
runtime::Task<void> publish_account_status(AccountSyncStatus record, const StatusTarget& target);

// Completes once the slot's request count differs from `seen`.
runtime::Task<void> wait_for_wake(SlotControl& control, std::uint64_t seen);

// Completes after `delay`, or earlier once the slot's force flag is set unless `throttled`.
runtime::Task<void> wait_retry_or_wake(std::chrono::milliseconds delay, SlotControl& control,
                                       bool throttled, oauth::MonotonicClock& clock);

// The processes' connect permits: at most four providers connect at once.
runtime::Semaphore& account_connect_permits();

}  // namespace quillmere::core::scheduler
