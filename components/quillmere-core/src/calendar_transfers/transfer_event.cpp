// One appointment: preparation, the copy from the staged text, the read-back with its single
// repair, the local record of the copy and, for a move, the removal of the source.
#include <algorithm>

#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/calendar_transfers/records.hpp"
#include "quillmere/core/calendar_transfers/transfer.hpp"
#include "quillmere/core/google_oauth/session_selection.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/ical/meeting_lines.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/event_transfers.hpp"

namespace quillmere::core::calendar_transfers {

namespace {

using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using store::records::EventTransferStep;
using S = EventTransferStep;

// Result of one step inside this unit. The error is a StepFailure rather than a bare CoreError, so
// the provider's error kind and retry delay travel up with it until transfer_event drops them.
template <class T>
using StepResult = std::expected<T, StepFailure>;

// Wraps an error that did not come from a provider call. The empty provider kind matters later:
// item_error_text then decides by the CoreError code instead.
StepFailure failed(CoreError error) {
    return StepFailure{std::move(error), std::nullopt, std::nullopt};
}

// Wraps a provider error and keeps its kind beside the converted CoreError. A retry delay is
// filled in for a Throttled error alone; for other kinds it stays empty.
StepFailure provider_failed(ProviderError error) {
    StepFailure out{CoreError::from_provider(error), error.kind(), std::nullopt};
    if (const auto* throttled = error.get_if<ProviderError::Throttled>())
        out.retry_after = throttled->retry_after;
    return out;
}

// Tells store_step whether a successful operation changed the store, and so whether the probe
// hears of it.
enum class Writes : bool { No = false, Yes = true };

// One store operation on the pool; a successful write is told to the probe.
template <class F>
auto store_step(const TransferContext& ctx, F f, Writes writes)
    -> runtime::Task<StepResult<typename std::invoke_result_t<F&>::value_type>> {
    using T = typename std::invoke_result_t<F&>::value_type;
    // The callable runs on the blocking pool, possibly after the caller has moved on to other
    // work, so callers capture the store handle and their values by copy instead of by reference.
    auto done = co_await lib::store_call(*ctx.pool, std::move(f), lib::kStorageWorkerStopped);
    if (!done)
        co_return std::unexpected(failed(std::move(done.error())));
    if (writes == Writes::Yes && ctx.probe)
        ctx.probe->wrote();
    // A void operation has no value to move out of the result, so it needs its own branch to
    // compile.
    if constexpr (std::is_void_v<T>)
        co_return StepResult<void>{};
    else
        co_return std::move(*done);
}

// Tells the probe that a provider call which changes remote data has succeeded. It is called
// before the matching checkpoint, so the probe sees the moment when the remote change exists but
// is not yet recorded.
void side_effect(const TransferContext& ctx) {
    if (ctx.probe)
        ctx.probe->side_effect();
}

// Records the move of one item from one step to another, with the receipt of the remote copy where
// there is one. The expected old step is passed along with the new one. Once this succeeds, a
// later run of the same item can resume from the new step.
runtime::Task<StepResult<void>> checkpoint(const TransferContext& ctx, std::int64_t job_id,
                                           std::size_t index, S from, S to,
                                           std::optional<RemoteRef> receipt) {
    auto write = [store = ctx.store, job_id, index, from, to, receipt = std::move(receipt)] {
        return store::event_transfers::record_checkpoint(store, job_id, index, from, to, receipt);
    };
    co_return co_await store_step(ctx, std::move(write), Writes::Yes);
}

// Reads the whole transfer again and returns a copy of one item. Callers use it after a checkpoint
// so that step and target come from the store, not from values patched in memory.
runtime::Task<StepResult<EventTransferItem>> reload_item(const TransferContext& ctx,
                                                         std::int64_t job_id, std::size_t index) {
    auto read = [store = ctx.store, job_id] {
        return store::event_transfers::load_transfer(store, job_id);
    };
    auto plan = co_await store_step(ctx, std::move(read), Writes::No);
    if (!plan)
        co_return std::unexpected(std::move(plan.error()));
    if (index >= plan->sources.size())
        co_return std::unexpected(failed(CoreError::protocol("Missing calendar transfer item")));
    co_return event_record_copy(plan->sources[index]);
}

// Gives load_job's answer in the step error type. The transfer asks this again after slow provider
// calls and before remote changes, because the job's state can change while a call is awaited.
runtime::Task<StepResult<bool>> still_active(const TransferContext& ctx, std::int64_t job_id) {
    auto active = co_await load_job(ctx, job_id);
    if (!active)
        co_return std::unexpected(failed(std::move(active.error())));
    co_return *active;
}

// Collects the account's main email followed by the emails of its identities. The read-back
// comparison receives them as the addresses that belong to the destination's owner; an unknown
// account is NotFound, not an empty list.
runtime::Task<StepResult<std::vector<std::string>>> own_addresses(const TransferContext& ctx,
                                                                  std::int64_t account_id) {
    auto list = [store = ctx.store] { return store::accounts::list_accounts(store); };
    auto accounts = co_await store_step(ctx, std::move(list), Writes::No);
    if (!accounts)
        co_return std::unexpected(std::move(accounts.error()));
    auto found = std::find_if(accounts->begin(), accounts->end(),
                              [&](const auto& a) { return a.id.value() == account_id; });
    if (found == accounts->end())
        co_return std::unexpected(
            failed(CoreError::make(ErrorCode::NotFound, "Item not found", false)));
    std::vector<std::string> out{found->email};
    for (const auto& identity : found->identities)
        out.push_back(identity.email);
    co_return out;
}

bool same_digest(std::string_view text, const contracts::support::Digest& digest) {
    return contracts::support::sha256(text) == digest;
}

// The source at the server still is the staged appointment: the same bytes, or a text that a
// server wrote again (stamps, property order) with every appointment detail unchanged.
bool unchanged_source(std::string_view exported, const ParsedCalendar& staged,
                      const contracts::support::Digest& digest) {
    // Identical bytes settle the question without parsing. When they differ, the text must parse
    // and match in both directions, so a detail that just one side has is not missed if the
    // comparison looks from one side. Text that cannot be parsed counts as changed.
    if (same_digest(exported, digest))
        return true;
    auto parsed = check_resource_size(exported);
    if (!parsed)
        return false;
    const std::vector<std::string> none;
    return compare_copy(staged, *parsed, none).has_value() &&
           compare_copy(*parsed, staged, none).has_value();
}

}  // namespace

// Builds the context from the running core. The session callback holds its own copy of core, so it
// does not depend on the caller's reference. A missing clock falls back to the steady clock, and
// the null probe turns the notifications off.
TransferContext context_of(const lib::Core& core) {
    return TransferContext{
        .store = core.store,
        .pool = &core.blocking(),
        .permit = core.transfer_permit,
        .session =
            [core](contracts::identity::LocalId id) {
                return google_oauth::clone_session_if_current(core, id);
            },
        .clock = core.clock ? core.clock : oauth::steady_clock(),
        .probe = nullptr,
    };
}

// Despite its name this returns a flag, not the job: true while the job is Queued or Running,
// false in any other state. A store failure is an error and is not treated as inactive.
runtime::Task<std::expected<bool, CoreError>> load_job(const TransferContext& ctx,
                                                       std::int64_t job_id) {
    auto read = [store = ctx.store, job_id] { return store::transfers::get_job(store, job_id); };
    auto job = co_await lib::store_call(*ctx.pool, std::move(read), lib::kStorageWorkerStopped);
    if (!job)
        co_return std::unexpected(std::move(job.error()));
    co_return job->state == store::records::JobState::Queued ||
        job->state == store::records::JobState::Running;
}

// Chooses the text shown for a failed item. A provider kind takes precedence over the error code:
// Auth, Network and Throttled share one account message, while Tls and Protocol get fixed texts
// that replace the original message. Other kinds and codes keep the error's own message.
std::string item_error_text(const StepFailure& failure) {
    if (failure.provider_kind) {
        switch (*failure.provider_kind) {
            case ProviderError::Kind::Auth:
            case ProviderError::Kind::Network:
            case ProviderError::Kind::Throttled:
                return std::string(kAccountUnavailable);
            case ProviderError::Kind::Tls:
                return "TLS certificate validation failed";
            case ProviderError::Kind::Protocol:
                return "Invalid data or provider response";
            default:
                break;
        }
    } else if (failure.error.code == ErrorCode::Auth || failure.error.code == ErrorCode::Network ||
               failure.error.code == ErrorCode::Throttled) {
        return std::string(kAccountUnavailable);
    }
    return failure.error.message;
}

// Runs the step and reduces its failure to the CoreError. A caller that needs the provider kind or
// the retry delay has to call transfer_event_step directly.
runtime::Task<std::expected<void, CoreError>> transfer_event(ProviderHandle source,
                                                             ProviderHandle destination,
                                                             std::size_t index, TransferContext ctx,
                                                             store::transfers::Job job) {
    auto done = co_await transfer_event_step(std::move(source), std::move(destination), index,
                                             std::move(ctx), std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done.error().error));
    co_return std::expected<void, CoreError>{};
}

// Carries one item from its recorded step towards Done, and can be called again after an
// interruption. A Staged item is copied first; an Imported or Verified one goes straight to the
// read-back. When the job is found to be no longer active, the function returns success without
// advancing the item, so success alone does not mean that the item is Done.
runtime::Task<StepResult<void>> transfer_event_step(ProviderHandle source,
                                                    ProviderHandle destination, std::size_t index,
                                                    TransferContext ctx,
                                                    store::transfers::Job job) {
    const std::int64_t job_id = job.id.value();
    const contracts::json::Value options = job.options;
    // Preparation.
    auto plan = plan_from_value(options);
    if (!plan)
        co_return std::unexpected(failed(std::move(plan.error())));
    if (index >= plan->sources.size())
        co_return std::unexpected(failed(CoreError::protocol("Missing calendar transfer item")));
    auto item = event_record_copy(plan->sources[index]);
    // The digest serves twice: it names the staged blob to read and is the hash that the exported
    // source is compared with later.
    const auto digest = item.source.ical_blob_ref;
    auto read_staged = [store = ctx.store, digest] {
        return store::blobs::read_blob_limited(store, digest, kMaxResourceBytes);
    };
    auto staged_bytes = co_await store_step(ctx, std::move(read_staged), Writes::No);
    if (!staged_bytes)
        co_return std::unexpected(std::move(staged_bytes.error()));
    auto staged_text = calendar_text(std::move(*staged_bytes));
    if (!staged_text)
        co_return std::unexpected(failed(std::move(staged_text.error())));
    auto staged = check_resource_size(*staged_text);
    if (!staged)
        co_return std::unexpected(failed(std::move(staged.error())));
    // Both providers must offer a calendar before anything is changed remotely, so an unsupported
    // side fails while no copy exists yet.
    auto* into = destination->as_calendar();
    if (into == nullptr)
        co_return std::unexpected(
            provider_failed(ProviderError::unsupported("Destination calendar")));
    auto* from = source->as_calendar();
    if (from == nullptr)
        co_return std::unexpected(provider_failed(ProviderError::unsupported("Source calendar")));

    // Copy.
    if (item.step == S::Staged) {
        auto check = [store = ctx.store, job_id, index] {
            return store::event_transfers::check_source_unchanged(store, job_id, index);
        };
        // The store's own check comes before the export, so a change it already knows of fails the
        // item without a provider call.
        if (auto r = co_await store_step(ctx, std::move(check), Writes::No); !r)
            co_return std::unexpected(std::move(r.error()));
        const RemoteRef source_ref = item.source.remote;
        auto exported = co_await from->export_event(source_ref);
        if (!exported)
            co_return std::unexpected(provider_failed(std::move(exported.error())));
        // What gets imported is the staged text, so the server's current source must still match
        // it. Otherwise the copy would be outdated and a move would later remove the newer
        // appointment.
        if (!unchanged_source(*exported, *staged, digest))
            co_return std::unexpected(failed(CoreError::protocol(
                "The source appointment changed. Cancel this job and move the updated "
                "appointment.")));
        // Asked after the export and just before the import, so a job stopped in the meantime
        // creates nothing at the destination.
        auto go = co_await still_active(ctx, job_id);
        if (!go)
            co_return std::unexpected(std::move(go.error()));
        if (!*go)
            co_return StepResult<void>{};
        const RemoteRef calendar = plan->target.remote;
        std::string text = *staged_text;
        std::string uid = item.source.uid;
        auto imported = co_await into->import_event(calendar, std::move(text), std::move(uid));
        if (!imported)
            co_return std::unexpected(provider_failed(std::move(imported.error())));
        side_effect(ctx);
        const RemoteRef receipt = imported->remote();
        // The copy must be a different object from the source. If account 3 returned the same
        // remote id that the source has in account 3, a move would go on to delete the only
        // appointment. The same remote id in another account is accepted.
        if (receipt.account_id == item.source.remote.account_id &&
            receipt.remote_id == item.source.remote.remote_id)
            co_return std::unexpected(failed(
                CoreError::protocol("Destination returned the original appointment identity")));
        // From here on a rerun finds the item at Imported and reads this receipt's copy back
        // instead of importing again.
        auto recorded = co_await checkpoint(ctx, job_id, index, S::Staged, S::Imported, receipt);
        if (!recorded)
            co_return std::unexpected(std::move(recorded.error()));
        auto again = co_await reload_item(ctx, job_id, index);
        if (!again)
            co_return std::unexpected(std::move(again.error()));
        item = std::move(*again);
    }

    // Verification.
    auto go = co_await still_active(ctx, job_id);
    if (!go)
        co_return std::unexpected(std::move(go.error()));
    if (!*go)
        co_return StepResult<void>{};
    // Items that have nothing left to verify, such as those at Done, end here without a provider
    // call.
    if (item.step != S::Imported && item.step != S::Verified)
        co_return StepResult<void>{};
    if (!item.target)
        co_return std::unexpected(failed(CoreError::protocol("Missing destination receipt")));
    RemoteRef copy_ref = *item.target;
    auto copy_text = co_await into->export_event(copy_ref);
    if (!copy_text)
        co_return std::unexpected(provider_failed(std::move(copy_text.error())));
    auto copy = check_resource_size(*copy_text);
    if (!copy)
        co_return std::unexpected(failed(std::move(copy.error())));
    // These are the addresses of the destination account, because the text being judged is the
    // copy stored there.
    auto own = co_await own_addresses(ctx, job.target.account_id.value());
    if (!own)
        co_return std::unexpected(std::move(own.error()));
    if (auto first = compare_copy(*staged, *copy, *own); !first) {
        const auto mismatch = failed(std::move(first.error()));
        // A repair is attempted for an Exchange EWS destination and while the item is still
        // Imported. A Verified item has already passed this comparison once, so a mismatch now is
        // reported and the copy is left alone.
        if (destination->kind() != AccountKind::ExchangeEws || item.step != S::Imported)
            co_return std::unexpected(mismatch);
        auto merged = ical::transfer::merge_meeting_lines(*copy, *staged);
        if (!merged)
            co_return std::unexpected(provider_failed(std::move(merged.error())));
        // If merging changed nothing, saving would send the server the text it already holds, so
        // the first mismatch is the result.
        if (*merged == *copy_text)
            co_return std::unexpected(mismatch);
        auto merged_parsed = check_resource_size(*merged);
        if (!merged_parsed)
            co_return std::unexpected(failed(std::move(merged_parsed.error())));
        // The merged text must pass the same comparison before it is sent, so a repair that cannot
        // succeed never overwrites the copy. The save also needs the revision from the receipt;
        // without one the original mismatch is reported.
        if (!compare_copy(*staged, *merged_parsed, *own) || !item.target->remote_rev)
            co_return std::unexpected(mismatch);
        auto repair = co_await still_active(ctx, job_id);
        if (!repair)
            co_return std::unexpected(std::move(repair.error()));
        if (!*repair)
            co_return StepResult<void>{};
        const RemoteRef calendar = plan->target.remote;
        // Passing the receipt makes this a save over the imported appointment instead of a request
        // for a new one.
        std::optional<RemoteRef> existing = *item.target;
        std::string text = *merged;
        auto saved = co_await into->save_event(calendar, std::move(text), existing, false);
        if (!saved)
            co_return std::unexpected(provider_failed(std::move(saved.error())));
        side_effect(ctx);
        // The step stays Imported, but the receipt is replaced by the one the save returned. The
        // reload below then exports the repaired copy through that new reference.
        auto recorded = co_await checkpoint(ctx, job_id, index, S::Imported, S::Imported, *saved);
        if (!recorded)
            co_return std::unexpected(std::move(recorded.error()));
        auto again = co_await reload_item(ctx, job_id, index);
        if (!again)
            co_return std::unexpected(std::move(again.error()));
        item = std::move(*again);
        if (!item.target)
            co_return std::unexpected(
                failed(CoreError::protocol("Missing repaired destination receipt")));
        RemoteRef repaired_ref = *item.target;
        auto repaired = co_await into->export_event(repaired_ref);
        if (!repaired)
            co_return std::unexpected(provider_failed(std::move(repaired.error())));
        auto repaired_parsed = check_resource_size(*repaired);
        if (!repaired_parsed)
            co_return std::unexpected(failed(std::move(repaired_parsed.error())));
        // What counts is the text the server returns after the save, not the text that was sent. A
        // mismatch here ends the call, with no second repair.
        if (auto second = compare_copy(*staged, *repaired_parsed, *own); !second)
            co_return std::unexpected(failed(std::move(second.error())));
        // The local record below is built from these two variables, so they must now hold the
        // repaired version.
        copy_text = std::move(repaired);
        copy = std::move(repaired_parsed);
    }
    // The fields for the local record come from the copy as the server returned it, not from the
    // staged text, so they match the bytes stored with them.
    auto summary = single_appointment(*copy);
    if (!summary)
        co_return std::unexpected(failed(std::move(summary.error())));
    store::events::EventFields fields{
        .uid = summary->uid,
        .title = summary->title,
        .description = summary->description,
        .location = summary->location,
        .recurrence_id = summary->recurrence_id_text,
        .tz = summary->tz,
        .rrule = summary->rrule,
        .start = summary->start,
        .end = summary->end,
        .all_day = summary->all_day,
    };
    // The lambda owns its text, and the byte view made inside it points into that string, so the
    // view stays valid for the whole store call.
    auto record = [store = ctx.store, job_id, index, text = *copy_text,
                   fields = std::move(fields)] {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        return store::event_transfers::record_destination(store, job_id, index,
                                                          {bytes, text.size()}, fields);
    };
    if (auto r = co_await store_step(ctx, std::move(record), Writes::Yes); !r)
        co_return std::unexpected(std::move(r.error()));
    // An item resumed at Verified refreshes the local record above but skips this transition,
    // because its recorded step is no longer Imported.
    if (item.step == S::Imported) {
        auto verified = co_await checkpoint(ctx, job_id, index, S::Imported, S::Verified, {});
        if (!verified)
            co_return std::unexpected(std::move(verified.error()));
    }

    // Finishing.
    auto finish = co_await still_active(ctx, job_id);
    if (!finish)
        co_return std::unexpected(std::move(finish.error()));
    if (!*finish)
        co_return StepResult<void>{};
    // Any job kind other than MoveEvents keeps its source and is finished at this point. The code
    // below belongs to moves alone.
    if (job.kind != store::records::JobKind::MoveEvents)
        co_return co_await checkpoint(ctx, job_id, index, S::Verified, S::Done, {});
    const RemoteRef source_ref = item.source.remote;
    // The source is exported again because it may have been edited while the copy was made and
    // checked. NotFound is not a failure: the source may already be gone, for example when an
    // earlier run deleted it and stopped before its checkpoint.
    auto current = co_await from->export_event(source_ref);
    bool present = true;
    if (!current) {
        if (current.error().kind() != ProviderError::Kind::NotFound)
            co_return std::unexpected(provider_failed(std::move(current.error())));
        present = false;
    } else if (!unchanged_source(*current, *staged, digest)) {
        co_return std::unexpected(failed(CoreError::protocol(
            "The source appointment changed after copying. Both appointments were retained.")));
    }
    if (present) {
        // This repeats the store's check right before the removal. It is skipped for a source that
        // is already missing, as there is nothing left to protect.
        auto check = [store = ctx.store, job_id, index] {
            return store::event_transfers::check_source_unchanged(store, job_id, index);
        };
        if (auto r = co_await store_step(ctx, std::move(check), Writes::No); !r)
            co_return std::unexpected(std::move(r.error()));
    }
    // The last chance to stop. After this the source is removed, and the job's state is not asked
    // again.
    auto last = co_await still_active(ctx, job_id);
    if (!last)
        co_return std::unexpected(std::move(last.error()));
    if (!*last)
        co_return StepResult<void>{};
    // A Local source is not deleted through its provider here; it goes straight to the checkpoint.
    // For other kinds, a NotFound answer to the delete counts as done, since the source is gone
    // either way.
    if (present && source->kind() != AccountKind::Local) {
        const RemoteRef gone = item.source.remote;
        auto deleted = co_await from->delete_event(gone, false);
        if (!deleted && deleted.error().kind() != ProviderError::Kind::NotFound)
            co_return std::unexpected(provider_failed(std::move(deleted.error())));
        side_effect(ctx);
    }
    // SourceDeleted is recorded on its own before Done, so the removal is on record even if the
    // last write fails.
    auto removed = co_await checkpoint(ctx, job_id, index, S::Verified, S::SourceDeleted, {});
    if (!removed)
        co_return std::unexpected(std::move(removed.error()));
    co_return co_await checkpoint(ctx, job_id, index, S::SourceDeleted, S::Done, {});
}

}  // namespace quillmere::core::calendar_transfers
