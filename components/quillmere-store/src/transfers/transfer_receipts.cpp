/*
 * Records that a transferred message has arrived at its destination, then clears away the local
 * copy of its source. Verification compares the provider's header and the MIME bytes with the
 * item's stored fingerprint, writes the destination row and moves the job item forward. Once the
 * source is gone remotely, the cleanup either moves the same local row to the target folder or
 * deletes the source row. The cleanup requires the destination receipt and an item at the right
 * step. Row changes, folder counts and job steps of one call share one write transaction, and
 * change notices go out after it has succeeded.
 */
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::store::transfers {

namespace {

// Reads the job's whole item list and scans it for `seq`, so the cost grows with the size of the
// job. An unknown `seq` gives not_found, while a failed read keeps its own error.
StoreResult<JobItem> item_at(const Store& store, std::int64_t job_id, std::uint32_t seq) {
    auto items = read_job_items(store, job_id);
    if (!items)
        return std::unexpected(std::move(items.error()));
    for (auto& item : *items)
        if (item.seq == seq)
            return std::move(item);
    return std::unexpected(StoreError::not_found());
}

// The first folder of the job's target scope.
StoreResult<std::int64_t> target_folder_of(const Store& store, std::int64_t job_id,
                                           std::string_view missing) {
    auto job = get_job(store, job_id);
    if (!job)
        return std::unexpected(std::move(job.error()));
    // `front()` needs at least one element, so an empty scope stops here with the text the caller
    // chose. With folder ids 7 and 9 the result is 7.
    if (job->target.folder_ids.empty())
        return std::unexpected(StoreError::invalid(missing));
    return job->target.folder_ids.front().value();
}

// An item that stands at `step` with its destination receipt, and the job's target folder.
StoreResult<std::pair<JobItem, std::int64_t>> item_at_step(const Store& store, std::int64_t job_id,
                                                           std::uint32_t seq, JobItemStep step,
                                                           std::string_view changed) {
    auto item = item_at(store, job_id, seq);
    if (!item)
        return std::unexpected(std::move(item.error()));
    // A failed or skipped item is refused even when its step matches, because the step alone does
    // not show that the work may go on.
    if (item->step != step || item->failed || item->skipped)
        return std::unexpected(StoreError::conflict(changed));
    // cleanup_in dereferences `item.target` without a check of its own and relies on this one.
    if (!item->target)
        return std::unexpected(StoreError::invalid("Missing destination receipt"));
    auto target_folder = target_folder_of(store, job_id, "Missing target folder");
    if (!target_folder)
        return std::unexpected(std::move(target_folder.error()));
    return std::pair{std::move(*item), *target_folder};
}

// Compares the account and the remote id but leaves the revision out, so a message whose revision
// has moved on still counts as the same message.
bool same_message(const RemoteRef& a, const RemoteRef& b) {
    return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

// Maps to the numbers stored in `messages.importance`: Low is -1, Normal 0 and High 1. The zero
// matters, since the marks update below treats a stored 0 as unset and lets the source's value
// replace it.
std::int64_t importance_value(records::Importance importance) {
    switch (importance) {
        case records::Importance::Low:
            return -1;
        case records::Importance::High:
            return 1;
        case records::Importance::Normal:
            break;
    }
    return 0;
}

// `took_blob` tells the caller that the row now points at the staged body, so a blob reference has
// to be retained in the same transaction.
struct Recorded {
    std::int64_t id = 0;
    bool took_blob = false;
};

// Creates the destination row or completes one that already exists for the receipt's account and
// remote id, then merges in the source's categories and marks. Must run inside the caller's write
// transaction, because an error can come after some rows have been written.
StoreResult<Recorded> record_destination_message(sqlite::Connection& c, const Folder& folder,
                                                 const RemoteRef& receipt, std::int64_t job_id,
                                                 const blobs::BlobRef& blob, std::uint64_t size,
                                                 const mime::MessageSummary& summary,
                                                 const contracts::provider::MessageHeader& header,
                                                 records::SearchDocument document,
                                                 const records::TransferSource& source) {
    using Existing = std::tuple<std::int64_t, std::optional<sqlite::Bytes>, std::int64_t, bool>;
    // The last column is the busy flag. A row in flight for job 5 is free when `job_id` is 5 and
    // busy when it is 6. A draft or submission key in the sidecar also makes it busy, even one
    // holding JSON null, for which json_type returns the text 'null'.
    auto existing = sql::query_optional(
        c,
        "SELECT id,blob_hash,folder_id,(in_flight_job_id IS NOT NULL AND in_flight_job_id<>?3) "
        "OR json_type(sidecar_json,'$.draft') IS NOT NULL OR json_type(sidecar_json,"
        "'$.submission') IS NOT NULL FROM messages WHERE account_id=?1 AND remote_id=?2",
        sql::columns<std::int64_t, std::optional<sqlite::Bytes>, std::int64_t, bool>,
        receipt.account_id.value(), receipt.remote_id, job_id);
    if (!existing)
        return std::unexpected(std::move(existing.error()));
    Recorded recorded;
    // A new row's revision goes with the marks below: each statement on the row writes all of
    // it again.
    std::optional<std::string> new_rev;
    // Stays empty when the row is new, since a message that was not there had no share in a
    // folder.
    folders::FolderShares before;
    if (*existing) {
        const std::int64_t present[] = {std::get<0>(**existing)};
        // The shares have to be read before the first write to the row, or the comparison at the
        // end would miss what this call changed.
        auto shares = folders::folder_shares(c, folder.account_id.value(), present);
        if (!shares)
            return std::unexpected(std::move(shares.error()));
        before = std::move(*shares);
    }
    if (*existing) {
        const Existing& row = **existing;
        const auto& [id, blob_hash, folder_id, busy] = row;
        if (busy)
            return std::unexpected(
                StoreError::conflict("Destination message has another active operation"));
        auto local = LocalId::from_row_id(id);
        if (!local)
            return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        // A body already stored is kept. An equal hash passes and leaves `took_blob` false, so no
        // second reference is taken for it; a different hash is a conflict.
        if (blob_hash &&
            !std::equal(blob_hash->begin(), blob_hash->end(), blob.begin(), blob.end()))
            return std::unexpected(
                StoreError::conflict("Destination canonical MIME cannot be overwritten"));
        // A row whose main folder is another one keeps that folder and gains the target as an
        // extra membership. OR IGNORE lets a repeated call pass when the membership is already
        // there.
        if (folder_id != folder.id.value()) {
            auto joined = sql::execute(
                c, "INSERT OR IGNORE INTO message_folders(message_id,folder_id) VALUES(?1,?2)", id,
                folder.id.value());
            if (!joined)
                return std::unexpected(std::move(joined.error()));
        }
        // The row was known without its body, so the body and its search document are filled in
        // now.
        if (!blob_hash) {
            auto sidecar = records::MessageSidecar::load(c, id);
            if (!sidecar)
                return std::unexpected(std::move(sidecar.error()));
            if (!sidecar->index)
                return std::unexpected(StoreError::invalid("Missing destination search index"));
            // Removal needs the terms that were indexed earlier, which is why the old index is
            // loaded from the sidecar and taken out before the new document is added.
            if (auto r = search::remove_document(c, id, *sidecar->index); !r)
                return std::unexpected(std::move(r.error()));
            if (auto r = search::add_and_keep_document(c, id, document); !r)
                return std::unexpected(std::move(r.error()));
            // The same digest goes into `blob_hash` and `fingerprint`, so the row's body and its
            // identity agree from here on.
            const sqlite::Bytes hash(blob.begin(), blob.end());
            auto body = sql::execute(c,
                                     "UPDATE messages SET blob_hash=?2,fingerprint=?2,"
                                     "body_cached=1 WHERE id=?1",
                                     id, hash);
            if (!body)
                return std::unexpected(std::move(body.error()));
            recorded.took_blob = true;
        }
        recorded.id = local->value();
    } else {
        // No row has this remote id yet, so one is inserted with the date, flags and keywords the
        // provider reported, not those of the source.
        MessageImport import;
        import.meta = contracts::model::MessageMeta{
            .received_at = header.received_at,
            .flags = header.flags,
            .keywords = {header.keywords.begin(), header.keywords.end()},
        };
        import.fingerprint = blob;
        auto id = messages::insert_message(c, folder.id.value(), folder.account_id.value(), import,
                                           size, summary, std::move(document), receipt.remote_id);
        if (!id)
            return std::unexpected(std::move(id.error()));
        // An inserted row takes the staged blob as its body, so the caller has a reference to
        // retain.
        recorded = Recorded{id->value(), true};
        new_rev = header.remote.remote_rev;
    }
    const auto id = recorded.id;
    // INSERT from SELECT adds nothing when the category no longer exists, where plain values would
    // try to link a missing id. A category the message already has is ignored.
    for (const auto& category : source.categories) {
        auto added = sql::execute(c,
                                  "INSERT OR IGNORE INTO message_categories(message_id,"
                                  "category_id) SELECT ?1,id FROM categories WHERE id=?2",
                                  id, category.value());
        if (!added)
            return std::unexpected(std::move(added.error()));
    }
    // Values already on the destination win. A stored due date of 300 keeps both itself and its
    // done flag, while NULL takes both from the source. SQLite evaluates the right-hand sides
    // against the old row, so the CASE sees the old `followup_due` although that column is set in
    // the same statement. A null `new_rev` leaves `remote_rev` as it was.
    auto marks = sql::execute(
        c,
        "UPDATE messages SET followup_done=CASE WHEN followup_due IS NULL THEN ?3 ELSE "
        "followup_done END,followup_due=COALESCE(followup_due,?2),importance=CASE WHEN "
        "importance=0 THEN ?4 ELSE importance END,remote_rev=coalesce(?5,remote_rev),"
        "os_index_state='stale',os_index_at=NULL WHERE id=?1",
        id, source.followup_due, source.followup_done, importance_value(source.importance),
        new_rev);
    if (!marks)
        return std::unexpected(std::move(marks.error()));
    // The second reading comes after the last write to the row, and the counts are adjusted from
    // the difference between the two.
    const std::int64_t changed[] = {id};
    auto after = folders::folder_shares(c, folder.account_id.value(), changed);
    if (!after)
        return std::unexpected(std::move(after.error()));
    if (auto r = folders::apply_share_change(c, before, *after); !r)
        return std::unexpected(std::move(r.error()));
    return recorded;
}

}  // namespace

// Checks the destination copy against the staged source, stores it locally and returns its local
// id. Without `reach` the item's step is left alone; with it the item moves on in the same
// transaction that writes the message.
StoreResult<LocalId> verify_destination_receipt(const Store& store, std::int64_t job_id,
                                                std::uint32_t seq, DestinationCopy copy,
                                                const contracts::provider::MessageHeader& header,
                                                std::optional<JobItemStep> reach,
                                                CountAttempt count) {
    auto item = item_at(store, job_id, seq);
    if (!item)
        return std::unexpected(std::move(item.error()));
    // Verified is accepted as well as Imported, so the call can be repeated for an item that has
    // already passed this check.
    const bool active =
        (item->step == JobItemStep::Imported || item->step == JobItemStep::Verified) &&
        !item->failed && !item->skipped;
    if (!active)
        return std::unexpected(StoreError::conflict("Destination has no active import receipt"));
    if (!item->target)
        return std::unexpected(StoreError::invalid("Missing destination receipt"));
    if (!item->fingerprint)
        return std::unexpected(StoreError::invalid("Missing staged MIME"));
    const auto& receipt = *item->target;
    // The comparisons run from cheap to costly and stop at the first mismatch. The digest the
    // caller supplied has to match, and the bytes are then hashed again here, so a digest that
    // does not belong to these bytes is noticed.
    const bool matches = same_message(header.remote, receipt) && header.size == copy.mime.size() &&
                         copy.digest == *item->fingerprint &&
                         contracts::support::sha256(copy.mime) == *item->fingerprint;
    // A null summary ends here too, because the search document and the row are built from it
    // below.
    if (!matches || copy.summary == nullptr)
        return std::unexpected(
            StoreError::conflict("Destination MIME does not match the staged source"));
    auto folder_id = target_folder_of(store, job_id, "Missing destination folder");
    if (!folder_id)
        return std::unexpected(std::move(folder_id.error()));
    auto folder = folders::get_folder(store, *folder_id);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    // The provider has to report the message in the folder the job targets. A matching body in
    // another folder is still a conflict.
    if (!same_message(header.folder, folder->remote))
        return std::unexpected(
            StoreError::conflict("Destination receipt belongs to another folder"));
    // The row that takes the body takes its reference in the same transaction; the staged blob
    // holds blob_lock until that transaction has ended.
    std::optional<blobs::StagedBlob> blob;
    if (auto staged = blobs::stage_blob(store, copy.mime); staged)
        blob.emplace(std::move(*staged));
    else
        return std::unexpected(std::move(staged.error()));
    // The size is read first because the MIME is let go on the next lines. Code below this point
    // must use `size` and the staged blob instead of `copy.mime`.
    const std::uint64_t size = copy.mime.size();
    copy.mime = {};
    copy.owner.reset();
    // The body text is handed over with a move, so nothing later should count on
    // `copy.summary->body_text` still holding it.
    auto document = SearchDocument::build(copy.summary->header, std::move(copy.summary->body_text));
    // Stays empty when the job itself was not touched, and then no job change is published.
    std::optional<TransferPlan> advanced;
    auto recorded = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Recorded> {
        // `document` is moved into this call, so the lambda can do its work only once.
        auto row =
            record_destination_message(c, *folder, receipt, job_id, blob->ref(), size,
                                       *copy.summary, header, std::move(document), item->source);
        // A row that already had this body keeps the reference it holds; retaining again would
        // count one row twice.
        if (row && row->took_blob) {
            if (auto retained = blob->retain(c); !retained)
                return std::unexpected(std::move(retained.error()));
        }
        // An error leaves here, and so does a call that neither counts an attempt nor moves the
        // step, which spares it the read of the plan.
        if (!row || (!reach && count == CountAttempt::No))
            return row;
        auto plan = read_message_plan(c, job_id);
        if (!plan)
            return std::unexpected(std::move(plan.error()));
        if (count == CountAttempt::Yes) {
            if (auto r = count_attempt_in(c, job_id, seq); !r)
                return std::unexpected(std::move(r.error()));
        }
        // The item goes one step at a time. From Imported with `reach` at Done, this call takes it
        // to Verified and the next one to Done. An item that was already Verified skips this call.
        if (reach && item->step == JobItemStep::Imported) {
            auto r = advance_item(c, *plan, job_id, seq, JobItemStep::Imported,
                                  JobItemStep::Verified, std::nullopt);
            if (!r)
                return std::unexpected(std::move(r.error()));
        }
        // With `reach` at Verified there is nothing left to do after the step above.
        if (reach && *reach != JobItemStep::Verified) {
            auto r =
                advance_item(c, *plan, job_id, seq, JobItemStep::Verified, *reach, std::nullopt);
            if (!r)
                return std::unexpected(std::move(r.error()));
        }
        advanced = std::move(plan->plan);
        return row;
    });
    // Dropped before the result is looked at, so the blob lock is released on success and failure
    // alike and is not held while changes are published.
    blob.reset();
    if (!recorded)
        return std::unexpected(std::move(recorded.error()));
    if (advanced)
        changes::publish_job_change(store, job_id, *advanced);
    changes::publish(store, StoreChange{.folder_id = folder->id.value(),
                                        .ids = {recorded->id},
                                        .account_id = folder->account_id.value(),
                                        .action = ChangeAction::Upserted,
                                        .entity = ChangeEntity::Message});
    // The dereference needs no check: the id of an existing row went through from_row_id earlier,
    // and that of a new row came out of a LocalId.
    return *LocalId::from_row_id(recorded->id);
}

namespace {

// What a cleanup did to the source row, kept for the notice sent after the commit: Changed when
// the row was moved to the target folder, Removed when it was deleted.
struct CleanupOutcome {
    std::int64_t account_id = 0;
    ChangeAction action = ChangeAction::Changed;
};

// The cleanup of an item whose source removal is confirmed, inside the caller's transaction.
StoreResult<std::optional<CleanupOutcome>> cleanup_in(sqlite::Connection& c, const JobItem& item,
                                                      std::int64_t target_folder) {
    const auto& source = item.source;
    const std::int64_t source_id = source.id.value();
    auto row = sql::query_optional(
        c, "SELECT account_id,remote_id,blob_hash,thread_id FROM messages WHERE id=?1",
        sql::columns<std::int64_t, std::string, std::optional<sqlite::Bytes>,
                     std::optional<std::int64_t>>,
        source_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    // Already gone locally: nothing to apply.
    if (!*row)
        return std::optional<CleanupOutcome>{};
    // The local row must still stand for the remote message the item recorded. A row that now
    // carries another remote id must not be moved or deleted.
    const auto& [account_id, remote_id, blob_hash, thread_id] = **row;
    bool same =
        account_id == source.remote.account_id.value() && remote_id == source.remote.remote_id;
    // A stored body must also match the item's fingerprint. The size is checked first because
    // std::equal reads as many bytes from the fingerprint as `blob_hash` has. A row without a body
    // passes on its identity alone.
    if (same && blob_hash)
        same = item.fingerprint && blob_hash->size() == 32 &&
               std::equal(blob_hash->begin(), blob_hash->end(), item.fingerprint->begin());
    if (!same)
        return std::unexpected(StoreError::conflict("Source identity changed before cleanup"));
    CleanupOutcome done{account_id, ChangeAction::Changed};
    const std::int64_t changed[] = {source_id};
    // Taken before the row is moved or deleted, as its present folders cannot be worked out
    // afterwards.
    auto before = folders::folder_shares(c, account_id, changed);
    if (!before)
        return std::unexpected(std::move(before.error()));
    // The message kept its account and remote id through the transfer, so one local row is both
    // source and destination. Deleting it would lose the transferred message, hence the change of
    // folder.
    if (same_message(*item.target, source.remote)) {
        auto moved = sql::execute(c,
                                  "UPDATE messages SET folder_id=?2,os_index_state="
                                  "'stale',os_index_at=NULL WHERE id=?1",
                                  source_id, target_folder);
        if (!moved)
            return std::unexpected(std::move(moved.error()));
        // Verification may have added the target as an extra membership of this row. With
        // `folder_id` now naming the target, that entry would repeat it, and the other entries
        // belong to places the message has left.
        auto left = sql::execute(c, "DELETE FROM message_folders WHERE message_id=?1", source_id);
        if (!left)
            return std::unexpected(std::move(left.error()));
    } else {
        // The destination has a row of its own, so this one goes. Its search terms are loaded and
        // removed while the row still exists.
        auto sidecar = records::MessageSidecar::load(c, source_id);
        if (!sidecar)
            return std::unexpected(std::move(sidecar.error()));
        if (!sidecar->index)
            return std::unexpected(StoreError::invalid("Missing source search index"));
        if (auto r = search::remove_document(c, source_id, *sidecar->index); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = sql::execute(c, "DELETE FROM messages WHERE id=?1", source_id); !r)
            return std::unexpected(std::move(r.error()));
        // The hash was read before the row was deleted, so the reference it held can still be
        // given back.
        if (blob_hash && blob_hash->size() == 32) {
            blobs::BlobRef hash{};
            std::copy(blob_hash->begin(), blob_hash->end(), hash.begin());
            if (auto r = blobs::release_blob_ref(c, hash); !r)
                return std::unexpected(std::move(r.error()));
        }
        // The thread goes when its last message has gone. This has to follow the message's
        // deletion, or NOT EXISTS would still find that message.
        if (thread_id) {
            auto r = sql::execute(c,
                                  "DELETE FROM threads WHERE id=?1 AND NOT EXISTS("
                                  "SELECT 1 FROM messages WHERE thread_id=?1)",
                                  *thread_id);
            if (!r)
                return std::unexpected(std::move(r.error()));
        }
        done.action = ChangeAction::Removed;
    }
    // A deleted row no longer has shares here, so its old ones are taken off the counts; a moved
    // row shows its new folder instead.
    auto after = folders::folder_shares(c, account_id, changed);
    if (!after)
        return std::unexpected(std::move(after.error()));
    if (auto r = folders::apply_share_change(c, *before, *after); !r)
        return std::unexpected(std::move(r.error()));
    return std::optional<CleanupOutcome>{done};
}

// Sends nothing when the cleanup found no row. The notice carries no folder id, only the account
// and the message.
void publish_cleanup(const Store& store, std::int64_t source_id,
                     const std::optional<CleanupOutcome>& outcome) {
    if (outcome)
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = {source_id},
                                            .account_id = outcome->account_id,
                                            .action = outcome->action,
                                            .entity = ChangeEntity::Message});
}

}  // namespace

// Runs the local cleanup for an item standing at SourceDeleted and leaves that step as it is.
// Calling it again succeeds: a deleted row is simply not found, and a moved one is given the same
// folder again.
StoreResult<void> apply_source_cleanup(const Store& store, std::int64_t job_id, std::uint32_t seq) {
    auto at = item_at_step(store, job_id, seq, JobItemStep::SourceDeleted,
                           "Source cleanup has not been confirmed");
    if (!at)
        return std::unexpected(std::move(at.error()));
    const auto& [item, target_folder] = *at;
    // An empty transaction is committed when the source is already gone locally.
    auto outcome = write_transaction(
        store, [&](sqlite::Connection& c) { return cleanup_in(c, item, target_folder); });
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    publish_cleanup(store, item.source.id.value(), *outcome);
    return {};
}

// Records that the source has been removed remotely and cleans up locally, taking the item from
// Verified through SourceDeleted to Done in one transaction.
StoreResult<void> confirm_source_removal(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                         CountAttempt count) {
    auto at =
        item_at_step(store, job_id, seq, JobItemStep::Verified, "Transfer checkpoint changed");
    if (!at)
        return std::unexpected(std::move(at.error()));
    const auto& [item, target_folder] = *at;
    // Carries the plan and the cleanup's outcome out of the transaction, since both are published
    // only after it has ended.
    struct Confirmed {
        TransferPlan plan;
        std::optional<CleanupOutcome> outcome;
    };
    auto confirmed = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Confirmed> {
        auto plan = read_message_plan(c, job_id);
        if (!plan)
            return std::unexpected(std::move(plan.error()));
        if (count == CountAttempt::Yes) {
            if (auto r = count_attempt_in(c, job_id, seq); !r)
                return std::unexpected(std::move(r.error()));
        }
        auto removed = advance_item(c, *plan, job_id, seq, JobItemStep::Verified,
                                    JobItemStep::SourceDeleted, std::nullopt);
        if (!removed)
            return std::unexpected(std::move(removed.error()));
        auto outcome = cleanup_in(c, item, target_folder);
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        // Done is reached only after the cleanup has succeeded. If cleanup fails, the steps above
        // are undone with it.
        auto done = advance_item(c, *plan, job_id, seq, JobItemStep::SourceDeleted,
                                 JobItemStep::Done, std::nullopt);
        if (!done)
            return std::unexpected(std::move(done.error()));
        return Confirmed{std::move(plan->plan), std::move(*outcome)};
    });
    if (!confirmed) {
        // A database error is returned at once, without trying another write. Other errors, such
        // as a changed source identity, go on to the checkpoint below, which gets `count` again
        // because the attempt counted above was lost with the failed transaction.
        if (confirmed.error().kind() == StoreErrorKind::Sql)
            return std::unexpected(std::move(confirmed.error()));
        // The removal is a fact whatever the cleanup met: keep it on record.
        auto kept = record_item_checkpoint(store, job_id, seq, JobItemStep::Verified,
                                           JobItemStep::SourceDeleted, std::nullopt, count);
        if (!kept)
            return std::unexpected(std::move(kept.error()));
        // The caller still gets the cleanup's error although the checkpoint was saved. The item
        // now stands at SourceDeleted, the step apply_source_cleanup asks for.
        return std::unexpected(std::move(confirmed.error()));
    }
    publish_cleanup(store, item.source.id.value(), confirmed->outcome);
    changes::publish_job_change(store, job_id, confirmed->plan);
    return {};
}

// Looks up the source's search index and hands the deletion to delete_moved_source, together with
// the job and item it belongs to.
StoreResult<void> delete_verified_sources(const Store& store, std::int64_t job_id,
                                          std::uint32_t seq) {
    auto item = item_at(store, job_id, seq);
    if (!item)
        return std::unexpected(std::move(item.error()));
    const std::int64_t message_id = item->source.id.value();
    std::optional<SearchDocument> document;
    {
        // The block ends the reader's life before delete_moved_source is called on the same store.
        auto reader = store.reader();
        if (!reader)
            return std::unexpected(std::move(reader.error()));
        auto present = sql::query_row<bool>(
            reader->connection(), "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1)", message_id);
        if (!present)
            return std::unexpected(std::move(present.error()));
        // A source that is already gone counts as success, so a repeated call does no harm.
        if (!*present)
            return {};
        auto sidecar = records::MessageSidecar::load(reader->connection(), message_id);
        if (!sidecar)
            return std::unexpected(std::move(sidecar.error()));
        document = std::move(sidecar->index);
    }
    // Reached only for a row that exists, so an empty document means the index is missing from its
    // sidecar, not that the message is gone.
    if (!document)
        return std::unexpected(StoreError::invalid("Missing source search index"));
    return delete_moved_source(store, message_id, *document, MovedItem{job_id, seq});
}

}  // namespace quillmere::store::transfers
