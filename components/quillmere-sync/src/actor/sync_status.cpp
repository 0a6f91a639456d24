#include "quillmere/sync/actor/sync_status.hpp"

namespace quillmere::sync::actor {

std::pair<StatusSender, StatusReader> status_channel(contracts::identity::LocalId account_id) {
    return runtime::watch(plain_status(account_id, "syncing"));
}

// The actor's task is the only writer, so reading the value and sending the changed one is
// one publication.
void publish_status(const StatusSender& status, std::string_view state,
                    std::optional<std::string> detail) {
    SyncStatus next = status.borrow();
    next.status = std::string(state);
    next.detail = std::move(detail);
    next.progress.reset();
    status.send(std::move(next));
}

}  // namespace quillmere::sync::actor
