/*
 * Files a message whose sending has been confirmed: its draft row becomes the message in the Sent
 * folder or is deleted, and its recipients are collected as contacts. The work runs in a fixed
 * order. A first transaction reads the envelope and draft addresses, contact cards are staged as
 * files outside any transaction opened here, and a second transaction checks everything again and
 * makes the changes. Staged files are kept and changes published after that one succeeds; on
 * failure the staged files are handed to fail along with the error.
 */
#include <set>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/collected_contacts.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/messages/send_progress.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/vcard/vcard.hpp"
#include "remote/collection_support.hpp"

namespace quillmere::store::send_replay {

namespace {

using collected_contacts::CollectedRecipient;

// Collected cards are found again by UID, so the domain never changes.
constexpr std::string_view kRecipientDomain = "recipients.invalid";

using contracts::support::ascii_iequals;
using contracts::support::ascii_lower;

// Trims ASCII whitespace and lower-cases ASCII letters: two spaces, "ABC" and a newline give first
// 2, last 4 and the result "abc". Whitespace alone gives an empty string. Recipient UIDs are
// hashed from this result, so a change here would give known recipients new UIDs.
std::string normalise(std::string_view address) {
    const auto first = address.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = address.find_last_not_of(" \t\r\n\f\v");
    return ascii_lower(address.substr(first, last - first + 1));
}

// The recipients' cards, their files staged (rows at no reference) under `staged`: the contact
// rows that name them take their references in the filing's transaction.
StoreResult<std::vector<CollectedRecipient>> collect_cards(
    remote::StagedBodies& staged, const records::SmtpEnvelope& envelope,
    const std::vector<contracts::model::Address>& listed) {
    std::set<std::string> seen;
    std::vector<CollectedRecipient> cards;
    std::vector<std::string> texts;
    for (const std::string& raw : envelope.to) {
        std::string address = normalise(raw);
        // Compares normalised addresses, so spellings that differ in case or outer spaces yield
        // one card. The sender gets none.
        if (ascii_iequals(address, envelope.from) || !seen.insert(address).second)
            continue;
        // The address stands in as the name unless the first listed entry with the same email has
        // a name that is not blank. The search stops at that entry even when it is unnamed, so
        // later entries are not consulted.
        std::string name = address;
        for (const auto& a : listed) {
            if (!ascii_iequals(a.email, address))
                continue;
            if (a.name) {
                const auto first = a.name->find_first_not_of(" \t\r\n\f\v");
                if (first != std::string::npos) {
                    const auto last = a.name->find_last_not_of(" \t\r\n\f\v");
                    name = a.name->substr(first, last - first + 1);
                }
            }
            break;
        }
        // Derived from the normalised address alone, so the same recipient gets the same UID in
        // every submission, whatever the display name.
        std::string uid =
            "recipient-" +
            contracts::support::hex_encode_digest(contracts::support::sha256(address)) + "@" +
            std::string(kRecipientDomain);
        auto card = vcard::new_card(uid, name, address);
        if (!card)
            return std::unexpected(StoreError::invalid("Invalid recipient card"));
        texts.push_back(std::move(*card));
        // texts and cards grow together, so index i means the same recipient in both, in the refs
        // returned by stage_all and in the later staged.retain call. Skipping or sorting one of
        // them alone would attach cards to the wrong contacts. The strings are moved here because
        // new_card has finished with them.
        cards.push_back(
            CollectedRecipient{std::move(address), std::move(name), std::move(uid), {}, false});
    }
    if (texts.empty())
        return cards;
    // The views point into texts, which must stay unchanged until stage_all returns.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    auto refs = staged.stage_all(views);
    if (!refs)
        return std::unexpected(std::move(refs.error()));
    for (std::size_t i = 0; i < cards.size(); ++i)
        std::copy((*refs)[i].begin(), (*refs)[i].end(), cards[i].card_hash.begin());
    return cards;
}

// Guards the filing against content that is not what was submitted. The digest carried by the
// projection and one computed afresh from its bytes must both equal the submitted blob's
// reference; account and size must agree with the envelope, and partial or foreign projections are
// refused.
bool projection_matches(const SentProjection& sent, const records::SendPayload& payload,
                        const contracts::provider::MessageHeader& envelope, std::int64_t account) {
    const auto actual = contracts::support::sha256(sent.bytes);
    return std::equal(sent.digest.begin(), sent.digest.end(), payload.blob_ref.begin()) &&
           actual == payload.blob_ref && envelope.remote.account_id.value() == account &&
           envelope.size == sent.bytes.size() && !sent.partial && !sent.foreign;
}

}  // namespace

// On success the operation is done and active is cleared; on an error active is left as it was.
// The draft's row id survives when the message is saved to Sent, so references to that id keep
// working.
StoreResult<void> complete_submission(outbox::ActiveReplay& active, const SentProjection& sent,
                                      const contracts::provider::MessageHeader& envelope,
                                      const records::SearchDocument& document) {
    // Copied out because both are still needed for the changes published at the end.
    const std::int64_t account = active.account_id;
    const std::int64_t operation = active.operation_id;
    constexpr std::string_view kNoReceipt = "Submission has no confirmed receipt";

    records::SmtpEnvelope smtp;
    std::vector<contracts::model::Address> listed;
    // Only reads, so that the card files can be staged before the main transaction begins. An
    // unconfirmed submission stops here, before anything is staged.
    auto read = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto loaded = load_active_submission(c, active);
        if (!loaded)
            return std::unexpected(loaded.error());
        if (loaded->payload.progress.state != records::SendState::Confirmed)
            return std::unexpected(StoreError::conflict(kNoReceipt));
        auto draft = read_managed_draft(c, loaded->submission.draft_id.value());
        if (!draft)
            return std::unexpected(draft.error());
        smtp = loaded->payload.envelope;
        // The order To, Cc, Bcc decides which display name wins when an address appears in more
        // than one list.
        for (const auto* list : {&draft->message.to, &draft->message.cc, &draft->message.bcc})
            listed.insert(listed.end(), list->begin(), list->end());
        return {};
    });
    if (!read)
        return read;

    remote::StagedBodies staged(active.store);
    auto cards = collect_cards(staged, smtp, listed);
    if (!cards)
        return staged.fail(std::move(cards.error()));

    // Set inside the transaction and used after it to describe the published changes.
    std::int64_t draft_id = 0;
    bool saved = false;
    std::optional<collected_contacts::Collected> collected;
    // Loads the submission and draft again rather than trusting the first read, since that
    // transaction has ended and the rows may have changed in between.
    auto written = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto loaded = load_active_submission(c, active);
        if (!loaded)
            return std::unexpected(loaded.error());
        const auto& payload = loaded->payload;
        if (payload.progress.state != records::SendState::Confirmed)
            return std::unexpected(StoreError::conflict(kNoReceipt));
        // Comes before the first write, so a mismatch leaves the draft and its index entry alone.
        if (!projection_matches(sent, payload, envelope, account))
            return std::unexpected(StoreError::invalid("Invalid sent message projection"));
        draft_id = loaded->submission.draft_id.value();
        auto draft = read_managed_draft(c, draft_id);
        if (!draft)
            return std::unexpected(draft.error());
        // Loaded before the row is updated, because sidecar_json is overwritten further down and
        // these are the texts under which the draft was indexed.
        auto sidecar = records::MessageSidecar::load(c, draft_id);
        if (!sidecar)
            return std::unexpected(sidecar.error());
        if (!sidecar->index)
            return std::unexpected(StoreError::conflict("Draft search terms missing"));
        // Has to precede add_and_keep_document: the sent message reuses the draft's id, and so the
        // same index rowid.
        if (auto r = search::remove_document(c, draft_id, *sidecar->index); !r)
            return r;
        const auto& receipt = *payload.progress.receipt;
        saved = payload.save_to_sent;
        // When saving, the draft row is turned into the sent message and goes on using the
        // submitted blob. Otherwise the row is deleted and that blob is released.
        if (payload.save_to_sent) {
            auto sent_folder = folders::sent_folder_id(c, account);
            if (!sent_folder)
                return std::unexpected(sent_folder.error());
            if (!*sent_folder)
                return std::unexpected(StoreError::conflict("Sent folder is not available yet"));
            // A receipt may lack a remote reference, and then there is no id to check. An id
            // already in use ends the filing with a conflict instead of creating a second row for
            // one server message.
            if (receipt.remote) {
                auto taken =
                    messages::remote_id_taken(c, account, receipt.remote->remote_id, draft_id);
                if (!taken)
                    return std::unexpected(taken.error());
                if (*taken)
                    return std::unexpected(
                        StoreError::conflict("Sent message already has another local mapping"));
            }
            const messages::ReplacedContent content{
                .digest = loaded->submission.blob,
                .size = sent.bytes.size(),
                .received_at = std::chrono::floor<std::chrono::seconds>(sent.received_at)
                                   .time_since_epoch()
                                   .count()};
            if (auto r = messages::replace_content(c, draft_id, content, envelope); !r)
                return r;
            if (auto r = search::add_and_keep_document(c, draft_id, document); !r)
                return r;
            // Starts from an empty sidecar, not the draft's, so what the draft kept there is not
            // carried over.
            records::MessageSidecar next;
            next.received_at = sent.received_at;
            next.sent_submission = LocalId::from_row_id(operation).value();
            auto text = next.to_json();
            if (!text)
                return std::unexpected(text.error());
            // Both stay empty when the receipt names no remote message, and the update then writes
            // NULL over any ids the draft had.
            std::optional<std::string> remote_id;
            std::optional<std::string> remote_rev;
            if (receipt.remote) {
                remote_id = receipt.remote->remote_id;
                remote_rev = receipt.remote->remote_rev;
            }
            // coalesce keeps a send time that is already recorded and uses the current time only
            // when there is none.
            if (auto r = sql::execute(
                    c,
                    "UPDATE messages SET folder_id=?2,remote_id=?3,remote_rev=?4,draft=0,seen=1,"
                    "sent_at=coalesce(sent_at,unixepoch()),sidecar_json=?5,os_index_state='stale',"
                    "os_index_at=NULL WHERE id=?1",
                    draft_id, **sent_folder, remote_id, remote_rev, *text);
                !r)
                return std::unexpected(r.error());
            if (auto r =
                    sql::execute(c, "DELETE FROM message_folders WHERE message_id=?1", draft_id);
                !r)
                return std::unexpected(r.error());
        } else {
            if (auto r = sql::execute(c, "DELETE FROM messages WHERE id=?1", draft_id); !r)
                return std::unexpected(r.error());
            if (auto r = release_submission_blob(c, loaded->submission.blob); !r)
                return r;
            // Must follow the deletion of the message: while the draft row existed, NOT EXISTS
            // would be false and an otherwise empty thread would stay.
            if (draft->message.thread_id) {
                if (auto r = sql::execute(c,
                                          "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT "
                                          "1 FROM messages WHERE thread_id=?1)",
                                          draft->message.thread_id->value());
                    !r)
                    return std::unexpected(r.error());
            }
        }
        // Releases the draft's own earlier content in both outcomes. The hash comes from the copy
        // read at the start, since the row has by now been changed or deleted.
        if (draft->message.blob_hash) {
            if (auto r = release_submission_blob(c, *draft->message.blob_hash); !r)
                return r;
        }
        if (auto r = sql::execute(
                c, "UPDATE local_ops SET state='done',last_error=NULL WHERE id=?1", operation);
            !r)
            return std::unexpected(r.error());
        if (auto r = outbox::clear_sync_tokens_unless_ews(c, account); !r)
            return r;
        // Counts are taken after the message has moved or gone; any earlier they would still
        // include the draft.
        if (auto r = folders::recount_account_folders(c, account); !r)
            return r;
        // The server has the message; a failure to collect its recipients must not undo that.
        auto remembered = collected_contacts::remember_recipients(c, *cards);
        // When remembering fails, collected stays empty, no card is retained and no contact change
        // is published, yet the filing goes on.
        if (remembered) {
            collected = std::move(*remembered);
            for (std::size_t i = 0; i < cards->size(); ++i) {
                if (!(*cards)[i].collected)
                    continue;
                // Unlike a failed remember_recipients, a failed retain ends the filing: the
                // contact rows already name these files and would otherwise have no reference to
                // them.
                if (auto r = staged.retain(c, i); !r)
                    return r;
            }
        }
        return {};
    });
    if (!written)
        return staged.fail(std::move(written.error()));
    // Waits for the transaction to succeed, because until then the staged files may still have to
    // be given up.
    staged.keep();
    if (collected && !collected->contact_ids.empty())
        changes::publish(active.store, StoreChange{std::nullopt, collected->contact_ids,
                                                   collected->account_id.value(),
                                                   ChangeAction::Upserted, ChangeEntity::Contact});
    // Published after the commit, so a listener that reads the store finds the filed state. Both
    // outcomes carry the draft's id: as an upsert when saved, as a removal otherwise.
    changes::publish(active.store,
                     StoreChange{std::nullopt,
                                 {draft_id},
                                 account,
                                 saved ? ChangeAction::Upserted : ChangeAction::Removed,
                                 ChangeEntity::Message});
    changes::publish_outbox_change(active.store, account, operation);
    active.clear();
    return {};
}

}  // namespace quillmere::store::send_replay
