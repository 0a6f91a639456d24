/*
 * Lists address books and contacts, and saves or deletes contacts in writable local books. Reads
 * use a store reader, while a save stages the vCard blob, then changes the contact row and the
 * blob references in one transaction. Deletion likewise removes the row and releases its blob
 * together. Changes are published once that work has succeeded, so an error or a rollback
 * announces nothing.
 */
#include "quillmere/store/contacts.hpp"

#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/rows/collection_rows.hpp"
#include "quillmere/store/rows/event_rows.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::contacts {

namespace {

// contact_from_row also serves the paged query in list_contacts, so both must select the same
// columns: those of contacts, followed by the book's account_id.
constexpr std::string_view kContactById =
    "SELECT contacts.*,addressbooks.account_id FROM contacts JOIN addressbooks ON "
    "addressbooks.id=contacts.addressbook_id WHERE contacts.id=?1";

constexpr std::string_view kContactUidMismatch = "Contact UID does not match the existing contact";

StoreResult<Contact> contact_by_id(sqlite::Connection& c, std::int64_t id) {
    return sql::query_found(c, kContactById, lib::contact_from_row, id);
}

// The account of a book whose contacts may be written: only the local account's, and only
// when writable, as for calendars.
StoreResult<LocalId> addressbook_write_target(sqlite::Connection& c, std::int64_t book_id) {
    auto row = sql::query_optional(
        c,
        "SELECT b.account_id,a.kind='local',b.can_write FROM addressbooks b JOIN accounts a ON "
        "a.id=b.account_id WHERE b.id=?1",
        sql::columns<std::int64_t, bool, bool>, book_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(StoreError::not_found());
    // The checks run in a fixed order, which decides the error: a read-only book of a remote
    // account reports forbidden, and only a writable remote one reports unsupported.
    const auto [account_value, local, can_write] = **row;
    auto account = LocalId::from_row_id(account_value);
    if (!account)
        return std::unexpected(StoreError::sql(sqlite::Error::out_of_range(0, account_value)));
    if (!can_write)
        return std::unexpected(StoreError::forbidden());
    if (!local)
        return std::unexpected(
            StoreError::unsupported("Remote address book writes require durable synchronization"));
    return *account;
}

// Carries the result out of the locked part of upsert_contact. existing is true only when
// return_existing stopped the save; an ordinary update of a found contact leaves it false.
struct SavedContact {
    std::int64_t id = 0;
    bool existing = false;
};

}  // namespace

StoreResult<std::vector<AddressBook>> list_addressbooks(const Store& store,
                                                        std::int64_t account_id) {
    auto account = LocalId::from_row_id(account_id);
    if (!account)
        return std::vector<AddressBook>{};  // no account has such an id
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    // The account id is passed to the row reader from the checked argument, which the WHERE clause
    // makes equal to the row's own.
    return sql::query_all(
        reader->connection(), "SELECT * FROM addressbooks WHERE account_id=?1 ORDER BY id",
        [&](const sqlite::Statement& row) { return lib::addressbook_from_row(row, *account); },
        account_id);
}

StoreResult<Contact> get_contact(const Store& store, std::int64_t id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return contact_by_id(reader->connection(), id);
}

StoreResult<std::vector<Contact>> list_contacts(const Store& store, std::int64_t addressbook_id,
                                                std::uint32_t offset, std::uint32_t limit) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return list_contacts(reader->connection(), addressbook_id, offset, limit);
}

// Takes an open connection, so a caller that already holds one can read a page without opening
// another reader.
StoreResult<std::vector<Contact>> list_contacts(sqlite::Connection& connection,
                                                std::int64_t addressbook_id, std::uint32_t offset,
                                                std::uint32_t limit) {
    // A larger limit is cut to kMaxContactPage without an error, so a caller must not take a short
    // page as the end of the list. A limit of 0 gives an empty page.
    const std::int64_t page = std::min(limit, kMaxContactPage);
    // The id breaks ties between equal display names; without it, contacts with the same name
    // could repeat or go missing between pages.
    return sql::query_all(connection,
                          "SELECT contacts.*,addressbooks.account_id FROM contacts JOIN "
                          "addressbooks ON addressbooks.id=contacts.addressbook_id WHERE "
                          "addressbook_id=?1 ORDER BY display_name,id LIMIT ?2 OFFSET ?3",
                          lib::contact_from_row, addressbook_id, page, std::int64_t{offset});
}

// Creates or updates the contact with this uid in the book. expected_id demands that the uid
// already belongs to that contact, and return_existing hands back a found contact unchanged.
StoreResult<events::SaveOutcome> upsert_contact(const Store& store, const AddressBook& book,
                                                const ContactFields& fields,
                                                std::span<const std::uint8_t> vcard,
                                                std::optional<LocalId> expected_id,
                                                bool return_existing) {
    // The staged blob holds blob_lock until the row that takes its reference is committed.
    StoreResult<SavedContact> saved = [&]() -> StoreResult<SavedContact> {
        // Declared before the writer and the transaction, so on each return path it is destroyed
        // last: an unfinished transaction rolls back first, then the writer is let go, then the
        // staged blob.
        auto staged = blobs::stage_blob(store, vcard);
        if (!staged)
            return std::unexpected(std::move(staged.error()));
        const auto& digest = staged->ref();
        auto writer = store.writer();
        if (!writer)
            return std::unexpected(std::move(writer.error()));
        auto& c = writer->connection();
        // Immediate takes SQLite's write lock at the start, so no other writer can change the book
        // or the contact between the checks and the update.
        auto transaction = sqlite::Transaction::begin(c, sqlite::TransactionKind::Immediate);
        if (!transaction)
            return std::unexpected(StoreError::sql(std::move(transaction.error())));
        auto account = addressbook_write_target(c, book.id.value());
        if (!account)
            return std::unexpected(std::move(account.error()));
        // The caller's AddressBook may not match the database, so its account is compared with the
        // one stored for the book.
        if (*account != book.remote.account_id)
            return std::unexpected(StoreError::forbidden());
        auto found = sql::query_optional(
            c, "SELECT id,vcard_blob_hash FROM contacts WHERE addressbook_id=?1 AND uid=?2",
            sql::columns<std::int64_t, sqlite::Bytes>, book.id.value(), fields.uid);
        if (!found)
            return std::unexpected(std::move(found.error()));
        std::int64_t id = 0;
        if (!*found) {
            // The uid does not exist in this book, so it cannot belong to the expected contact;
            // creating a new one would hide the mismatch.
            if (expected_id)
                return std::unexpected(StoreError::conflict(kContactUidMismatch));
            // Ids come from the sequence, so the id of a deleted contact is never reused.
            auto next = ids::next_id(ids::IdSequence::Contacts, c);
            if (!next)
                return std::unexpected(std::move(next.error()));
            id = *next;
            // Only the identifying columns are set here. The UPDATE below fills in the rest for
            // new and found contacts alike, in the same transaction.
            auto inserted =
                sql::execute(c, "INSERT INTO contacts(id,addressbook_id,uid) VALUES(?1,?2,?3)", id,
                             book.id.value(), fields.uid);
            if (!inserted)
                return std::unexpected(std::move(inserted.error()));
        } else {
            auto& [found_id, old_digest] = **found;
            // Tested before expected_id, so with return_existing set a differing id is not
            // reported as a conflict.
            if (return_existing)
                return SavedContact{found_id, true};  // the guard rolls back
            if (expected_id && expected_id->value() != found_id)
                return std::unexpected(StoreError::conflict(kContactUidMismatch));
            // Drops the old vCard's reference before the new one is taken. If the vCard has not
            // changed, both steps touch the same blob: a count of 1 falls to 0 here and is
            // restored by retain below. The refcount>0 condition keeps the count from going
            // negative.
            auto released = sql::execute(
                c, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0", old_digest);
            if (!released)
                return std::unexpected(std::move(released.error()));
            id = found_id;
        }
        if (id <= 0)
            return std::unexpected(StoreError::invalid(contracts::identity::kIdNotPositive));
        auto emails = lib::labelled_list_to_json(fields.emails);
        if (!emails)
            return std::unexpected(std::move(emails.error()));
        auto phones = lib::labelled_list_to_json(fields.phones);
        if (!phones)
            return std::unexpected(std::move(phones.error()));
        auto addresses = lib::labelled_list_to_json(fields.addresses);
        if (!addresses)
            return std::unexpected(std::move(addresses.error()));
        // coalesce keeps a remote_id that is already set; a new contact gets its own id as text,
        // so contact 42 receives "42".
        auto written = sql::execute(
            c,
            "UPDATE contacts SET remote_id=coalesce(remote_id,?1),vcard_blob_hash=?2,"
            "display_name=?3,given=?4,family=?5,org=?6,title=?7,emails_json=?8,phones_json=?9,"
            "addresses_json=?10,notes=?11 WHERE id=?12",
            std::to_string(id), sqlite::Bytes(digest.begin(), digest.end()), fields.display_name,
            fields.given, fields.family, fields.org, fields.title, *emails, *phones, *addresses,
            fields.notes, id);
        if (!written)
            return std::unexpected(std::move(written.error()));
        // Taken in the same transaction as the row that names the digest, so the row and its
        // reference are committed or rolled back together.
        if (auto retained = staged->retain(c); !retained)
            return std::unexpected(std::move(retained.error()));
        if (auto done = transaction->commit(); !done)
            return std::unexpected(StoreError::sql(std::move(done.error())));
        return SavedContact{id, false};
    }();

    // The lambda has returned, so the transaction, the writer and the staged blob are gone before
    // the change is published.
    const auto account = book.remote.account_id;
    // A contact that was merely found changed nothing, so it is returned with the flag set to true
    // and no change is published.
    if (!saved || saved->existing) {
        if (!saved)
            return std::unexpected(std::move(saved.error()));
        return events::SaveOutcome{{account, std::to_string(saved->id), std::nullopt}, true};
    }
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = {saved->id},
                                        .account_id = account.value(),
                                        .action = ChangeAction::Upserted,
                                        .entity = ChangeEntity::Contact});
    return events::SaveOutcome{{account, std::to_string(saved->id), std::nullopt}, false};
}

StoreResult<void> delete_contact(const Store& store, std::int64_t id) {
    auto removed = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Contact> {
        // Read before the delete because the blob hash and the account id are needed afterwards
        // and disappear with the row.
        auto contact = contact_by_id(c, id);
        if (!contact)
            return contact;
        // Runs while the row still exists, in keeping with the rule that the id of a deleted
        // contact is not handed out again.
        if (auto high = ids::reserve_ids(ids::IdSequence::Contacts, c, 0); !high)
            return std::unexpected(std::move(high.error()));
        auto deleted = sql::execute(c, "DELETE FROM contacts WHERE id=?1", id);
        if (!deleted)
            return std::unexpected(std::move(deleted.error()));
        if (*deleted == 0)
            return std::unexpected(StoreError::not_found());
        // An error here makes the callback fail, so the deletion is not reported as done while the
        // blob still counts this contact.
        auto released = blobs::release_blob_ref(c, contact->vcard_blob_hash);
        if (!released)
            return std::unexpected(std::move(released.error()));
        return contact;
    });
    if (!removed)
        return std::unexpected(std::move(removed.error()));
    // The account id comes from the copy read before the deletion, since the row can no longer be
    // queried.
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = {id},
                                        .account_id = removed->remote.account_id.value(),
                                        .action = ChangeAction::Removed,
                                        .entity = ChangeEntity::Contact});
    return {};
}

}  // namespace quillmere::store::contacts
