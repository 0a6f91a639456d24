#include <set>

#include "provider/failure.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/mail.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "quillmere/mime/message.hpp"

// Sending: Exchange delivers to the recipients the message names plus its BccRecipients, not
// to an envelope, so the headers must agree with the envelope before anything goes out; the
// envelope's extra recipients become the blind copies.

namespace quillmere::ews::provider {

namespace {

using contracts::support::ascii_lower;

constexpr std::string_view kEnvelopeRefusal =
    "Exchange send requires this account's sender and at least one recipient";

}  // namespace

ProviderTask<contracts::model::SendReceipt> EwsProvider::send(
    contracts::support::Bytes message, contracts::model::SmtpEnvelope envelope, bool keep_copy) {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    const std::string sender = ascii_lower(envelope.from);
    if (envelope.to.empty() || sender != ascii_lower((*session)->mailbox))
        co_return protocol_failure(kEnvelopeRefusal);
    const RemoteRef unfiled{account_id(), {}, std::nullopt};
    auto parsed = mime::parse_message(message, unfiled, contracts::model::MessageMeta{});
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    const auto& header = parsed->header;

    std::set<std::string> envelope_to;
    for (const auto& to : envelope.to)
        envelope_to.insert(ascii_lower(to));
    std::set<std::string> named;
    for (const auto* list : {&header.to, &header.cc, &header.bcc})
        for (const auto& address : *list)
            named.insert(ascii_lower(address.email));
    if (!header.bcc.empty())
        co_return protocol_failure("Message recipients differ from the send envelope");
    for (const auto& address : named)
        if (!envelope_to.contains(address))
            co_return protocol_failure("Message recipients differ from the send envelope");
    if (header.from.size() != 1 || ascii_lower(header.from.front().email) != sender)
        co_return protocol_failure("Message sender differs from the send envelope");

    std::string blind;
    for (const auto& address : envelope_to)
        if (!named.contains(address)) {
            auto escaped = xml::escape_text(address);
            if (!escaped)
                co_return std::unexpected(std::move(escaped.error()));
            blind += "<t:Mailbox><t:EmailAddress>" + *escaped + "</t:EmailAddress></t:Mailbox>";
        }
    if (!blind.empty())
        blind = "<t:BccRecipients>" + blind + "</t:BccRecipients>";
    const std::string_view level = parsed->importance == mime::Importance::High  ? "High"
                                   : parsed->importance == mime::Importance::Low ? "Low"
                                                                                 : "Normal";
    const std::string importance = "<t:Importance>" + std::string(level) + "</t:Importance>";
    const char* read_receipt = parsed->read_receipt ? "true" : "false";
    const char* delivery_receipt = envelope.request_delivery_receipt ? "true" : "false";
    const std::string receipts = std::string("<t:IsReadReceiptRequested>") + read_receipt +
                                 "</t:IsReadReceiptRequested><t:IsDeliveryReceiptRequested>" +
                                 delivery_receipt + "</t:IsDeliveryReceiptRequested>";

    auto guard = co_await await_mutex_guard(*this);
    const auto drafts = (*session)->folders.find("drafts");
    if (drafts == (*session)->folders.end())
        co_return protocol_failure("Exchange Drafts folder is unavailable");
    const std::string fingerprint =
        contracts::support::hex_encode_digest(contracts::support::sha256(message));
    auto lookup = find_items_by_property(*session, drafts->second,
                                         *xml::extended_field_uri("DraftFingerprint"), fingerprint);
    auto found = co_await std::move(lookup);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    auto sent_folder = xml::distinguished_folder_id((*session)->mailbox, "sentitems");
    if (!sent_folder)
        co_return std::unexpected(std::move(sent_folder.error()));
    const std::string saved = "<m:SavedItemFolderId>" + *sent_folder + "</m:SavedItemFolderId>";

    if (!found->empty()) {
        auto ref = xml::read_item_reference(account_id(), found->front());
        if (!ref)
            co_return std::unexpected(std::move(ref.error()));
        if (!blind.empty() || parsed->read_receipt || envelope.request_delivery_receipt ||
            level != "Normal") {
            std::string updates;
            for (const auto& [uri, content] :
                 {std::pair<std::string_view, std::string>{"item:Importance", importance},
                  {"message:IsDeliveryReceiptRequested",
                   std::string("<t:IsDeliveryReceiptRequested>") + delivery_receipt +
                       "</t:IsDeliveryReceiptRequested>"},
                  {"message:IsReadReceiptRequested", std::string("<t:IsReadReceiptRequested>") +
                                                         read_receipt +
                                                         "</t:IsReadReceiptRequested>"},
                  {"message:BccRecipients", blind}}) {
                if (content.empty())
                    continue;
                auto field = xml::set_item_field("Message", uri, content);
                if (!field)
                    co_return std::unexpected(std::move(field.error()));
                updates += *field;
            }
            auto update = update_item(*session, *ref, std::move(updates), false);
            auto updated = co_await std::move(update);
            if (!updated)
                co_return std::unexpected(std::move(updated.error()));
            auto fresh = xml::read_item_reference(account_id(), *updated);
            if (!fresh)
                co_return std::unexpected(std::move(fresh.error()));
            ref = std::move(fresh);
        }
        auto id = ref->remote_rev ? xml::item_id(ref->remote_id, *ref->remote_rev)
                                  : xml::item_id(ref->remote_id);
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        std::string body = std::string("<m:SendItem SaveItemToFolder=\"") +
                           (keep_copy ? "true" : "false") + "\"><m:ItemIds>" + *id +
                           "</m:ItemIds>" + (keep_copy ? saved : std::string()) + "</m:SendItem>";
        auto posted = send_operation((*session)->transport, "SendItem", std::move(body));
        auto answer = co_await std::move(posted);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
    } else {
        std::string body = std::string("<m:CreateItem MessageDisposition=\"") +
                           (keep_copy ? "SendAndSaveCopy" : "SendOnly") + "\">" +
                           (keep_copy ? saved : std::string()) + "<m:Items><t:Message>" +
                           xml::mime_content_xml(message) + importance + blind + receipts +
                           "</t:Message></m:Items></m:CreateItem>";
        auto posted = send_operation((*session)->transport, "CreateItem", std::move(body));
        auto answer = co_await std::move(posted);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
    }
    contracts::model::SendReceipt receipt;
    receipt.message_id = header.message_id.value_or(std::string());
    co_return receipt;
}

}  // namespace quillmere::ews::provider
