/*
 * Stands in for real format parsing with plain text searches, reporting failures as protocol
 * errors. Only the event comparison goes further, borrowing the line normalisation of the verify
 * code.
 */
#include "quillmere/migration/testing/fake_formats.hpp"

#include <string>

#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/migration/verify/normalize_lines.hpp"

namespace quillmere::migration::testing {

std::expected<void, contracts::provider::ProviderError> FakeFormats::parse_card(
    std::string_view text) const {
    // Only the very start counts: even a blank before BEGIN:VCARD makes the text invalid.
    if (!text.starts_with("BEGIN:VCARD")) {
        return std::unexpected(ProviderError::protocol("Invalid vCard"));
    }
    return {};
}

std::expected<std::string, contracts::provider::ProviderError> FakeFormats::parse_task(
    std::string_view text) const {
    auto uid = read_uid(text);
    // A UID that is present but empty is refused like a missing one.
    if (!uid || uid->empty()) {
        return std::unexpected(ProviderError::protocol("Task UID is required"));
    }
    return *uid;
}

std::expected<bool, contracts::provider::ProviderError> FakeFormats::event_model_from_resource(
    std::string_view source, std::string_view destination) const {
    for (std::string_view text : {source, destination}) {
        if (text.find("BEGIN:VCALENDAR") == std::string_view::npos) {
            return std::unexpected(ProviderError::protocol("Invalid iCalendar"));
        }
    }
    // Events that differ only in line order, folding or volatile properties such as DTSTAMP count
    // as equal.
    return verify::normalize_lines(source) == verify::normalize_lines(destination);
}

std::expected<std::size_t, contracts::provider::ProviderError> FakeFormats::count_attachments(
    std::span<const std::uint8_t> raw, const contracts::identity::RemoteRef&,
    const contracts::model::MessageMeta&) const {
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    // The blank line may be written with CRLF or bare newlines; either form is enough.
    if (text.find("\r\n\r\n") == std::string_view::npos &&
        text.find("\n\n") == std::string_view::npos) {
        return std::unexpected(ProviderError::protocol("Not a valid MIME message"));
    }
    constexpr std::string_view kMarker = "Content-Disposition: attachment";
    std::size_t count = 0;
    // The match is case-sensitive, and each search resumes behind the last marker, so no
    // occurrence is counted twice.
    for (auto at = text.find(kMarker); at != std::string_view::npos;
         at = text.find(kMarker, at + kMarker.size())) {
        ++count;
    }
    return count;
}

}  // namespace quillmere::migration::testing
