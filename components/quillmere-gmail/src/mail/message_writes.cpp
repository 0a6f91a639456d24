/*
 * Stores raw MIME in Gmail as messages or drafts and deletes drafts, with write_lock_ held so that
 * these writes on one provider run one at a time. import_message and save_draft share one path:
 * hash the bytes, load the receipt under that hash, look for a copy already in the mailbox, mark
 * the key pending, send the request, then store the reference Gmail answered with. The order
 * matters, since whatever can fail without touching the message itself comes before the mark.
 * Drafts need one more mapping: callers name a draft by its message id, while Gmail updates and
 * deletes by draft id, so the draft listing translates between them.
 */
#include <algorithm>

#include "pim/receipts.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"

// Imports and drafts: writes that may be repeated after any failure without a second copy. A
// receipt in the state store, keyed by the content's SHA-256, is pending from just before the
// create until its answer names the new message; a pending receipt is settled only by finding
// the content again, never by creating it again.

namespace quillmere::gmail {

namespace {

using transport::GoogleApi;

constexpr std::string_view kFingerprintMismatch = "MIME fingerprint mismatch";
constexpr std::string_view kInvalidImportReceipt = "Invalid import receipt";
constexpr std::string_view kDraftsOnly = "Save Google drafts in Drafts";
constexpr std::string_view kDraftFolder = "DRAFT";

std::unexpected<ProviderError> write_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

std::unexpected<ProviderError> write_incomplete() {
    return write_failure(ProviderError::protocol(lib::kIncompleteResponse));
}

// The key holds only the content's hash, not the folder, so importing the same bytes into a second
// folder meets the first import's receipt and labels that one message. The prefix keeps it apart
// from a draft of identical bytes.
std::string import_key(const support::Digest& digest) {
    return "mail-import:" + support::hex_encode_digest(digest);
}

std::string draft_key(const support::Digest& digest) {
    return "draft:" + support::hex_encode_digest(digest);
}

// The labels of a new message: keywords, the folder, then the flags Gmail keeps as labels.
std::vector<std::string> import_labels(std::vector<std::string> keyword_ids,
                                       std::string_view folder_id, const model::Flags& flags) {
    // An unread, flagged message for INBOX with the keyword id Label_3 gives Label_3, INBOX,
    // UNREAD, STARRED. Gmail marks unread rather than read, hence the inverted test on seen. All
    // Mail adds nothing because it is not a label.
    std::vector<std::string> labels = std::move(keyword_ids);
    if (folder_id != mail::kAllMail)
        labels.emplace_back(folder_id);
    if (!flags.seen)
        labels.emplace_back("UNREAD");
    if (flags.flagged)
        labels.emplace_back("STARRED");
    if (flags.junk)
        labels.emplace_back("SPAM");
    if (flags.deleted)
        labels.emplace_back("TRASH");
    return labels;
}

// Writes the finished reference under the key, which ends the pending state. The key is taken by
// value so that the coroutine owns it across its suspension.
ProviderTask<void> store_import_receipt(const GmailProvider& provider, std::string key,
                                        const RemoteRef& ref) {
    auto value = pim::reference_json(ref);
    if (!value)
        co_return write_failure(ProviderError::protocol(kInvalidImportReceipt));
    co_return co_await provider.state_store().store(std::move(key), std::move(*value));
}

// Keeps the draft id beside the message reference, because the two ids differ. Unlike an import
// receipt, the reference sits one level down, under "remote".
ProviderTask<void> store_draft_receipt(const GmailProvider& provider, std::string key,
                                       std::string draft_id, const RemoteRef& ref) {
    auto remote = pim::reference_json(ref);
    if (!remote)
        co_return write_failure(ProviderError::protocol(kInvalidImportReceipt));
    Json value{{"draft_id", std::move(draft_id)}, {"remote", std::move(*remote)}};
    co_return co_await provider.state_store().store(std::move(key), std::move(value));
}

ProviderTask<std::vector<Json>> list_drafts(const GmailProvider& provider) {
    std::vector<std::string> path{"drafts"};
    transport::QueryPairs query{{"maxResults", "50"}};
    co_return co_await transport::list_collection(provider.transport(), GoogleApi::Gmail,
                                                  std::move(path), std::move(query), "drafts");
}

// The first listed draft whose message is `message_id`.
const Json* draft_holding(const std::vector<Json>& drafts, std::string_view message_id) {
    for (const Json& draft : drafts) {
        if (!draft.is_object())
            continue;
        const auto message = draft.find("message");
        if (message == draft.end() || !message->is_object())
            continue;
        if (lib::string_field(*message, "id") == message_id && !message_id.empty())
            return &draft;
    }
    return nullptr;
}

ProviderTask<void> delete_draft(const GmailProvider& provider, std::string draft_id) {
    std::vector<std::string> path{"drafts", std::move(draft_id)};
    auto gone = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "DELETE",
                                                 std::move(path), {});
    // A draft already gone counts as deleted, so a deletion can be repeated after a lost answer.
    if (!gone && gone.error().kind() != ProviderError::Kind::NotFound)
        co_return write_failure(std::move(gone.error()));
    co_return ProviderResult<void>{};
}

}  // namespace

ProviderTask<cp::ImportReceipt> GmailProvider::import_message(RemoteRef folder,
                                                              cp::ImportRequest request) {
    if (auto checked = lib::check_resource_reference(*this, folder); !checked)
        co_return write_failure(std::move(checked.error()));
    // Held to the end of the coroutine, so no other write under this lock comes between loading
    // the receipt and storing the final one.
    auto permit = co_await transport::acquire_request_permit(write_lock_);
    const support::Digest digest = support::sha256(request.raw);
    // The caller's fingerprint must describe these exact bytes. Checking it before anything is
    // looked up keeps a damaged buffer from being filed under a hash of its own.
    if (digest != request.fingerprint)
        co_return write_failure(ProviderError::protocol(kFingerprintMismatch));
    if (request.raw.size() > kMaxMessageSize)
        co_return write_failure(ProviderError::too_large(kMaxMessageSize));
    const std::string key = import_key(digest);
    auto receipt = co_await state_store_->load(key);
    if (!receipt)
        co_return write_failure(std::move(receipt.error()));
    const bool all_mail = folder.remote_id == mail::kAllMail;

    if (*receipt) {
        // Only a receipt that holds a reference takes this short way; a pending one falls through
        // to the search below.
        if (auto known = pim::receipt_reference(**receipt)) {
            auto bytes = co_await fetch_raw(*known);
            if (!bytes)
                co_return write_failure(std::move(bytes.error()));
            // The receipt is believed only after the message it names is read back and hashes the
            // same. Different bytes end in a conflict instead of a second import.
            if (support::sha256(*bytes) != digest)
                co_return write_failure(ProviderError::conflict());
            // The message may have been imported into another folder, so this folder's label is
            // added to it. The vectors hold copies because `known` is still needed for the answer.
            if (!all_mail) {
                std::vector<RemoteRef> one{*known};
                std::vector<std::string> add{folder.remote_id};
                if (auto labelled =
                        co_await mail::modify_labels(*this, std::move(one), std::move(add), {});
                    !labelled)
                    co_return write_failure(std::move(labelled.error()));
            }
            co_return cp::ImportReceipt::existing(std::move(*known));
        }
    }

    // Without a receipt nothing was ever sent for this content: only a Message-ID search, which
    // costs one listing, is worth it then. A pending receipt may hide a copy anywhere.
    const bool scan = receipt->has_value();
    auto copy = co_await mail::find_existing_copy(*this, folder, request.raw, digest, scan);
    if (!copy)
        co_return write_failure(std::move(copy.error()));
    // Nothing in the target folder, so the search widens to mail anywhere. A copy found there only
    // gains the folder's label, which leaves one message in two folders rather than two messages.
    // An All Mail import skips this step, having no folder label to add.
    if (!*copy && !all_mail) {
        RemoteRef anywhere = lib::make_remote_ref(*this, mail::kAnyMail);
        copy = co_await mail::find_existing_copy(*this, std::move(anywhere), request.raw, digest,
                                                 scan);
        if (!copy)
            co_return write_failure(std::move(copy.error()));
        if (*copy) {
            std::vector<RemoteRef> one{**copy};
            std::vector<std::string> add{folder.remote_id};
            if (auto labelled =
                    co_await mail::modify_labels(*this, std::move(one), std::move(add), {});
                !labelled)
                co_return write_failure(std::move(labelled.error()));
        }
    }
    // A copy found by searching is recorded like a created one, so the next import of these bytes
    // takes the receipt path and needs no search.
    if (*copy) {
        if (auto stored = co_await store_import_receipt(*this, key, **copy); !stored)
            co_return write_failure(std::move(stored.error()));
        co_return cp::ImportReceipt::existing(std::move(**copy));
    }

    // Done before the pending mark on purpose: if the labels cannot be made, no mark is left
    // behind and a retry starts afresh.
    auto keyword_ids = co_await mail::ensure_labels(*this, request.meta.keywords, true);
    if (!keyword_ids)
        co_return write_failure(std::move(keyword_ids.error()));
    std::vector<std::string> labels =
        import_labels(std::move(*keyword_ids), folder.remote_id, request.meta.flags);
    auto marked = co_await state_store_->store_if_absent(key, pim::pending_mark());
    if (!marked)
        co_return write_failure(std::move(marked.error()));
    // The key already holds a receipt: either the pending one loaded above, whose content the
    // search did not find, or one written since by another user of the store. Both stop here,
    // before anything is sent.
    if (!*marked)
        co_return write_failure(ProviderError::conflict());

    // The body now carries the encoded message, so the raw bytes are released rather than held in
    // memory through the upload.
    Json body{{"labelIds", Json(labels)}, {"raw", mail::encode_raw(request.raw)}};
    request.raw.clear();
    request.raw.shrink_to_fit();
    std::vector<std::string> path{"messages"};
    // Has Gmail take the received time from the Date header, so an old message keeps its place in
    // time instead of appearing as new.
    transport::QueryPairs query{{"internalDateSource", "dateHeader"}};
    auto inserted = co_await transport::send_request(
        *transport_, GoogleApi::Gmail, "POST", std::move(path), std::move(query), std::move(body));
    if (!inserted) {
        // The key goes along because the pending receipt has to be settled together with the
        // error; the error that comes back is the one the caller sees.
        auto settled = co_await pim::settle_refused_create(*this, key, std::move(inserted.error()));
        co_return write_failure(std::move(settled.error()));
    }
    auto id = lib::required_string_field(*inserted, "id");
    // Gmail accepted the request but named no message, so the receipt stays pending and the next
    // import searches for the content.
    if (!id)
        co_return write_incomplete();
    RemoteRef made = lib::make_remote_ref(*this, *id);
    if (auto stored = co_await store_import_receipt(*this, key, made); !stored)
        co_return write_failure(std::move(stored.error()));
    co_return cp::ImportReceipt::created(std::move(made));
}

ProviderTask<RemoteRef> GmailProvider::save_draft(RemoteRef folder, support::Bytes draft,
                                                  std::optional<RemoteRef> replaces) {
    if (auto checked = lib::check_resource_reference(*this, folder); !checked)
        co_return write_failure(std::move(checked.error()));
    // Checked before the lock is taken and before any request, so a wrong folder costs nothing.
    if (folder.remote_id != kDraftFolder)
        co_return write_failure(ProviderError::unsupported(kDraftsOnly));
    if (draft.size() > kMaxMessageSize)
        co_return write_failure(ProviderError::too_large(kMaxMessageSize));
    if (replaces) {
        if (auto checked = lib::check_resource_reference(*this, *replaces); !checked)
            co_return write_failure(std::move(checked.error()));
    }
    auto permit = co_await transport::acquire_request_permit(write_lock_);
    const support::Digest digest = support::sha256(draft);
    const std::string key = draft_key(digest);
    auto receipt = co_await state_store_->load(key);
    if (!receipt)
        co_return write_failure(std::move(receipt.error()));
    // Read once, before any write. Both the copy's draft id and the replaced draft's id are looked
    // up in this one listing.
    auto drafts = co_await list_drafts(*this);
    if (!drafts)
        co_return write_failure(std::move(drafts.error()));
    // As for imports: a whole-folder scan only where a receipt says this content was saved.
    auto copy =
        co_await mail::find_existing_copy(*this, folder, draft, digest, receipt->has_value());
    if (!copy)
        co_return write_failure(std::move(copy.error()));

    if (*copy) {
        const Json* holder = draft_holding(*drafts, (*copy)->remote_id);
        // The content exists as a message, but no listed draft holds it, so there is no draft id
        // to record or return.
        if (holder == nullptr)
            co_return write_failure(ProviderError::conflict());
        auto draft_id = lib::required_string_field(*holder, "id");
        if (!draft_id)
            co_return write_incomplete();
        if (auto stored = co_await store_draft_receipt(*this, key, std::move(*draft_id), **copy);
            !stored)
            co_return write_failure(std::move(stored.error()));
        // The content was saved before while the draft it replaces stayed: only one may remain.
        if (replaces && replaces->remote_id != (*copy)->remote_id) {
            // An old draft missing from the listing needs no deletion. The new receipt is stored
            // before this step, so a failed deletion can be retried through this same branch.
            if (const Json* old = draft_holding(*drafts, replaces->remote_id)) {
                auto old_id = lib::required_string_field(*old, "id");
                if (!old_id)
                    co_return write_incomplete();
                if (auto gone = co_await delete_draft(*this, std::move(*old_id)); !gone)
                    co_return write_failure(std::move(gone.error()));
            }
        }
        co_return std::move(**copy);
    }

    // Finds the draft to overwrite before the pending mark is set, so a missing one leaves no
    // receipt behind. Here its absence is a conflict, since there is nothing left to update.
    std::optional<std::string> replaced_id;
    if (replaces) {
        const Json* old = draft_holding(*drafts, replaces->remote_id);
        if (old == nullptr)
            co_return write_failure(ProviderError::conflict());
        auto old_id = lib::required_string_field(*old, "id");
        if (!old_id)
            co_return write_incomplete();
        replaced_id = std::move(*old_id);
    }
    auto marked = co_await state_store_->store_if_absent(key, pim::pending_mark());
    if (!marked)
        co_return write_failure(std::move(marked.error()));
    if (!*marked)
        co_return write_failure(ProviderError::conflict());

    Json body{{"message", {{"raw", mail::encode_raw(draft)}}}};
    draft.clear();
    draft.shrink_to_fit();
    std::vector<std::string> path{"drafts"};
    if (replaced_id)
        path.push_back(std::move(*replaced_id));
    // PUT to drafts/<id> replaces that draft's content in place; POST to drafts makes a new one.
    // Both run under the pending mark, as either may take effect although its answer is lost.
    const std::string method = replaces ? "PUT" : "POST";
    auto saved = co_await transport::send_request(*transport_, GoogleApi::Gmail, method,
                                                  std::move(path), {}, std::move(body));
    if (!saved) {
        auto settled = co_await pim::settle_refused_create(*this, key, std::move(saved.error()));
        co_return write_failure(std::move(settled.error()));
    }
    auto draft_id = lib::required_string_field(*saved, "id");
    // An answer that is no object yields end(), so the check below covers it as well as a missing
    // "message". In each case the receipt stays pending.
    const auto message = saved->is_object() ? saved->find("message") : saved->end();
    if (!draft_id || message == saved->end() || !message->is_object())
        co_return write_incomplete();
    auto message_id = lib::required_string_field(*message, "id");
    if (!message_id)
        co_return write_incomplete();
    // The reference names the message inside the draft, not the draft, which is the form
    // `replaces` and discard_drafts expect back.
    RemoteRef made = lib::make_remote_ref(*this, *message_id);
    if (auto stored = co_await store_draft_receipt(*this, key, std::move(*draft_id), made); !stored)
        co_return write_failure(std::move(stored.error()));
    co_return made;
}

ProviderTask<void> GmailProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    auto permit = co_await transport::acquire_request_permit(write_lock_);
    // Every reference is checked before the first deletion, so one foreign reference in the list
    // means nothing is deleted.
    for (const RemoteRef& ref : drafts) {
        if (auto checked = lib::check_resource_reference(*this, ref); !checked)
            co_return write_failure(std::move(checked.error()));
    }
    auto listed = co_await list_drafts(*this);
    if (!listed)
        co_return write_failure(std::move(listed.error()));
    for (const RemoteRef& ref : drafts) {
        const Json* holder = draft_holding(*listed, ref.remote_id);
        // Not listed as a draft, so already discarded or sent. Skipping it lets a call that failed
        // halfway be repeated with the same list.
        if (holder == nullptr)
            continue;
        auto draft_id = lib::required_string_field(*holder, "id");
        if (!draft_id)
            co_return write_incomplete();
        if (auto gone = co_await delete_draft(*this, std::move(*draft_id)); !gone)
            co_return write_failure(std::move(gone.error()));
    }
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::gmail
