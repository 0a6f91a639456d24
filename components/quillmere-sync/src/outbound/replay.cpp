/*
 * Sends an account's queued outbound changes to its mail, calendar, task or contact provider, up
 * to batch_size of them in one call. replay locks the account, then loops: next_operation hands
 * over one change, carry_out picks the member for its variant, and that member calls the provider
 * and settles the outcome in the store. One OutboundSession is moved through these steps and comes
 * back only with a handled change, so a Step holding an error ends the batch. The rule functions
 * near the end turn certain provider errors into a refusal or an acceptance; errors they leave
 * open go to unsettled_failure.
 */
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/sync/outbound/outbound.hpp"
#include "quillmere/sync/send/send.hpp"

namespace quillmere::sync::outbound {

namespace {

using contracts::model::AccountKind;
using contracts::provider::AuthKind;
using K = ProviderError::Kind;
using store::outbox::ActiveReplay;

// Tells a refusal of permission apart from other Auth errors. The rules treat only this one as
// final; for example, an Auth error of another kind leaves flag_rule without an answer, and
// unsettled then maps it to Next::Return.
bool permission_denied(const ProviderError& e) {
    const auto* auth = e.get_if<ProviderError::Auth>();
    return auth && auth->kind == AuthKind::PermissionDenied;
}

// What the replay does with a failure no rule settles.
enum class Next : std::uint8_t { Return, FailNow, FailIfExhausted };

// Protocol and Unsupported errors are given up once the attempts run out. Other kinds are returned
// to the caller however many attempts were made, so the change stays in the queue.
Next unsettled(const ProviderError& e) {
    return e.kind() == K::Protocol || e.kind() == K::Unsupported ? Next::FailIfExhausted
                                                                 : Next::Return;
}

// One iteration's outcome: the session back (the change is handled), or the replay's result.
struct Step {
    // Exactly one of the two fields is set, because back and stop are the ways a Step is built
    // here. The loop in replay relies on this: with no error it takes the session without checking
    // it.
    std::optional<OutboundSession> session;
    std::optional<SyncError> error;
};

Step back(OutboundSession s) {
    return Step{std::move(s), std::nullopt};
}
Step stop(SyncError e) {
    return Step{std::nullopt, std::move(e)};
}

// Moves the error out of a failed store step. The result must hold an error, and the caller has to
// return at once because that error is then moved from.
template <class T>
Step stop_on(SyncResult<T>& r) {
    return stop(std::move(r.error()));
}

// Carries out single changes for one replay call. It keeps the context by reference, and its
// member coroutines use this object across suspensions, so both must outlive each task; replay
// does that by keeping the object in its own coroutine frame.
class Replay {
  public:
    Replay(const SyncContext& context, AccountKind kind, ReplayOptions options)
        : context_(context), kind_(kind), options_(std::move(options)) {}

    // A failure the replay cannot settle by a rule: settled failed when no retry can change
    // it, otherwise returned with the change left in flight.
    runtime::Task<Step> unsettled_failure(OutboundSession session, SyncError error, Next next) {
        // Read before the session is moved into fail_change. With a Protocol error, attempts one
        // below kAttemptsBeforeFailing returns the error, while attempts equal to it settles the
        // change as failed.
        const bool exhausted = session.replay.attempts >= kAttemptsBeforeFailing;
        if (next == Next::FailNow || (next == Next::FailIfExhausted && exhausted)) {
            auto failed = co_await fail_change(context_, std::move(session), error.message());
            if (!failed)
                co_return stop_on(failed);
            // A change settled as failed counts as handled: the session goes back, the loop adds
            // one and the batch moves on to the next change. A refusal, by contrast, ends the
            // batch with an error.
            co_return back(std::move(*failed));
        }
        co_return stop(std::move(error));
    }

    runtime::Task<Step> provider_failure(OutboundSession session, ProviderError error) {
        // Must be worked out first, since the next statement moves the error away.
        const Next next = unsettled(error);
        co_return co_await unsettled_failure(std::move(session), SyncError(std::move(error)), next);
    }

    // Calls the optional probe with the name of the point just passed; without a probe nothing
    // happens.
    void told(std::string_view point) const {
        if (options_.probe)
            options_.probe(point);
    }

    // Settles the change as failed on the first attempt, whatever its attempts count, so a
    // provider without the needed view does not hold up the changes queued behind it.
    runtime::Task<Step> missing_view(OutboundSession session, std::string_view feature) {
        co_return co_await unsettled_failure(
            std::move(session), SyncError(ProviderError::unsupported(feature)), Next::FailNow);
    }

    runtime::Task<Step> flags(OutboundSession session, store::outbox::ReplayFlags op) {
        auto* mail = context_.provider->as_mail();
        if (!mail)
            co_return co_await missing_view(std::move(session), "Mail synchronization");
        // Only the messages are moved out of op; its created_at is still needed below for the age
        // check.
        auto result = co_await mail->set_flags(std::move(op.messages), op.patch);
        told("set_flags");
        std::optional<FlagReplayFailure> failure;
        std::string_view text;
        if (!result) {
            // The clock can be supplied through the options, which lets a caller fix the time that
            // flag_rule compares with created_at.
            const auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
            const FlagAnswer answer = flag_rule(result.error(), op.created_at, now);
            // No rule applied, so nothing is settled as refused and the attempts decide. The error
            // is moved here, which is fine because the branch returns.
            if (answer.answer == Answer::NotTaken)
                co_return co_await provider_failure(std::move(session), std::move(result.error()));
            failure = answer.failure;
            text = answer.text;
        }
        // Success and refusal are both settled here: an empty failure means the provider took the
        // flags, a set one records why it refused them.
        auto settled = co_await settle_flags(context_, std::move(session), failure);
        if (!settled)
            co_return stop_on(settled);
        // The refusal is already stored, so the change is finished, yet the caller still gets the
        // rejected error and the batch stops. The returned session is dropped with settled.
        if (failure)
            co_return stop(SyncError::rejected(text));
        co_return back(std::move(*settled));
    }

    runtime::Task<Step> deletion(OutboundSession session, std::vector<RemoteRef> messages,
                                 bool discard) {
        auto* mail = context_.provider->as_mail();
        if (!mail)
            co_return co_await missing_view(std::move(session), "Mail synchronization");
        // Starts out as success, so an empty message list, or one whose messages are all gone
        // already, is settled as deleted.
        contracts::provider::ProviderResult<void> result;
        if (discard) {
            result = co_await mail->discard_drafts(std::move(messages));
        } else {
            // One at a time: a message the server no longer has is deleted already.
            for (auto& message : messages) {
                auto one = co_await mail->delete_messages_permanently(std::move(message));
                // The first error other than NotFound ends the loop. With three messages where the
                // first is gone and the second fails, the third is not tried and the second's
                // error is what the rule judges.
                if (!one && one.error().kind() != K::NotFound) {
                    result = std::move(one);
                    break;
                }
            }
        }
        told("delete_messages");
        // The test for NotFound is repeated because discard_drafts reports on the whole list at
        // once; drafts that are already gone count as discarded.
        if (!result && result.error().kind() != K::NotFound) {
            const RuleAnswer answer = deletion_rule(result.error(), kind_);
            if (answer.answer == Answer::NotTaken)
                co_return co_await provider_failure(std::move(session), std::move(result.error()));
            // The store is told of the refusal before the error is returned. reject_deletion gives
            // no session back, so the batch has to end here.
            auto rejected = co_await reject_deletion(context_, std::move(session));
            if (!rejected)
                co_return stop_on(rejected);
            co_return stop(SyncError::rejected(answer.text));
        }
        auto settled = co_await settle_deletion(context_, std::move(session));
        if (!settled)
            co_return stop_on(settled);
        co_return back(std::move(*settled));
    }

    // Performs one folder action, then collects where the folders ended up, then settles. The
    // receipt step in the middle applies to renames and moves to trash, since only these leave the
    // folders in existence under a possibly different remote reference.
    runtime::Task<Step> folder(OutboundSession session, store::records::TrashOperation op) {
        auto* mail = context_.provider->as_mail();
        if (!mail)
            co_return co_await missing_view(std::move(session), "Mail synchronization");
        contracts::provider::ProviderResult<void> result;
        RemoteRef root = op.folder;
        // The order of the tests decides when several fields are set: a new name wins over
        // move_to_trash, which wins over delete_root. With none of them set, the trash is emptied.
        if (op.rename_to) {
            std::string name = *op.rename_to;
            result = co_await mail->rename_folder(root, std::move(name));
        } else if (op.move_to_trash) {
            result = co_await mail->delete_folder(root);
        } else if (op.delete_root) {
            result = co_await mail->delete_folder_permanently(root);
        } else {
            result = co_await mail->empty_trash_recursively(root);
        }
        told(op.rename_to ? "rename_folder" : "delete_folder");
        bool rejected = false;
        if (!result) {
            // An Accepted answer leaves rejected false, so a permanent delete of a folder that is
            // already gone carries on to be settled as done.
            const RuleAnswer answer = folder_rule(result.error(), op.delete_root);
            if (answer.answer == Answer::NotTaken)
                co_return co_await provider_failure(std::move(session), std::move(result.error()));
            rejected = answer.answer == Answer::Refused;
        }
        std::optional<store::trash::RelocationReceipt> receipt;
        if (!rejected && (op.move_to_trash || op.rename_to)) {
            // The stored action supplies the folders whose new places are asked for. The session
            // goes into the call and must be taken back from the result before it is used again.
            auto action = co_await read_folder_action(context_, std::move(session));
            if (!action)
                co_return stop_on(action);
            session = std::move(action->first);
            // The mail view is fetched again after the suspension instead of reusing the earlier
            // pointer.
            mail = context_.provider->as_mail();
            if (!mail)
                co_return co_await missing_view(std::move(session), "Mail synchronization");
            std::vector<contracts::support::RemoteFolder> folders;
            for (auto& f : action->second.folders)
                folders.push_back(contracts::support::RemoteFolder{.remote = std::move(f)});
            auto moved = co_await mail->folder_relocation_receipt(root, std::move(folders));
            // Without an answer about the new places the action is not settled; the error ends the
            // replay and the change stays in flight.
            if (!moved)
                co_return stop(SyncError(std::move(moved.error())));
            // The provider may answer without a receipt. In that case receipt stays empty and
            // settling goes ahead without any relocation pairs.
            if (*moved) {
                receipt.emplace();
                for (auto& r : (*moved)->moved)
                    receipt->folders.emplace_back(std::move(r.from), std::move(r.to));
            }
        }
        // Runs for refused actions too, so that the store learns of the refusal before the
        // rejected error is returned below.
        auto settled = co_await settle_folder_action(context_, std::move(session),
                                                     std::move(receipt), rejected);
        if (!settled)
            co_return stop_on(settled);
        if (rejected)
            co_return stop(SyncError::rejected(kT7));
        co_return back(std::move(*settled));
    }

    // Reads the stored message, uploads it, checks the reference the provider returned, applies
    // the flags and only then settles. A failure at any step before settling leaves the upload
    // unrecorded, which is why a later attempt has to allow for a copy already on the server.
    runtime::Task<Step> draft(OutboundSession session, store::send_replay::QueuedDraft upload) {
        auto read = co_await read_payload(context_, std::move(session), upload.blob);
        if (!read)
            co_return stop_on(read);
        session = std::move(read->first);
        auto* mail = context_.provider->as_mail();
        if (!mail)
            co_return co_await missing_view(std::move(session), "Mail synchronization");
        std::optional<RemoteRef> existing;
        // Names the draft this upload replaces. When there is no remote id the upload creates a
        // new draft and existing stays empty.
        if (upload.remote_id)
            existing = RemoteRef{upload.folder.account_id, *upload.remote_id, upload.remote_rev};
        // A real copy is needed: the shared bytes are const, while the provider call consumes its
        // argument.
        contracts::support::Bytes bytes = *read->second;
        // A claim is recorded before the upload: a change claimed before may have stored it.
        const bool maybe_stored = session.replay.attempts > 1;
        // With attempts at 1 this is the first claim and a plain save is enough. At 2 or more an
        // earlier try may have reached the server before it broke off, so the provider gets the
        // variant made for that case.
        auto saving = maybe_stored
                          ? mail->save_draft_maybe_stored(upload.folder, std::move(bytes), existing)
                          : mail->save_draft(upload.folder, std::move(bytes), existing);
        auto saved = co_await std::move(saving);
        if (!saved)
            co_return co_await provider_failure(std::move(session), std::move(saved.error()));
        told("upload_draft");
        // Despite its name, bad holds an error only when the returned reference does not fit the
        // folder. Asking again is not expected to help, so the change is failed at once instead of
        // being returned.
        if (auto bad = store::send_replay::invalid_draft_mapping(upload.folder, *saved); !bad)
            co_return co_await unsettled_failure(std::move(session),
                                                 SyncError(std::move(bad.error())), Next::FailNow);
        mail = context_.provider->as_mail();
        if (!mail)
            co_return co_await missing_view(std::move(session), "Mail synchronization");
        // Flags are a second call on the reference just saved. If it fails, the upload has
        // happened but is not settled, and the next claim takes the maybe-stored path above.
        auto flagged = co_await apply_draft_flags(*mail, *saved, upload.flags);
        if (!flagged)
            co_return co_await provider_failure(std::move(session), std::move(flagged.error()));
        auto settled = co_await settle_draft(context_, std::move(session), *saved);
        if (!settled)
            co_return stop_on(settled);
        co_return back(std::move(*settled));
    }

    // Makes the one provider call for a calendar, task or contact change and brings the results
    // into a single shape: a saved item yields its reference, a removal yields an empty optional,
    // and a failure yields the provider's error.
    runtime::Task<contracts::provider::ProviderResult<std::optional<RemoteRef>>> collaboration_call(
        const store::records::CollaborationOperation& op, std::string text) {
        using R = contracts::provider::ProviderResult<std::optional<RemoteRef>>;
        auto& provider = *context_.provider;
        // A removal needs a reference to remove. Without one the call answers Conflict, which
        // collaboration_rule turns into a refusal, so the change is rejected and not retried; it
        // also makes the later uses of *op.existing valid.
        if (op.remove && !op.existing)
            co_return R(std::unexpect, ProviderError::conflict());
        auto wrap = [](contracts::provider::ProviderResult<RemoteRef> r) -> R {
            if (!r)
                return R(std::unexpect, std::move(r.error()));
            return std::optional<RemoteRef>(std::move(*r));
        };
        auto done = [](contracts::provider::ProviderResult<void> r) -> R {
            if (!r)
                return R(std::unexpect, std::move(r.error()));
            return std::optional<RemoteRef>();
        };
        // events is tested before tasks, and with neither set the change belongs to contacts.
        // collaboration repeats this order when it looks for a missing view, so the two must stay
        // in step.
        if (op.events) {
            auto* calendar = provider.as_calendar();
            if (!calendar)
                co_return R(std::unexpect, ProviderError::unsupported("Calendar provider"));
            // send_scheduling_messages is handed on for both deleting and saving an event; tasks
            // and contacts have no such argument.
            if (op.remove)
                co_return done(
                    co_await calendar->delete_event(*op.existing, op.send_scheduling_messages));
            co_return wrap(co_await calendar->save_event(op.collection, std::move(text),
                                                         op.existing, op.send_scheduling_messages));
        }
        if (op.tasks) {
            auto* tasks = provider.as_tasks();
            if (!tasks)
                co_return R(std::unexpect, ProviderError::unsupported("Task provider"));
            if (op.remove)
                co_return done(co_await tasks->delete_task(*op.existing));
            co_return wrap(co_await tasks->save_task(op.collection, std::move(text), op.existing));
        }
        auto* contacts = provider.as_contacts();
        if (!contacts)
            co_return R(std::unexpect, ProviderError::unsupported("Contact provider"));
        if (op.remove)
            co_return done(co_await contacts->delete_contact(*op.existing));
        co_return wrap(
            co_await contacts->save_contact(op.collection, std::move(text), op.existing));
    }

    runtime::Task<Step> collaboration(OutboundSession session,
                                      store::records::CollaborationOperation op) {
        store::blobs::BlobRef blob{};
        std::copy(op.blob.begin(), op.blob.end(), blob.begin());
        auto read = co_await read_collaboration_payload(context_, std::move(session), blob);
        if (!read)
            co_return stop_on(read);
        // The session and the text come back together as a pair. Each half is moved out on its
        // own, the text just below.
        session = std::move(read->first);
        auto result = co_await collaboration_call(op, std::move(read->second));
        told("save_collaboration");
        if (!result) {
            const RuleAnswer answer = collaboration_rule(result.error());
            if (answer.answer == Answer::NotTaken) {
                // A view the provider lacks never appears later.
                const bool missing = result.error().kind() == K::Unsupported &&
                                     !(op.events  ? context_.provider->as_calendar() != nullptr
                                       : op.tasks ? context_.provider->as_tasks() != nullptr
                                                  : context_.provider->as_contacts() != nullptr);
                // Unsupported can mean two things. If the view itself is absent, the change fails
                // on this attempt; if the view exists but refused the operation, provider_failure
                // keeps trying until the attempts run out.
                if (missing)
                    co_return co_await unsettled_failure(
                        std::move(session), SyncError(std::move(result.error())), Next::FailNow);
                co_return co_await provider_failure(std::move(session), std::move(result.error()));
            }
            auto rejected = co_await reject_collaboration(context_, std::move(session));
            if (!rejected)
                co_return stop_on(rejected);
            co_return stop(SyncError::rejected(answer.text));
        }
        // *result is the saved item's reference, or empty after a removal.
        auto settled = co_await settle_collaboration(context_, std::move(session), *result);
        if (!settled)
            co_return stop_on(settled);
        co_return back(std::move(*settled));
    }

    // Sending settles its own outcome inside send_prepared, so no rule is consulted here and the
    // answer is simply turned into a Step. The options go along so that the send uses the same
    // ones as the rest of the replay.
    runtime::Task<Step> submit(OutboundSession session, store::outbox::ReplaySend op) {
        auto sent = co_await send::send_prepared(context_, std::move(session), std::move(op),
                                                 *context_.provider, options_);
        if (sent)
            co_return back(std::move(*sent));
        co_return stop(std::move(sent.error()));
    }

    // Matches the variant one alternative at a time. Message deletion and draft discarding share
    // one member and differ only in the last argument.
    runtime::Task<Step> carry_out(OutboundSession session, ReplayOperation op) {
        using namespace store::outbox;
        if (auto* f = std::get_if<ReplayFlags>(&op))
            co_return co_await flags(std::move(session), std::move(*f));
        if (auto* d = std::get_if<ReplayDeletion>(&op))
            co_return co_await deletion(std::move(session), std::move(d->messages), false);
        if (auto* d = std::get_if<ReplayDraftDiscard>(&op))
            co_return co_await deletion(std::move(session), std::move(d->messages), true);
        if (auto* f = std::get_if<ReplayFolderAction>(&op))
            co_return co_await folder(std::move(session), std::move(f->operation));
        if (auto* d = std::get_if<ReplayDraft>(&op))
            co_return co_await draft(std::move(session), std::move(d->upload));
        if (auto* s = std::get_if<ReplaySend>(&op))
            co_return co_await submit(std::move(session), std::move(*s));
        if (auto* c = std::get_if<ReplayCollaboration>(&op))
            co_return co_await collaboration(std::move(session), std::move(c->operation));
        // An operation that matched no branch ends the batch with an error, and no provider call
        // or store step is made for it.
        co_return stop(SyncError::rejected(kT9));
    }

  private:
    const SyncContext& context_;
    AccountKind kind_;
    ReplayOptions options_;
};

}  // namespace

// Decides whether a failed flag change is final. The reason goes to the store and the text to the
// caller; errors not matched here are left to the attempts count.
FlagAnswer flag_rule(const ProviderError& error, std::chrono::sys_seconds created_at,
                     std::chrono::system_clock::time_point now) {
    switch (error.kind()) {
        case K::NotFound:
            return {Answer::Refused, FlagReplayFailure::Missing, kT2};
        case K::Unsupported:
            return {Answer::Refused, FlagReplayFailure::Unsupported, kT4};
        case K::Auth:
            if (permission_denied(error))
                return {Answer::Refused, FlagReplayFailure::Forbidden, kT3};
            break;
        case K::Conflict: {
            // Casting to whole seconds cuts off the fraction: a change 59.9 seconds old gives 59
            // and stays open for another attempt, while one of 60 seconds is refused as a
            // conflict.
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - created_at);
            if (age.count() > 59)
                return {Answer::Refused, FlagReplayFailure::Conflict, kT1};
            break;
        }
        default:
            break;
    }
    return {};
}

// A message that is gone counts as deleted, and a lack of permission or support is a refusal.
RuleAnswer deletion_rule(const ProviderError& error, AccountKind provider_kind) {
    switch (error.kind()) {
        case K::NotFound:
            return {Answer::Accepted, {}};
        case K::Auth:
            if (permission_denied(error))
                return {Answer::Refused, kT5};
            break;
        case K::Unsupported:
            return {Answer::Refused, kT5};
        case K::Conflict:
        case K::Protocol:
            // For a Gmail account these two kinds are final at once. For other accounts a Conflict
            // is returned to the caller and a Protocol error is retried until the attempts run
            // out.
            if (provider_kind == AccountKind::Gmail)
                return {Answer::Refused, kT6};
            break;
        default:
            break;
    }
    return {};
}

RuleAnswer folder_rule(const ProviderError& error, bool delete_root) {
    switch (error.kind()) {
        case K::NotFound:
            // A missing folder is the wanted result only when the folder itself was to be deleted.
            // For a rename or a move to trash the same error stays open and is returned.
            if (delete_root)
                return {Answer::Accepted, {}};
            break;
        case K::Auth:
            if (permission_denied(error))
                return {Answer::Refused, kT7};
            break;
        case K::Conflict:
        case K::Unsupported:
        case K::Protocol:
            return {Answer::Refused, kT7};
        default:
            break;
    }
    return {};
}

// Conflict is the only final answer here. Unsupported is deliberately left open so that
// collaboration can tell a missing view from a refused operation.
RuleAnswer collaboration_rule(const ProviderError& error) {
    if (error.kind() == K::Conflict)
        return {Answer::Refused, kT8};
    return {};
}

// Sets the flags of a freshly saved draft. When no flags were queued it reports success without
// calling the provider.
contracts::provider::ProviderTask<void> apply_draft_flags(
    contracts::provider::MailProvider& mail, RemoteRef draft,
    std::optional<contracts::model::Flags> flags) {
    if (!flags)
        co_return contracts::provider::ProviderResult<void>{};
    // The values are matched by position, so their order has to follow the declaration of
    // FlagsPatch.
    contracts::model::FlagsPatch patch{flags->seen,      flags->flagged, flags->answered,
                                       flags->forwarded, flags->draft,   flags->deleted,
                                       flags->junk};
    std::vector<RemoteRef> one{std::move(draft)};
    co_return co_await mail.set_flags(std::move(one), patch);
}

runtime::Task<SyncResult<std::uint32_t>> replay(const SyncContext& context,
                                                std::uint32_t batch_size) {
    co_return co_await replay(context, batch_size, ReplayOptions{});
}

runtime::Task<SyncResult<std::uint32_t>> replay(const SyncContext& context,
                                                std::uint32_t batch_size, ReplayOptions options) {
    // Checked before any lock is taken: 0 and anything above kMaxBatch are errors, while 1 and
    // kMaxBatch itself are allowed.
    if (batch_size == 0 || batch_size > kMaxBatch)
        co_return std::unexpected(
            SyncError(store::StoreError::invalid("Invalid outbound batch size")));
    const AccountKind kind = context.provider->kind();
    auto locked = co_await lock_account(context, kind);
    if (!locked)
        co_return std::unexpected(std::move(locked.error()));
    // An empty optional means that nothing is pending; it is reported as zero handled changes, not
    // as an error.
    if (!*locked)
        co_return 0u;
    std::optional<OutboundSession> session = std::move(**locked);
    Replay run(context, kind, std::move(options));
    std::uint32_t handled = 0;
    while (handled < batch_size) {
        auto next = co_await next_operation(context, std::move(*session));
        // The session has just been moved away, so the optional is emptied and stays empty until a
        // Step hands the session back.
        session.reset();
        if (!next)
            co_return std::unexpected(std::move(next.error()));
        // The queue ran dry before the batch was full. With a batch size of 10 and 3 queued
        // changes, the fourth pass ends here and returns 3.
        if (!next->second)
            co_return handled;
        auto step = co_await run.carry_out(std::move(next->first), std::move(*next->second));
        // The number handled so far is not reported when an error ends the batch, though the
        // changes counted up to then are already settled.
        if (step.error)
            co_return std::unexpected(std::move(*step.error));
        session = std::move(step.session);
        ++handled;
    }
    // Reached only when handled equals batch_size, so more changes may still be waiting.
    co_return batch_size;
}

}  // namespace quillmere::sync::outbound
