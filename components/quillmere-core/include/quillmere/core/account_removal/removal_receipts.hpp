#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::account_removal {

// The removal receipts in the store's settings. Only the canonical key of an id counts
// ("internal.account_removal.7": no sign, no leading zero), the one the store itself writes,
// tests and hides accounts by. Any other key that starts with the exact receipt prefix does not
// hide the others: it is set aside in `invalid_keys`.
struct RemovalReceipts {
    std::vector<contracts::identity::LocalId> accounts;  // in the order the store answers
    std::vector<std::string> invalid_keys;
};

// Blocking. One read of the settings table.
store::StoreResult<RemovalReceipts> read_removal_receipts(const store::Store& store);

// Blocking. Whether the account's row, receipt or not, is the Local Folders account.
store::StoreResult<bool> is_local_folders(const store::Store& store,
                                          contracts::identity::LocalId account_id);

// Blocking. The Microsoft identity the account's receipt kept when its rows were deleted; none
// when the receipt holds none (or is gone).
store::StoreResult<std::optional<store::accounts::MicrosoftIdentity>> receipt_microsoft_identity(
    const store::Store& store, contracts::identity::LocalId account_id);

}  // namespace quillmere::core::account_removal
