// One try of one item: staging, import, destination verification, source removal, cleanup.
#include <utility>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/body_cache.hpp"
#include "steps.hpp"

namespace quillmere::transfer::lib {

namespace {

using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using contracts::provider::MailProvider;
using detail::run_step;
using detail::Writes;
using store::transfers::kMaxMessageBytes;
using S = JobItemStep;

// Compares account and remote id and leaves out the reference's remaining field, so a receipt
// built without that field still matches the planned source. The removal phase relies on this to
// tell whether the copy is the source itself.
bool same_identity(const RemoteRef& a, const RemoteRef& b) {
    return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

// Moves the bytes into one shared, read-only buffer. Steps and parsers can then hold the message
// by copying a pointer, without duplicating the body.
Content share(contracts::support::Bytes bytes) {
    return std::make_shared<const contracts::support::Bytes>(std::move(bytes));
}

// Reads at most kMaxMessageBytes and returns the shared form. The step captures its own store
// handle and digest, so it does not refer back to this frame's parameters.
TransferTask<Content> read_blob(const TransferContext& ctx, contracts::support::Digest digest) {
    auto step = [store = ctx.store, digest] {
        return store::blobs::read_blob_limited(store, digest, kMaxMessageBytes);
    };
    auto bytes = co_await run_step(ctx, std::move(step), Writes::No);
    if (!bytes)
        co_return std::unexpected(std::move(bytes.error()));
    co_return share(std::move(*bytes));
}

// The staged bytes owned by the caller, for a request that takes them.
TransferTask<contracts::support::Bytes> read_blob_owned(const TransferContext& ctx,
                                                        contracts::support::Digest digest) {
    auto step = [store = ctx.store, digest] {
        return store::blobs::read_blob_limited(store, digest, kMaxMessageBytes);
    };
    co_return co_await run_step(ctx, std::move(step), Writes::No);
}

// Turns a local folder row id into the folder with its remote reference, which both parsing and
// relocating the source need.
TransferTask<store::Folder> read_folder(const TransferContext& ctx, std::int64_t folder_id) {
    auto step = [store = ctx.store, folder_id] {
        return store::folders::get_folder(store, folder_id);
    };
    co_return co_await run_step(ctx, std::move(step), Writes::No);
}

// Part of one try: what the next phase starts from, or the end of the try.
enum class Next : std::uint8_t { Go, Stop };

// Reads the copy back by the receipt and proves it equal to the staged source, then lets the
// store record it and move the entry on to `reach` in the same commit.
TransferTask<void> verify_destination(const TransferContext& ctx, const JobItem& entry,
                                      const TransferPlan& plan, AccountProvider& destination,
                                      MailProvider& view, std::int64_t job_id, JobItemStep reach,
                                      store::transfers::CountAttempt count) {
    // The receipt comes from the import checkpoint and the fingerprint from staging. Both reach
    // the entry through the journal, which is why transfer_message reloads it before coming here.
    if (!entry.target)
        co_return std::unexpected(ProviderError::protocol("Missing destination receipt"));
    if (!entry.fingerprint)
        co_return std::unexpected(ProviderError::protocol("Missing staged MIME"));
    const RemoteRef receipt = *entry.target;
    RemoteRef folder = plan.target;
    std::vector<RemoteRef> wanted{receipt};
    auto headers = co_await view.fetch_headers(std::move(folder), std::move(wanted));
    if (!headers)
        co_return std::unexpected(std::move(headers.error()));
    // One reference was asked for, so one header must come back; an empty or longer answer is
    // reported as the copy not being found.
    if (headers->size() != 1)
        co_return std::unexpected(ProviderError::not_found());
    auto header = std::move(headers->front());
    // The header must name the message in the receipt and the planned folder. A copy that exists
    // but sits in another folder fails here, before its body is fetched.
    if (header.remote.account_id != receipt.account_id ||
        header.remote.remote_id != receipt.remote_id ||
        header.folder.account_id != plan.target.account_id ||
        header.folder.remote_id != plan.target.remote_id)
        co_return std::unexpected(
            ProviderError::protocol("Destination ownership or membership mismatch"));
    RemoteRef copy_ref = receipt;
    auto fetched = co_await view.fetch_flags(std::move(copy_ref));
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    Content content = share(std::move(fetched->raw));
    if (content->size() > kMaxMessageBytes)
        co_return std::unexpected(ProviderError::protocol("Destination size mismatch"));
    // These kinds report sizes that are not the octets served (Gmail's is an estimate); the
    // digest decides for them.
    const auto kind = destination.kind();
    // For a kind outside these three, a header size of 1000 with 1012 octets fetched is a
    // mismatch. For Gmail the same pair passes on to the fingerprint comparison.
    const bool sizes_agree = kind != AccountKind::ExchangeEws &&
                             kind != AccountKind::MicrosoftGraph && kind != AccountKind::Gmail;
    if (sizes_agree && content->size() != header.size)
        co_return std::unexpected(ProviderError::protocol("Destination size mismatch"));
    // From here on the header carries the measured octet count, so the store records that and not
    // a reported estimate.
    header.size = content->size();
    // Built from the destination's own date, flags and keywords, not from the plan's, so the
    // parsed copy describes what the server holds.
    contracts::model::MessageMeta meta{
        .received_at = header.received_at,
        .flags = header.flags,
        .keywords = {header.keywords.begin(), header.keywords.end()},
    };
    auto summary = co_await parse_staged_message(ctx, content, std::move(meta), plan.target);
    if (!summary)
        co_return std::unexpected(std::move(summary.error()));
    // This comparison with the staged fingerprint is what proves the content equal; the checks
    // above concern place and size.
    if (summary->fingerprint != *entry.fingerprint)
        co_return std::unexpected(ProviderError::protocol("Destination fingerprint mismatch"));
    // The record takes the parsed body text over and the bytes too: it lets go of them once
    // they are stored, before the row with the search document is written.
    auto record = [store = ctx.store, job_id, seq = entry.seq, content = std::move(content),
                   parsed = std::move(*summary), read_back = std::move(header), reach,
                   count]() mutable {
        // The span is taken before content is moved into the copy. Moving the shared pointer
        // leaves the buffer where it is, so the span stays valid as long as the copy, or another
        // owner, holds that pointer.
        const std::span<const std::uint8_t> bytes = *content;
        store::transfers::DestinationCopy copy{bytes, parsed.fingerprint, &parsed,
                                               std::move(content)};
        return store::transfers::verify_destination_receipt(store, job_id, seq, std::move(copy),
                                                            read_back, reach, count);
    };
    if (auto r = co_await run_step(ctx, std::move(record), Writes::Yes); !r)
        co_return std::unexpected(std::move(r.error()));
    co_return TransferResult<void>{};
}

// Replaces the entry with the journal's current one.
TransferTask<void> reload(const TransferContext& ctx, std::int64_t job_id, JobItem& entry) {
    // The entry is overwritten after a successful load; on failure the caller's entry keeps its
    // old state.
    auto fresh = co_await load_journal(ctx, job_id, entry.seq);
    if (!fresh)
        co_return std::unexpected(std::move(fresh.error()));
    entry = std::move(*fresh);
    co_return TransferResult<void>{};
}

}  // namespace

// Carries an item as far as one try can. The phases are successive tests of entry.step, refreshed
// from the journal after staging and import, so a fresh item runs through all it needs in one call
// and a resumed one joins at its recorded step. A false answer from load_job ends the try without
// an error and leaves the journal where it stood. ctx and plan are references and must outlive the
// coroutine.
TransferTask<void> transfer_message(const TransferContext& ctx, JobItem entry,
                                    const TransferPlan& plan,
                                    std::shared_ptr<AccountProvider> source,
                                    std::shared_ptr<AccountProvider> destination,
                                    std::int64_t job_id, bool move) {
    using store::transfers::CountAttempt;
    // These are plain pointers into the providers; the shared_ptr parameters, held in the
    // coroutine frame, keep them valid across the awaits.
    MailProvider* from = source->as_mail();
    MailProvider* into = destination->as_mail();
    if (from == nullptr || into == nullptr)
        co_return std::unexpected(ProviderError::unsupported("Mail transfer"));
    const auto seq = entry.seq;
    // An item staged by an earlier try may have reached the destination before that try
    // stopped: its import is sent as one whose earlier outcome is unknown.
    const bool staged_before = entry.step == S::Staged;
    // The try's first checkpoint also counts the try.
    CountAttempt pending_count = CountAttempt::Yes;
    // The first call yields Yes, later ones No. A copy starting at Pending counts in stage_item
    // and passes No to the import checkpoint and the verification; a try resumed at Imported
    // counts in the verification instead.
    auto count = [&pending_count] { return std::exchange(pending_count, CountAttempt::No); };

    // A resumed item asks about the job before doing anything. A pending one asks after staging,
    // since up to then the destination has not been touched.
    if (entry.step != S::Pending) {
        auto ok = co_await load_job(ctx, job_id);
        if (!ok)
            co_return std::unexpected(std::move(ok.error()));
        if (!*ok)
            co_return TransferResult<void>{};
    } else {
        // B. Staging.
        const auto& planned = entry.source;
        Content content;
        // A digest in the plan means the body can be read from a local blob; without one the
        // source is asked. Both branches end with the same shared content.
        if (planned.cached) {
            auto cached = co_await read_blob(ctx, *planned.cached);
            if (!cached)
                co_return std::unexpected(std::move(cached.error()));
            content = std::move(*cached);
        } else {
            RemoteRef ref = planned.remote;
            auto fetched = co_await from->fetch_flags(std::move(ref));
            if (!fetched)
                co_return std::unexpected(std::move(fetched.error()));
            content = share(std::move(fetched->raw));
        }
        // A fetched message has had no size limit applied until now, unlike the blob read above.
        if (content->size() > kMaxMessageBytes)
            co_return std::unexpected(ProviderError::too_large(kMaxMessageBytes));
        // Ends up true when the plan had no digest and the store does not hold this body yet. With
        // a digest the question to the store is skipped altogether.
        bool cache_body = !planned.cached;
        if (cache_body) {
            // Most sources hold these bytes already: asked first, that costs no write.
            auto held = [store = ctx.store, id = planned.id.value(), content] {
                // The digest is computed inside the step, so hashing a large message is part of
                // that work and not of the coroutine body.
                return store::transfers::holds_body(store, id, store::blobs::digest_of(*content));
            };
            auto holds = co_await run_step(ctx, std::move(held), Writes::No);
            if (!holds)
                co_return std::unexpected(std::move(holds.error()));
            cache_body = !*holds;
        }
        if (cache_body) {
            // The source server's bytes also become the local message's body; cached first, the
            // staging finds their file written. A kill between the two only repeats the read.
            auto folder = co_await read_folder(ctx, planned.folder_id.value());
            // The summary is parsed against the message's own folder, not the plan's target,
            // because it describes the local source message.
            if (!folder)
                co_return std::unexpected(std::move(folder.error()));
            auto summary =
                co_await parse_staged_message(ctx, content, planned.meta, folder->remote);
            if (!summary)
                co_return std::unexpected(std::move(summary.error()));
            auto cache = [store = ctx.store, id = planned.id, remote = planned.remote, content,
                          parsed = std::move(*summary)]() mutable -> store::StoreResult<void> {
                const auto index = store::records::SearchDocument::build(
                    parsed.header, std::move(parsed.body_text));
                // The optional is set even for a message without attachments: it then holds an
                // empty list, which differs from passing nullopt.
                const std::optional<std::vector<store::records::AttachmentMeta>> attachments =
                    parsed.header.attachments;
                auto cached = store::remote::cache_message_body(store, id, remote, *content, index,
                                                                attachments, std::nullopt);
                if (!cached)
                    return std::unexpected(std::move(cached.error()));
                return {};
            };
            if (auto r = co_await run_step(ctx, std::move(cache), Writes::Yes); !r)
                co_return std::unexpected(std::move(r.error()));
        }
        // count() is evaluated while the capture is set up, here in the coroutine. The step
        // carries a plain value and does not touch pending_count.
        auto stage = [store = ctx.store, job_id, seq, content, counting = count()] {
            return store::transfers::stage_item(store, job_id, seq, *content, counting);
        };
        if (auto r = co_await run_step(ctx, std::move(stage), Writes::Yes); !r)
            co_return std::unexpected(std::move(r.error()));
        // Drops this frame's hold on the body before the import reads the staged blob into a
        // buffer of its own, so two copies need not be in memory together.
        content.reset();
        // Until this reload the entry still says Pending. The next phase tests entry.step and
        // needs the fingerprint that staging recorded.
        if (auto r = co_await reload(ctx, job_id, entry); !r)
            co_return std::unexpected(std::move(r.error()));
        // Asked between staging and import: stopping here leaves the item staged with nothing
        // sent, and a later try picks it up at the import.
        auto ok = co_await load_job(ctx, job_id);
        if (!ok)
            co_return std::unexpected(std::move(ok.error()));
        if (!*ok)
            co_return TransferResult<void>{};
    }

    // A separate test, not an else of the one above, so an item staged a moment ago goes on to the
    // import in the same try.
    if (entry.step == S::Staged) {
        // C. Import from the staged blob only.
        if (!entry.fingerprint)
            co_return std::unexpected(ProviderError::protocol("Missing staged MIME"));
        const auto& planned = entry.source;
        RemoteRef receipt = planned.remote;
        // Needs a move, Microsoft Graph on both sides and one shared account. A move between two
        // Graph accounts still goes through the import below.
        const bool server_move = move && source->kind() == AccountKind::MicrosoftGraph &&
                                 destination->kind() == AccountKind::MicrosoftGraph &&
                                 planned.remote.account_id == plan.target.account_id;
        if (server_move) {
            // Immutable identities: the moved message keeps its id in the target folder.
            std::vector<RemoteRef> moving{planned.remote};
            RemoteRef target = plan.target;
            auto moved = co_await into->move_messages(std::move(moving), std::move(target));
            if (!moved)
                co_return std::unexpected(std::move(moved.error()));
            detail::side_effect(ctx);
            // The id is unchanged, so this receipt equals the source by same_identity. Source {A,
            // m1} gives receipt {A, m1}, and the removal phase below then relocates the message
            // instead of deleting it.
            receipt = RemoteRef{plan.target.account_id, planned.remote.remote_id, std::nullopt};
        } else {
            // The request owns the one copy of the staged bytes in memory.
            auto staged = co_await read_blob_owned(ctx, *entry.fingerprint);
            if (!staged)
                co_return std::unexpected(std::move(staged.error()));
            // may_be_stored was fixed when the try began. An item that arrived as Staged sends
            // true; one that went from Pending to Staged in this try sends false, as no earlier
            // import can have been made from it.
            contracts::provider::ImportRequest request{
                .raw = std::move(*staged),
                .fingerprint = *entry.fingerprint,
                .meta = planned.meta,
                .may_be_stored = staged_before,
            };
            RemoteRef target = plan.target;
            auto imported = co_await into->import_message(std::move(target), std::move(request));
            if (!imported)
                co_return std::unexpected(std::move(imported.error()));
            detail::side_effect(ctx);
            receipt = imported->remote();
        }
        // The receipt is recorded after the destination has answered. A stop between the two
        // leaves the item Staged, and the next try then imports with may_be_stored set.
        auto recorded =
            co_await advance_checkpoint(ctx, job_id, seq, S::Staged, S::Imported, receipt, count());
        if (!recorded)
            co_return std::unexpected(std::move(recorded.error()));
        // Brings in the receipt as entry.target, without which verify_destination refuses to
        // start.
        if (auto r = co_await reload(ctx, job_id, entry); !r)
            co_return std::unexpected(std::move(r.error()));
        auto ok = co_await load_job(ctx, job_id);
        if (!ok)
            co_return std::unexpected(std::move(ok.error()));
        if (!*ok)
            co_return TransferResult<void>{};
    }

    // Verified is included on purpose: a move resumed there checks the destination again before
    // the source is touched, rather than relying on a result from an earlier try.
    if (entry.step == S::Imported || entry.step == S::Verified) {
        // D. Verification, and for a copy the end of the item in the same commit; then E.
        const JobItemStep reach = move ? S::Verified : S::Done;
        auto verified = co_await verify_destination(ctx, entry, plan, *destination, *into, job_id,
                                                    reach, count());
        if (!verified)
            co_return std::unexpected(std::move(verified.error()));
        // For a copy the verification has already committed Done, so nothing is left to do.
        if (!move)
            co_return TransferResult<void>{};
        auto ok = co_await load_job(ctx, job_id);
        if (!ok)
            co_return std::unexpected(std::move(ok.error()));
        if (!*ok)
            co_return TransferResult<void>{};

        const auto& planned = entry.source;
        // True after a server-side move, or when an import's receipt names the source message.
        // With source {A, m1}, receipt {A, m1} is the same message and {A, m2} or {B, m1} is
        // another.
        const bool same = entry.target && same_identity(*entry.target, planned.remote);
        bool gone = false;
        RemoteRef again = planned.remote;
        // The source is read afresh because it may have changed since staging. Its fingerprint
        // must still match, or the removal would discard content that was not copied; a difference
        // ends the try as a conflict.
        auto current = co_await from->fetch_flags(std::move(again));
        if (current) {
            auto summary = co_await parse_staged_message(ctx, share(std::move(current->raw)),
                                                         planned.meta, plan.target);
            if (!summary)
                co_return std::unexpected(std::move(summary.error()));
            if (!entry.fingerprint || summary->fingerprint != *entry.fingerprint)
                co_return std::unexpected(ProviderError::conflict());
        } else if (current.error().kind() == ProviderError::Kind::NotFound && !same) {
            // The source is absent while a separate copy is verified, as after a try that stopped
            // between the deletion and its record. The item can go on to confirmation. When the
            // copy is the source itself, absence is returned as an error.
            gone = true;
        } else {
            co_return std::unexpected(std::move(current.error()));
        }
        // Asked once more because the reads above may take long; this is the last point to stop
        // before the source is moved or removed.
        auto still = co_await load_job(ctx, job_id);
        if (!still)
            co_return std::unexpected(std::move(still.error()));
        if (!*still)
            co_return TransferResult<void>{};

        if (same) {
            // The copy is the source itself: relocate it, never delete it.
            auto folder = co_await read_folder(ctx, planned.folder_id.value());
            if (!folder)
                co_return std::unexpected(std::move(folder.error()));
            std::vector<RemoteRef> moving{planned.remote};
            RemoteRef from_folder = folder->remote;
            RemoteRef target = plan.target;
            auto moved = co_await from->move_messages_from(
                std::move(moving), std::move(from_folder), std::move(target));
            if (!moved)
                co_return std::unexpected(std::move(moved.error()));
            detail::side_effect(ctx);
        } else if (source->kind() == AccountKind::Local) {
            // Local sources are deleted through the store by job and seq, not through the
            // provider. One already found absent needs no deletion.
            if (!gone) {
                auto remove = [store = ctx.store, job_id, seq] {
                    return store::transfers::delete_verified_sources(store, job_id, seq);
                };
                if (auto r = co_await run_step(ctx, std::move(remove), Writes::Yes); !r)
                    co_return std::unexpected(std::move(r.error()));
            }
        } else {
            RemoteRef doomed = planned.remote;
            auto deleted = co_await from->delete_messages_permanently(std::move(doomed));
            // NotFound counts as success here, so the deletion may be repeated for a source that
            // is already gone, and gone need not be tested in this branch.
            if (!deleted && deleted.error().kind() != ProviderError::Kind::NotFound)
                co_return std::unexpected(std::move(deleted.error()));
            detail::side_effect(ctx);
        }
        // F. The removal, the local cleanup and the end of the item in one commit.
        auto confirm = [store = ctx.store, job_id, seq, counting = count()] {
            // counting is No by now, because verify_destination was handed a count() result
            // earlier in this phase. Passing it on keeps the try from being counted twice.
            return store::transfers::confirm_source_removal(store, job_id, seq, counting);
        };
        co_return co_await run_step(ctx, std::move(confirm), Writes::Yes);
    }

    // The phase above returns on all its paths, so an entry at Imported or Verified does not get
    // here. Of the rest, SourceDeleted still has work to do; a finished item leaves unchanged.
    if (entry.step != S::SourceDeleted)
        co_return TransferResult<void>{};
    // F. Cleanup of a removal recorded alone.
    auto cleanup = [store = ctx.store, job_id, seq] {
        return store::transfers::apply_source_cleanup(store, job_id, seq);
    };
    // Cleanup comes before the Done checkpoint. A stop between them leaves the item at
    // SourceDeleted and the next try runs the cleanup again, so it has to bear repetition; the
    // reverse order could mark an item done with its cleanup missing.
    if (auto r = co_await run_step(ctx, std::move(cleanup), Writes::Yes); !r)
        co_return std::unexpected(std::move(r.error()));
    // For a try that began at SourceDeleted this is the first checkpoint, so count() yields Yes
    // here.
    co_return co_await advance_checkpoint(ctx, job_id, seq, S::SourceDeleted, S::Done, std::nullopt,
                                          count());
}

}  // namespace quillmere::transfer::lib
