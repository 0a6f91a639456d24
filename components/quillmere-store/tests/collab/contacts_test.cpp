/*
 * Checks the contacts functions for address books and contacts: listing, saving by UID, deleting
 * and refusing. Saves mostly run through the save helper into the local account's own book, and
 * results are read back through get_contact, list_contacts or plain SQL. Reference counts of the
 * card blobs are compared around the calls, because a save that is refused or writes nothing must
 * not keep a reference. For a contact saved here the remote id is its row id as text, which
 * saved_id relies on.
 */
#include "quillmere/store/contacts.hpp"

#include <gtest/gtest.h>

#include "collab_fixture.hpp"

namespace quillmere::store::testing {
namespace {

class Contacts : public CollabFixture {
  protected:
    // Looks the book up through list_addressbooks so that saves receive a real record. If the id
    // is not found, the failure is recorded and a bare record returned, since the function must
    // return something.
    records::AddressBook book(std::int64_t account, std::int64_t id) {
        auto books = contacts::list_addressbooks(store(), account);
        EXPECT_TRUE(books.has_value());
        for (const auto& b : books.value_or(std::vector<records::AddressBook>{}))
            if (b.id.value() == id)
                return b;
        ADD_FAILURE() << "no address book " << id;
        return records::AddressBook{
            .id = lid(id), .name = {}, .remote = {lid(account)}, .sync_token = {}};
    }
    static contacts::ContactFields fields(std::string uid, std::string name) {
        contacts::ContactFields f;
        f.uid = std::move(uid);
        f.display_name = std::move(name);
        return f;
    }
    StoreResult<events::SaveOutcome> save(const contacts::ContactFields& f, std::string_view card,
                                          bool return_existing = false,
                                          std::optional<LocalId> expected = std::nullopt) {
        return contacts::upsert_contact(store(), book(local_, local_book_), f, bytes_of(card),
                                        expected, return_existing);
    }
    // Turns the remote id back into the row id, so it suits only contacts whose remote id is that
    // number; any other text makes stoll throw.
    std::int64_t saved_id(const contacts::ContactFields& f, std::string_view card) {
        auto s = save(f, card);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().debug_text());
        return s ? std::stoll(s->remote.remote_id) : 0;
    }
    std::vector<std::int64_t> listed(std::uint32_t offset, std::uint32_t limit) {
        auto list = contacts::list_contacts(store(), local_book_, offset, limit);
        EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().debug_text());
        std::vector<std::int64_t> ids;
        for (const auto& c : list.value_or(std::vector<records::Contact>{}))
            ids.push_back(c.id.value());
        return ids;
    }
    // Sums references where counting blobs would miss a second reference to the same one. The sum
    // over an empty table is NULL, hence the coalesce.
    std::int64_t blob_total() { return count("SELECT coalesce(sum(refcount),0) FROM blobs"); }
};

TEST_F(Contacts, ListingOrderAndLimits) {
    // One blob row backs all contacts of this test; 505 is one reference for each, the 5 named
    // ones plus 500 more.
    sql("INSERT INTO blobs(hash,size,stored_size,refcount,created_at) "
        "VALUES(zeroblob(32),1,1,505,0)");
    // Ids 1..5: names B, NULL, A, NULL, A; then 500 more named Z.
    sql(fmt::format(
        "INSERT INTO contacts(id,addressbook_id,uid,vcard_blob_hash,display_name) VALUES "
        "(1,{0},'1',zeroblob(32),'B'),(2,{0},'2',zeroblob(32),NULL),(3,{0},'3',zeroblob(32),'A'),"
        "(4,{0},'4',zeroblob(32),NULL),(5,{0},'5',zeroblob(32),'A')",
        local_book_));
    // NULL names come first, then names in order, with ties broken by id: 2 and 4 have none, 3 and
    // 5 are A, 1 is B.
    EXPECT_EQ(listed(0, 10), (std::vector<std::int64_t>{2, 4, 3, 5, 1}));
    sql(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 6 UNION ALL SELECT i+1 FROM n WHERE i<505) "
                    "INSERT INTO contacts(id,addressbook_id,uid,vcard_blob_hash,display_name) "
                    "SELECT i,{},i,zeroblob(32),'Z' FROM n",
                    local_book_));
    // A limit of zero means no rows, not an unlimited listing.
    EXPECT_TRUE(listed(0, 0).empty());
    // There are 505 contacts, so 501 would be possible; the page is capped at 500.
    EXPECT_EQ(listed(0, 501).size(), 500u);
    // The first five places go to ids 2, 4, 3, 5, 1 and the next 495 to ids 6 to 500, so offset
    // 500 starts at 501 and five remain.
    EXPECT_EQ(listed(500, 501), (std::vector<std::int64_t>{501, 502, 503, 504, 505}));
}

TEST_F(Contacts, SavingByUid) {
    auto f = fields("uid-1", "Ann");
    f.emails = {{"work", "ann@example.test"}};
    const auto id = saved_id(f, "card v1");
    auto stored = contacts::get_contact(store(), id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->emails, f.emails);
    EXPECT_EQ(stored->remote.remote_id, std::to_string(id));
    EXPECT_EQ(stored->remote.account_id.value(), local_);

    // Rewritten in place, the lists written even when empty.
    f.display_name = "Ann B";
    f.emails.clear();
    // The same UID finds the same row, so the id stays and the old card's blob loses its
    // reference.
    EXPECT_EQ(saved_id(f, "card v2"), id);
    EXPECT_EQ(value<std::string>(fmt::format("SELECT emails_json FROM contacts WHERE id={}", id)),
              "[]");
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of("card v1"))), 0);
    // A NULL list, as opposed to "[]", must read back as empty.
    sql(fmt::format("UPDATE contacts SET phones_json=NULL WHERE id={}", id));
    EXPECT_TRUE(contacts::get_contact(store(), id)->phones.empty());

    // return_existing writes nothing.
    const auto before = blob_total();
    // The last argument asks for the existing contact instead of an update, so neither the name
    // nor the card is taken over.
    auto existing = save(fields("uid-1", "Other"), "card v3", true);
    ASSERT_TRUE(existing.has_value());
    EXPECT_TRUE(existing->already_present);
    EXPECT_EQ(existing->remote.remote_id, std::to_string(id));
    EXPECT_EQ(blob_total(), before);
    EXPECT_EQ(contacts::get_contact(store(), id)->display_name, "Ann B");

    // The caller expects the row of uid-1 but sends uid-2. The save is refused and the new card
    // keeps no reference.
    auto mismatch = save(fields("uid-2", "New"), "card v4", false, lid(id));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().text(), "Contact UID does not match the existing contact");
    EXPECT_EQ(blob_total(), before);

    // The same card twice keeps one reference.
    EXPECT_EQ(saved_id(f, "card v2"), id);
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of("card v2"))), 1);

    // A stored remote id is never replaced by the row's own.
    sql(fmt::format("UPDATE contacts SET remote_id='kept-id' WHERE id={}", id));
    // Uses save and not saved_id, because "kept-id" is not a number that saved_id could convert.
    ASSERT_TRUE(save(f, "card v5").has_value());
    EXPECT_EQ(contacts::get_contact(store(), id)->remote.remote_id, "kept-id");
}

TEST_F(Contacts, OnlyWritableBooksOfTheLocalAccount) {
    const auto tarvexo = server_account(AccountKind::Tarvexo, "t@example.test");
    sql(fmt::format(
        "INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(50,{},'S','srv')", tarvexo));
    sql(fmt::format(
        "INSERT INTO addressbooks(id,account_id,name,remote_id,can_write) VALUES(51,{},'R','ro',0)",
        local_));
    const auto before = blob_total();
    struct Case {
        std::int64_t account;
        std::int64_t book;
        StoreErrorKind kind;
    };
    // The two refusals differ in kind: a server account's book is Unsupported here, while a local
    // book without write access is Forbidden.
    for (const auto& c : {Case{tarvexo, 50, StoreErrorKind::Unsupported},
                          Case{local_, 51, StoreErrorKind::Forbidden}}) {
        auto r = contacts::upsert_contact(store(), book(c.account, c.book), fields("u", "N"),
                                          bytes_of("refused card"), std::nullopt, false);
        ASSERT_FALSE(r.has_value()) << c.book;
        EXPECT_EQ(r.error().kind(), c.kind);
    }
    // The refused cards must leave no reference behind, whichever check stopped the save.
    EXPECT_EQ(blob_total(), before);
    EXPECT_EQ(count("SELECT count(*) FROM contacts"), 0);
}

TEST_F(Contacts, DeletionAndIds) {
    saved_id(fields("a", "A"), "a");
    // Must be the highest id in the table, since the end of the test depends on deleting exactly
    // that one.
    const auto newest = saved_id(fields("b", "B"), "b");
    auto missing = contacts::delete_contact(store(), 999);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
    EXPECT_EQ(count("SELECT count(*) FROM contacts"), 2);

    ASSERT_TRUE(contacts::delete_contact(store(), newest).has_value());
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of("b"))), 0);
    // An id is not handed out again. A plain SQLite rowid table would take the highest id plus one
    // and so reuse that of the deleted newest row.
    EXPECT_GT(saved_id(fields("c", "C"), "c"), newest);
}

TEST_F(Contacts, AddressBooksOfOneAccount) {
    sql(
        fmt::format("INSERT INTO addressbooks(account_id,name,remote_id,kind,is_default) "
                    "VALUES({},'Directory','dir','directory',0)",
                    local_));
    auto books = contacts::list_addressbooks(store(), local_);
    ASSERT_TRUE(books.has_value());
    // Stops the test on a wrong size, as front and back need elements; the two are the fixture's
    // book and the directory added above.
    ASSERT_EQ(books->size(), 2u);
    EXPECT_EQ(books->front().id.value(), local_book_);
    EXPECT_EQ(books->front().kind, records::AddressBookKind::Personal);
    EXPECT_EQ(books->back().kind, records::AddressBookKind::Directory);
    EXPECT_EQ(books->back().remote.account_id.value(), local_);
    EXPECT_EQ(books->back().remote.remote_id, "dir");
}

}  // namespace
}  // namespace quillmere::store::testing
