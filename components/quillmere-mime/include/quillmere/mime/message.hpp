#pragma once

// The one reading of an Internet message (RFC 5322 with MIME) into the system's summary record.
//
// Parts are numbered depth-first in pre-order: the message's root part is 0, every multipart's
// children follow it in order, and an attached message (message/rfc822) is followed by its own
// root part and that part's descendants before the next sibling. These numbers are stored as
// `AttachmentMeta::part_id` and come back to extract_part on the same bytes, so the order must
// never change.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::mime {

using contracts::provider::ProviderError;

// Stored in MessageHeader::importance as its numeric value.
enum class Importance : std::uint8_t { Low, Normal, High };

// Messages nested deeper than this many containers (multiparts and attached messages), or
// holding more parts than kMaxParts, are refused as "Not a valid MIME message".
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr std::size_t kMaxParts = 4096;

struct MessageSummary {
    contracts::provider::MessageHeader header;
    // The first text-body part's text (an HTML part converted); empty when there is none.
    std::string body_text{};
    std::vector<std::string> references{};
    // The first HTML-body part that really is HTML.
    std::optional<std::string> body_html{};
    std::optional<std::string> in_reply_to{};
    // SHA-256 of the raw bytes.
    contracts::support::Digest fingerprint{};
    bool read_receipt = false;
    bool delivery_receipt = false;
    Importance importance = Importance::Normal;

    friend bool operator==(const MessageSummary&, const MessageSummary&) = default;
};

// Parses `raw` once (a whole message, or a header section alone). Every text in the result is an
// owned, valid UTF-8 copy. Fails with Protocol "Not a valid MIME message" when `raw` does not
// start with a header field, or breaks the nesting and part bounds above.
std::expected<MessageSummary, ProviderError> parse_message(
    std::span<const std::uint8_t> raw, contracts::identity::RemoteRef folder,
    const contracts::model::MessageMeta& meta);

// What names a message in a listing: its Message-ID, subject and senders as parse_message
// reads them from the same bytes.
struct IdentityFields {
    std::optional<std::string> message_id{};
    std::string subject{};
    std::vector<contracts::model::Address> from{};

    friend bool operator==(const IdentityFields&, const IdentityFields&) = default;
};

// The identity fields of a header section (the fields alone, as a listing fetches them) without
// parsing the message's structure. Nothing where parse_message would refuse the bytes for not
// starting with a header field.
std::optional<IdentityFields> read_identity_fields(std::span<const std::uint8_t> header);

// The number of attachments parse_message would list, without decoding any part's content, so a
// large message is not held again as text. Refuses what parse_message refuses.
std::expected<std::size_t, ProviderError> count_attachments(std::span<const std::uint8_t> raw);

// Compact JSON texts of the store's message columns.
std::string string_list_to_json(std::span<const std::string> values);
std::string addresses_to_json(std::span<const contracts::model::Address> values);
std::string attachments_to_json(std::span<const contracts::model::AttachmentMeta> values);

}  // namespace quillmere::mime
