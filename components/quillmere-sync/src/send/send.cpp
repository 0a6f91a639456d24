/*
 * Takes one claimed outgoing message from stored MIME to a completed send, leaving a record in the
 * store between the steps that touch the server. send_prepared sets the order: prepare, save the
 * draft, record its reference, submit, record the receipt, complete. The session is moved into
 * each step and comes back when the step succeeds, so the caller must go on with the returned one.
 * Store work goes through run_store_step on the context's pool, while provider calls are awaited
 * directly. A claim that already carries a receipt goes from preparation straight to completion.
 */
#include "quillmere/sync/send/send.hpp"

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/store/blobs.hpp"

namespace quillmere::sync::send {

namespace {

using contracts::provider::ProviderError;
using store::outbox::ActiveReplay;

// Runs one store operation on the session's replay and hands the session on to the next step. When
// the operation fails, the session stays in the closure and ends with it, so the caller gets the
// error alone and cannot continue the send.
template <class F>
runtime::Task<SyncResult<OutboundSession>> session_step(const mail::SyncContext& context,
                                                        OutboundSession session, F operation) {
    auto step = [session = std::move(session),
                 operation = std::move(operation)]() mutable -> SyncResult<OutboundSession> {
        if (auto r = operation(session.replay); !r)
            return std::unexpected(SyncError(std::move(r.error())));
        // A capture is not a local variable, so a plain return would copy it; the explicit move,
        // and the mutable lambda it needs, pass the session on.
        return std::move(session);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// The counterpart of session_step for operations that finish this claim's work: success returns no
// session, so nothing can be run on it afterwards.
template <class F>
runtime::Task<SyncResult<void>> ending_step(const mail::SyncContext& context,
                                            OutboundSession session, F operation) {
    auto step = [session = std::move(session),
                 operation = std::move(operation)]() mutable -> SyncResult<void> {
        // Moving the session into a local ends it when the step returns, on success and on failure
        // alike, and not whenever the closure happens to be destroyed.
        auto ended = std::move(session);
        if (auto r = operation(ended.replay); !r)
            return std::unexpected(SyncError(std::move(r.error())));
        return {};
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Refused before the server was handed anything: the sign-in or the secure connection.
bool refused_before_handover(const ProviderError& e) {
    using K = ProviderError::Kind;
    // Every other kind counts as possibly handed over, and send_prepared then marks the delivery
    // unconfirmed. Adding a kind here makes its failures repeatable, so it must be one that cannot
    // occur once the server has the message.
    return e.kind() == K::Auth || e.kind() == K::Tls || e.kind() == K::UnencryptedConnection;
}

store::records::SendReceipt stored_receipt(contracts::model::SendReceipt receipt) {
    store::records::SendReceipt out;
    // An empty id leaves the stored field at its default instead of recording an empty string as
    // an id.
    if (!receipt.message_id.empty())
        out.message_id = std::move(receipt.message_id);
    out.remote = std::move(receipt.remote);
    return out;
}

// Names a point in the send to the optional probe. "prepare_message" and "send" are reported
// before their outcome is examined, so they also appear for a refused message or a failed
// submission; the other points follow a success.
void told(const outbound::ReplayOptions& options, std::string_view point) {
    if (options.probe)
        options.probe(point);
}

}  // namespace

namespace {

// The stored MIME read and checked: a Provider failure is the content's own (not MIME, Bcc),
// which no retry changes.
SyncResult<PreparedMessage> prepare_bytes(
    const store::Store& store, const RemoteRef& folder, const store::blobs::BlobRef& blob,
    const std::function<std::chrono::system_clock::time_point()>& now) {
    auto bytes = store::blobs::read_blob(store, blob);
    if (!bytes)
        return std::unexpected(SyncError(std::move(bytes.error())));
    // Shared and const, so the parsed message and the later steps refer to one unchanging copy of
    // the bytes; the draft upload and the submission each take their own copy from it.
    auto wire = std::make_shared<const contracts::support::Bytes>(std::move(*bytes));
    contracts::model::MessageMeta meta;
    // An empty clock function falls back to the system clock. The time is read at each
    // preparation, so a repeated send carries the time of its latest attempt.
    meta.received_at = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        now ? now() : std::chrono::system_clock::now());
    meta.flags.seen = true;
    auto parsed = mime::parse_message(*wire, folder, meta);
    if (!parsed)
        return std::unexpected(SyncError(std::move(parsed.error())));
    // A Bcc header in the bytes would show the hidden recipients to everyone who receives the
    // message. The recipients for delivery come from the submission's envelope, not from this
    // header.
    if (!parsed->header.bcc.empty())
        return std::unexpected(SyncError(ProviderError::protocol(kBccRefused)));
    // Built while the parsed message is still whole, because the return below moves it away.
    auto document = store::records::SearchDocument::build(parsed->header, parsed->body_text);
    return PreparedMessage{std::move(meta), std::move(wire), blob, std::move(*parsed),
                           std::move(document)};
}

// The preparation with the session kept whatever its outcome, so that a refused message can
// be settled.
runtime::Task<SyncResult<WithSession<SyncResult<PreparedMessage>>>> prepare_keeping_session(
    const mail::SyncContext& context, OutboundSession session, RemoteRef folder,
    store::blobs::BlobRef blob, std::function<std::chrono::system_clock::time_point()> now) {
    auto step =
        [store = context.store, session = std::move(session), folder = std::move(folder), blob,
         now = std::move(now)]() mutable -> SyncResult<WithSession<SyncResult<PreparedMessage>>> {
        auto owned = std::move(session);
        auto prepared = prepare_bytes(store, folder, blob, now);
        // Splits failures in two. A Provider error, such as the Bcc refusal, travels as the inner
        // result beside the session, so the caller can settle the send; any other error becomes
        // the outer result and the session ends here.
        if (!prepared && !std::holds_alternative<SyncError::Provider>(prepared.error().value()))
            return std::unexpected(std::move(prepared.error()));
        return WithSession<SyncResult<PreparedMessage>>(std::move(owned), std::move(prepared));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// A failure before the store recorded the prepared copy: the send is still preparing. Settled
// failed when no retry can change it, else returned with the send left in flight.
runtime::Task<SyncResult<OutboundSession>> before_submission(const mail::SyncContext& context,
                                                             OutboundSession session,
                                                             SyncError error, bool final) {
    bool settle = final;
    if (const auto* p = std::get_if<SyncError::Provider>(&error.value())) {
        const auto kind = p->error.kind();
        // Protocol and Unsupported errors are settled once the attempts reach
        // kAttemptsBeforeFailing; one attempt earlier the same error is returned. Other kinds,
        // such as Auth, are returned at any count unless the caller passed final.
        settle =
            settle ||
            ((kind == ProviderError::Kind::Protocol || kind == ProviderError::Kind::Unsupported) &&
             session.replay.attempts >= outbound::kAttemptsBeforeFailing);
    }
    if (!settle)
        co_return std::unexpected(std::move(error));
    // A settled failure comes back as a session when fail_change succeeds, so a session returned
    // from send_prepared does not by itself mean that the message was sent.
    co_return co_await outbound::fail_change(context, std::move(session), error.message());
}

}  // namespace

// The same preparation with one flat result: any failure, a refused message included, also gives
// up the session. Use prepare_keeping_session where a refusal must still be settled.
runtime::Task<SyncResult<WithSession<PreparedMessage>>> prepare_message(
    const mail::SyncContext& context, OutboundSession session, RemoteRef folder,
    store::blobs::BlobRef blob, std::function<std::chrono::system_clock::time_point()> now) {
    auto step = [store = context.store, session = std::move(session), folder = std::move(folder),
                 blob, now = std::move(now)]() mutable -> SyncResult<WithSession<PreparedMessage>> {
        auto owned = std::move(session);
        auto prepared = prepare_bytes(store, folder, blob, now);
        if (!prepared)
            return std::unexpected(std::move(prepared.error()));
        return WithSession<PreparedMessage>(std::move(owned), std::move(*prepared));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Moves the send past preparing. It has to succeed before the submission, so that the store knows
// of the draft before any recipient can get the message.
runtime::Task<SyncResult<OutboundSession>> record_prepared(const mail::SyncContext& context,
                                                           OutboundSession session,
                                                           RemoteRef prepared) {
    auto op = [prepared = std::move(prepared)](ActiveReplay& a) {
        return store::send_replay::record_prepared_submission(a, prepared);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

runtime::Task<SyncResult<OutboundSession>> record_receipt(const mail::SyncContext& context,
                                                          OutboundSession session,
                                                          store::records::SendReceipt receipt) {
    auto op = [receipt = std::move(receipt)](ActiveReplay& a) {
        return store::send_replay::record_submission_receipt(a, receipt);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

runtime::Task<SyncResult<OutboundSession>> complete(const mail::SyncContext& context,
                                                    OutboundSession session,
                                                    PreparedMessage prepared) {
    auto op = [prepared = std::move(prepared)](ActiveReplay& a) {
        store::send_replay::SentProjection sent{.bytes = *prepared.wire,
                                                .digest = prepared.blob,
                                                .received_at = prepared.meta.received_at,
                                                .partial = false,
                                                .foreign = false};
        auto envelope = prepared.summary.header;
        // The envelope is a copy because the captured message is const here. Its account comes
        // from the replay's own row, and its size from the full MIME length, not the body text.
        envelope.remote.account_id =
            contracts::identity::LocalId::from_row_id(a.account_id).value();
        envelope.size = sent.bytes.size();
        return store::send_replay::complete_submission(a, sent, envelope, prepared.document);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

runtime::Task<SyncResult<void>> mark_unconfirmed(const mail::SyncContext& context,
                                                 OutboundSession session) {
    auto op = [](ActiveReplay& a) { return store::send_replay::mark_delivery_unconfirmed(a); };
    co_return co_await ending_step(context, std::move(session), std::move(op));
}

runtime::Task<SyncResult<void>> return_to_preparing(const mail::SyncContext& context,
                                                    OutboundSession session) {
    auto op = [](ActiveReplay& a) { return store::send_replay::return_to_preparing(a); };
    co_return co_await ending_step(context, std::move(session), std::move(op));
}

runtime::Task<SyncResult<OutboundSession>> send_prepared(
    const mail::SyncContext& context, OutboundSession session, store::outbox::ReplaySend claimed,
    contracts::provider::AccountProvider& provider, const outbound::ReplayOptions& options) {
    // A reference into the by-value claimed argument, which lives in the coroutine frame and so
    // outlasts every await. The context, provider and options are the caller's and must stay alive
    // until the task ends.
    const auto& submission = claimed.submission;
    const RemoteRef folder = store::send_replay::target_folder(submission);
    auto prepared = co_await prepare_keeping_session(context, std::move(session), folder,
                                                     submission.blob, options.now);
    if (!prepared)
        co_return std::unexpected(std::move(prepared.error()));
    told(options, "prepare_message");
    OutboundSession live = std::move(prepared->first);
    // The content itself was refused, so final is true and the first attempt already settles it.
    if (!prepared->second)
        co_return co_await before_submission(context, std::move(live),
                                             std::move(prepared->second.error()), true);
    PreparedMessage message = std::move(*prepared->second);

    if (!submission.receipt) {
        auto* mail = provider.as_mail();
        if (!mail)
            co_return co_await before_submission(
                context, std::move(live),
                SyncError(ProviderError::unsupported("Mail synchronization")), true);
        const std::optional<RemoteRef> existing =
            RemoteRef{folder.account_id, submission.draft_remote_id, std::nullopt};
        contracts::support::Bytes upload = *message.wire;
        // A claim is recorded before the upload: a send claimed before may have stored it.
        const bool maybe_stored = live.replay.attempts > 1;
        // With attempts at 1 this is a plain save; from 2 on the other call is told that an
        // earlier upload may exist. One branch is evaluated, so the upload is moved once.
        auto saving = maybe_stored
                          ? mail->save_draft_maybe_stored(folder, std::move(upload), existing)
                          : mail->save_draft(folder, std::move(upload), existing);
        auto saved = co_await std::move(saving);
        // Not final: a passing failure leaves the send in flight for another attempt, and
        // before_submission decides by kind and count.
        if (!saved)
            co_return co_await before_submission(context, std::move(live),
                                                 SyncError(std::move(saved.error())), false);
        told(options, "save_draft");
        // The returned reference is checked against the target folder before it is stored, and a
        // mismatch settles the send at once.
        if (auto bad = store::send_replay::invalid_draft_mapping(folder, *saved); !bad)
            co_return co_await before_submission(context, std::move(live),
                                                 SyncError(std::move(bad.error())), true);
        auto recorded = co_await record_prepared(context, std::move(live), *saved);
        if (!recorded)
            co_return std::unexpected(std::move(recorded.error()));
        told(options, "record_prepared");
        live = std::move(*recorded);

        // Fetched again, since the earlier pointer was obtained before two awaits.
        mail = provider.as_mail();
        if (!mail)
            co_return std::unexpected(
                SyncError(ProviderError::unsupported("Mail synchronization")));
        contracts::support::Bytes wire = *message.wire;
        contracts::model::SmtpEnvelope envelope = submission.envelope;
        auto sent =
            co_await mail->send(std::move(wire), std::move(envelope), submission.save_to_sent);
        told(options, "send");
        if (!sent) {
            // Nothing reached the server, so the send goes back to preparing and can be repeated.
            // The caller gets the provider's error, or the store's if that step fails.
            if (refused_before_handover(sent.error())) {
                auto back = co_await return_to_preparing(context, std::move(live));
                if (!back)
                    co_return std::unexpected(std::move(back.error()));
                co_return std::unexpected(SyncError(std::move(sent.error())));
            }
            // The server may have accepted the message, for instance when the connection broke
            // before its reply, and sending again could deliver it twice. The provider's error is
            // replaced by the kT9 rejection.
            auto unconfirmed = co_await mark_unconfirmed(context, std::move(live));
            if (!unconfirmed)
                co_return std::unexpected(std::move(unconfirmed.error()));
            co_return std::unexpected(SyncError::rejected(outbound::kT9));
        }
        // Recorded apart from completion: if completing fails, acceptance is already on record.
        auto receipt = co_await record_receipt(context, std::move(live), stored_receipt(*sent));
        if (!receipt)
            co_return std::unexpected(std::move(receipt.error()));
        told(options, "record_receipt");
        live = std::move(*receipt);
    }
    // The live session is the one from record_receipt, or the one from preparation if the claim
    // came with a receipt.
    auto completed = co_await complete(context, std::move(live), std::move(message));
    if (completed)
        told(options, "complete");
    co_return completed;
}

}  // namespace quillmere::sync::send
