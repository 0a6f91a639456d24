#pragma once

// The status record of an account's synchronization: the actor writes it into its status
// channel, and the account scheduler mirrors it, member by member, into the account's slot and
// the account-status broadcast.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/runtime/watch.hpp"

namespace quillmere::sync::actor {

struct TransferRate {
    std::uint64_t bytes = 0;  // received so far by the provider's transport
    double bytes_per_second = 0;
    friend bool operator==(const TransferRate&, const TransferRate&) = default;
};

struct AccountSyncStatus {
    // done / total of the current mail step, only while one is reported
    std::optional<double> progress;
    std::optional<TransferRate> transfer;
    // "connecting", "syncing", "idle", "error", "auth_required" or "backoff"
    std::string status;
    // an error message, a progress text or a waiting reason
    std::optional<std::string> detail;
    // texts the actor attaches; copied unchanged by the scheduler
    std::optional<std::vector<std::string>> notes;
    contracts::identity::LocalId account_id;

    friend bool operator==(const AccountSyncStatus&, const AccountSyncStatus&) = default;
};

// The record with only a status (and detail), as the scheduler publishes its own.
inline AccountSyncStatus plain_status(contracts::identity::LocalId account_id, std::string status,
                                      std::optional<std::string> detail = std::nullopt) {
    return AccountSyncStatus{.progress = std::nullopt,
                             .transfer = std::nullopt,
                             .status = std::move(status),
                             .detail = std::move(detail),
                             .notes = std::nullopt,
                             .account_id = account_id};
}

using SyncStatus = AccountSyncStatus;
using StatusSender = runtime::WatchSender<SyncStatus>;
using StatusReader = runtime::WatchReceiver<SyncStatus>;

// A new channel holding "syncing" and nothing else; its first reader has seen that value.
std::pair<StatusSender, StatusReader> status_channel(contracts::identity::LocalId account_id);

// Sets the state word and the detail (an absent detail removes the old one) and clears the
// progress; transfer, notes and account stay. One publication, one version.
void publish_status(const StatusSender& status, std::string_view state,
                    std::optional<std::string> detail);

}  // namespace quillmere::sync::actor
