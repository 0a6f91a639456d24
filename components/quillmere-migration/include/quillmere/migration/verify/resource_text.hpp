// A staged calendar, contact or task resource as the text the providers and readers take.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/migration/journal/journal_error.hpp"

namespace quillmere::migration::verify {

inline constexpr std::string_view kResourceNotUtf8 = "Resource is not UTF-8";

// The bytes unchanged as text when they are well-formed UTF-8, else "Resource is not UTF-8".
std::expected<std::string, journal::JournalError> resource_text(
    std::span<const std::uint8_t> bytes);

}  // namespace quillmere::migration::verify
