/*
 * Exercises reading, listing and deleting contacts, and the limits on who may write them. Listing
 * works with a cursor: a read without one returns the whole book and a checkpoint, and passing
 * that checkpoint back returns only what happened since. Some rows are put straight into the
 * tables, because the state they need is one that saving would refuse or rewrite. Ownership, the
 * writable flag and the kind of the book are tested apart, each with the error it must give.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "collections_fixture.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::provider::AddressBookKind;
using contracts::provider::ItemChanges;
using contracts::provider::RemoteAddressBook;
using contracts::provider::RemoteContact;

class ContactsTest : public CollectionsFixture {
  protected:
    // Pass std::nullopt for a full read, or the checkpoint of an earlier answer for the changes
    // after it. The cursor belongs to the book it was taken from.
    contracts::provider::ProviderResult<ItemChanges<RemoteContact>> list(
        RemoteRef address_book, std::optional<std::string> cursor) {
        return run(local().list_contacts(std::move(address_book), std::move(cursor)));
    }
    // On failure this records the error and hands back the reference "0" so that the test can run
    // on without dereferencing an empty result.
    RemoteRef save(RemoteRef address_book, std::string vcard) {
        auto saved =
            run(local().save_contact(std::move(address_book), std::move(vcard), std::nullopt));
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
        return saved ? *saved : ref("0");
    }
};

TEST_F(ContactsTest, AddressBooksAreListedInRowOrderWithTheirKind) {
    // The store starts with exactly this one book, personal and writable, and the whole struct is
    // compared.
    const RemoteAddressBook contacts{.remote = {account(), "contacts", std::nullopt},
                                     .name = "Contacts",
                                     .is_default = true,
                                     .can_write = true,
                                     .kind = AddressBookKind::Personal};
    auto fresh = run(local().list_address_books());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, std::vector<RemoteAddressBook>{contacts});

    // "a-later" sorts before both other names but is added last. Seeing it in third place shows
    // that the order is by row and not by name.
    add_book("people-directory", false, "directory");
    add_book("a-later");
    auto listed = run(local().list_address_books());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3U);
    EXPECT_EQ((*listed)[0], contacts);
    EXPECT_EQ((*listed)[1].remote.remote_id, "people-directory");
    EXPECT_EQ((*listed)[1].kind, AddressBookKind::Directory);
    EXPECT_FALSE((*listed)[1].can_write);
    EXPECT_EQ((*listed)[2].remote.remote_id, "a-later");
    EXPECT_EQ((*listed)[2].kind, AddressBookKind::Personal);

    // An account without address books is a success with an empty list, not an error.
    exec("DELETE FROM addressbooks");
    auto none = run(local().list_address_books());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Full pages lead to another read; the store's order is display name (empty ones first), then
// row id.
TEST_F(ContactsTest, LargeAddressBooksAreListedWholeInNameThenRowOrder) {
    for (const int count : {500, 1001}) {
        const std::string name = fmt::format("b{}", count);
        add_book(name);
        std::vector<std::string> names;
        // Every hundredth name is empty: 5 of 500 (i = 99, 199 and so on up to 499) and 10 of
        // 1001. The others share the 13 names n000 to n012, so there are many ties that only the
        // row id can settle.
        for (int i = 0; i < count; ++i)
            names.push_back(i % 100 == 99 ? std::string{} : fmt::format("n{:03}", i % 13));
        // The rows all get the same card text, so the order cannot come from it.
        insert_contacts(book_row(name), names, one_card("shared", "Shared"));

        auto listed = list(ref(name), std::nullopt);
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->changed.size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(listed->more_changed.empty() && listed->removed.empty());
        // A set drops duplicates, so a size equal to count proves that no contact was returned
        // twice at a page boundary.
        std::set<std::string> ids;
        // Pairs compare by name first and by id second, which is the listing order itself, with
        // the empty string lowest. One is_sorted call can thus check both keys.
        std::vector<std::pair<std::string, std::int64_t>> order;
        for (const auto& contact : listed->changed) {
            ids.insert(contact.remote.remote_id);
            const std::int64_t id = row_id(contact.remote);
            order.emplace_back(
                query<std::string>("SELECT display_name FROM contacts WHERE id=?1", id), id);
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(std::ranges::is_sorted(order));
        // Inserted between named ones, the unnamed come first.
        const auto unnamed = std::ranges::count(names, std::string{});
        // For 500 contacts unnamed is 5, so order[4] is the last empty name and order[5] the first
        // real one.
        EXPECT_EQ(order[unnamed - 1].first, "");
        EXPECT_NE(order[unnamed].first, "");

        // The checkpoint must cover everything already delivered; if it stopped at an earlier
        // page, contacts would show up here again.
        auto again = list(ref(name), listed->checkpoint);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->changed.empty() && again->more_changed.empty() &&
                    again->removed.empty());
    }
}

TEST_F(ContactsTest, ChangesSinceTheCursor) {
    // Even an empty book yields a checkpoint that works as a cursor: the read below uses it to
    // pick up both later saves.
    auto empty = list(book(), std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->changed.empty());

    const RemoteRef edited = save(book(), one_card("e", "Edited"));
    const RemoteRef gone = save(book(), one_card("g", "Gone"));
    auto first = list(book(), empty->checkpoint);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->changed.size(), 2U);

    // Saving the same UID again must return the same reference, which makes this an edit and not a
    // new contact.
    EXPECT_EQ(save(book(), one_card("e", "Edited", "NOTE:changed\r\n")), edited);
    const RemoteRef added = save(book(), one_card("a", "Added"));
    ASSERT_TRUE(run(local().delete_contact(gone)));
    // Three changes since the cursor land in three places: the new contact in changed, the edited
    // one in more_changed, and the deleted one in removed, as its bare id.
    auto next = list(book(), first->checkpoint);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->changed.size(), 1U);
    EXPECT_EQ(next->changed[0].remote, added);
    EXPECT_EQ(next->changed[0].uid, "a");
    ASSERT_EQ(next->more_changed.size(), 1U);
    EXPECT_EQ(next->more_changed[0].remote, edited);
    EXPECT_NE(next->more_changed[0].vcard.find("NOTE:changed"), std::string::npos);
    EXPECT_EQ(next->removed, std::vector<std::string>{gone.remote_id});
    // Each address book keeps its own history.
    add_book("other");
    EXPECT_EQ(list(ref("other"), next->checkpoint).error(), ProviderError::conflict());
}

TEST_F(ContactsTest, ExportAndGetHandBackTheStoredTextByteForByte) {
    const RemoteRef contact = save(book(), fixture_text("card-80-char-line.vcf"));
    auto listed = list(book(), std::nullopt);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->changed.size(), 1U);
    auto exported = run(local().export_contact(contact));
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, listed->changed[0].vcard);
    EXPECT_EQ(run(local().get_contact(contact)), exported);
    // The blob itself, not a re-writing of it.
    insert_contacts(book_row(), {"Raw"}, "BEGIN:VCARD\nVERSION:3.0\nFN:Raw\n folded\nEND:VCARD\n");
    // This card has bare line feeds and a 3.0 header, which the writer would not produce, so any
    // rewriting on the way out would alter the text.
    const auto raw_id = query<std::int64_t>("SELECT id FROM contacts WHERE display_name='Raw'");
    EXPECT_EQ(run(local().export_contact(ref(std::to_string(raw_id)))),
              "BEGIN:VCARD\nVERSION:3.0\nFN:Raw\n folded\nEND:VCARD\n");
}

TEST_F(ContactsTest, RemoteIdsNameRowsByTheRowIdRule) {
    // The row is inserted by hand to fix its id at 5, the row number the cases below are compared
    // with. The digest goes into the SQL as a hex blob literal.
    const auto digest = blob(one_card("five", "Five"));
    exec(
        fmt::format("INSERT INTO contacts(id,addressbook_id,uid,vcard_blob_hash,display_name) "
                    "VALUES(5,{},'five',X'{}','Five')",
                    book_row(), contracts::support::hex_encode_digest(digest)));
    for (const auto& [text, row] : kRowIdCases) {
        auto exported = run(local().export_contact(ref(std::string(text))));
        auto got = run(local().get_contact(ref(std::string(text))));
        // A text that names row 5 must reach the contact, and every other text must act like a
        // missing row. Deletion is tried only with the latter, so row 5 survives the loop.
        if (row == 5) {
            EXPECT_EQ(exported, one_card("five", "Five")) << text;
            EXPECT_EQ(got, exported);
        } else {
            EXPECT_EQ(exported.error(), ProviderError::not_found()) << text;
            EXPECT_EQ(got.error(), ProviderError::not_found()) << text;
            EXPECT_EQ(run(local().delete_contact(ref(std::string(text)))).error(),
                      ProviderError::not_found())
                << text;
        }
    }
    // Leading zeros are accepted, so "0005" names row 5 and removes the last contact.
    ASSERT_TRUE(run(local().delete_contact(ref("0005"))));
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM contacts"), 0);
}

TEST_F(ContactsTest, DeleteTwiceForeignRowsAndDirectorySearch) {
    const RemoteRef contact = save(book(), one_card("a", "Ann"));
    // The digest has to be read before the delete, as the contact row is the place it is taken
    // from.
    const auto digest = query<store::sqlite::Bytes>("SELECT vcard_blob_hash FROM contacts");
    ASSERT_TRUE(run(local().delete_contact(contact)));
    // Deleting the contact releases its blob reference: the count falls to 0 while the blob's own
    // row can still be read.
    EXPECT_EQ(query<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1", digest), 0);
    EXPECT_EQ(run(local().delete_contact(contact)).error(), ProviderError::not_found());

    // A row of another account's address book, named with this account's id.
    add_other_account();
    insert_contacts(book_row("other-book"), {"Other"}, one_card("o", "Other"));
    const std::string other =
        std::to_string(query<std::int64_t>("SELECT id FROM contacts WHERE display_name='Other'"));
    // An existing row in another account's book is denied even though the reference carries this
    // account's id, so ownership is decided by the row and not by the reference alone.
    EXPECT_EQ(run(local().export_contact(ref(other))).error(), kDenied);
    EXPECT_EQ(run(local().get_contact(ref(other))).error(), kDenied);
    EXPECT_EQ(run(local().delete_contact(ref(other))).error(), kDenied);
    EXPECT_EQ(run(local().delete_contact(foreign(other))).error(), kDenied);
    EXPECT_EQ(list(foreign("contacts"), std::nullopt).error(), kDenied);
    // Book names are resolved within the account, so another account's book is simply not found
    // here, whereas a reference carrying the other account is denied.
    EXPECT_EQ(list(ref("other-book"), std::nullopt).error(), ProviderError::not_found());
    // The contact left is the other account's, which shows that the refused deletes did nothing.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM contacts"), 1);

    EXPECT_EQ(run(local().search_directory("ann", 10)).error(),
              ProviderError::unsupported("Local directory search"));
}

// Contacts are written only into a writable personal address book: not into a read-only one,
// and not into a directory.
TEST_F(ContactsTest, ReadOnlyAndDirectoryBooksTakeNoWrites) {
    add_book("read-only", false);
    // The writable flag is true here, so a refusal can only come from the directory kind. The book
    // above is the reverse, with the flag off.
    add_book("directory", true, "directory");
    for (const std::string_view name : {"read-only", "directory"}) {
        // The contact is inserted directly, because saving into these books is the very thing that
        // is refused.
        insert_contacts(book_row(name), {"Kept"}, one_card(fmt::format("kept-{}", name), "Kept"));
        const auto kept =
            query<std::int64_t>("SELECT id FROM contacts WHERE addressbook_id=?1", book_row(name));
        const std::string card = one_card("new", "New");
        EXPECT_EQ(run(local().save_contact(ref(std::string(name)), card, std::nullopt)).error(),
                  kDenied)
            << name;
        // Replacing a contact the book already holds must be refused just like adding one, and so
        // must importing and deleting.
        EXPECT_EQ(run(local().save_contact(ref(std::string(name)), card, ref(std::to_string(kept))))
                      .error(),
                  kDenied)
            << name;
        EXPECT_EQ(run(local().import_contact(ref(std::string(name)), card, "new")).error(), kDenied)
            << name;
        EXPECT_EQ(run(local().delete_contact(ref(std::to_string(kept)))).error(), kDenied) << name;
        EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM contacts WHERE addressbook_id=?1",
                                      book_row(name)),
                  1)
            << name;
    }
    // The two kept cards differ in their UID, so they are two blobs. A third would mean that a
    // refused write had still taken a reference for the new card.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM blobs WHERE refcount>0"), 2);
}

}  // namespace
}  // namespace quillmere::local::testing
