// Queued changes of events, tasks and contacts of server accounts (`local_ops` rows whose
// payload is a CollaborationOperation): queueing an event deletion, the guard against editing
// an event with an unfinished change, and the check that a queued change still matches its
// local item before it is replayed. All run on the caller's connection inside its transaction.
#pragma once

#include <cstdint>

#include "quillmere/store/records/outbox_payloads.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::outbox {

// Queues the deletion of an event the server has, takes one more reference on its resource
// blob for the queued change, and leaves the row in place. Refused while a change of the event
// is unfinished, and with Conflict while the calendar or event has no server id, or the event
// no server revision (the replay could not name the version it deletes).
StoreResult<void> queue_collaboration_change(sqlite::Connection& connection, std::int64_t event_id,
                                             const records::Digest& digest,
                                             bool send_scheduling_messages);
// Conflict "This item has a pending server change; synchronize before editing again" while an
// event change of the item is pending, in flight or failed.
StoreResult<void> ensure_no_pending_event_change(sqlite::Connection& connection,
                                                 std::int64_t event_id);
// The operation back when it is well formed for the account (else Invalid "Invalid
// collaboration replay target") and its item still lies in the same server collection with
// the same resource digest (else Conflict "Collaboration replay source changed").
StoreResult<records::CollaborationOperation> collaboration_replay_target(
    sqlite::Connection& connection, std::int64_t account_id,
    records::CollaborationOperation operation);

}  // namespace quillmere::store::outbox
