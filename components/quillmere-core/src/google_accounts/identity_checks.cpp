/*
 * Checks the form of a Google subject and email address without looking either up. Both must pass,
 * and each kind of failure gives the same protocol error, so a caller can't tell from it which
 * value was wrong.
 */
#include "quillmere/core/google_accounts/identity_checks.hpp"

#include "quillmere/core/text_rules.hpp"

namespace quillmere::core::google_accounts {

namespace {

// Compares single bytes with ASCII ranges, so a non-ASCII letter fails along with spaces and dots.
bool valid_subject(std::string_view subject) {
    if (subject.empty() || subject.size() > 255)
        return false;
    for (char c : subject) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool valid_email(std::string_view email) {
    if (email.size() > 320)
        return false;
    const std::size_t at = email.find('@');
    // Exactly one "@" with something on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
    // fail. Empty text fails here too, since find returns npos.
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    return !has_control_or_white_space(email);
}

}  // namespace

std::expected<void, CoreError> validate_subject_and_email(std::string_view subject,
                                                          std::string_view email) {
    if (!valid_subject(subject) || !valid_email(email))
        return std::unexpected(
            protocol_error("Google sign-in configuration or response is invalid."));
    return {};
}

}  // namespace quillmere::core::google_accounts
