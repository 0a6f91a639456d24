/*
 * Decides whether two copies of one item, given as raw bytes, hold the same content. Contacts and
 * tasks must each parse before their comparable lines are matched, while calendar text is judged
 * entirely by the formats object. Text that can't be read comes back as a provider error, and
 * readable text that doesn't match as a plain message, so a caller can tell the two apart.
 */
#include "quillmere/migration/verify/compare_content.hpp"

#include "quillmere/migration/verify/normalize_lines.hpp"

namespace quillmere::migration::verify {

namespace {

using journal::JournalError;

// The view borrows the caller's bytes and must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::unexpected<JournalError> differs() {
    return std::unexpected(JournalError::message(std::string(kContentDiffers)));
}

template <class Parse>
std::expected<void, JournalError> compare_lines(model::DataKind kind, std::string_view source,
                                                std::string_view destination, Parse parse) {
    // Only success counts here; a parsed value, such as a task's UID, is thrown away. The source
    // goes first, so its error is the one reported when both texts are bad.
    if (auto parsed = parse(source); !parsed)
        return std::unexpected(JournalError::provider(std::move(parsed.error())));
    if (auto parsed = parse(destination); !parsed)
        return std::unexpected(JournalError::provider(std::move(parsed.error())));
    if (comparable_lines(kind, source) != comparable_lines(kind, destination))
        return differs();
    return {};
}

}  // namespace

std::expected<void, JournalError> compare_content(const ContentFormats& formats,
                                                  model::DataKind kind,
                                                  std::span<const std::uint8_t> source,
                                                  std::span<const std::uint8_t> destination) {
    auto src = as_text(source);
    auto dst = as_text(destination);
    switch (kind) {
        // Mail is never compared here: even identical bytes are answered as differing.
        case model::DataKind::Mail:
            return differs();
        case model::DataKind::Contacts:
            return compare_lines(kind, src, dst,
                                 [&](std::string_view t) { return formats.parse_card(t); });
        case model::DataKind::Tasks:
            return compare_lines(kind, src, dst,
                                 [&](std::string_view t) { return formats.parse_task(t); });
        case model::DataKind::Calendar: {
            auto same = formats.event_model_from_resource(src, dst);
            // The outer result says whether the texts could be read, the inner bool whether they
            // match, so both need their own check.
            if (!same)
                return std::unexpected(JournalError::provider(std::move(same.error())));
            if (!*same)
                return differs();
            return {};
        }
    }
    // Reached only by a kind outside the cases above, which counts as a difference and not as a
    // match.
    return differs();
}

}  // namespace quillmere::migration::verify
