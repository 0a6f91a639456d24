// Recipients of a confirmed send: each address is counted in `recent_recipients`, and one that
// no stored contact carries yet becomes a contact of the local account's "Collected contacts"
// book (created on first use).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::collected_contacts {

inline constexpr std::string_view kCollectedBookId = "local-collected-contacts";

// One distinct recipient, prepared by the caller.
struct CollectedRecipient {
    // Trimmed and lower-cased.
    std::string email;
    // The display name, or the address itself when the message gave none.
    std::string name;
    // Derived from the address alone, so one address always gives the same UID.
    std::string uid;
    // The card blob, stored by the caller, who keeps its reference unless `collected`.
    records::Digest card_hash{};
    // Set when a contact row now names `card_hash`.
    bool collected = false;
};

struct Collected {
    records::LocalId account_id;
    // The contacts created, in recipient order.
    std::vector<std::int64_t> contact_ids;
};

// Runs on the caller's write connection inside its transaction, within a savepoint of its
// own: on failure everything it wrote is rolled back, every `collected` is false again, and
// the caller's own writes are left for it to commit. No value when there is no local account.
StoreResult<std::optional<Collected>> remember_recipients(sqlite::Connection& connection,
                                                          std::span<CollectedRecipient> recipients);

}  // namespace quillmere::store::collected_contacts
