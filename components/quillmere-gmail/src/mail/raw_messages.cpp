#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/mime/attachments.hpp"

namespace quillmere::gmail {

namespace {

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

}  // namespace

namespace mail {

ProviderTask<Json> fetch_metadata(const GmailProvider& provider, std::string message_id,
                                  std::string format) {
    transport::QueryPairs query{{"format", format}};
    if (format == "metadata") {
        for (const char* header :
             {"From", "Reply-To", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "In-Reply-To",
              "References", "Content-Type", "Content-Disposition"})
            query.emplace_back("metadataHeaders", header);
    }
    std::vector<std::string> path{"messages", std::move(message_id)};
    co_return co_await transport::send_request(provider.transport(), transport::GoogleApi::Gmail,
                                               "GET", std::move(path), std::move(query));
}

std::string encode_raw(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(bytes.size() / 3 * 4 + 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (left == 2)
            v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (left == 2)
            out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

ProviderResult<support::Bytes> decode_raw(std::string_view text) {
    while (text.ends_with('='))
        text.remove_suffix(1);
    // One character left over carries only 6 bits: no whole byte.
    if (text.size() % 4 == 1)
        return std::unexpected(ProviderError::protocol(kInvalidMimeEncoding));
    support::Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const int value = base64url_value(c);
        if (value < 0)
            return std::unexpected(ProviderError::protocol(kInvalidMimeEncoding));
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
        }
    }
    if (held > 0 && (bits & ((1u << held) - 1)) != 0)
        return std::unexpected(ProviderError::protocol(kInvalidMimeEncoding));
    return out;
}

}  // namespace mail

ProviderTask<support::Bytes> GmailProvider::fetch_raw(RemoteRef message) {
    if (auto checked = lib::check_resource_reference(*this, message); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto resource = co_await mail::fetch_metadata(*this, std::move(message.remote_id), "raw");
    if (!resource)
        co_return std::unexpected(std::move(resource.error()));
    auto raw = lib::required_string_field(*resource, "raw");
    if (!raw)
        co_return std::unexpected(std::move(raw.error()));
    co_return mail::decode_raw(*raw);
}

ProviderTask<support::Bytes> GmailProvider::fetch_partial(RemoteRef message, std::string part_id) {
    auto whole = co_await fetch_raw(std::move(message));
    if (!whole)
        co_return std::unexpected(std::move(whole.error()));
    const std::vector<std::string> wanted{std::move(part_id)};
    auto parts = mime::list_attachments(*whole, wanted, kMaxMessageSize);
    if (!parts)
        co_return std::unexpected(std::move(parts.error()));
    if (parts->empty())
        co_return std::unexpected(ProviderError::not_found());
    co_return std::move(parts->front().contents);
}

}  // namespace quillmere::gmail
