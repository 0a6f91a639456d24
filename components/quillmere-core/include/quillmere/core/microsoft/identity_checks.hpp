#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/core_error.hpp"

namespace quillmere::core::microsoft {

// The e-mail claim of a sign-in: absent stays absent; more than 320 bytes or a control
// character makes it absent.
std::optional<std::string> check_email_text(std::optional<std::string> email);

// The refresh_token member of a token answer, as it may be kept in a grant: a JSON string of
// 1 to 65,535 bytes without control characters. Anything else is refused with "Microsoft
// sign-in returned an invalid response".
std::expected<std::string, CoreError> accept_refresh_token(const contracts::json::Value& member);

}  // namespace quillmere::core::microsoft

namespace quillmere::core::support {

// The text itself when it holds 1 to 65,535 bytes and no control character (below U+0020, or
// U+007F to U+009F); none otherwise.
std::optional<std::string_view> printable_text(std::string_view text);

}  // namespace quillmere::core::support
