/*
 * Checks a shared password record before use and words the error for stored credentials that
 * cannot be decoded.
 */
#include "quillmere/core/accounts/stored_records.hpp"

#include "quillmere/contracts/credentials/password_record.hpp"

namespace quillmere::core::accounts {

CoreError undecodable_credentials_error(const contracts::json::Error&) {
    return protocol_error("Stored credentials could not be decoded; sign in again");
}

std::expected<void, CoreError> check_shared_password_record(std::string_view stored) {
    // Tested before parsing, so an oversized text is never decoded; exactly 65536 bytes still
    // pass.
    if (stored.size() > 65536)
        return std::unexpected(protocol_error("Shared sign-in is too large; sign in again"));
    auto record = contracts::credentials::PasswordRecord::from_json(stored);
    // Malformed and unusable records get the same message.
    if (!record || !record->usable())
        return std::unexpected(protocol_error("Shared sign-in could not be read; sign in again"));
    return {};
}

}  // namespace quillmere::core::accounts
