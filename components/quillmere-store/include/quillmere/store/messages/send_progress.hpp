// The steps of a queued send once it is claimed: the prepared copy placed on the server, the
// server's receipt, the sent message filed, or the outcome left unconfirmed. Each step is one
// writer transaction that first reloads the claimed send under the attempt guard, so a stale
// ActiveReplay fails instead of writing. Blocking calls for the blocking pool.
//
// The recorded progress only moves forward: preparing, submitting, confirmed. Once a send is
// submitting the store never records a second prepared copy, so a submission is never repeated.
#pragma once

#include <cstdint>
#include <optional>

#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/store/outbox_replay.hpp"
#include "quillmere/store/records/message_records.hpp"

namespace quillmere::store::send_replay {

inline constexpr std::string_view kDeliveryUnconfirmed =
    "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.";

// The payload under the attempt guard and its checked submission.
struct ActiveSubmission {
    records::SendPayload payload;
    QueuedSubmission submission;
};

// The message as it was submitted, built by the caller from the submitted bytes. Both markers
// must be clear.
struct SentProjection {
    contracts::support::Bytes bytes;
    blobs::BlobRef digest{};
    contracts::model::Timestamp received_at{};
    bool partial = false;
    bool foreign = false;
};

// The server folder that receives a send's prepared copy.
RemoteRef target_folder(const QueuedSubmission& submission);

// Invalid "Invalid draft server mapping" unless `ref` is of the folder's account with a remote
// id of 1 to 4,096 bytes and a revision of at most 4,096 bytes, neither holding a control
// character (U+0000 to U+001F, U+007F to U+009F).
StoreResult<void> invalid_draft_mapping(const RemoteRef& folder, const RemoteRef& ref);

// On the write connection inside its transaction.
StoreResult<ActiveSubmission> load_active_submission(sqlite::Connection& c,
                                                     const outbox::ActiveReplay& active);

StoreResult<void> record_prepared_submission(outbox::ActiveReplay& active,
                                             const RemoteRef& prepared);
StoreResult<void> record_submission_receipt(outbox::ActiveReplay& active,
                                            const records::SendReceipt& receipt);
// Fails the submitting send with the delivery text and empties the ActiveReplay.
StoreResult<void> mark_delivery_unconfirmed(outbox::ActiveReplay& active);
// For a submission refused before anything was handed over (sign-in, TLS): the submitting
// send goes back to preparing and pending, to be prepared and submitted again once the
// account can sign in; the ActiveReplay is emptied.
StoreResult<void> return_to_preparing(outbox::ActiveReplay& active);

// The confirmed send becomes the sent message in the account's Sent folder (or is deleted when
// it was not to be kept), its recipients are remembered, and the change is done.
StoreResult<void> complete_submission(outbox::ActiveReplay& active, const SentProjection& sent,
                                      const contracts::provider::MessageHeader& envelope,
                                      const records::SearchDocument& document);

}  // namespace quillmere::store::send_replay
