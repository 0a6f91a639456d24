/*
 * Reads Gmail messages in two forms: JSON metadata, which can be kept in a memo for reuse, and
 * full raw bytes, which arrive base64url-coded. lend_metadata fills the memo; describe_message and
 * the size check in fetch_raw only look in it, by the transport's clock. fetch_raw also shares a
 * record of ids whose raw answer was too large. fetch_partial sends no request of its own and
 * takes its part from what fetch_raw returns.
 */
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"
#include "quillmere/mime/attachments.hpp"

namespace quillmere::gmail {

namespace mail {

namespace {
constexpr support::Base64Form kRawForm{support::Base64Alphabet::Url,
                                       support::Base64Padding::Forbidden};

// The size Gmail gave for the message in a read moments ago, when it gave one.
std::optional<std::uint64_t> estimated_size(const GmailProvider& provider, const std::string& id) {
    auto kept = provider.metadata_memo().find(id, provider.transport().clock().now());
    if (!kept || !kept->is_object())
        return std::nullopt;
    const auto size = kept->find("sizeEstimate");
    // A missing, negative or non-numeric size counts as no estimate, so fetch_raw goes on without
    // an early refusal.
    if (size == kept->end() || !size->is_number_unsigned())
        return std::nullopt;
    return size->get<std::uint64_t>();
}

// What names a message to the user, from its metadata resource: the decoded subject and first
// sender, and its arrival (the Date header where Gmail tells none), the words cleaned.
std::optional<cp::ListedMessage> listed_of(const GmailProvider& provider, const Json& resource) {
    auto block = header_block(resource);
    if (!block)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block->data());
    model::MessageMeta meta;
    // A resource that is no object and one without the field both end as end(), and the date
    // parser then gets a null Json.
    const auto date = resource.is_object() ? resource.find("internalDate") : resource.end();
    auto received = parse_internal_date(date == resource.end() ? Json() : *date);
    auto summary = mime::parse_message(std::span(bytes, block->size()),
                                       lib::make_remote_ref(provider, kAllMail), meta);
    if (!summary)
        return std::nullopt;
    const auto& header = summary->header;
    cp::ListedMessage listed;
    listed.subject = support::shown_text(header.subject);
    if (!header.from.empty())
        listed.sender =
            cp::listed_sender(header.from.front().name.value_or(""), header.from.front().email);
    // Gmail's own time wins over the Date header; with neither, the field keeps its default.
    if (received)
        listed.received = contracts::json::format_rfc3339(*received);
    else if (header.sent_at)
        listed.received = contracts::json::format_rfc3339(*header.sent_at);
    return listed;
}
}  // namespace

ProviderTask<Json> fetch_metadata(const GmailProvider& provider, std::string message_id,
                                  std::string format) {
    transport::QueryPairs query{{"format", format}};
    if (format == "metadata") {
        // Gmail takes metadataHeaders as a repeated parameter, so these twelve names and the
        // format make thirteen pairs.
        for (const char* header :
             {"From", "Reply-To", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "In-Reply-To",
              "References", "Content-Type", "Content-Disposition"})
            query.emplace_back("metadataHeaders", header);
    }
    std::vector<std::string> path{"messages", std::move(message_id)};
    co_return co_await transport::send_request(provider.transport(), transport::GoogleApi::Gmail,
                                               "GET", std::move(path), std::move(query),
                                               std::nullopt, std::nullopt, net::RequestScope::Item);
}

// Tries a recent entry, then an older one after a look at the history, then a request. message_id
// is a reference read again after either await, so the caller must keep the string alive until the
// task is done.
ProviderTask<Json> lend_metadata(const GmailProvider& provider, const std::string& message_id) {
    const MetadataMemo& memo = provider.metadata_memo();
    if (auto kept = memo.find(message_id, provider.transport().clock().now()))
        co_return std::move(*kept);
    // Known from an earlier read: a look at the history since, shared by every read waiting,
    // tells whether it still holds. A look that fails leaves the read to tell.
    if (memo.known_unchecked(message_id, provider.transport().clock().now())) {
        // The outcome goes unread: find_known below decides, and if it has nothing the full
        // request follows.
        [[maybe_unused]] auto looked = co_await vouch_again(provider, message_id);
    }
    if (auto known = memo.find_known(message_id, provider.transport().clock().now())) {
        // Kept anew under the present time; this has to come before known is moved out.
        memo.keep(message_id, *known, provider.transport().clock().now());
        co_return std::move(*known);
    }
    // Taken before the read: a change after it comes later in the history.
    const std::uint64_t through = memo.learning_from();
    auto read = co_await fetch_metadata(provider, message_id, "metadata");
    // Only a successful read is stored. If the mark was 100 before the read and change 101 lands
    // during it, learn is told 100, so 101 still counts as later.
    if (read) {
        memo.keep(message_id, *read, provider.transport().clock().now());
        memo.learn(message_id, *read, through);
    }
    co_return read;
}

// An empty value means that Gmail has no such message or that its headers could not be used; other
// request failures come back as errors.
ProviderTask<std::optional<cp::ListedMessage>> describe_message(const GmailProvider& provider,
                                                                std::string message_id) {
    using Described = std::optional<cp::ListedMessage>;
    // A read moments ago tells it; else the three headers that name it, and nothing kept.
    auto resource = provider.metadata_memo().find(message_id, provider.transport().clock().now());
    if (!resource) {
        transport::QueryPairs query{{"format", "metadata"}};
        for (const char* header : {"Subject", "From", "Date"})
            query.emplace_back("metadataHeaders", header);
        std::vector<std::string> path{"messages", std::move(message_id)};
        auto read = co_await transport::send_request(
            provider.transport(), transport::GoogleApi::Gmail, "GET", std::move(path),
            std::move(query), std::nullopt, std::nullopt, net::RequestScope::Item);
        // A success without a value, so one deleted message does not end the whole list in
        // describe_messages.
        if (!read && read.error().kind() == ProviderError::Kind::NotFound)
            co_return Described();
        if (!read)
            co_return std::unexpected(std::move(read.error()));
        resource = std::move(*read);
    }
    co_return listed_of(provider, *resource);
}

std::string encode_raw(std::span<const std::uint8_t> bytes) {
    return support::base64_encode(bytes, kRawForm);
}

// Padding is cut first because kRawForm forbids it: "QUI=" becomes "QUI" and decodes to the two
// bytes "AB". Only the local view shrinks, not the caller's text.
ProviderResult<support::Bytes> decode_raw(std::string_view text) {
    while (text.ends_with('='))
        text.remove_suffix(1);
    auto bytes = support::base64_decode(text, kRawForm);
    if (!bytes)
        return std::unexpected(ProviderError::protocol(kInvalidMimeEncoding));
    return std::move(*bytes);
}

}  // namespace mail

ProviderTask<support::Bytes> GmailProvider::fetch_raw(RemoteRef message) {
    if (auto checked = lib::check_resource_reference(*this, message); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // Refused by its size, it is refused again without a download, however often it is asked.
    const auto size = mail::estimated_size(*this, message.remote_id);
    // A size equal to the limit goes through. Without an estimate, the answer limit on the request
    // below still applies.
    if (size && *size > kMaxReadMessageSize)
        co_return std::unexpected(ProviderError::too_large(kMaxReadMessageSize, size));
    if (raw_refused(message.remote_id))
        co_return std::unexpected(ProviderError::too_large(kMaxReadMessageSize));
    // The id is copied, not moved, because refuse_raw may need it after the request.
    std::vector<std::string> path{"messages", message.remote_id};
    transport::QueryPairs query{{"format", "raw"}};
    auto resource = co_await transport::send_request(
        *transport_, transport::GoogleApi::Gmail, "GET", std::move(path), std::move(query),
        std::nullopt, std::nullopt, net::RequestScope::Item, kRawAnswerLimit);
    // Only a TooLarge failure is remembered; after any other, a later call asks Gmail again.
    if (!resource && resource.error().kind() == ProviderError::Kind::TooLarge) {
        refuse_raw(message.remote_id);
        co_return std::unexpected(ProviderError::too_large(kMaxReadMessageSize));
    }
    if (!resource)
        co_return std::unexpected(std::move(resource.error()));
    auto raw = lib::required_string_field(*resource, "raw");
    if (!raw)
        co_return std::unexpected(std::move(raw.error()));
    co_return mail::decode_raw(*raw);
}

// Gives one slot per message, in the order asked. Messages are read one after another, and the
// first error drops what was gathered so far.
ProviderTask<std::vector<std::optional<cp::ListedMessage>>> GmailProvider::describe_messages(
    std::vector<RemoteRef> messages) {
    // A pass of its own, so a bad reference at the end of the list is refused before any request
    // is made.
    for (const auto& message : messages)
        if (auto checked = lib::check_resource_reference(*this, message); !checked)
            co_return std::unexpected(std::move(checked.error()));
    std::vector<std::optional<cp::ListedMessage>> out;
    for (auto& message : messages) {
        auto described = co_await mail::describe_message(*this, std::move(message.remote_id));
        if (!described)
            co_return std::unexpected(std::move(described.error()));
        out.push_back(std::move(*described));
    }
    co_return out;
}

// Even a small part costs a download of the whole message, and so meets the size limits of
// fetch_raw.
ProviderTask<support::Bytes> GmailProvider::fetch_partial(RemoteRef message, std::string part_id) {
    auto whole = co_await fetch_raw(std::move(message));
    if (!whole)
        co_return std::unexpected(std::move(whole.error()));
    const std::vector<std::string> wanted{std::move(part_id)};
    // Only one id is wanted, so an empty result means that the part was not found, and otherwise
    // the first entry is the answer.
    auto parts = mime::list_attachments(*whole, wanted, kMaxMessageSize);
    if (!parts)
        co_return std::unexpected(std::move(parts.error()));
    if (parts->empty())
        co_return std::unexpected(ProviderError::not_found());
    co_return std::move(parts->front().contents);
}

}  // namespace quillmere::gmail
