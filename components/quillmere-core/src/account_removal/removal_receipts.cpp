/*
 * Answers the removal worker's questions about receipts and accounts, each call through its own
 * store reader, with store errors handed back unchanged. The worker rereads the receipts between
 * deletion batches and takes an account missing from the list as finished, so a key must land in
 * exactly one of the two lists.
 */
#include "quillmere/core/account_removal/removal_receipts.hpp"

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/accounts/removal_receipts.hpp"

namespace quillmere::core::account_removal {

namespace {

// The id of a canonical receipt key's rest, the decimal text removal_key writes.
std::optional<contracts::identity::LocalId> canonical_receipt_id(std::string_view rest) {
    auto id = contracts::identity::LocalId::parse(rest);
    // The round trip rejects other spellings of the same number: if "007" parses as 7, it is
    // written back as "7" and does not match.
    if (!id || id->to_string() != rest)
        return std::nullopt;
    return *id;
}

}  // namespace

store::StoreResult<RemovalReceipts> read_removal_receipts(const store::Store& store) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto keys = store::accounts::removal_receipt_keys(reader->connection());
    if (!keys)
        return std::unexpected(std::move(keys.error()));
    RemovalReceipts receipts;
    for (auto& key : *keys) {
        // Needs keys that start with the prefix, as substr throws when the key is shorter. The
        // view points into the key, so the key is moved away only after parsing.
        const std::string_view rest =
            std::string_view(key).substr(store::accounts::kRemovalPrefix.size());
        if (auto id = canonical_receipt_id(rest))
            receipts.accounts.push_back(*id);
        else
            receipts.invalid_keys.push_back(std::move(key));
    }
    return receipts;
}

store::StoreResult<bool> is_local_folders(const store::Store& store,
                                          contracts::identity::LocalId account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return store::accounts::is_local_folders(reader->connection(), account_id.value());
}

store::StoreResult<std::optional<store::accounts::MicrosoftIdentity>> receipt_microsoft_identity(
    const store::Store& store, contracts::identity::LocalId account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return store::accounts::removal_receipt_identity(reader->connection(), account_id.value());
}

}  // namespace quillmere::core::account_removal
