#pragma once

#include <expected>
#include <string_view>

#include "quillmere/core/core_error.hpp"

namespace quillmere::core::google_accounts {

// The identity a Google sign-in reported: a subject of 1 to 255 ASCII letters, digits, "_" or
// "-", and an address of at most 320 bytes with exactly one "@" between two non-empty parts and
// no white space or control character.
std::expected<void, CoreError> validate_subject_and_email(std::string_view subject,
                                                          std::string_view email);

}  // namespace quillmere::core::google_accounts
