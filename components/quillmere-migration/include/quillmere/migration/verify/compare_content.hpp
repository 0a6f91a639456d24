// Whether a copied calendar event, contact or task holds the same content as its source.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/model.hpp"
#include "quillmere/migration/verify/content_formats.hpp"

namespace quillmere::migration::verify {

inline constexpr std::string_view kContentDiffers =
    "Destination content differs from the source; the original is retained";

// Success when equal; otherwise the reader's error (as a Provider error, the source's first)
// or the difference message. Mail never compares equal here: it is verified byte for byte by
// its MIME fingerprint instead.
std::expected<void, journal::JournalError> compare_content(
    const ContentFormats& formats, model::DataKind kind, std::span<const std::uint8_t> source,
    std::span<const std::uint8_t> destination);

}  // namespace quillmere::migration::verify
