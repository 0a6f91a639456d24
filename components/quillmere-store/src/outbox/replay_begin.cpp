/*
 * Claims the oldest queued outbound change of an account and turns its row into a ReplayOperation
 * for the caller to carry out. begin_replay selects the row, prepare picks a checker by kind, and
 * the row becomes inflight with a raised attempt count, all in one write transaction; only then is
 * ActiveReplay filled. A row that the checks refuse for good is marked failed in a second
 * transaction, and the loop goes on to select again. ActiveReplay has to be cleared before the
 * next claim, since begin_replay rejects one that is still in use.
 */
#include <fmt/format.h>

#include <limits>

#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/collaboration_queue.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbox_replay.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/trash.hpp"

namespace quillmere::store::outbox {

namespace {

using K = LocalChangeKind;

// One local_ops row as read, before the claim changes it. attempts is thus the old count, which
// fail_refused_row uses to find the same row again.
struct ClaimedRow {
    std::int64_t id = 0;
    LocalChangeKind kind{};
    std::string payload;
    std::uint32_t attempts = 0;
    std::chrono::sys_seconds created_at{};
};

// Fills the ActiveReplay once the claim has committed.
struct Prepared {
    ReplayOperation operation;
    // True when prepare has already marked the row failed, so begin_replay must not turn it to
    // inflight and leaves ActiveReplay empty.
    bool settled_unconfirmed = false;
    std::int64_t unconfirmed_draft = 0;
};

StoreError json(const records::ReadError& e) {
    return lib::json_error(e);
}

template <class T>
StoreResult<T> parse(std::string_view text) {
    auto r = T::from_json(text);
    if (!r)
        return std::unexpected(json(r.error()));
    return std::move(*r);
}

bool own(const RemoteRef& ref, std::int64_t account) {
    return ref.account_id.value() == account && !ref.remote_id.empty();
}

// Builds a single list of server references: those in the payload first, then one for each draft,
// looked up now because the payload names drafts by local id only.
StoreResult<ReplayOperation> prepare_flags(sqlite::Connection& c, const ClaimedRow& row,
                                           std::int64_t account) {
    auto payload = parse<records::FlagPayload>(row.payload);
    if (!payload)
        return std::unexpected(payload.error());
    const auto invalid = StoreError::invalid("Invalid outbound flag operation");
    const std::size_t total = payload->messages.size() + payload->drafts.size();
    // Version 1 takes 1 to 256 messages and no drafts. Version 2 needs at least one draft and
    // counts both lists together: 200 messages with 56 drafts pass, with 57 they do not. It also
    // refuses a patch that clears the draft flag or sets deleted; leaving either unset passes.
    if (payload->version == 1) {
        if (!payload->drafts.empty() || payload->messages.empty() || payload->messages.size() > 256)
            return std::unexpected(invalid);
    } else if (payload->version == 2) {
        if (payload->drafts.empty() || total < 1 || total > 256 ||
            payload->patch.draft == std::optional(false) ||
            payload->patch.deleted == std::optional(true))
            return std::unexpected(invalid);
    } else {
        return std::unexpected(invalid);
    }
    for (const auto& m : payload->messages)
        if (!own(m, account))
            return std::unexpected(invalid);
    auto messages = std::move(payload->messages);
    for (const LocalId& draft_id : payload->drafts) {
        auto draft = send_replay::read_managed_draft(c, draft_id.value());
        if (!draft)
            return std::unexpected(draft.error());
        if (draft->message.account_id.value() != account)
            return std::unexpected(StoreError::invalid("Foreign draft flag target"));
        auto ref = messages::remote_ref_of(c, draft_id.value());
        if (!ref)
            return std::unexpected(ref.error());
        // Flags cannot be sent for a draft that has no server id. This conflict settles the row as
        // failed; it does not wait for the upload.
        if (!ref->first || ref->first->empty())
            return std::unexpected(
                StoreError::conflict("Draft upload must precede its flag changes"));
        messages.push_back(RemoteRef{draft->message.account_id, *ref->first, ref->second});
    }
    auto ews = accounts::is_ews(c, account);
    if (!ews)
        return std::unexpected(ews.error());
    if (*ews)
        for (auto& m : messages)
            m.remote_rev.reset();
    return ReplayFlags{std::move(messages), payload->patch, row.created_at};
}

// The first byte selects the payload form: a JSON array lists server messages, anything else is
// parsed as the discard of a single draft. fail_refused_row applies the same test and has to
// change along with it.
StoreResult<ReplayOperation> prepare_delete(sqlite::Connection& c, const ClaimedRow& row,
                                            std::int64_t account, ActiveReplay& fill) {
    if (row.payload.starts_with('[')) {
        auto list = lib::deletion_list_from_json(row.payload);
        if (!list)
            return std::unexpected(json(list.error()));
        if (list->empty() || list->size() > 256)
            return std::unexpected(StoreError::invalid("Invalid deletion replay"));
        for (const auto& m : *list)
            if (!own(m, account))
                return std::unexpected(StoreError::invalid("Invalid deletion replay"));
        return ReplayDeletion{std::move(*list)};
    }
    auto payload = parse<records::DraftDiscardPayload>(row.payload);
    if (!payload)
        return std::unexpected(payload.error());
    if (payload->version != 2)
        return std::unexpected(StoreError::invalid("Invalid queued draft discard"));
    auto draft = send_replay::read_managed_draft(c, payload->draft_id.value());
    if (!draft)
        return std::unexpected(draft.error());
    auto discarded = messages::is_discarded(c, payload->draft_id.value());
    if (!discarded)
        return std::unexpected(discarded.error());
    // If the discard was undone after queueing, the mark is gone and the server copy must not be
    // deleted.
    if (!*discarded || draft->message.account_id.value() != account)
        return std::unexpected(StoreError::conflict("Discarded draft changed before deletion"));
    auto remote = messages::remote_id_of(c, payload->draft_id.value());
    if (!remote)
        return std::unexpected(remote.error());
    if (!*remote || (*remote)->empty())
        return std::unexpected(StoreError::conflict("Draft upload must precede discard"));
    fill.draft_id = payload->draft_id.value();
    return ReplayDraftDiscard{{RemoteRef{draft->message.account_id, **remote, std::nullopt}}};
}

// Handles rename, delete and emptying with one payload type. Each check narrows valid, and the
// folder is looked up only if the payload agrees with its version, the row's kind and the account.
StoreResult<ReplayOperation> prepare_folder_action(sqlite::Connection& c, const ClaimedRow& row,
                                                   std::int64_t account) {
    auto op = parse<records::TrashOperation>(row.payload);
    if (!op)
        return std::unexpected(op.error());
    auto kind = accounts::kind_of(c, account);
    if (!kind)
        return std::unexpected(kind.error());
    const bool rename = row.kind == K::RenameFolder;
    const bool empty_trash = row.kind == K::EmptyTrash;
    bool valid = false;
    // Version 1 is a plain removal or emptying, version 2 moves the root to trash, version 3
    // renames. Any other version leaves valid false.
    switch (op->version) {
        case 1:
            valid = !op->move_to_trash && !op->rename_to;
            break;
        case 2:
            valid = op->delete_root && op->move_to_trash && !op->rename_to;
            break;
        case 3:
            valid = op->delete_root && !op->move_to_trash && op->rename_to;
            break;
        default:
            break;
    }
    // Ties the payload to the row's kind. EmptyTrash needs delete_root false, which only version 1
    // permits; RenameFolder needs rename_to, which only version 3 permits; DeleteFolder fits
    // version 1 or 2. Renaming is limited to IMAP, moving to trash to IMAP and EWS.
    valid = valid && op->rename_to.has_value() == rename && op->delete_root == !empty_trash &&
            (!op->rename_to || *kind == "imap") && op->folder.account_id.value() == account &&
            (!op->move_to_trash || *kind == "imap" || *kind == "ews");
    if (valid) {
        auto matches = trash::folder_matches_operation(c, op->root.value(), account,
                                                       op->folder.remote_id, !empty_trash, row.id);
        if (!matches)
            return std::unexpected(matches.error());
        valid = *matches;
    }
    if (!valid)
        return std::unexpected(StoreError::invalid("Invalid trash emptying operation"));
    return ReplayFolderAction{std::move(*op)};
}

// The payload repeats in three booleans what the kind says, and any mismatch is refused. Contacts
// are neither events nor tasks, so DeleteContact needs events false, tasks false and remove true.
StoreResult<ReplayOperation> prepare_collaboration(sqlite::Connection& c, const ClaimedRow& row,
                                                   std::int64_t account) {
    auto op = parse<records::CollaborationOperation>(row.payload);
    if (!op)
        return std::unexpected(op.error());
    const bool events = row.kind == K::UpsertEvent || row.kind == K::DeleteEvent;
    const bool tasks = row.kind == K::UpsertTask || row.kind == K::DeleteTask;
    const bool remove =
        row.kind == K::DeleteEvent || row.kind == K::DeleteContact || row.kind == K::DeleteTask;
    if (op->events != events || op->tasks != tasks || op->remove != remove)
        return std::unexpected(StoreError::invalid("Collaboration kind mismatch"));
    auto target = collaboration_replay_target(c, account, std::move(*op));
    if (!target)
        return std::unexpected(target.error());
    return ReplayCollaboration{std::move(*target)};
}

// Picks the checker for the row's kind. fill gives the account and takes the draft id of a
// discard; the rest travels in the returned Prepared.
StoreResult<Prepared> prepare(sqlite::Connection& c, const ClaimedRow& row, ActiveReplay& fill) {
    // claimed_row takes the payload as raw bytes, so this must come before any parser sees it.
    if (!contracts::support::valid_utf8(row.payload))
        return std::unexpected(
            StoreError::invalid("The queued change cannot be read: payload is not UTF-8"));
    const std::int64_t account = fill.account_id;
    auto wrap = [](StoreResult<ReplayOperation> op) -> StoreResult<Prepared> {
        if (!op)
            return std::unexpected(op.error());
        return Prepared{std::move(*op)};
    };
    switch (row.kind) {
        case K::SetFlags:
            return wrap(prepare_flags(c, row, account));
        case K::Delete:
            return wrap(prepare_delete(c, row, account, fill));
        case K::CreateDraft:
        case K::UpdateDraft: {
            auto payload = parse<records::DraftPayload>(row.payload);
            if (!payload)
                return std::unexpected(payload.error());
            auto upload = send_replay::check_queued_draft(
                c, account,
                row.kind == K::CreateDraft ? send_replay::DraftOperation::CreateDraft
                                           : send_replay::DraftOperation::UpdateDraft,
                *payload);
            if (!upload)
                return std::unexpected(upload.error());
            return Prepared{ReplayDraft{std::move(*upload)}};
        }
        case K::Send: {
            auto payload = parse<records::SendPayload>(row.payload);
            if (!payload)
                return std::unexpected(payload.error());
            auto checked = send_replay::check_queued_submission(c, account, row.id, *payload);
            if (!checked)
                return std::unexpected(checked.error());
            // Submitting without a receipt means that an earlier attempt may or may not have
            // delivered the message. The row is failed here and not sent again, as a second try
            // could deliver it twice.
            if (payload->progress.state == records::SendState::Submitting) {
                if (auto r = send_replay::fail_unconfirmed_submission(c, account, row.id); !r)
                    return std::unexpected(r.error());
                return Prepared{DeliveryUnconfirmed{}, true, payload->draft_id.value()};
            }
            // Preparing and Confirmed both end up here; for Confirmed the submission carries the
            // stored receipt.
            return Prepared{ReplaySend{std::move(*checked)}};
        }
        case K::RenameFolder:
        case K::DeleteFolder:
        case K::EmptyTrash:
            return wrap(prepare_folder_action(c, row, account));
        case K::UpsertEvent:
        case K::DeleteEvent:
        case K::UpsertContact:
        case K::DeleteContact:
        case K::UpsertTask:
        case K::DeleteTask:
            return wrap(prepare_collaboration(c, row, account));
        // These kinds get Invalid, which settles_at_claim accepts, so such a row is marked failed
        // and does not hold up the ones queued behind it.
        case K::SetKeywords:
        case K::Move:
        case K::Copy:
        case K::CreateFolder:
        case K::SetOof:
            break;
    }
    return std::unexpected(StoreError::invalid("Outbound operation is not supported yet"));
}

// The numbers given to the errors are column positions in begin_replay's SELECT: id 0, kind 1,
// payload_json 2, attempts 3, created_at 4. Reordering that list means changing them here.
sqlite::Result<ClaimedRow> claimed_row(const sqlite::Statement& s) {
    sql::Row r(s);
    ClaimedRow row;
    row.id = r.get<std::int64_t>("id");
    auto kind_text = r.get<std::string>("kind");
    // Read as bytes: a payload that is not UTF-8 is refused by the checks, not by the read,
    // so that it settles instead of failing every claim of the account.
    const auto payload = r.get<sqlite::Bytes>("payload_json");
    row.payload.assign(payload.begin(), payload.end());
    const auto attempts = r.get<std::int64_t>("attempts");
    const auto created = r.get<std::int64_t>("created_at");
    if (!r.ok())
        return r.finish(std::move(row));
    if (row.id <= 0)
        r.fail(sqlite::Error::out_of_range(0, row.id));
    else if (attempts < 0 || attempts > std::numeric_limits<std::uint32_t>::max())
        r.fail(sqlite::Error::out_of_range(3, attempts));
    else if (auto at = lib::datetime_from_unix(created); !at)
        r.fail(sqlite::Error::out_of_range(4, created));
    else
        row.created_at = *at;
    // Out-of-range counts have already failed the row, so the cast result matters only for values
    // that fit.
    row.attempts = static_cast<std::uint32_t>(attempts < 0 ? 0 : attempts);
    if (r.ok()) {
        auto kind = op_kind_from_json(kind_text);
        if (!kind)
            r.fail(sqlite::Error::conversion(1, "kind"));
        else
            row.kind = *kind;
    }
    return r.finish(std::move(row));
}

// A row the checks refuse can never be replayed; transient store failures can pass.
bool settles_at_claim(const StoreError& e) {
    switch (e.kind()) {
        case StoreErrorKind::Json:
        case StoreErrorKind::Invalid:
        case StoreErrorKind::Conflict:
        case StoreErrorKind::NotFound:
        case StoreErrorKind::Forbidden:
        case StoreErrorKind::Unsupported:
            return true;
        case StoreErrorKind::Sql:
            // A lookup that found no row is taken as final, so the change is settled. Other SQL
            // errors leave the row queued for another call.
            return e.sql_error().is_no_rows();
        default:
            return false;
    }
}

// Gets only errors that settles_at_claim accepted, so Sql here means that no row was found, which
// is why it shares its text with NotFound.
std::string refusal_text(const StoreError& e) {
    switch (e.kind()) {
        case StoreErrorKind::Json:
            return "The queued change cannot be read: " + e.json_error().message;
        case StoreErrorKind::Sql:
        case StoreErrorKind::NotFound:
            return "The queued change names an item that no longer exists";
        default:
            if (!e.text().empty())
                return std::string(e.text());
            return e.debug_text();
    }
}

// Fails the refused row in a transaction of its own and restores what it hid.
StoreResult<void> fail_refused_row(const Store& store, std::int64_t account, const ClaimedRow& row,
                                   std::string_view text) {
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // The claim did not go through, so the row still has its old state, either pending or
        // inflight, and its old attempts count. If another claim has raised the count since,
        // nothing matches and the call ends in a conflict.
        auto n = sql::execute(c,
                              "UPDATE local_ops SET state='failed',last_error=?3 WHERE id=?1 AND "
                              "account_id=?2 AND state IN('pending','inflight') AND attempts=?4",
                              row.id, account, text, static_cast<std::int64_t>(row.attempts));
        if (!n)
            return std::unexpected(n.error());
        if (*n != 1)
            return std::unexpected(StoreError::conflict("Replay attempt changed"));
        // pending_purge holds the id of the operation that hides a row: refusing operation 42
        // brings back the rows marked 42 and leaves those marked 43. Table names cannot be bound
        // as SQL parameters, so they come from this fixed list.
        for (std::string_view table : {"messages", "folders"}) {
            auto r = sql::execute(
                c, fmt::format("UPDATE {} SET pending_purge=NULL WHERE pending_purge=?1", table),
                row.id);
            if (!r)
                return std::unexpected(r.error());
        }
        if (row.kind == K::Delete && !row.payload.starts_with('[')) {
            auto discard = records::DraftDiscardPayload::from_json(row.payload);
            // The payload may be the very thing that was refused. If it cannot be parsed there is
            // no draft id to restore, and the row still gets settled.
            if (discard) {
                auto r =
                    sql::execute(c, "UPDATE messages SET discarded=0 WHERE id=?1 AND account_id=?2",
                                 discard->draft_id.value(), account);
                if (!r)
                    return std::unexpected(r.error());
            }
        }
        // The server's state replaces whatever the change had shown locally.
        auto r = sql::execute(c, "UPDATE folders SET sync_token=NULL WHERE account_id=?1", account);
        if (!r)
            return std::unexpected(r.error());
        return folders::recount_account_folders(c, account);
    });
}

}  // namespace

// Keeps store and account_id, so the object can be used for the account's next claim. Code that
// needs operation_id or draft_id afterwards must copy them first.
void ActiveReplay::clear() {
    empty = true;
    operation_id = 0;
    attempts = 0;
    is_deletion = false;
    discard = false;
    draft_id = 0;
    draft_upload.reset();
    send.reset();
    collaboration.reset();
    folder_action.reset();
}

std::string_view flag_failure_text(FlagReplayFailure failure) {
    switch (failure) {
        case FlagReplayFailure::Conflict:
            return "An older mail change conflicted with the server. Server flags were restored.";
        case FlagReplayFailure::Missing:
            return "Some mail changes could not be applied because messages no longer exist on the "
                   "server.";
        case FlagReplayFailure::Forbidden:
            return "The server did not permit a mail change. Server flags were restored.";
        case FlagReplayFailure::Unsupported:
            return "The server does not support a requested mail change. Server flags were "
                   "restored.";
    }
    return {};
}

// Returns false, not an error, if the row is no longer inflight under this attempt number. Attempt
// 3 thus cannot settle a row that has since been claimed as attempt 4.
StoreResult<bool> settle_attempt(sqlite::Connection& c, const ActiveReplay& active,
                                 std::string_view state, std::optional<std::string_view> error) {
    auto n = sql::execute(c,
                          "UPDATE local_ops SET state=?4,last_error=?5 WHERE id=?1 AND "
                          "account_id=?2 AND state='inflight' AND attempts=?3",
                          active.operation_id, active.account_id,
                          static_cast<std::int64_t>(active.attempts), state, error);
    if (!n)
        return std::unexpected(n.error());
    return *n == 1;
}

// In the subquery id means accounts.id. Folders of EWS accounts keep their tokens, and so do those
// whose account has no row in accounts.
StoreResult<void> clear_sync_tokens_unless_ews(sqlite::Connection& c, std::int64_t account_id) {
    auto r = sql::execute(c,
                          "UPDATE folders SET sync_token=NULL WHERE account_id=?1 AND "
                          "EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind<>'ews')",
                          account_id);
    if (!r)
        return std::unexpected(r.error());
    return {};
}

StoreResult<std::optional<ReplayOperation>> begin_replay(ActiveReplay& active) {
    if (!active.empty)
        return std::unexpected(StoreError::conflict("A replay operation is still active"));
    // The lowest id comes first, one row per pass, so an account's changes are claimed in id
    // order. The cast to BLOB lets claimed_row read a payload that is not valid text.
    static const std::string select = fmt::format(
        "SELECT id,kind,CAST(payload_json AS BLOB) AS payload_json,attempts,created_at FROM "
        "local_ops WHERE account_id=?1 AND "
        "{} ORDER BY id LIMIT 1",
        kPendingOutbound);
    for (;;) {
        // Collects the claim's data apart from active, which therefore stays empty if the
        // transaction fails. refused and refusal live outside the lambda because they have to
        // outlast it.
        ActiveReplay fill(active.store, active.account_id);
        std::optional<ClaimedRow> refused;
        std::optional<StoreError> refusal;
        auto claimed = write_transaction(
            active.store, [&](sqlite::Connection& c) -> StoreResult<std::optional<Prepared>> {
                auto rows = sql::query_all(c, select, claimed_row, active.account_id);
                if (!rows)
                    return std::unexpected(rows.error());
                if (rows->empty())
                    return std::nullopt;
                ClaimedRow& row = rows->front();
                auto prepared = prepare(c, row, fill);
                // The count is raised by one below and must still fit uint32_t, so 4294967295 is
                // refused while 4294967294 is claimed a last time. An unconfirmed send is exempt
                // because its count is not raised.
                if (prepared && !prepared->settled_unconfirmed &&
                    row.attempts == std::numeric_limits<std::uint32_t>::max())
                    prepared = std::unexpected(StoreError::invalid("Replay attempts exhausted"));
                if (!prepared) {
                    if (settles_at_claim(prepared.error())) {
                        refused = std::move(row);
                        refusal = prepared.error();
                    }
                    return std::unexpected(prepared.error());
                }
                // prepare has failed this row within the same transaction. Returning success lets
                // that update commit.
                if (prepared->settled_unconfirmed) {
                    fill.operation_id = row.id;
                    return std::optional(std::move(*prepared));
                }
                auto n = sql::execute(
                    c,
                    "UPDATE local_ops SET state='inflight',attempts=?1,last_error=NULL WHERE id=?2",
                    static_cast<std::int64_t>(row.attempts) + 1, row.id);
                if (!n)
                    return std::unexpected(n.error());
                fill.operation_id = row.id;
                fill.attempts = row.attempts + 1;
                return std::optional(std::move(*prepared));
            });
        // Without a refused row the error does not settle anything, and the caller gets it as it
        // is. A refusal is written and published, then the loop selects again.
        if (!claimed) {
            if (!refused)
                return std::unexpected(claimed.error());
            const std::string text = refusal_text(*refusal);
            if (auto failed = fail_refused_row(active.store, active.account_id, *refused, text);
                !failed)
                return std::unexpected(failed.error());
            changes::publish_item_pair(active.store, active.account_id);
            changes::publish_outbox_change(active.store, active.account_id, refused->id);
            continue;
        }
        if (!*claimed)
            return std::nullopt;
        Prepared& p = **claimed;
        // active stays empty here, so the caller has nothing to settle and may call again at once.
        if (p.settled_unconfirmed) {
            changes::publish(active.store,
                             changes::message_change(active.account_id, p.unconfirmed_draft));
            changes::publish_outbox_change(active.store, active.account_id, fill.operation_id);
            return std::optional(std::move(p.operation));
        }
        active.operation_id = fill.operation_id;
        active.attempts = fill.attempts;
        active.draft_id = fill.draft_id;
        // Copies what later steps need into active, as the operation itself is moved to the caller
        // afterwards. Flag changes have no branch and are tracked by operation id and attempts
        // alone, while a draft discard sets both is_deletion and discard.
        std::visit(
            [&](auto& op) {
                using T = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<T, ReplayDeletion>) {
                    active.is_deletion = true;
                } else if constexpr (std::is_same_v<T, ReplayDraftDiscard>) {
                    active.is_deletion = true;
                    active.discard = true;
                } else if constexpr (std::is_same_v<T, ReplayFolderAction>) {
                    active.folder_action = op.operation;
                } else if constexpr (std::is_same_v<T, ReplayDraft>) {
                    active.draft_upload = op.upload;
                } else if constexpr (std::is_same_v<T, ReplaySend>) {
                    active.send = op.submission;
                } else if constexpr (std::is_same_v<T, ReplayCollaboration>) {
                    active.collaboration = op.operation;
                }
            },
            p.operation);
        active.empty = false;
        return std::optional(std::move(p.operation));
    }
}

}  // namespace quillmere::store::outbox
