/*
 * Counts the recipients of sent mail and adds those not yet known as contacts to a collected
 * address book of a local account. The entry point runs the work inside a savepoint, so a failure
 * undoes these rows without ending the caller's transaction. Recipients arrive with their uid and
 * card hash filled in, and the collected flag written back to each tells the caller which ones
 * became contacts.
 */
#include "quillmere/store/collected_contacts.hpp"

#include "quillmere/store/ids.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::collected_contacts {

namespace {

StoreResult<std::optional<Collected>> collect(sqlite::Connection& c,
                                              std::span<CollectedRecipient> recipients) {
    // With several local accounts the one with the lowest id receives the contacts. With none, the
    // result stays empty, though the recipients are still counted below.
    auto local =
        sql::query_optional(c, "SELECT id FROM accounts WHERE kind='local' ORDER BY id LIMIT 1",
                            sql::columns<std::int64_t>);
    if (!local)
        return std::unexpected(std::move(local.error()));
    std::optional<Collected> result;
    if (*local) {
        auto account = records::LocalId::from_row_id(**local);
        if (!account)
            return std::unexpected(StoreError::invalid(contracts::identity::kIdNotPositive));
        result = Collected{*account, {}};
    }
    std::optional<std::int64_t> book;
    for (auto& recipient : recipients) {
        // A name equal to the address carries no new information, so it does not replace a stored
        // one. If "Ann" is stored and the next send has only the address, the row keeps "Ann"
        // while uses goes up by one.
        auto counted = sql::execute(
            c,
            "INSERT INTO recent_recipients(email,name,last_used,uses) VALUES(?1,?2,unixepoch(),1) "
            "ON CONFLICT(email) DO UPDATE SET last_used=excluded.last_used,uses=uses+1,name=CASE "
            "WHEN excluded.name<>excluded.email THEN excluded.name ELSE recent_recipients.name END",
            recipient.email, recipient.name);
        if (!counted)
            return std::unexpected(std::move(counted.error()));
        if (!result)
            continue;
        // Searches the contacts of every address book, not just the collected one. Only the stored
        // side is lowercased, so recipient.email must already be lower case to match. A contact
        // with broken JSON makes the query fail, which ends the whole run.
        auto known = sql::query_row<bool>(
            c,
            "SELECT EXISTS(SELECT 1 FROM contacts c,json_each(c.emails_json) e WHERE "
            "lower(json_extract(e.value,'$.value'))=?1)",
            recipient.email);
        if (!known)
            return std::unexpected(std::move(known.error()));
        if (*known)
            continue;
        // The address book is created only when the first unknown recipient turns up, and its id
        // is kept for the rest of the loop.
        if (!book) {
            auto made = sql::execute(
                c,
                "INSERT OR IGNORE INTO addressbooks(account_id,remote_id,name,can_write) "
                "VALUES(?1,'local-collected-contacts','Collected contacts',1)",
                result->account_id.value());
            if (!made)
                return std::unexpected(std::move(made.error()));
            // An ignored insert yields no new row id, so the id is read back whether or not the
            // book was just made.
            auto id =
                sql::query_row<std::int64_t>(c,
                                             "SELECT id FROM addressbooks WHERE account_id=?1 AND "
                                             "remote_id='local-collected-contacts'",
                                             result->account_id.value());
            if (!id)
                return std::unexpected(std::move(id.error()));
            book = *id;
        }
        // A contact whose address was edited can miss the search above and still hold this uid. It
        // is left as it is, and no second contact is added.
        auto held = sql::query_row<bool>(
            c, "SELECT EXISTS(SELECT 1 FROM contacts WHERE addressbook_id=?1 AND uid=?2)", *book,
            recipient.uid);
        if (!held)
            return std::unexpected(std::move(held.error()));
        if (*held)
            continue;
        // The same number also serves as the remote id, written as text: contact 57 gets the
        // remote id "57".
        auto id = ids::next_id(ids::IdSequence::Contacts, c);
        if (!id)
            return std::unexpected(std::move(id.error()));
        const records::Labelled entry{"email", recipient.email};
        auto emails = lib::labelled_list_to_json(std::span(&entry, 1));
        if (!emails)
            return std::unexpected(std::move(emails.error()));
        auto inserted = sql::execute(
            c,
            "INSERT INTO contacts(id,addressbook_id,remote_id,uid,vcard_blob_hash,display_name,"
            "emails_json) VALUES(?1,?2,?3,?4,?5,?6,?7)",
            *id, *book, std::to_string(*id), recipient.uid,
            sqlite::Bytes(recipient.card_hash.begin(), recipient.card_hash.end()), recipient.name,
            *emails);
        if (!inserted)
            return std::unexpected(std::move(inserted.error()));
        // Set only once the row is in, so the flag and contact_ids name the same contacts.
        recipient.collected = true;
        result->contact_ids.push_back(*id);
    }
    return result;
}

}  // namespace

StoreResult<std::optional<Collected>> remember_recipients(
    sqlite::Connection& connection, std::span<CollectedRecipient> recipients) {
    // The send this completes is already accepted by the server: a failure here (a stored
    // contact list that is not JSON, say) must not undo the caller's record of it.
    if (auto begun = connection.exec("SAVEPOINT remember_recipients"); !begun)
        return std::unexpected(StoreError::sql(std::move(begun.error())));
    auto result = collect(connection, recipients);
    if (!result) {
        // The rollback removes rows inserted before the failure, so flags already set for them
        // must be cleared too.
        for (auto& recipient : recipients)
            recipient.collected = false;
        (void)connection.exec("ROLLBACK TO remember_recipients");
    }
    // ROLLBACK TO undoes the work but leaves the savepoint open, so the release is needed on both
    // paths. A release error is reported only when collecting succeeded; otherwise the first error
    // is returned.
    if (auto released = connection.exec("RELEASE remember_recipients"); !released && result)
        return std::unexpected(StoreError::sql(std::move(released.error())));
    return result;
}

}  // namespace quillmere::store::collected_contacts
