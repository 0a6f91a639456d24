#pragma once

// What the removal receipts in the settings table say: one key per removed account
// (kRemovalPrefix and the account's id), on the caller's connection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/store/accounts/provider_identities.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::accounts {

// Every settings key that begins with kRemovalPrefix, byte for byte.
StoreResult<std::vector<std::string>> removal_receipt_keys(sqlite::Connection& c);
// The Microsoft identity a receipt names; none when the receipt holds no such identity.
StoreResult<std::optional<MicrosoftIdentity>> removal_receipt_identity(sqlite::Connection& c,
                                                                       std::int64_t account_id);
// The account row of that id is the Local Folders account.
StoreResult<bool> is_local_folders(sqlite::Connection& c, std::int64_t account_id);

}  // namespace quillmere::store::accounts
