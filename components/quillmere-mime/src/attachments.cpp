/*
 * Turns part ids from a message's summary back into attachment content. Both entry points parse
 * the raw bytes afresh, read an id as a decimal number, check that the number is an attachment of
 * that message and then fetch its content. The listing sends its ids through one Collector, which
 * carries the numbers already seen and the running byte total from one id to the next. The first
 * error ends the call, and no partial list is returned.
 */
#include "quillmere/mime/attachments.hpp"

#include <limits>
#include <unordered_set>

#include "parsed.hpp"

namespace quillmere::mime {

namespace {

using detail::ParsedMessage;

// A decimal number with one optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> read_part_number(std::string_view id) {
    if (id.starts_with('+'))
        id.remove_prefix(1);
    // Catches both an empty id and a lone "+".
    if (id.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : id) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap to another part's number.
        // With 1844674407370955161 read so far, a final 5 still fits 64 bits and a final 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The range test comes first and in 64 bits, so the narrowing cast and is_attachment see an
// existing index.
std::expected<std::size_t, ProviderError> attachment_index(const ParsedMessage& m,
                                                           std::uint64_t number) {
    if (number >= m.parts().size() || !m.is_attachment(static_cast<std::size_t>(number))) {
        return std::unexpected(ProviderError::not_found());
    }
    return static_cast<std::size_t>(number);
}

contracts::support::Bytes to_bytes(const std::string& s) {
    return contracts::support::Bytes(s.begin(), s.end());
}

// The state of one listing, one identifier at a time.
class Collector {
  public:
    Collector(const ParsedMessage& m, std::uint64_t limit) : m_(m), limit_(limit) {}

    std::expected<AttachmentContent, ProviderError> collect(std::string_view id) {
        const auto number = read_part_number(id);
        if (!number)
            return std::unexpected(ProviderError::not_found());
        // Compares numbers, not spellings, so "1", "+1" and "01" count as the same attachment.
        if (!seen_.insert(*number).second) {
            return std::unexpected(ProviderError::protocol("Duplicate attachment reference"));
        }
        const auto index = attachment_index(m_, *number);
        if (!index)
            return std::unexpected(index.error());
        std::string content = m_.content(*index);
        // Saturates at the 64-bit maximum instead of wrapping, so an overflowing total still
        // exceeds a smaller limit. A total equal to the limit passes.
        total_ = content.size() > std::numeric_limits<std::uint64_t>::max() - total_
                     ? std::numeric_limits<std::uint64_t>::max()
                     : total_ + content.size();
        if (total_ > limit_)
            return std::unexpected(ProviderError::too_large(limit_));
        return AttachmentContent{
            .filename = m_.attachment_filename(*index).value_or("attachment"),
            .mime_type = m_.attachment_mime_type(*index),
            .content_id = m_.content_id(*index),
            .contents = to_bytes(content),
        };
    }

  private:
    // Borrowed: the parsed message must outlive the collector.
    const ParsedMessage& m_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::unordered_set<std::uint64_t> seen_;
};

}  // namespace

std::expected<SharedBytes, ProviderError> extract_part(std::span<const std::uint8_t> raw,
                                                       std::string_view part_id) {
    const auto parsed = ParsedMessage::parse(raw);
    if (!parsed)
        return std::unexpected(ProviderError::protocol("Invalid MIME"));
    const auto number = read_part_number(part_id);
    if (!number)
        return std::unexpected(ProviderError::not_found());
    const auto index = attachment_index(*parsed, *number);
    if (!index)
        return std::unexpected(index.error());
    return std::make_shared<const contracts::support::Bytes>(to_bytes(parsed->content(*index)));
}

std::expected<std::vector<AttachmentContent>, ProviderError> list_attachments(
    std::span<const std::uint8_t> raw, std::span<const std::string> part_ids, std::uint64_t limit) {
    // Refused before parsing, so an oversized request costs no parse.
    if (part_ids.size() > kMaxListedAttachments) {
        return std::unexpected(ProviderError::protocol("Too many attachments"));
    }
    const auto parsed = ParsedMessage::parse(raw);
    if (!parsed)
        return std::unexpected(ProviderError::protocol("Invalid MIME"));
    // The caller can lower the ceiling of 104857600 bytes but not raise it.
    Collector collector(*parsed, std::min(limit, kMaxListedBytes));
    std::vector<AttachmentContent> out;
    out.reserve(part_ids.size());
    for (const std::string& id : part_ids) {
        auto item = collector.collect(id);
        if (!item)
            return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace quillmere::mime
