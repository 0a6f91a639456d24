/*
 * Turns a prepared message and its envelope into one Gmail send request. send compares the two
 * locally, gets the account's address, checks the recipients, and looks in the state store for a
 * draft to send by id. The sender, recipient and size checks end before the POST, so a refusal
 * from them means nothing was submitted. account_address and remember_address share one cached
 * address under address_mutex_.
 */
#include <set>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/mime/message.hpp"

// Submission of a prepared message. The message and its envelope must agree, and the envelope's
// sender must be the account itself: Gmail would otherwise send as the account whatever the
// prepared From says. Envelope recipients the headers do not name become one Bcc line.

namespace quillmere::gmail {

namespace {

using transport::GoogleApi;

constexpr std::string_view kDeliveryReceipts = "Gmail delivery receipt requests";
constexpr std::string_view kEnvelopeMismatch =
    "Google submission envelope does not match the prepared message";
constexpr std::string_view kRecipientsMismatch =
    "Google submission recipients do not match the prepared message";
constexpr std::string_view kInvalidRecipient = "Invalid Google recipient";
constexpr std::size_t kMaxRecipientBytes = 254;

std::unexpected<ProviderError> send_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

std::unexpected<ProviderError> refused(std::string_view text) {
    return send_failure(ProviderError::protocol(text));
}

using contracts::support::ascii_lower;

// Accepts bytes 0x20 to 0x7E, at most 254 of them. Barring CR and LF keeps a recipient from ending
// its Bcc line and starting another header. An empty string passes here and is left to the parse
// in send.
bool plain_recipient(std::string_view text) {
    if (text.size() > kMaxRecipientBytes)
        return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

std::expected<mime::MessageSummary, ProviderError> parse(std::span<const std::uint8_t> bytes,
                                                         const RemoteRef& folder,
                                                         const model::MessageMeta& meta) {
    return mime::parse_message(bytes, folder, meta);
}

}  // namespace

void GmailProvider::remember_address(std::string address) const {
    std::lock_guard guard(address_mutex_);
    address_ = std::move(address);
}

// Answers from the cached address, or asks for the profile and remembers the result. The lock is
// dropped before the request, as a mutex must not stay held across a suspension that may resume on
// another thread; two early callers can therefore both ask.
ProviderTask<std::string> GmailProvider::account_address() const {
    {
        std::lock_guard guard(address_mutex_);
        if (address_)
            co_return *address_;
    }
    std::vector<std::string> path{"profile"};
    auto profile =
        co_await transport::send_request(*transport_, GoogleApi::Gmail, "GET", std::move(path), {});
    if (!profile)
        co_return send_failure(std::move(profile.error()));
    auto address = lib::required_string_field(*profile, "emailAddress");
    if (!address)
        co_return send_failure(std::move(address.error()));
    remember_address(*address);
    co_return std::move(*address);
}

ProviderTask<model::SendReceipt> GmailProvider::send(support::Bytes message,
                                                     model::SmtpEnvelope envelope, bool) {
    if (envelope.request_delivery_receipt)
        co_return send_failure(ProviderError::unsupported(kDeliveryReceipts));
    const RemoteRef drafts = lib::make_remote_ref(*this, "DRAFT");
    model::MessageMeta meta;
    meta.received_at = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
    auto parsed = parse(message, drafts, meta);
    if (!parsed)
        co_return send_failure(std::move(parsed.error()));
    const cp::MessageHeader& header = parsed->header;
    // The size test comes first because front() needs a non-empty list. A Bcc header is refused
    // here because send builds that line itself from the envelope.
    if (header.from.size() != 1 ||
        ascii_lower(header.from.front().email) != ascii_lower(envelope.from) ||
        !header.bcc.empty() || envelope.to.empty())
        co_return refused(kEnvelopeMismatch);
    // Asked only after the local checks, so a mismatch there costs no request.
    auto address = co_await account_address();
    if (!address)
        co_return send_failure(std::move(address.error()));
    if (ascii_lower(*address) != ascii_lower(envelope.from))
        co_return refused(kEnvelopeMismatch);

    std::set<std::string> named;
    for (const auto* list : {&header.to, &header.cc}) {
        for (const model::Address& a : *list)
            named.insert(ascii_lower(a.email));
    }
    std::set<std::string> enveloped;
    for (const std::string& r : envelope.to)
        enveloped.insert(ascii_lower(r));
    // Every To and Cc address must be in the envelope, but not the reverse. With A and B named,
    // the envelope A, B, C passes and makes C blind, while A, C is refused because B is missing.
    for (const std::string& n : named) {
        if (!enveloped.contains(n))
            co_return refused(kRecipientsMismatch);
    }

    std::vector<std::string> blind;
    for (const std::string& r : envelope.to) {
        if (!plain_recipient(r))
            co_return refused(kInvalidRecipient);
        // The header parser is the judge of what one address is.
        const std::string probe = "Bcc: <" + r + ">\r\n\r\n";
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(probe.data());
        auto read = parse(std::span(bytes, probe.size()), drafts, meta);
        if (!read)
            co_return send_failure(std::move(read.error()));
        // The probe must read back as exactly one address, spelled the same; letter case is not
        // folded here.
        if (read->header.bcc.size() != 1 || read->header.bcc.front().email != r)
            co_return refused(kInvalidRecipient);
        if (!named.contains(ascii_lower(r)))
            blind.push_back("<" + r + ">");
    }

    std::string submitted;
    // The line goes in front, where the headers begin, so the prepared bytes stay unchanged. Each
    // further recipient starts a new line with a space, which marks a folded header.
    if (!blind.empty()) {
        submitted = "Bcc: ";
        for (std::size_t i = 0; i < blind.size(); ++i) {
            if (i > 0)
                submitted += ",\r\n ";
            submitted += blind[i];
        }
        submitted += "\r\n";
    }
    // Counts the Bcc line too, but before base64 makes the whole about a third longer.
    if (submitted.size() + message.size() > kMaxMessageSize)
        co_return send_failure(ProviderError::too_large(kMaxMessageSize));
    submitted.append(message.begin(), message.end());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(submitted.data());
    std::string raw = mail::encode_raw(std::span(bytes, submitted.size()));
    submitted.clear();
    submitted.shrink_to_fit();

    // The draft saved from these very bytes, before any Bcc line.
    const std::string key = "draft:" + support::hex_encode_digest(support::sha256(message));
    // Freed only now, since the key above is hashed from these bytes.
    message.clear();
    message.shrink_to_fit();
    // A failed load stops the send; a missing record, or one without a text draft_id, leads to a
    // plain message submission.
    auto record = co_await state_store_->load(key);
    if (!record)
        co_return send_failure(std::move(record.error()));
    std::optional<std::string> draft_id;
    if (*record && (*record)->is_object()) {
        const auto id = (*record)->find("draft_id");
        if (id != (*record)->end() && id->is_string())
            draft_id = id->get<std::string>();
    }
    std::vector<std::string> path;
    Json body;
    // The raw bytes go along even with a draft id, because the saved draft has no Bcc line.
    if (draft_id) {
        path = {"drafts", "send"};
        body = Json{{"id", std::move(*draft_id)}, {"message", {{"raw", std::move(raw)}}}};
    } else {
        path = {"messages", "send"};
        body = Json{{"raw", std::move(raw)}};
    }
    auto sent = co_await transport::send_request(*transport_, GoogleApi::Gmail, "POST",
                                                 std::move(path), {}, std::move(body));
    if (!sent)
        co_return send_failure(std::move(sent.error()));
    // Gmail has already answered the POST with success, so an error from here does not show that
    // the message went unsent.
    auto id = lib::required_string_field(*sent, "id");
    if (!id)
        co_return refused(lib::kIncompleteResponse);
    model::SendReceipt receipt;
    receipt.remote = lib::make_remote_ref(*this, *id);
    co_return receipt;
}

}  // namespace quillmere::gmail
