/*
 * Reads single messages from Exchange: the whole MIME bytes, one part of them, or the bytes
 * together with flags, keywords and revision. Each read checks the reference first, then takes the
 * session state and sends its request, and the first failure is returned as it came. The part read
 * goes through the whole-message read and cuts the part out locally.
 */
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/mail.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/mime/attachments.hpp"

// The message reads: the MIME bytes as Exchange exports them, one part cut out of them, and
// the bytes with the message's state in one GetItem.

namespace quillmere::ews::provider {

ProviderTask<contracts::support::Bytes> EwsProvider::fetch_raw(RemoteRef message) {
    if (auto checked = check_reference(*this, message); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto request = mail::get_mime_request(message.remote_id);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
    auto body = co_await std::move(posted);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    co_return mail::read_mime_response(*body);
}

// Costs a full download whatever the size of the part. The reference needs no check of its own, as
// fetch_raw makes it before anything is sent.
ProviderTask<contracts::support::Bytes> EwsProvider::fetch_partial(RemoteRef message,
                                                                   std::string part_id) {
    auto fetched = fetch_raw(std::move(message));
    auto raw = co_await std::move(fetched);
    if (!raw)
        co_return std::unexpected(std::move(raw.error()));
    auto part = mime::extract_part(*raw, part_id);
    if (!part)
        co_return std::unexpected(std::move(part.error()));
    // The caller gets Bytes of its own, since the downloaded message ends with this coroutine.
    co_return contracts::support::Bytes(**part);
}

// Bytes and state come from one answer, so a change made between two requests cannot pair old
// bytes with new flags.
ProviderTask<cp::FetchedMessage> EwsProvider::fetch_flags(RemoteRef message) {
    if (auto checked = check_reference(*this, message); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto read = get_item(*session, message.remote_id, true);
    auto item = co_await std::move(read);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    // An appointment, contact or task stored among mail is no message to copy.
    if (!mail::is_mail_folder_item_kind(item->name))
        co_return std::unexpected(
            ProviderError::unsupported("Exchange " + item->name + " in a mail folder"));
    // Both the content and the state are required: if either cannot be read, the call fails and
    // returns no half-filled message.
    auto raw = xml::read_mime_content(*item);
    if (!raw)
        co_return std::unexpected(std::move(raw.error()));
    auto state = mail::read_message_state(*item);
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    // The revision is the only optional piece: when the item reference cannot be read, the message
    // is still returned, with its revision left as constructed.
    cp::FetchedMessage out;
    out.raw = std::move(*raw);
    out.received_at = state->received_at;
    out.flags = state->flags;
    out.keywords = std::move(state->keywords);
    // The change key of the same answer: the revision of exactly these bytes.
    if (auto read_ref = xml::read_item_reference(account_id(), *item))
        out.revision = std::move(read_ref->remote_rev);
    co_return out;
}

}  // namespace quillmere::ews::provider
