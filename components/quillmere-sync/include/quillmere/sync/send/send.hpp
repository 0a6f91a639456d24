#pragma once

// Sending a claimed queued send: the prepared copy uploaded as the draft's server copy, the
// store told that the submission begins, the submission, its receipt recorded, and the draft
// filed as the sent message. Once the store holds the send as submitting, a missing receipt is
// never repaired by submitting again: the send is settled as delivery not confirmed.

#include <string_view>

#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/store/messages/send_progress.hpp"
#include "quillmere/sync/outbound/outbound.hpp"

namespace quillmere::sync::send {

using contracts::identity::RemoteRef;
using lib::SyncResult;
using outbound::OutboundSession;
using outbound::SharedBytes;
using outbound::WithSession;

// A queued send's stored MIME, read and parsed for the upload, the submission and the filing.
struct PreparedMessage {
    contracts::model::MessageMeta meta;
    SharedBytes wire;
    store::blobs::BlobRef blob{};
    mime::MessageSummary summary;
    store::records::SearchDocument document;
};

inline constexpr std::string_view kBccRefused = "Prepared wire MIME must not contain Bcc";

// ---- store steps ----

// Refuses a message that does not parse as MIME or that carries a Bcc recipient.
runtime::Task<SyncResult<WithSession<PreparedMessage>>> prepare_message(
    const mail::SyncContext& context, OutboundSession session, RemoteRef folder,
    store::blobs::BlobRef blob, std::function<std::chrono::system_clock::time_point()> now);
runtime::Task<SyncResult<OutboundSession>> record_prepared(const mail::SyncContext& context,
                                                           OutboundSession session,
                                                           RemoteRef prepared);
runtime::Task<SyncResult<OutboundSession>> record_receipt(const mail::SyncContext& context,
                                                          OutboundSession session,
                                                          store::records::SendReceipt receipt);
runtime::Task<SyncResult<OutboundSession>> complete(const mail::SyncContext& context,
                                                    OutboundSession session,
                                                    PreparedMessage prepared);
runtime::Task<SyncResult<void>> mark_unconfirmed(const mail::SyncContext& context,
                                                 OutboundSession session);
// A submission refused before anything was handed over: the send waits, preparing, for the
// account to sign in again.
runtime::Task<SyncResult<void>> return_to_preparing(const mail::SyncContext& context,
                                                    OutboundSession session);

// ---- the sequence ----

// Finishes the claimed send and hands the session back, or fails: a failure before the store
// recorded the prepared copy leaves the send preparing and in flight; a failed submission ends
// in kT9 (or back in preparing for a refused sign-in or secure connection).
runtime::Task<SyncResult<OutboundSession>> send_prepared(
    const mail::SyncContext& context, OutboundSession session, store::outbox::ReplaySend claimed,
    contracts::provider::AccountProvider& provider, const outbound::ReplayOptions& options);

}  // namespace quillmere::sync::send
