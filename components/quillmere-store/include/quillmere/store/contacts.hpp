// Address books (`addressbooks`) and contacts (`contacts`): listings, reads, saving from vCard
// text and deletion. Each contact row holds one reference of its vCard blob. Blocking calls
// for the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/store/events.hpp"
#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::contacts {

using records::AddressBook;
using records::Contact;
using records::Labelled;
using records::LocalId;

// The fields of one parsed card that a save stores beside its text.
struct ContactFields {
    std::string uid;
    std::string display_name;
    std::string given;
    std::string family;
    std::string org;
    std::string title;
    std::string notes;
    std::vector<Labelled> emails;
    std::vector<Labelled> phones;
    std::vector<Labelled> addresses;
};

inline constexpr std::uint32_t kMaxContactPage = 500;

// Every address book of the account by id, accounts under removal included.
StoreResult<std::vector<AddressBook>> list_addressbooks(const Store& store,
                                                        std::int64_t account_id);
// NotFound when no row.
StoreResult<Contact> get_contact(const Store& store, std::int64_t id);
// By display name (NULL first), then id; at most 500.
StoreResult<std::vector<Contact>> list_contacts(const Store& store, std::int64_t addressbook_id,
                                                std::uint32_t offset, std::uint32_t limit);
// The same page on the caller's connection, for a listing inside one read transaction.
StoreResult<std::vector<Contact>> list_contacts(sqlite::Connection& connection,
                                                std::int64_t addressbook_id, std::uint32_t offset,
                                                std::uint32_t limit);
// Saves the contact into an address book of the local account, found by UID: NotFound,
// Forbidden (not writable, or of another account than `book` says), Unsupported for a server
// account's book. New ids come from the contact sequence; a stored remote id is kept.
// Failures give back the blob reference the save took.
StoreResult<events::SaveOutcome> upsert_contact(const Store& store, const AddressBook& book,
                                                const ContactFields& fields,
                                                std::span<const std::uint8_t> vcard,
                                                std::optional<LocalId> expected_id,
                                                bool return_existing);
// NotFound, changing nothing, when no row.
StoreResult<void> delete_contact(const Store& store, std::int64_t id);

}  // namespace quillmere::store::contacts
