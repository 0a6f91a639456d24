/*
 * Builds the keychain name of an account's password; account 7 gets
 * "quillmere/profile-DIGEST/7/credentials-v1", where DIGEST is the hex SHA-256 of the store
 * directory's path.
 */
#include "quillmere/core/accounts/entry_names.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::core::accounts {

std::string profile_key(const std::filesystem::path& store_dir) {
    namespace support = contracts::support;
    // The path is hashed as written, so a moved or differently spelled directory yields other
    // entry names.
    return support::hex_encode_digest(support::sha256(std::string_view(store_dir.native())));
}

std::string password_entry_name(std::string_view profile_key, LocalId account_id) {
    return fmt::format("quillmere/profile-{}/{}/credentials-v1", profile_key, account_id.value());
}

std::string format_digest_name(const store::Store& store, LocalId account_id) {
    return password_entry_name(profile_key(store.dir()), account_id);
}

}  // namespace quillmere::core::accounts
