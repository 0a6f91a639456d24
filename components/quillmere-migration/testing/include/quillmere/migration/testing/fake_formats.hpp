// Format readers for tests: just enough of each format for the engine to tell good text from
// bad, without the formats library.
#pragma once

#include "quillmere/migration/verify/content_formats.hpp"

namespace quillmere::migration::testing {

class FakeFormats final : public verify::ContentFormats {
  public:
    // Text that begins with "BEGIN:VCARD"; otherwise Protocol "Invalid vCard".
    std::expected<void, ProviderError> parse_card(std::string_view text) const override;
    // The value of the first "UID:" line; none is Protocol "Task UID is required".
    std::expected<std::string, ProviderError> parse_task(std::string_view text) const override;
    // Both texts must hold "BEGIN:VCALENDAR" (else Protocol "Invalid iCalendar"); equal when
    // their normalised lines are.
    std::expected<bool, ProviderError> event_model_from_resource(
        std::string_view source, std::string_view destination) const override;
    // Counts "Content-Disposition: attachment" lines; bytes without a blank line between
    // header and body are Protocol "Not a valid MIME message".
    std::expected<std::size_t, ProviderError> count_attachments(
        std::span<const std::uint8_t> raw, const contracts::identity::RemoteRef& folder,
        const contracts::model::MessageMeta& meta) const override;
};

}  // namespace quillmere::migration::testing
