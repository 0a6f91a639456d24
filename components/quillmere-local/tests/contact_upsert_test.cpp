/*
 * Checks how saving and importing a contact choose between a new row, the row already holding the
 * UID, and an error. Both paths are brought to one receipt type, so a single table can drive them
 * and compare their answers. Further tests follow the card into the store: the UID derived when
 * the card has none, the exact text written and the columns filled from it. The final test shows
 * that references outside the account leave the contacts table empty.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "collections_fixture.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::provider::ProviderResult;

class ContactUpsertTest : public CollectionsFixture {
  protected:
    // Wraps the returned reference in a Created receipt so that a save can be compared with an
    // import. The kind therefore says nothing about whether the row is new: a save that replaces a
    // row also comes back as Created here.
    ProviderResult<ImportReceipt> save(RemoteRef address_book, std::string vcard,
                                       std::optional<RemoteRef> existing = std::nullopt) {
        auto saved = run(
            local().save_contact(std::move(address_book), std::move(vcard), std::move(existing)));
        if (!saved)
            return std::unexpected(saved.error());
        return ImportReceipt::created(*saved);
    }
    ProviderResult<ImportReceipt> import(RemoteRef address_book, std::string vcard,
                                         std::string uid) {
        return run(
            local().import_contact(std::move(address_book), std::move(vcard), std::move(uid)));
    }
    // The column name is formatted into the SQL because SQLite cannot bind an identifier as a
    // parameter, while the row id is bound. Pass only fixed column names.
    template <class T>
    T column(std::string_view name, const RemoteRef& contact) {
        return query<T>(fmt::format("SELECT {} FROM contacts WHERE id=?1", name), row_id(contact));
    }
    // A failed export is recorded as a failure but does not stop the test. The caller then goes on
    // with an empty string.
    std::string stored(const RemoteRef& contact) {
        auto text = run(local().export_contact(contact));
        EXPECT_TRUE(text) << (text ? "" : text.error().message());
        return text ? *text : std::string{};
    }
};

// Each case runs in an address book of its own that already holds the contact "base".
TEST_F(ContactUpsertTest, DecisionTable) {
    enum class Existing { None, Base, Elsewhere, NotARowId, NoRow };
    enum class Answer { NewRow, BaseRow };
    // A case with a uid runs as an import and its existing value is not used; without one it runs
    // as a save. rows_after includes the base contact, so 1 means nothing was added and 2 means
    // one new row.
    struct Case {
        std::string_view name;
        std::string card;
        Existing existing = Existing::None;
        std::optional<std::string> uid{};  // an import's UID
        std::variant<Answer, ProviderError> answer;
        std::int64_t rows_after = 1;
    };
    // base and changed share the UID "base" and differ in the display name, which makes a
    // replacement visible. fresh has another UID and so can conflict with the base row.
    const std::string base = one_card("base", "Base");
    const std::string changed = one_card("base", "Base Changed");
    const std::string fresh = one_card("fresh", "Fresh");
    const Case cases[] = {
        {"save of a new UID", fresh, Existing::None, {}, Answer::NewRow, 2},
        {"a changed card of the UID", changed, Existing::None, {}, Answer::BaseRow},
        {"a replacement of existing", changed, Existing::Base, {}, Answer::BaseRow},
        {"existing, another UID", fresh, Existing::Base, {}, ProviderError::conflict()},
        {"existing in another address book", changed, Existing::Elsewhere, {}, kDenied},
        {"existing, not a row id", changed, Existing::NotARowId, {}, ProviderError::not_found()},
        {"existing, no such row", changed, Existing::NoRow, {}, ProviderError::not_found()},
        {"import of a new UID", fresh, Existing::None, "fresh", Answer::NewRow, 2},
        {"import of a present UID", changed, Existing::None, "base", Answer::BaseRow},
        {"import with a wrong UID", fresh, Existing::None, "base",
         ProviderError::protocol("Contact UID mismatch")},
        {"a card the reader refuses",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Old\r\nEND:VCARD\r\n",
         Existing::None,
         {},
         ProviderError::protocol("Only vCard 3.0 and 4.0 are supported")},
    };
    // This book is set up once, outside the loop, and its contact serves as the row from the wrong
    // address book. The check after the loop needs it to be unchanged by every case.
    add_book("elsewhere");
    auto elsewhere = save(ref("elsewhere"), one_card("far", "Far"));
    ASSERT_TRUE(elsewhere);
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own book, case-0, case-1 and so on, so row counts and
        // UIDs from one case cannot affect the next.
        const std::string name = fmt::format("case-{}", n++);
        add_book(name);
        auto first = save(ref(name), base);
        ASSERT_TRUE(first);
        const RemoteRef base_ref = first->remote();
        // The text must be read before the call under test, as it is the reference for deciding
        // whether the base row was touched.
        const std::string base_text = stored(base_ref);

        std::optional<RemoteRef> existing;
        switch (c.existing) {
            case Existing::None:
                break;
            case Existing::Base:
                existing = base_ref;
                break;
            case Existing::Elsewhere:
                existing = elsewhere->remote();
                break;
            case Existing::NotARowId:
                // "x1" cannot be read as a row number at all, while "999999" below is a
                // well-formed number that no row here has. Both must end in the same not-found
                // error.
                existing = ref("x1");
                break;
            case Existing::NoRow:
                existing = ref("999999");
                break;
        }
        const auto answer =
            c.uid ? import(ref(name), c.card, *c.uid) : save(ref(name), c.card, existing);

        // An error case compares the whole result, so a call that wrongly succeeds fails here as
        // well as one with a different error.
        if (const auto* error = std::get_if<ProviderError>(&c.answer)) {
            EXPECT_EQ(answer, std::unexpected(*error)) << c.name;
        } else if (std::get<Answer>(c.answer) == Answer::BaseRow) {
            // Only an import tells an existing row apart by its kind. For a save the helper always
            // builds Created, so the reference alone shows that the base row was reused.
            const auto kind =
                c.uid ? ImportReceipt::existing(base_ref) : ImportReceipt::created(base_ref);
            EXPECT_EQ(answer, kind) << c.name;
        } else {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
            EXPECT_EQ(answer->kind(), ImportReceipt::Kind::Created) << c.name;
            EXPECT_NE(answer->remote(), base_ref) << c.name;
            // The remote id of a contact is its row id in decimal, and a new contact carries no
            // revision.
            EXPECT_EQ(answer->remote().remote_id,
                      std::to_string(column<std::int64_t>("id", answer->remote())));
            EXPECT_FALSE(answer->remote().remote_rev) << c.name;
        }
        EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM contacts WHERE addressbook_id=?1",
                                      book_row(name)),
                  c.rows_after)
            << c.name;
        // Only a save that replaces base may touch its row.
        const bool replaced = !c.uid && std::holds_alternative<Answer>(c.answer) &&
                              std::get<Answer>(c.answer) == Answer::BaseRow;
        // An import of a present UID brings the changed card but must leave the row alone, so the
        // name stays "Base". Error cases must leave it alone too. Only the two saves that answer
        // with the base row turn it into "Base Changed".
        EXPECT_EQ(stored(base_ref) != base_text, replaced) << c.name;
        EXPECT_EQ(column<std::string>("display_name", base_ref), replaced ? "Base Changed" : "Base")
            << c.name;
    }
    EXPECT_EQ(stored(elsewhere->remote()), one_card("far", "Far"));
}

// The UID depends on the card's content, so saving the same card again arrives at the same UID and
// finds the first row instead of adding a second.
TEST_F(ContactUpsertTest, ACardWithoutUidGetsOneDerivedUid) {
    const std::string card = fixture_text("card-no-uid.vcf");
    auto first = save(book(), card);
    ASSERT_TRUE(first) << first.error().message();
    auto second = save(book(), card);
    EXPECT_EQ(second, first);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM contacts"), 1);
    const auto uid = column<std::string>("uid", first->remote());
    // The prefix "urn:sha256:" has 11 characters and a SHA-256 digest in hex has 64, 75 in all.
    // The test stops on another length because the next checks rely on this layout.
    ASSERT_EQ(uid.size(), 11U + 64U);
    EXPECT_TRUE(uid.starts_with("urn:sha256:"));
    // The search starts at index 11, just past the prefix, and finding nothing means that the rest
    // is lowercase hex only.
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef", 11), std::string::npos);
    // The stored card carries it as its own UID line.
    auto reread = vcard::parse_card(stored(first->remote()));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->uid, uid);
    EXPECT_EQ(std::ranges::count(reread->lines, "UID:" + uid), 1);
    // The import of the same card finds it under that UID.
    EXPECT_EQ(import(book(), card, uid), ImportReceipt::existing(first->remote()));
}

// What is stored is the writer's text: a 4.0 header over the lines in their 4.0 form (the
// reader converts a 3.0 card's lines), CRLF line ends, folding before 76 octets.
TEST_F(ContactUpsertTest, TheStoredTextIsTheWritersCard) {
    // With "NOTE:" in front, the line is 5 + 75 = 80 octets. The first 70 x's bring the first line
    // to 75 octets, and the other 5 follow on a line that starts with one space.
    const std::string long_note(75, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {fixture_text("card-3.0.vcf"),
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:card-3@example.org\r\nFN:Ada Example\r\n"
         "N:Example;Ada;;;\r\nTEL;TYPE=CELL;VALUE=text:+31 6 1234 5678\r\n"
         "EMAIL;TYPE=INTERNET:ada@example.org\r\n"
         "PHOTO:data:image/jpeg;base64,/9j/4AAQSkZJRg==\r\nEND:VCARD\r\n"},
        {fixture_text("card-80-char-line.vcf"),
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:long-line@example.org\r\nFN:Long Line\r\nNOTE:" +
             long_note.substr(0, 70) + "\r\n " + long_note.substr(70) + "\r\nEND:VCARD\r\n"},
    };
    for (const auto& [card, expected] : cases) {
        auto saved = save(book(), card);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(stored(saved->remote()), expected);
    }

    // The row holds the card's fields.
    const RemoteRef ada{account(), std::to_string(query<std::int64_t>(
                                       "SELECT id FROM contacts WHERE uid='card-3@example.org'"))};
    EXPECT_EQ(column<std::string>("display_name", ada), "Ada Example");
    EXPECT_EQ(column<std::string>("given", ada), "Ada");
    EXPECT_EQ(column<std::string>("family", ada), "Example");
    // The label comes from the TYPE parameter. In the phone entry below, VALUE=text is left out
    // and only the number itself is kept.
    EXPECT_EQ(column<std::string>("emails_json", ada),
              R"([{"label":"INTERNET","value":"ada@example.org"}])");
    EXPECT_EQ(column<std::string>("phones_json", ada),
              R"([{"label":"CELL","value":"+31 6 1234 5678"}])");
    EXPECT_EQ(column<std::string>("remote_id", ada), ada.remote_id);
}

TEST_F(ContactUpsertTest, ReferencesOfAnotherAccountAreRefusedBeforeAnyWork) {
    const std::string card = one_card("a", "Ann");
    // A reference to another account is denied whether it names the address book or the existing
    // contact. An unknown book within the own account is not found instead, so the two errors must
    // not be swapped.
    EXPECT_EQ(save(foreign("contacts"), card).error(), kDenied);
    EXPECT_EQ(save(book(), card, foreign("1")).error(), kDenied);
    EXPECT_EQ(import(foreign("contacts"), card, "a").error(), kDenied);
    EXPECT_EQ(save(ref("missing"), card).error(), ProviderError::not_found());
    // One count after all five attempts shows that none of them left a row behind.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM contacts"), 0);
}

}  // namespace
}  // namespace quillmere::local::testing
