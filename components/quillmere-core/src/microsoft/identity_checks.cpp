#include "quillmere/core/microsoft/identity_checks.hpp"

#include "quillmere/core/text_rules.hpp"

namespace quillmere::core::microsoft {

std::optional<std::string> check_email_text(std::optional<std::string> email) {
    if (!email || email->size() > 320 || has_control(*email))
        return std::nullopt;
    return email;
}

std::expected<std::string, CoreError> accept_refresh_token(const contracts::json::Value& member) {
    if (!member.is_string() || !support::printable_text(member.get_ref<const std::string&>()))
        return std::unexpected(protocol_error("Microsoft sign-in returned an invalid response"));
    return member.get<std::string>();
}

}  // namespace quillmere::core::microsoft

namespace quillmere::core::support {

std::optional<std::string_view> printable_text(std::string_view text) {
    if (text.empty() || text.size() > 65535 || has_control(text))
        return std::nullopt;
    return text;
}

}  // namespace quillmere::core::support
