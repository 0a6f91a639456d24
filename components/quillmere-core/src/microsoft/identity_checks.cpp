#include "quillmere/core/microsoft/identity_checks.hpp"

#include "quillmere/core/text_rules.hpp"

namespace quillmere::core::microsoft {

std::optional<std::string> check_email_text(std::optional<std::string> email) {
    if (!email || email->size() > 320 || has_control(*email))
        return std::nullopt;
    return email;
}

std::expected<std::string, CoreError> accept_refresh_token(const contracts::json::Value& member) {
    if (!member.is_string())
        return std::unexpected(protocol_error("Microsoft sign-in returned an invalid response"));
    const auto& text = member.get_ref<const std::string&>();
    if (text.empty() || text.size() > 65535 || has_control(text))
        return std::unexpected(protocol_error("Microsoft sign-in returned an invalid response"));
    return text;
}

}  // namespace quillmere::core::microsoft
