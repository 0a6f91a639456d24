/*
 * Moves a claimed send operation through its stored progress: from Preparing to Submitting, then
 * to Confirmed, to failed as unconfirmed, or back to Preparing. Each step runs in one write
 * transaction that first reloads the row through load_active_submission, so a step based on an
 * outdated attempt is refused before it writes. The caller's ActiveReplay names the attempt, and
 * its ids and attempt number must match the inflight row. Change notices go out only after the
 * transaction has succeeded.
 */
#include "quillmere/store/messages/send_progress.hpp"

#include "lib/unicode.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::send_replay {

namespace {

// Size is counted in bytes and tested before decoding, so an overlong string is refused without
// being decoded. Empty text passes, which is why invalid_draft_mapping tests the remote id for
// emptiness separately.
bool clean_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes)
        return false;
    auto cps = lib::decode_utf8(text);
    if (!cps)
        return false;
    for (const auto& cp : *cps)
        if (contracts::support::is_control(cp.value))
            return false;
    return true;
}

// Matches on the operation id alone and does not check how many rows changed. Callers therefore
// run load_active_submission earlier in the same transaction, which has matched account, state and
// attempt.
StoreResult<void> store_payload(sqlite::Connection& c, std::int64_t operation_id,
                                const records::SendPayload& payload) {
    auto text = payload.to_json();
    if (!text)
        return std::unexpected(text.error());
    auto r =
        sql::execute(c, "UPDATE local_ops SET payload_json=?2 WHERE id=?1", operation_id, *text);
    if (!r)
        return std::unexpected(r.error());
    return {};
}

StoreResult<void> require(const records::SendPayload& payload, records::SendState state,
                          std::string_view otherwise) {
    if (payload.progress.state != state)
        return std::unexpected(StoreError::conflict(otherwise));
    return {};
}

constexpr std::string_view kNotAwaiting = "Submission is not awaiting a receipt";

}  // namespace

RemoteRef target_folder(const QueuedSubmission& submission) {
    return RemoteRef{LocalId::from_row_id(submission.account_id).value(),
                     submission.drafts_folder_remote_id, std::nullopt};
}

// Returns an error when the mapping is bad and success when it is usable, the reverse of how the
// name reads. A missing revision is accepted; a present one has the same limit as the id: 4096
// bytes pass, 4097 do not.
StoreResult<void> invalid_draft_mapping(const RemoteRef& folder, const RemoteRef& ref) {
    const bool valid = ref.account_id == folder.account_id && !ref.remote_id.empty() &&
                       clean_text(ref.remote_id, 4096) &&
                       (!ref.remote_rev || clean_text(*ref.remote_rev, 4096));
    if (!valid)
        return std::unexpected(StoreError::invalid("Invalid draft server mapping"));
    return {};
}

// Reads the payload afresh rather than relying on active.send, then repeats the checks made at
// claim time, so the caller works on the draft as it is now. Must run in the transaction that does
// the write, or the row could change in between.
StoreResult<ActiveSubmission> load_active_submission(sqlite::Connection& c,
                                                     const outbox::ActiveReplay& active) {
    if (active.empty || !active.send)
        return std::unexpected(StoreError::conflict("No active submission"));
    // The attempts value tells one claim from the next: if attempt 3 was given up and the row
    // claimed again as attempt 4, a caller still holding 3 finds no row and gets a conflict.
    auto text = sql::query_single(c,
                                  "SELECT payload_json FROM local_ops WHERE id=?1 AND "
                                  "account_id=?2 AND state='inflight' AND attempts=?3",
                                  sql::columns<std::string>, active.operation_id, active.account_id,
                                  static_cast<std::int64_t>(active.attempts));
    if (!text) {
        if (text.error().is(StoreErrorKind::Sql) && text.error().sql_error().is_no_rows())
            return std::unexpected(StoreError::conflict("Submission attempt changed"));
        return std::unexpected(text.error());
    }
    auto payload = records::SendPayload::from_json(*text);
    if (!payload)
        return std::unexpected(lib::json_error(payload.error()));
    auto checked = check_queued_submission(c, active.account_id, active.operation_id, *payload);
    if (!checked)
        return std::unexpected(checked.error());
    return ActiveSubmission{std::move(*payload), std::move(*checked)};
}

// Must succeed before the message is submitted: once Submitting is stored, a later begin_replay
// that finds no receipt fails the operation as unconfirmed instead of sending it a second time.
StoreResult<void> record_prepared_submission(outbox::ActiveReplay& active,
                                             const RemoteRef& prepared) {
    const std::int64_t account = active.account_id;
    std::int64_t draft_id = 0;
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto loaded = load_active_submission(c, active);
        if (!loaded)
            return std::unexpected(loaded.error());
        if (auto r = invalid_draft_mapping(target_folder(*active.send), prepared); !r)
            return r;
        if (auto r = require(loaded->payload, records::SendState::Preparing,
                             "Submission attempt already began");
            !r)
            return r;
        draft_id = loaded->submission.draft_id.value();
        auto taken = messages::remote_id_taken(c, account, prepared.remote_id, draft_id);
        if (!taken)
            return std::unexpected(taken.error());
        if (*taken)
            return std::unexpected(
                StoreError::conflict("Prepared message belongs to another cached item"));
        auto payload = std::move(loaded->payload);
        payload.progress = records::SendProgress::submitting();
        // check_queued_submission accepts version 1 only together with Preparing, so leaving the
        // version at 1 here would make the next load reject the row.
        payload.version = 2;
        if (auto r = store_payload(c, active.operation_id, payload); !r)
            return r;
        if (auto r = sql::execute(c, "UPDATE messages SET remote_id=?2,remote_rev=?3 WHERE id=?1",
                                  draft_id, prepared.remote_id, prepared.remote_rev);
            !r)
            return std::unexpected(r.error());
        // Drops the draft's links to server folders and keeps those to virtual ones. The recount
        // comes last so that it counts the folders without these links.
        if (auto r = sql::execute(c,
                                  "DELETE FROM message_folders WHERE message_id=?1 AND folder_id "
                                  "IN(SELECT id FROM folders WHERE is_virtual=0)",
                                  draft_id);
            !r)
            return std::unexpected(r.error());
        if (auto r = outbox::clear_sync_tokens_unless_ews(c, account); !r)
            return r;
        return folders::recount_account_folders(c, account);
    });
    if (!done)
        return done;
    changes::publish(active.store, changes::message_change(account, draft_id));
    return {};
}

// Leaves the row inflight and active filled. With Confirmed stored, a later claim hands the
// receipt to the caller in QueuedSubmission instead of ending in an unconfirmed failure. A second
// receipt is refused, since the state is no longer Submitting.
StoreResult<void> record_submission_receipt(outbox::ActiveReplay& active,
                                            const records::SendReceipt& receipt) {
    return write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto loaded = load_active_submission(c, active);
        if (!loaded)
            return std::unexpected(loaded.error());
        if (auto r = require(loaded->payload, records::SendState::Submitting, kNotAwaiting); !r)
            return r;
        if (receipt.remote) {
            if (auto r = invalid_draft_mapping(target_folder(*active.send), *receipt.remote); !r)
                return r;
        }
        if (receipt.message_id && !clean_text(*receipt.message_id, 4096))
            return std::unexpected(StoreError::invalid("Invalid submission receipt"));
        auto payload = std::move(loaded->payload);
        payload.progress = records::SendProgress::confirmed(receipt);
        return store_payload(c, active.operation_id, payload);
    });
}

// The notices need the operation id, which clear() zeroes, so it is copied first and clear() comes
// last. After a failed transaction active stays filled and the caller still holds the attempt.
StoreResult<void> mark_delivery_unconfirmed(outbox::ActiveReplay& active) {
    const std::int64_t account = active.account_id;
    const std::int64_t operation = active.operation_id;
    std::int64_t draft_id = 0;
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto loaded = load_active_submission(c, active);
        if (!loaded)
            return std::unexpected(loaded.error());
        if (auto r = require(loaded->payload, records::SendState::Submitting, kNotAwaiting); !r)
            return r;
        draft_id = loaded->submission.draft_id.value();
        return fail_unconfirmed_submission(c, account, operation);
    });
    if (!done)
        return done;
    changes::publish(active.store, changes::message_change(account, draft_id));
    changes::publish_outbox_change(active.store, account, operation);
    active.clear();
    return {};
}

// The payload goes back to Preparing in the same transaction that returns the row to pending. A
// pending row still marked Submitting would be refused at its next claim, because
// fail_unconfirmed_submission updates inflight rows only. The attempts count is kept, and the next
// claim raises it.
StoreResult<void> return_to_preparing(outbox::ActiveReplay& active) {
    const std::int64_t account = active.account_id;
    const std::int64_t operation = active.operation_id;
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto loaded = load_active_submission(c, active);
        if (!loaded)
            return std::unexpected(loaded.error());
        if (auto r = require(loaded->payload, records::SendState::Submitting, kNotAwaiting); !r)
            return r;
        auto payload = std::move(loaded->payload);
        payload.progress = records::SendProgress::preparing();
        if (auto r = store_payload(c, operation, payload); !r)
            return r;
        auto n = sql::execute(c,
                              "UPDATE local_ops SET state='pending' WHERE id=?1 AND account_id=?2 "
                              "AND state='inflight' AND attempts=?3",
                              operation, account, static_cast<std::int64_t>(active.attempts));
        if (!n)
            return std::unexpected(n.error());
        if (*n != 1)
            return std::unexpected(StoreError::conflict("Submission attempt changed"));
        return {};
    });
    if (!done)
        return done;
    changes::publish_outbox_change(active.store, account, operation);
    active.clear();
    return {};
}

}  // namespace quillmere::store::send_replay
