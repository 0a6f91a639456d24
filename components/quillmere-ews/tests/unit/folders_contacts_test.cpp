/*
 * Checks the reading of EWS folders and contacts from server answer to finished value. The fixture
 * tests sign in first and run the paged folder walk, the listing by class and one item fetch
 * against the test server. The plain tests need no session: they build contact XML in memory and
 * pass it straight to the card and directory readers. One card is compared whole, which fixes the
 * order of its lines, while the table of cases looks for single lines that must or must not be
 * there.
 */
#include "provider_fixture.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/folders.hpp"
#include "quillmere/ews/items.hpp"

namespace quillmere::ews {
namespace {

using contracts::provider::ProviderError;
using provider::ClassFolder;
using testing::account_seven;
using testing::element_of;
using testing::ProviderFixture;
using xml::SoapElement;

// Gives each test its own signed-in provider. The tests change the server's answers with reset()
// and script() but keep this provider, so its session has to outlast those calls.
class EwsFolderListingTest : public ProviderFixture {
  protected:
    // The base set-up runs first, and connected() is called only on a fixture that is ready.
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
    }
    std::shared_ptr<provider::EwsProvider> provider_;
};

TEST_F(EwsFolderListingTest, DeepListingPagesAndClasses) {
    // Three folders an answer: the walk follows the offsets to the end.
    reset(R"({"auth": "basic", "pages": {"folders": 3}})");
    // Thirteen folders at three a page take five requests, 3 + 3 + 3 + 3 + 1, and the second one
    // asks from offset 3.
    auto folders = run(provider::find_folders_deep(session(*provider_)));
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    EXPECT_EQ(folders->size(), 13u);
    EXPECT_EQ(requests().size(), 5u);
    expect_request(0, "find-folder-offset-0.xml");
    expect_request(1, "find-folder-offset-3.xml");

    reset();
    auto calendars = run(provider::list_class_folders(*provider_, "IPF.Appointment"));
    ASSERT_TRUE(calendars.has_value()) << calendars.error().message();
    // The comparison is exact, order included. A folder without a change key is still listed, with
    // an empty string in that place, and one that may not be deleted is marked by the flag, not
    // left out.
    const std::vector<ClassFolder> want = {
        {{account_seven(), "folder-calendar", "AQAAAA-folder-calendar"}, "Calendar", true},
        // Not allowed to delete, and sent without a change key.
        {{account_seven(), "folder-team", ""}, "Team calendar", false},
    };
    EXPECT_EQ(*calendars, want);
    auto contacts = run(provider::list_class_folders(*provider_, "IPF.Contact"));
    ASSERT_TRUE(contacts.has_value());
    ASSERT_EQ(contacts->size(), 1u);
    EXPECT_EQ(contacts->front().display_name, "Contacts");
}

TEST_F(EwsFolderListingTest, PagesThatDoNotMoveOn) {
    // Each answer is one page that could trap the walk. No error is expected only where the page
    // is empty and also the last; an offset that is missing, repeated or reached with nothing
    // listed must end in a protocol error, or the walk could ask for the same page forever.
    const std::pair<std::string, std::optional<ProviderError>> cases[] = {
        {"find-folder-empty-last.xml", std::nullopt},
        {"find-folder-no-offset.xml", ProviderError::protocol("Missing EWS folder page offset")},
        {"find-folder-same-offset.xml",
         ProviderError::protocol("EWS folder pagination did not advance")},
        {"find-folder-empty-page.xml",
         ProviderError::protocol("EWS folder pagination did not advance")},
    };
    for (const auto& [answer, error] : cases) {
        SCOPED_TRACE(answer);
        script({answer});
        auto folders = run(provider::find_folders_deep(session(*provider_)));
        if (error) {
            // Comparing with std::unexpected checks two things at once: that the call failed, and
            // that it failed with exactly this error.
            EXPECT_EQ(folders, std::unexpected(*error));
        } else {
            ASSERT_TRUE(folders.has_value());
            EXPECT_TRUE(folders->empty());
            // An empty last page ends the walk at once, with no second request to confirm the end.
            EXPECT_EQ(requests().size(), 1u);
        }
    }
    // This provider was never connected. The scripted answer would cause a protocol error if the
    // listing got as far as reading it, so the sign-in error shows that the session is checked
    // first.
    reset(R"({"auth": "basic", "script": [{"file": "find-folder-no-offset.xml"}]})");
    provider::EwsProvider closed(account_seven());
    EXPECT_EQ(run(provider::list_class_folders(closed, "IPF.Task")),
              std::unexpected(ProviderError::auth(contracts::provider::AuthKind::SignInRequired)));
}

TEST_F(EwsFolderListingTest, ContactItemsAsCards) {
    auto item = run(provider::get_item(session(*provider_), "AAMkAGI1-con-1", false));
    ASSERT_TRUE(item.has_value()) << item.error().message();
    auto card = contacts::contact_to_vcard(*item);
    ASSERT_TRUE(card.has_value()) << card.error().message();
    // The comma and semicolon in the company name are escaped because a bare semicolon in ORG
    // starts the department. The line break in the note becomes a written \n, since a real one
    // would end the property.
    EXPECT_EQ(*card,
              "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:carol-1@example.test\r\nFN:Carol Jones\r\n"
              "N:Jones;Carol;;;\r\nORG:Jones\\, Smith\\; Partners\r\nTITLE:Buyer\r\n"
              "NOTE:Met at the fair.\\nCalls back.\r\nEMAIL:carol@example.test\r\n"
              "TEL;TYPE=HOME,FAX:+1 555 0100\r\nTEL;TYPE=CELL:+1 555 0101\r\n"
              "ADR;TYPE=WORK:;;1 Main St;Springfield;IL;62701;USA\r\nEND:VCARD\r\n");
}

// Wraps the given fields in a contact whose ItemId is the fixed "c-1". The card needs that id:
// without a stored UID, its own is derived from it.
SoapElement contact(const std::string& inner) {
    return element_of("<t:Contact><t:ItemId Id=\"c-1\" ChangeKey=\"k\"/>" + inner + "</t:Contact>");
}

// Builds one of the named string properties in which a contact carries its stored UID and its
// stored card. The value goes into the XML unescaped, so callers must write it as XML. That is why
// the cards below spell the carriage return as &#13;: an XML parser turns a literal CR LF into a
// plain LF.
std::string marker(const std::string& name, const std::string& value) {
    return "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"bfb67090-9b0f-4f80-884b-"
           "8c2631941e64\" PropertyName=\"" +
           name + "\" PropertyType=\"String\"/><t:Value>" + value +
           "</t:Value></t:ExtendedProperty>";
}

// A stored card is merged only if its UID equals the stored Uid; with u-2 against u-1 its lines
// are ignored. After that, Exchange wins where it differs: FN:Old becomes FN:New. Lines with no
// counterpart there, such as X-SHOE:42, stay. A missing birthday is read two ways: BDAY:19800101
// could have been held by Exchange, so its absence means removal, but BDAY:--0412 has no year and
// is kept.
TEST(EwsContactReading, CardsFromItems) {
    // The derived UID hashes the item's Id alone. The change key "k" takes no part, so an edit
    // that changes only that key leaves the UID as it was.
    const std::string derived =
        "urn:quillmere:ews:" +
        contracts::support::hex_encode_digest(contracts::support::sha256(std::string("c-1")));
    // Lines are given unfolded and without their line ends. They are compared whole, so a case can
    // require "ORG:Acme;Sales" and forbid "ORG:Acme", or forbid "TEL;TYPE=WORK:" to rule out an
    // empty number while "TEL;TYPE=WORK:2" is present.
    struct Case {
        std::string name;
        std::string inner;
        std::vector<std::string> lines;  // that the card holds
        std::vector<std::string> absent = {};
    };
    // FN falls back when there is no display name: to the subject, the company or the name on a
    // usable mail address, and at last to "Unnamed contact". Empty elements count as missing.
    // Dates go to the nearest midnight that a time zone explains: 22:00Z on 16 May gives the 17th,
    // 04:00Z on 11 June stays the 11th. The turn lies between 10:00Z, Hawaii's midnight of the
    // same day, and 11:00Z, New Zealand's summer midnight of the next. Unknown or missing phone
    // keys, such as "Hom", become WORK. Double quotes are dropped from X-NAME because a quoted
    // parameter cannot hold them.
    const Case cases[] = {
        // No empty-valued lines: servers drop them, and the copy would read back otherwise.
        {"no names",
         "<t:CompanyName></t:CompanyName><t:EmailAddresses><t:Entry Key=\"EmailAddress1\">"
         "</t:Entry></t:EmailAddresses>",
         {"FN:Unnamed contact", "UID:" + derived, "N:;;;;"},
         {"ORG:", "TITLE:", "NOTE:", "EMAIL:", "NICKNAME:", "URL;TYPE=WORK:"}},
        {"company only", "<t:CompanyName>Acme</t:CompanyName>", {"FN:Acme", "ORG:Acme"}},
        {"empty names",
         "<t:Subject></t:Subject><t:DisplayName></t:DisplayName>",
         {"FN:Unnamed contact"}},
        {"subject",
         "<t:Subject>From subject</t:Subject><t:DisplayName></t:DisplayName>",
         {"FN:From subject"}},
        {"address without key",
         "<t:PhysicalAddresses><t:Entry><t:City>Town</t:City></t:Entry><t:Entry Key=\"Home\">"
         "</t:Entry></t:PhysicalAddresses>",
         {"ADR;TYPE=OTHER:;;;Town;;;"},
         {"ADR;TYPE=HOME:;;;;;;"}},
        // Every key its own type, not plain voice; an empty number is no line.
        {"phone keys",
         "<t:PhoneNumbers><t:Entry Key=\"HomePhone2\">1</t:Entry><t:Entry Key=\"Hom\">2</t:Entry>"
         "<t:Entry>3</t:Entry><t:Entry Key=\"BusinessFax\">4</t:Entry><t:Entry Key=\"Pager\">5"
         "</t:Entry><t:Entry Key=\"CarPhone\">6</t:Entry><t:Entry Key=\"AssistantPhone\">7"
         "</t:Entry><t:Entry Key=\"OtherTelephone\">8</t:Entry><t:Entry Key=\"HomeFax\">9"
         "</t:Entry><t:Entry Key=\"BusinessPhone\"></t:Entry></t:PhoneNumbers>",
         {"TEL;TYPE=HOME:1", "TEL;TYPE=WORK:2", "TEL;TYPE=WORK:3", "TEL;TYPE=WORK,FAX:4",
          "TEL;TYPE=PAGER:5", "TEL;TYPE=CAR:6", "TEL;TYPE=X-ASSISTANT:7", "TEL;TYPE=VOICE:8",
          "TEL;TYPE=HOME,FAX:9"},
         {"TEL;TYPE=WORK:"}},
        {"name parts, birthday, nickname, page and IM",
         "<t:DisplayName>Dr. Erin Q. de Vries</t:DisplayName><t:GivenName>Erin</t:GivenName>"
         "<t:MiddleName>Quinn</t:MiddleName><t:Nickname>Ree, the planner</t:Nickname>"
         "<t:CompleteName><t:Title>Dr.</t:Title><t:Suffix>ignored</t:Suffix></t:CompleteName>"
         "<t:Birthday>1984-02-29T00:00:00+01:00</t:Birthday>"
         "<t:BusinessHomePage>https://example.test/erin</t:BusinessHomePage>"
         "<t:Generation>Jr.</t:Generation><t:ImAddresses><t:Entry Key=\"ImAddress1\">"
         "xmpp:erin@example.test</t:Entry><t:Entry Key=\"ImAddress2\"></t:Entry></t:ImAddresses>"
         "<t:Surname>de Vries</t:Surname>",
         {"N:de Vries;Erin;Quinn;Dr.;Jr.", "NICKNAME:Ree\\, the planner", "BDAY:19840229",
          "URL;TYPE=WORK:https://example.test/erin", "IMPP:xmpp:erin@example.test"},
         {"IMPP:"}},
        // Exchange holds a day as the mailbox's midnight in UTC: 17 May in Berlin is the 16th
        // at 22:00, in New York the 17th at 04:00; the fixture writes midnight UTC.
        {"birthdays and anniversaries on their own day",
         "<t:Birthday>1980-05-16T22:00:00Z</t:Birthday>"
         "<t:WeddingAnniversary>2005-06-11T04:00:00Z</t:WeddingAnniversary>",
         {"BDAY:19800517", "ANNIVERSARY:20050611"},
         {"BDAY:19800516"}},
        {"a birthday at midnight UTC",
         "<t:Birthday>1984-02-29T00:00:00Z</t:Birthday>",
         {"BDAY:19840229"}},
        {"a day in New Zealand's summer, one in Hawaii",
         "<t:Birthday>1990-01-09T11:00:00Z</t:Birthday>"
         "<t:WeddingAnniversary>2010-10-10T10:00:00Z</t:WeddingAnniversary>",
         {"BDAY:19900110", "ANNIVERSARY:20101010"}},
        {"department, categories and internal addresses",
         "<t:Categories><t:String>Golf</t:String><t:String>Family, close</t:String>"
         "</t:Categories><t:CompanyName>Acme</t:CompanyName><t:Department>Sales</t:Department>"
         "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\" RoutingType=\"EX\">"
         "/o=ExchangeLabs/ou=Exchange Administrative Group/cn=Recipients/cn=ann</t:Entry>"
         "<t:Entry Key=\"EmailAddress2\">/O=Org/OU=Site/cn=bob</t:Entry>"
         "<t:Entry Key=\"EmailAddress3\" RoutingType=\"SMTP\">ann@example.test</t:Entry>"
         "</t:EmailAddresses>",
         {"ORG:Acme;Sales", "CATEGORIES:Golf,Family\\, close", "EMAIL:ann@example.test"},
         {"ORG:Acme"}},
        {"a department without a company", "<t:Department>Sales</t:Department>", {"ORG:;Sales"}},
        {"known by an address's display name alone",
         "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\" Name=\"Inside\" RoutingType=\"EX\">"
         "/o=Org/cn=x</t:Entry><t:Entry Key=\"EmailAddress2\" Name=\"Bo Berg\">bo@example.test"
         "</t:Entry></t:EmailAddresses>",
         {"FN:Bo Berg", "EMAIL;X-NAME=\"Bo Berg\":bo@example.test"},
         {"FN:Inside", "FN:Unnamed contact"}},
        // The people a contact names, the office and profession, and the names of its
        // addresses (none where the name is the address again).
        {"relations, office, profession, initials and address names",
         "<t:DisplayName>Erin</t:DisplayName><t:Initials>E.V.</t:Initials>"
         "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\" Name=\"Erin (work; &quot;main&quot;)\">"
         "erin@example.test</t:Entry><t:Entry Key=\"EmailAddress2\" Name=\"ree@example.test\">"
         "ree@example.test</t:Entry><t:Entry Key=\"EmailAddress3\" Name=\"\">e3@example.test"
         "</t:Entry></t:EmailAddresses>"
         "<t:AssistantName>Al Assist</t:AssistantName><t:Children><t:String>Kim, Jr.</t:String>"
         "<t:String></t:String><t:String>Lou</t:String></t:Children>"
         "<t:JobTitle>Planner</t:JobTitle><t:Manager>Max Boss</t:Manager>"
         "<t:OfficeLocation>Kade 7, room 3</t:OfficeLocation><t:Profession>Engineer"
         "</t:Profession><t:SpouseName>Sam</t:SpouseName>",
         {"NICKNAME;TYPE=initials:E.V.", "TITLE:Planner", "ROLE:Engineer",
          "X-OFFICE:Kade 7\\, room 3", "RELATED;TYPE=spouse;VALUE=text:Sam",
          "RELATED;TYPE=child;VALUE=text:Kim\\, Jr.", "RELATED;TYPE=child;VALUE=text:Lou",
          "RELATED;TYPE=manager;VALUE=text:Max Boss", "RELATED;TYPE=assistant;VALUE=text:Al Assist",
          "EMAIL;X-NAME=\"Erin (work; main)\":erin@example.test", "EMAIL:ree@example.test",
          "EMAIL:e3@example.test"},
         {"RELATED;TYPE=child;VALUE=text:", "EMAIL;X-NAME=\"ree@example.test\":ree@example.test"}},
        {"birthday that is no date",
         "<t:Birthday>soon</t:Birthday>",
         {"FN:Unnamed contact"},
         {"BDAY:"}},
        {"canonical of the same UID",
         marker("Uid", "u-1") +
             marker("Canonical",
                    "BEGIN:VCARD&#13;\nVERSION:4.0&#13;\nUID:u-1&#13;\nFN:Old&#13;\n"
                    "BDAY:--0412&#13;\nX-SHOE:42&#13;\nEND:VCARD&#13;\n") +
             "<t:DisplayName>New</t:DisplayName>",
         {"FN:New", "BDAY:--0412", "X-SHOE:42", "UID:u-1"},
         {"FN:Old"}},
        // A birthday Exchange holds and no longer has was removed there.
        {"canonical field removed in Exchange",
         marker("Uid", "u-1") +
             marker("Canonical",
                    "BEGIN:VCARD&#13;\nVERSION:4.0&#13;\nUID:u-1&#13;\nFN:Old&#13;\n"
                    "BDAY:19800101&#13;\nEND:VCARD&#13;\n") +
             "<t:DisplayName>Old</t:DisplayName>",
         {"FN:Old"},
         {"BDAY:19800101"}},
        // What Exchange still holds as written keeps the stored line, parameters and all; what
        // it changed (the given name) takes Exchange's value, name parts and all.
        {"canonical kept where Exchange agrees",
         marker("Uid", "u-1") +
             marker("Canonical",
                    "BEGIN:VCARD&#13;\nVERSION:4.0&#13;\nUID:u-1&#13;\nFN:Erin&#13;\n"
                    "N:Vries;Erin;Q;Dr.;&#13;\nEMAIL;TYPE=work;PREF=1:e@x&#13;\n"
                    "TEL;TYPE=\"fax,work\":1&#13;\nX-SHOE:42&#13;\nEND:VCARD&#13;\n") +
             "<t:DisplayName>Erin</t:DisplayName><t:GivenName>Ree</t:GivenName>"
             "<t:MiddleName>Q</t:MiddleName><t:CompleteName><t:Title>Dr.</t:Title>"
             "</t:CompleteName><t:EmailAddresses><t:Entry Key=\"EmailAddress1\">e@x</t:Entry>"
             "</t:EmailAddresses><t:PhoneNumbers><t:Entry Key=\"BusinessFax\">1</t:Entry>"
             "</t:PhoneNumbers><t:Surname>Vries</t:Surname>",
         {"EMAIL;TYPE=work;PREF=1:e@x", "TEL;TYPE=\"fax,work\":1", "X-SHOE:42",
          "N:Vries;Ree;Q;Dr.;"},
         {"N:Vries;Erin;Q;Dr.;", "EMAIL:e@x", "TEL;TYPE=WORK,FAX:1"}},
        {"canonical of another UID",
         marker("Uid", "u-1") +
             marker("Canonical",
                    "BEGIN:VCARD&#13;\nVERSION:4.0&#13;\nUID:u-2&#13;\nFN:Old&#13;\n"
                    "BDAY:19800101&#13;\nEND:VCARD&#13;\n") +
             "<t:DisplayName>New</t:DisplayName>",
         {"FN:New", "UID:u-1"},
         {"BDAY:19800101", "FN:Old"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is converted from a fresh item, so nothing carries over from one case to the
        // next.
        auto written = contacts::contact_to_vcard(contact(c.inner));
        ASSERT_TRUE(written.has_value()) << written.error().message();
        // Unfolded, so that long lines read whole.
        std::string unfolded = *written;
        // A folded line goes on after CR LF and one space, so three characters are removed at each
        // fold. Without this, a long expected line, such as a derived UID, might be broken in the
        // card and not be found.
        for (auto at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n "))
            unfolded.erase(at, 3);
        const std::string* card = &unfolded;
        // The line ends on both sides make this a match of a whole line. The card's first line has
        // no line end before it, so BEGIN:VCARD could not be looked for in this way.
        for (const auto& line : c.lines)
            EXPECT_NE(card->find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n"
                                                                             << *card;
        // Also a match of the whole line: a longer line that merely starts with the same text does
        // not break the rule.
        for (const auto& line : c.absent)
            EXPECT_EQ(card->find("\r\n" + line + "\r\n"), std::string::npos) << line;
        // Holds for every case, not just the one with internal addresses: an Exchange directory
        // path, which starts with a slash, must not be written as a mail address.
        EXPECT_EQ(card->find("EMAIL:/"), std::string::npos) << *card;
    }
    // The same item gives the same UID twice.
    EXPECT_EQ(contacts::contact_to_vcard(contact("")), contacts::contact_to_vcard(contact("")));
    // A stored card that cannot be parsed makes the conversion fail. It is not passed over in
    // favour of a card built from Exchange's fields alone, which would lose what only the stored
    // card held.
    EXPECT_FALSE(
        contacts::contact_to_vcard(contact(marker("Canonical", "not a card"))).has_value());
    // With neither an ItemId nor a stored UID there is nothing to name the card by, so the result
    // is an error and not a card with an empty UID.
    EXPECT_EQ(contacts::contact_to_vcard(element_of("<t:Contact/>")),
              std::unexpected(ProviderError::protocol("EWS response lacks ItemId")));
    // CR LF counts as one line break and gives a single \n. The backslash from the input is
    // doubled, but those added by the escaping are not escaped again.
    EXPECT_EQ(contacts::escape_vcard_text("a\\b\r\nc;d,e"), "a\\\\b\\nc\\;d\\,e");
}

// The second of the three resolutions has a contact but no mailbox. It must be stepped over
// without ending the read, or Bo, who comes after it, would be lost.
TEST(EwsContactReading, DirectoryEntriesSkipResolutionsWithoutMailbox) {
    const auto list = element_of(
        "<m:ResolutionSet><t:Resolution><t:Mailbox><t:Name>Ann</t:Name><t:EmailAddress>a@x"
        "</t:EmailAddress></t:Mailbox><t:Contact><t:CompanyName>Acme</t:CompanyName>"
        "<t:PhoneNumbers><t:Entry Key=\"BusinessPhone\">1</t:Entry><t:Entry Key=\"HomePhone\">"
        "</t:Entry></t:PhoneNumbers></t:Contact></t:Resolution><t:Resolution><t:Contact/>"
        "</t:Resolution><t:Resolution><t:Mailbox><t:Name>Bo</t:Name></t:Mailbox></t:Resolution>"
        "</m:ResolutionSet>");
    // The position is kept by the caller and moved on by the reader. It is the only argument that
    // changes between calls, so the loop ends only because each call advances it, past skipped
    // resolutions too.
    std::size_t next = 0;
    std::vector<contracts::provider::DirectoryEntry> entries;
    while (auto entry = contacts::read_resolution_contact(list.children, next))
        entries.push_back(*entry);
    // Directory entries keep an empty phone number as "", unlike cards, where it gives no line.
    // For Bo, a missing address is an empty string, while a missing company is nullopt, so the two
    // kinds of absence are not interchangeable.
    const std::vector<contracts::provider::DirectoryEntry> want = {
        {"Ann", "a@x", {"1", ""}, "Acme"},
        {"Bo", "", {}, std::nullopt},
    };
    EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace quillmere::ews
