#pragma once

// Cutting one attachment out of a raw message by the part id that parse_message gave it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/support/bytes.hpp"

namespace quillmere::mime {

using contracts::provider::ProviderError;

// Content handed out by extract_part; shared, never copied again.
using SharedBytes = std::shared_ptr<const contracts::support::Bytes>;

inline constexpr std::size_t kMaxListedAttachments = 256;
inline constexpr std::uint64_t kMaxListedBytes = 104857600;

struct AttachmentContent {
    // "attachment" when the part names none.
    std::string filename{};
    std::string mime_type{};
    std::optional<std::string> content_id{};
    contracts::support::Bytes contents{};

    friend bool operator==(const AttachmentContent&, const AttachmentContent&) = default;
};

// The decoded content of one attachment part (text as UTF-8; an attached message as its own
// bytes, without the enclosing part's headers; a multipart as no bytes). NotFound for an id that
// is no decimal number or names no attachment; Protocol "Invalid MIME" for bytes that are no
// message.
std::expected<SharedBytes, ProviderError> extract_part(std::span<const std::uint8_t> raw,
                                                       std::string_view part_id);

// The attachments named by `part_ids`, in that order, under min(limit, kMaxListedBytes) bytes of
// content in total. At most kMaxListedAttachments ids; the same number twice is refused.
std::expected<std::vector<AttachmentContent>, ProviderError> list_attachments(
    std::span<const std::uint8_t> raw, std::span<const std::string> part_ids, std::uint64_t limit);

}  // namespace quillmere::mime
