#pragma once

// Names of the keychain entries. Every name is scoped to the profile by its profile key, so
// two profiles never share an entry.

#include <filesystem>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::accounts {

using contracts::identity::LocalId;

// SHA-256 of the bytes of the store's directory path, 64 lower-case hexadecimal digits.
std::string profile_key(const std::filesystem::path& store_dir);

// "quillmere/profile-{profile_key}/{id}/credentials-v1"
std::string password_entry_name(std::string_view profile_key, LocalId account_id);

// The password entry name of an account of this store.
std::string format_digest_name(const store::Store& store, LocalId account_id);

}  // namespace quillmere::core::accounts
