#pragma once

#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::account_removal {

// The removal receipts in the store's settings. A key that starts with the exact receipt prefix
// but names no account (the rest is not an optional "+" and a positive decimal id) does not
// hide the others: it is set aside in `invalid_keys`.
struct RemovalReceipts {
    std::vector<contracts::identity::LocalId> accounts;  // in the order the store answers
    std::vector<std::string> invalid_keys;
};

// Blocking. One read of the settings table.
store::StoreResult<RemovalReceipts> read_removal_receipts(const store::Store& store);

}  // namespace quillmere::core::account_removal
