/*
 * Checks contact writing and reading in both directions: vCard lines into Exchange field XML, and
 * items from the server back into vCards. The plain tests feed small XML fragments to the
 * conversion functions and compare exact text. The fixture tests send the same conversions through
 * a connected provider to a seeded test server, then look at the result, at the requests it
 * logged, or at both. Within a fixture test the steps build on one another, since later ones use
 * the item, reference or server state that earlier ones left. Items that are refused, too large,
 * deleted or not contacts are covered along with the good ones.
 */
#include <set>

#include "provider_fixture.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::ews {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::AuthKind;
using contracts::provider::ImportReceipt;
using contracts::provider::ProviderError;
using testing::account_seven;
using testing::element_of;
using testing::ProviderFixture;
using xml::SoapElement;

// The lines go in between FN and END, so each one has to bring its own CRLF. UID and FN are always
// there, which leaves a case free to give just the lines it is about.
std::string card_text(const std::string& lines, const std::string& uid = "c-1@example.test") {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:Ann Example\r\n" + lines +
           "END:VCARD\r\n";
}

// Parses with the default UID. The lines are printed on failure, because many cases of a table
// come through here.
vcard::VCard card(const std::string& lines) {
    auto parsed = vcard::parse_card(card_text(lines));
    EXPECT_TRUE(parsed.has_value()) << lines;
    return *parsed;
}

// Joins the Key attributes in document order with single spaces, so one string comparison checks
// the keys, their number and their order. A dictionary without entries gives an empty string.
std::string keys_of(const std::string& fragment) {
    auto entries = contacts::parse_field_entries(fragment);
    EXPECT_TRUE(entries.has_value());
    std::string out;
    for (const auto& e : *entries)
        out += (out.empty() ? "" : " ") + *xml::first_attribute(e, "Key");
    return out;
}

TEST(EwsContactFields, KeysLimitsAndOrder) {
    struct Case {
        std::string lines;
        std::string uri;
        // The entry keys of that dictionary, or the refusal.
        std::string want;
    };
    // Both refusals carry the prefix that describe() puts before the feature text below, so a
    // match also proves the kind of the error.
    const std::string three = "Unsupported: Too many phone numbers for this Exchange contact type";
    const std::string address = "Unsupported: Exchange allows one home, work and other address";
    // The tables of keys work by filling slots. A second CELL number finds MobilePhone taken and
    // moves to OtherTelephone; a third has nowhere left and the whole card is refused, not cut
    // short. Once two CELL numbers hold both slots, a WORK number still gets BusinessPhone. A
    // phone without a type counts as business, an address without one as Other, and the case of a
    // TYPE value makes no difference.
    const Case cases[] = {
        {"EMAIL:a@x\r\nEMAIL:b@x\r\nEMAIL:c@x\r\n", "contacts:EmailAddresses",
         "EmailAddress1 EmailAddress2 EmailAddress3"},
        {"EMAIL:a@x\r\nEMAIL:b@x\r\nEMAIL:c@x\r\nEMAIL:d@x\r\n", "contacts:EmailAddresses",
         "Unsupported: Exchange contacts support at most three email addresses"},
        {"TEL;TYPE=CELL:1\r\nTEL;TYPE=CELL:2\r\n", "contacts:PhoneNumbers",
         "MobilePhone OtherTelephone"},
        {"TEL;TYPE=CELL:1\r\nTEL;TYPE=CELL:2\r\nTEL;TYPE=CELL:3\r\n", "contacts:PhoneNumbers",
         three},
        {"TEL;TYPE=CELL:1\r\nTEL;TYPE=CELL:2\r\nTEL;TYPE=WORK:3\r\n", "contacts:PhoneNumbers",
         "MobilePhone OtherTelephone BusinessPhone"},
        {"TEL;TYPE=WORK:1\r\nTEL;TYPE=WORK:2\r\nTEL;TYPE=WORK:3\r\nTEL;TYPE=WORK:4\r\n"
         "TEL;TYPE=WORK:5\r\nTEL;TYPE=WORK:6\r\n",
         "contacts:PhoneNumbers", three},
        {"TEL;TYPE=CELL:0\r\nTEL;TYPE=CELL:1\r\nTEL;TYPE=WORK:2\r\nTEL;TYPE=WORK:3\r\n"
         "TEL;TYPE=WORK:4\r\nTEL;TYPE=WORK:5\r\nTEL;TYPE=WORK:6\r\n",
         "contacts:PhoneNumbers", three},
        {"TEL:1\r\nTEL;TYPE=home:2\r\nTEL;TYPE=\"HOME,CELL\":3\r\n", "contacts:PhoneNumbers",
         "BusinessPhone HomePhone MobilePhone"},
        {"ADR;TYPE=HOME:;;1 A St;B;;;\r\nADR;TYPE=home,pref:;;2 A St;B;;;\r\n",
         "contacts:PhysicalAddresses", address},
        {"ADR:;;1 A St;B;;;\r\nADR:;;2 A St;B;;;\r\n", "contacts:PhysicalAddresses", address},
        {"ADR:;;1 A St;B;;;\r\nADR;TYPE=WORK:;;2 A St;B;;;\r\n", "contacts:PhysicalAddresses",
         "Other Business"},
    };
    // An Unsupported error is told by its feature, other errors by their message, so a refusal of
    // another kind cannot pass for the expected one.
    auto describe = [](const ProviderError& e) {
        if (const auto* u = e.get_if<ProviderError::Unsupported>())
            return "Unsupported: " + u->feature;
        return std::string(e.message());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // The fragment for one field comes back, or the error that refuses the card. Both are
        // turned into text, which lets a single column of the table hold either.
        auto fragment = contacts::contact_field_xml(card(c.lines), c.uri);
        EXPECT_EQ(fragment ? keys_of(*fragment) : describe(fragment.error()), c.want);
    }

    // Every field, in schema order; empty values and wrappers are still there.
    auto fields = contacts::vcard_to_contact_xml(
        card("N:Example;Ann;;;\r\nADR;TYPE=WORK:;;Dock 4;Rotterdam;ZH;3011 AA;Netherlands\r\n"
             "ADR;TYPE=HOME:Box 9;Flat 2;Main St 1;Delft;;;\r\nORG:A & B\r\n"));
    // The positions used below depend on this list, so the test stops here if the conversion
    // failed.
    ASSERT_TRUE(fields.has_value());
    std::vector<std::string> uris;
    for (const auto& f : *fields)
        uris.push_back(f.uri);
    // This card has no NOTE, EMAIL, TEL or TITLE, yet their fields are in the list. Surname comes
    // last, well away from GivenName, although both come from the one N line.
    EXPECT_EQ(uris,
              (std::vector<std::string>{"item:Body", "contacts:DisplayName", "contacts:GivenName",
                                        "contacts:CompanyName", "contacts:EmailAddresses",
                                        "contacts:PhysicalAddresses", "contacts:PhoneNumbers",
                                        "contacts:JobTitle", "contacts:Surname"}));
    // Index 3 is CompanyName in the list above. The ampersand must be escaped here, because the
    // value is put into XML as text.
    EXPECT_EQ((*fields)[3].xml, "<t:CompanyName>A &amp; B</t:CompanyName>");
    EXPECT_EQ((*fields)[4].xml, "<t:EmailAddresses></t:EmailAddresses>");
    // Box, extension and street share one Street element, joined by line feeds in the order of the
    // ADR line: "Box 9", "Flat 2" and "Main St 1" become three lines. Empty parts add no blank
    // line, so the work address is just "Dock 4". The country comes before the postal code, the
    // reverse of their order in ADR.
    EXPECT_EQ((*fields)[5].xml,
              "<t:PhysicalAddresses><t:Entry Key=\"Business\"><t:Street>Dock 4</t:Street><t:City>"
              "Rotterdam</t:City><t:State>ZH</t:State><t:CountryOrRegion>Netherlands"
              "</t:CountryOrRegion><t:PostalCode>3011 AA</t:PostalCode></t:Entry><t:Entry "
              "Key=\"Home\"><t:Street>Box 9\nFlat 2\nMain St 1</t:Street><t:City>Delft</t:City>"
              "<t:State></t:State><t:CountryOrRegion></t:CountryOrRegion><t:PostalCode>"
              "</t:PostalCode></t:Entry></t:PhysicalAddresses>");
    EXPECT_EQ((*fields)[8].xml, "<t:Surname>Example</t:Surname>");
    // Unlike the nine fields above, a nickname that the card lacks yields no field at all, so
    // asking for it by URI is an error and not an empty element.
    EXPECT_EQ(contacts::contact_field_xml(card(""), "contacts:Nickname"),
              std::unexpected(ProviderError::protocol("Missing contact field")));
}

// Gives every test its own connected provider and a server filled from the same seed, so that no
// test sees what another one wrote.
class EwsContactWritingTest : public ProviderFixture {
  protected:
    // The base set-up has to run first, and the server is reset last. The request numbers in the
    // tests count from there: the directory search test expects the log to be empty when it
    // starts.
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
        reset(R"({"auth": "basic", "seed": "pim.json"})");
    }
    // Belongs to account seven. The account matters, since writing through a reference of another
    // account is refused.
    RemoteRef book() const { return {account_seven(), "folder-contacts", std::nullopt}; }
    std::shared_ptr<provider::EwsProvider> provider_;
};

TEST_F(EwsContactWritingTest, CardsSurviveWriteReadAndEdit) {
    // BDAY and the untyped URL are in here because they are expected back from the stored card.
    // The doubled backslash in NOTE puts the two characters of the vCard escape into the text;
    // parsing turns them into a real line feed.
    const std::string text = card_text(
        "N:Example;Ann;;;\r\nBDAY:19800412\r\nURL:https://ann.example\r\n"
        "EMAIL:ann@example.test\r\nEMAIL:ann@home.example\r\nTEL;TYPE=CELL:+31 6 1\r\n"
        "TEL;TYPE=HOME:+31 30 2\r\nADR;TYPE=HOME:;;Main St 1;Delft;;2611 AA;NL\r\n"
        "ADR;TYPE=WORK:;;Dock 4;Rotterdam;ZH;3011 AA;NL\r\nNOTE:Two\\nlines\r\n");
    auto first = run(provider_->import_contact(book(), text, "c-1@example.test"));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->kind(), ImportReceipt::Kind::Created);
    // Requests are numbered from zero, so the create is the second one; the import sends another
    // request before it.
    expect_request(1, "create-contact-written.xml");

    // Read back: Exchange's fields, and BDAY and URL from the stored card.
    auto back = run(provider_->get_contact(first->remote()));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    auto read = vcard::parse_card(*back);
    auto want = vcard::parse_card(text);
    // Both cards must have parsed before their members are compared.
    ASSERT_TRUE(read && want);
    // The cards are compared as parsed fields and not as text, so the order of unlike lines and
    // the folding do not matter. The order within emails, phones and addresses does.
    EXPECT_EQ(read->uid, want->uid);
    EXPECT_EQ(read->formatted_name, want->formatted_name);
    EXPECT_EQ(read->emails, want->emails);
    EXPECT_EQ(read->phones, want->phones);
    EXPECT_EQ(read->addresses, want->addresses);
    EXPECT_EQ(read->note, "Two\nlines");
    EXPECT_NE(back->find("BDAY:19800412"), std::string::npos);
    EXPECT_NE(back->find("URL:https://ann.example"), std::string::npos);
    // And an edit of the card keeps them too.
    auto edited_card = *read;
    // This is the one difference between the two cards given to edit_card. BDAY has no change of
    // its own and must come through untouched.
    edited_card.organization = "Example Ltd";
    auto edited = vcard::edit_card(*read, edited_card);
    ASSERT_TRUE(edited.has_value());
    EXPECT_NE(edited->find("BDAY:19800412"), std::string::npos);

    // The same UID a second time finds the item created above and answers Existing, so repeating
    // an import makes no duplicate.
    auto again = run(provider_->import_contact(book(), text, "c-1@example.test"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind(), ImportReceipt::Kind::Existing);

    // An update that drops the second address, the home phone and the home city.
    const std::string changed = card_text(
        "N:Example;Ann;;;\r\nEMAIL:ann@example.test\r\nTEL;TYPE=CELL:+31 6 1\r\n"
        "ADR;TYPE=HOME:;;Main St 1;;;2611 AA;NL\r\n");
    // Writes to the item the import created. The reference returned here, and not the one from the
    // import, is used for the later read and save.
    auto updated = run(provider_->save_contact(book(), changed, first->remote()));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    const auto ops = operations();
    // The update has to be the last operation, because the next line takes the last request as the
    // one to compare.
    ASSERT_EQ(ops.back(), "UpdateItem");
    expect_request(ops.size() - 1, "update-contact-dropped.xml");
    auto after = vcard::parse_card(*run(provider_->get_contact(*updated)));
    ASSERT_TRUE(after.has_value());
    // Whole lists are compared, so an entry left over from the first version would fail. An email
    // without a type has an empty label.
    EXPECT_EQ(after->emails, (std::vector<vcard::Labelled>{{"", "ann@example.test"}}));
    EXPECT_EQ(after->phones, (std::vector<vcard::Labelled>{{"CELL", "+31 6 1"}}));
    // The dropped city leaves its place empty between the semicolons, so the postal code and
    // country keep their positions. If the update had merely left the city out of the request,
    // Delft could still be here.
    EXPECT_EQ(after->addresses,
              (std::vector<vcard::Labelled>{{"HOME", ";;Main St 1;;;2611 AA;NL"}}));

    // Remembers how long the log was, so that the loop below looks just at the requests of the
    // refused save. Reading the item is allowed there; updating it is not.
    const auto before = requests().size();
    // The card names another UID than the item it is saved to. This is refused, since the item
    // would otherwise turn into a different contact.
    EXPECT_EQ(run(provider_->save_contact(book(), card_text("", "other@example.test"), *updated)),
              std::unexpected(ProviderError::protocol("Contact UID cannot change")));
    for (std::size_t i = before; i < requests().size(); ++i)
        EXPECT_NE(requests()[i].operation, "UpdateItem");
    EXPECT_EQ(run(provider_->import_contact(book(), text, "wrong@example.test")),
              std::unexpected(ProviderError::protocol("Contact UID mismatch")));
    // The reference names account 8 while the provider is connected for account seven. The text is
    // no card at all, so getting PermissionDenied and no parse error shows that the account is
    // checked before the card is read.
    const RemoteRef foreign{*LocalId::parse("8"), "folder-contacts", std::nullopt};
    EXPECT_EQ(run(contacts::write_contact(*provider_, foreign, std::nullopt, "not a card")),
              std::unexpected(ProviderError::auth(AuthKind::PermissionDenied)));
}

// Every field a card has a place for goes into Exchange's own fields: read back without the
// stored card, the item still gives it.
TEST_F(EwsContactWritingTest, EveryFieldIsHeldByExchange) {
    // The nine phones have nine different types, so none has to compete for a slot. Two lines are
    // here to be lost without the stored card: the URL without a type and X-SHOE.
    const std::string text = card_text(
        "N:de Vries;Erin;Quinn;Dr.;Jr.\r\nNICKNAME:Ree\r\nBDAY:1984-02-29\r\nORG:Vries Freight\r\n"
        "TITLE:Planner\r\nNOTE:Every field.\r\nEMAIL:erin@example.test\r\n"
        "TEL;TYPE=work:+31 10 100\r\nTEL;TYPE=work,fax:+31 10 101\r\nTEL;TYPE=home,fax:+31 10 "
        "103\r\n"
        "TEL;TYPE=cell:+31 6 104\r\nTEL;TYPE=pager:+31 6 105\r\nTEL;TYPE=car:+31 6 106\r\n"
        "TEL;TYPE=x-assistant:+31 10 107\r\nTEL;TYPE=voice:+31 10 108\r\nTEL;TYPE=fax:+31 10 "
        "109\r\n"
        "URL:https://home.example/erin\r\nURL;TYPE=work:https://freight.example/erin\r\n"
        "IMPP:xmpp:erin@chat.example\r\nX-SHOE:42\r\n");
    auto created = run(provider_->import_contact(book(), text, "c-1@example.test"));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // The library of the service reads this request back (the conformance test).
    expect_request(1, "create-contact-every-field.xml");
    // Reads the raw item instead of calling get_contact, because the test must change the element
    // before it becomes a card.
    auto item = run(provider::get_item(session(*provider_), created->remote().remote_id, false));
    ASSERT_TRUE(item.has_value()) << item.error().message();
    // Works on a copy, from which everything that is not one of Exchange's own fields is taken
    // away.
    SoapElement bare = *item;
    // Removes all extended properties, the stored card and the UID with them. The UID alone is put
    // back next, so that the expected text can begin with the card's own UID.
    std::erase_if(bare.children, [](const auto& c) { return c.name == "ExtendedProperty"; });
    bare.children.push_back(
        element_of("<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId="
                   "\"bfb67090-9b0f-4f80-884b-8c2631941e64\" PropertyName="
                   "\"Uid\" PropertyType=\"String\"/><t:Value>c-1@example.test"
                   "</t:Value></t:ExtendedProperty>"));
    // No extra reads are passed, so the card is made from the element alone.
    auto held = contacts::contact_to_vcard(bare);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    // The full text is compared, which also fixes the order of the lines, the upper case of the
    // types and the short form of the date: 1984-02-29 comes back as 19840229. The work URL is
    // here, the untyped one is not.
    EXPECT_EQ(
        *held,
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c-1@example.test\r\nFN:Ann Example\r\n"
        "N:de Vries;Erin;Quinn;Dr.;Jr.\r\nNICKNAME:Ree\r\nBDAY:19840229\r\n"
        "ORG:Vries Freight\r\nTITLE:Planner\r\nNOTE:Every field.\r\nEMAIL:erin@example.test\r\n"
        "TEL;TYPE=WORK:+31 10 100\r\nTEL;TYPE=WORK,FAX:+31 10 101\r\n"
        "TEL;TYPE=HOME,FAX:+31 10 103\r\nTEL;TYPE=CELL:+31 6 104\r\nTEL;TYPE=PAGER:+31 6 105\r\n"
        "TEL;TYPE=CAR:+31 6 106\r\nTEL;TYPE=X-ASSISTANT:+31 10 107\r\n"
        "TEL;TYPE=VOICE:+31 10 108\r\nTEL;TYPE=FAX:+31 10 109\r\n"
        "URL;TYPE=WORK:https://freight.example/erin\r\nIMPP:xmpp:erin@chat.example\r\n"
        "END:VCARD\r\n");
    // With the stored card: the card as written, the lines Exchange cannot hold included.
    auto read = run(provider_->get_contact(created->remote()));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    auto back = vcard::parse_card(*read);
    auto want = vcard::parse_card(text);
    ASSERT_TRUE(back && want);
    // A multiset ignores the order of the lines but counts them, so a line given once by
    // Exchange's fields and again by the stored card would be noticed.
    std::multiset<std::string> got(back->lines.begin(), back->lines.end());
    EXPECT_EQ(got, std::multiset<std::string>(want->lines.begin(), want->lines.end())) << *read;

    // Exchange drops the middle name, the birthday and the IM address; the update deletes them
    // on the item, and the card read back has none of them.
    const std::string fewer = card_text("N:de Vries;Erin;;;\r\nTEL;TYPE=car:+31 6 106\r\n");
    // The new card keeps the family and given name and the car phone. Everything else the first
    // card filled has to be cleared on the server.
    auto updated = run(provider_->save_contact(book(), fewer, created->remote()));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    // The item itself is read, because a card could hide a field that was left behind.
    auto after = run(provider::get_item(session(*provider_), updated->remote_id, false));
    ASSERT_TRUE(after.has_value());
    for (const char* name :
         {"MiddleName", "Birthday", "Nickname", "BusinessHomePage", "Generation", "CompleteName"})
        EXPECT_EQ(xml::find_child(*after, name), nullptr) << name;
    // The address list may be gone or may remain as an empty wrapper; both mean that no IM address
    // is left.
    const auto* ims = xml::find_child(*after, "ImAddresses");
    EXPECT_TRUE(ims == nullptr || ims->children.empty());
}

TEST_F(EwsContactWritingTest, ListingNamesWhatIsNoContact) {
    auto books = run(provider_->list_address_books());
    ASSERT_TRUE(books.has_value());
    ASSERT_EQ(books->size(), 1u);
    EXPECT_TRUE(books->front().is_default);
    auto page = run(provider_->list_contacts(book(), std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // Five contacts and one distribution list, each of which is looked at below.
    ASSERT_EQ(page->changed.size(), 6u);
    // Keyed by item id, so the checks do not depend on the order of the listing. A missing id
    // makes at() throw, which fails the test.
    std::map<std::string, contracts::provider::RemoteContact> by_id;
    for (const auto& c : page->changed)
        by_id.emplace(c.remote.remote_id, c);
    // The distribution list is an item of its own that says what it is.
    const auto& list = by_id.at("AAMkAGI1-con-list");
    // It has neither UID nor card, and the reason text stands in for them. The item stays visible
    // in the listing instead of being dropped silently.
    EXPECT_EQ(list.uid, "");
    EXPECT_EQ(list.vcard, "");
    EXPECT_EQ(list.unreadable, "Exchange distribution list is not a contact: Team");
    // Asked for by its own reference, the same item is an error, since there is no card to return.
    EXPECT_EQ(run(provider_->get_contact(list.remote)),
              std::unexpected(ProviderError::protocol("Expected an Exchange contact")));
    const auto& unnamed = by_id.at("AAMkAGI1-con-noname");
    // The UID is made from the SHA-256 digest of the item id, so the same item gets the same UID
    // at every listing.
    EXPECT_EQ(unnamed.uid,
              "urn:quillmere:ews:" + contracts::support::hex_encode_digest(
                                         contracts::support::sha256("AAMkAGI1-con-noname")));
    // A vCard must have an FN, so a contact without a name gets this fixed one.
    EXPECT_NE(unnamed.vcard.find("FN:Unnamed contact"), std::string::npos);
    // Export and listing must give the very same text, photo included. This call therefore reads
    // the photo again, which the count further down takes in.
    EXPECT_EQ(run(provider_->export_contact(by_id.at("AAMkAGI1-con-carol").remote)),
              by_id.at("AAMkAGI1-con-carol").vcard);
    // Days as the mailbox's midnight in Berlin, the department and the categories arrive.
    for (const std::string line : {"BDAY:19800517", "ANNIVERSARY:20050611",
                                   "ORG:Jones & Partners;Purchasing", "CATEGORIES:Fair,Suppliers"})
        EXPECT_NE(by_id.at("AAMkAGI1-con-carol").vcard.find("\r\n" + line + "\r\n"),
                  std::string::npos)
            << line << by_id.at("AAMkAGI1-con-carol").vcard;
    // The photo, read from the attachment that holds it.
    std::string carol = by_id.at("AAMkAGI1-con-carol").vcard;
    // Undoes the folding of long lines, where a CRLF and one space split a line: the three
    // characters are erased until none are left. Without this the long PHOTO value could not be
    // searched for as one piece.
    for (auto at = carol.find("\r\n "); at != std::string::npos; at = carol.find("\r\n "))
        carol.erase(at, 3);
    EXPECT_NE(carol.find("\r\nPHOTO:data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAAAAQID"),
              std::string::npos)
        << carol;
    // Counts the photo reads and checks that each asks for one attachment, Carol's. A read for
    // another contact would fail the inner check.
    std::size_t photo_reads = 0;
    for (const auto& r : requests())
        if (r.operation == "GetAttachment") {
            ++photo_reads;
            EXPECT_NE(body(r.index).find("<m:AttachmentIds><t:AttachmentId "
                                         "Id=\"AAMkAGI1-con-carol-photo\"/></m:AttachmentIds>"),
                      std::string::npos);
        }
    EXPECT_EQ(photo_reads, 2u);  // the listing's and the export's
    // The internal X.500 address is no EMAIL; the SMTP one is, and so is the one the
    // directory gives for it.
    EXPECT_EQ(by_id.at("AAMkAGI1-con-dave").vcard.find("/o="), std::string::npos);
    // The two lines are searched for as one string, so the contact's own address must come
    // directly before the one from the directory.
    EXPECT_NE(by_id.at("AAMkAGI1-con-dave")
                  .vcard.find("\r\nEMAIL:dave@example.test\r\nEMAIL:dave.smit@example.test\r\n"),
              std::string::npos)
        << by_id.at("AAMkAGI1-con-dave").vcard;
    // Written by another client with every field a card has a place for.
    std::string erin = by_id.at("AAMkAGI1-con-erin").vcard;
    for (auto at = erin.find("\r\n "); at != std::string::npos; at = erin.find("\r\n "))
        erin.erase(at, 3);
    // The UID is taken from the listing and the rest is spelled out, after unfolding. A comma
    // inside a value is escaped, as in X-OFFICE. RELATED normally holds a URI, so the lines with
    // plain names say VALUE=text.
    EXPECT_EQ(erin,
              "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + by_id.at("AAMkAGI1-con-erin").uid +
                  "\r\nFN:Dr. Erin Q. de Vries Jr.\r\nN:de Vries;Erin;Quinn;Dr.;Jr.\r\n"
                  "NICKNAME:Ree\r\nNICKNAME;TYPE=initials:E.Q.V.\r\nBDAY:19840229\r\n"
                  "ORG:Vries Freight\r\nTITLE:Planner\r\nROLE:Engineer\r\n"
                  "X-OFFICE:Kade 7\\, room 3\r\nRELATED;TYPE=spouse;VALUE=text:Sam de Vries\r\n"
                  "RELATED;TYPE=child;VALUE=text:Kim\r\nRELATED;TYPE=child;VALUE=text:Lou\r\n"
                  "RELATED;TYPE=manager;VALUE=text:Max Boss\r\n"
                  "RELATED;TYPE=assistant;VALUE=text:Al Assist\r\n"
                  "NOTE:Every field.\r\nEMAIL:erin@example.test\r\n"
                  "EMAIL;X-NAME=\"Erin de Vries (Vries Freight)\":erin@freight.example\r\n"
                  "EMAIL:ree@home.example\r\nTEL;TYPE=WORK:+31 10 100\r\n"
                  "TEL;TYPE=WORK,FAX:+31 10 101\r\nTEL;TYPE=HOME:+31 10 102\r\n"
                  "TEL;TYPE=HOME,FAX:+31 10 103\r\nTEL;TYPE=CELL:+31 6 104\r\n"
                  "TEL;TYPE=PAGER:+31 6 105\r\nTEL;TYPE=CAR:+31 6 106\r\n"
                  "TEL;TYPE=X-ASSISTANT:+31 10 107\r\nTEL;TYPE=VOICE:+31 10 108\r\n"
                  "TEL;TYPE=FAX:+31 10 109\r\nTEL;TYPE=ISDN:+31 10 110\r\n"
                  "ADR;TYPE=WORK:;;Kade 7;Rotterdam;ZH;3011 AB;Netherlands\r\n"
                  "URL;TYPE=WORK:https://freight.example/erin\r\nIMPP:xmpp:erin@chat.example\r\n"
                  "IMPP:sip:erin@freight.example\r\nEND:VCARD\r\n");
    EXPECT_NE(by_id.at("AAMkAGI1-con-acme").vcard.find("\r\nFN:Acme Supplies\r\n"),
              std::string::npos);

    // Gone between the synchronization and the read: removed, after the synchronization's own.
    reset(R"({"auth": "basic", "seed": "pim.json", "script": [{}, {},
             {"mutate": [{"op": "delete", "id": "AAMkAGI1-con-dave"}]}]})");
    // Dave is in the seed and is deleted by the third step of the script. The listing must still
    // succeed and report the id as removed, since an item that vanishes halfway is no failure.
    auto raced = run(provider_->list_contacts(book(), std::nullopt));
    ASSERT_TRUE(raced.has_value()) << raced.error().message();
    EXPECT_EQ(raced->removed, std::vector<std::string>{"AAMkAGI1-con-dave"});
}

TEST_F(EwsContactWritingTest, PhotosThatCannotBeReadOrCarried) {
    // Builds a contact with two attachments. The first is marked as no contact photo, so the code
    // has to look at the mark and not simply take the first one. The id serves as display name
    // too, and the photo's id is made from it, such as "big-photo".
    const auto photo = [](const std::string& id, const std::string& size) {
        return R"({"op": "create", "item": {"id": ")" + id +
               R"(", "folder": "folder-contacts", "kind": "Contact", "fields": [["DisplayName", ")" +
               id + R"("], ["Attachments", {"FileAttachment": [{"AttachmentId": {"@Id": "other"},
               "IsContactPhoto": "false"}, {"AttachmentId": {"@Id": ")" +
               id + R"(-photo"}, "Size": ")" + size + R"(", "IsContactPhoto": "true"}]}]]}})";
    };
    // The size for "big" is one byte over the limit of 1048576. The one for "gone" is well within
    // it, so that photo is asked for, and the server answers that there is no such attachment.
    server_->mutate(runtime_, "[" + photo("big", "1048577") + "," + photo("gone", "1000") + "]");
    // Carol's photo is refused as an invalid request.
    server_->control(runtime_, "/_control/when",
                     R"({"operation": "GetAttachment", "contains": "con-carol-photo",
                         "action": {"file": "get-attachment-invalid-request.xml"}})");
    // One listing now meets three bad photos: one too large, one missing and one refused. None of
    // them may stop the others from arriving.
    auto page = run(provider_->list_contacts(book(), std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    std::map<std::string, contracts::provider::RemoteContact> by_id;
    std::map<std::string, std::string> failed;
    for (const auto& c : page->changed) {
        by_id.emplace(c.remote.remote_id, c);
        // Collects the entries that could not be read. The contacts whose photo failed must not
        // turn up here.
        if (c.unreadable)
            failed[c.remote.remote_id] = *c.unreadable;
    }
    // One too large to carry fails on its own with its size, and is not read at all.
    EXPECT_EQ(failed.at("big"),
              "Exchange contact could not be read: Invalid data or provider response: Exchange "
              "contact photo exceeds the limit of 1048576 bytes");
    EXPECT_EQ(failed.size(), 2u) << "with the distribution list";
    for (const auto& r : requests()) {
        if (r.operation == "GetAttachment") {
            // The size on the item decides, before the content is fetched, so there must be no
            // request for this photo.
            EXPECT_EQ(body(r.index).find("big-photo"), std::string::npos);
        }
    }
    // One that cannot be read leaves the contact without it, everything else copied, and a
    // note that names the contact and the cause.
    const auto& carol = by_id.at("AAMkAGI1-con-carol");
    EXPECT_EQ(carol.uid, "carol-1@example.test");
    EXPECT_EQ(carol.vcard.find("PHOTO"), std::string::npos) << carol.vcard;
    for (const std::string line :
         {"FN:Carol Jones", "EMAIL:carol@example.test", "ORG:Jones & Partners;Purchasing"})
        EXPECT_NE(carol.vcard.find("\r\n" + line + "\r\n"), std::string::npos)
            << line << carol.vcard;
    const auto& gone = by_id.at("gone");
    EXPECT_FALSE(gone.unreadable);
    EXPECT_NE(gone.vcard.find("\r\nFN:gone\r\n"), std::string::npos) << gone.vcard;
    ASSERT_EQ(page->notes.size(), 2u);
    // Sorted, so the checks do not depend on the order of the notes. Both begin alike, and a
    // capital C sorts before a small g, which puts Carol Jones first and "gone" second.
    std::ranges::sort(page->notes);
    const std::string prefix = "The Exchange contact \"";
    const std::string without = "\" arrives without its photo: the photo could not be read (";
    // The note gives the display name, which a user can recognize, and not the item id.
    EXPECT_TRUE(page->notes[0].starts_with(prefix + "Carol Jones" + without)) << page->notes[0];
    EXPECT_NE(page->notes[0].find("ErrorInvalidRequest"), std::string::npos) << page->notes[0];
    EXPECT_TRUE(page->notes[1].starts_with(prefix + "gone" + without)) << page->notes[1];
    EXPECT_NE(page->notes[1].find("ErrorAttachmentNotFound"), std::string::npos) << page->notes[1];

    // A refused sign-in while reading a photo is the listing's failure, not the contact's.
    reset(R"({"auth": "basic", "seed": "pim.json"})");
    server_->control(runtime_, "/_control/when",
                     R"({"operation": "GetAttachment", "action": {"status": 401, "body": ""}})");
    // Here the failure is not turned into a note as above. A refused sign-in concerns the whole
    // account, so the listing as a whole returns the Auth error.
    auto refused = run(provider_->list_contacts(book(), std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Auth) << refused.error().message();
}

// The directory's answer for an internal address that is not one address leaves the address
// out, and the contact is copied.
TEST_F(EwsContactWritingTest, DirectoryAnswersThatAreNoAddress) {
    // Everything around the address is a proper success with a single SMTP result, so only the
    // address can be the reason for leaving it out. It is put in as raw XML, which means that a
    // character reference in it is decoded by the reader.
    const auto answer = [](const std::string& address) {
        return R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><m:ResolveNamesResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><m:ResponseMessages><m:ResolveNamesResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:ResolutionSet TotalItemsInView="1" IncludesLastItemInRange="true"><t:Resolution><t:Mailbox><t:Name>Dave Smit</t:Name><t:EmailAddress>)" +
               address +
               R"(</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType></t:Mailbox></t:Resolution></m:ResolutionSet></m:ResolveNamesResponseMessage></m:ResponseMessages></m:ResolveNamesResponse></s:Body></s:Envelope>)";
    };
    // Three kinds: two addresses in one value; a line feed, written as a character reference,
    // followed by what would become a card line of its own; and no address at all.
    for (const std::string address :
         {"dave.smit@example.test, mallory@evil.test", "dave.smit@example.test&#10;X-A:b", ""}) {
        SCOPED_TRACE(address);
        reset(R"({"auth": "basic", "seed": "pim.json"})");
        std::string action = answer(address);
        std::string quoted;
        // The XML answer travels inside a JSON string, so its quotes need a backslash. Nothing
        // else needs escaping, as the answer has no backslashes or raw line breaks.
        for (char c : action)
            quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        server_->control(
            runtime_, "/_control/when",
            R"({"operation": "ResolveNames", "action": {"body": ")" + quoted + R"("}})");
        auto page = run(provider_->list_contacts(book(), std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        const auto dave = std::ranges::find(page->changed, std::string("AAMkAGI1-con-dave"),
                                            [](const auto& c) { return c.remote.remote_id; });
        ASSERT_NE(dave, page->changed.end());
        // The message after the check is evaluated only when the check fails, and then there is a
        // reason to print.
        EXPECT_FALSE(dave->unreadable) << *dave->unreadable;
        // Only the contact's own SMTP address.
        EXPECT_NE(dave->vcard.find("\r\nEMAIL:dave@example.test\r\nADR;"), std::string::npos)
            << dave->vcard;
        // The first and the last occurrence are the same, so there is exactly one EMAIL line.
        EXPECT_EQ(dave->vcard.find("EMAIL"), dave->vcard.rfind("EMAIL")) << dave->vcard;
        EXPECT_EQ(dave->vcard.find("mallory"), std::string::npos);
        EXPECT_EQ(dave->vcard.find("X-A"), std::string::npos);
    }
}

TEST(EwsContactPhoto, AttachmentsAndAnswers) {
    const auto item = [](const std::string& attachments) {
        return element_of("<t:Contact><t:Attachments>" + attachments +
                          "</t:Attachments></t:Contact>");
    };
    // Left open on purpose: each case adds its own size and mark and then the closing tag.
    const std::string file = "<t:FileAttachment><t:AttachmentId Id=\"p\"/>";
    using Found = contracts::provider::ProviderResult<std::optional<std::string>>;
    // A contact without attachments is a success that holds no id, not an error.
    EXPECT_EQ(contacts::contact_photo_id(element_of("<t:Contact/>")), Found());
    // Neither attachment counts: the file is marked as no photo, and the marked one is an attached
    // item and not a file.
    EXPECT_EQ(contacts::contact_photo_id(
                  item(file + "<t:IsContactPhoto>false</t:IsContactPhoto></t:FileAttachment>"
                              "<t:ItemAttachment><t:AttachmentId Id=\"i\"/><t:IsContactPhoto>"
                              "true</t:IsContactPhoto></t:ItemAttachment>")),
              Found());
    // A size of exactly the limit is still accepted.
    EXPECT_EQ(contacts::contact_photo_id(
                  item(file + "<t:Size>1048576</t:Size><t:IsContactPhoto>true</t:IsContactPhoto>"
                              "</t:FileAttachment>")),
              Found("p"));
    // A photo that is marked but cannot be asked for is an error, so it is not mistaken for a
    // contact without a photo.
    EXPECT_EQ(
        contacts::contact_photo_id(
            item("<t:FileAttachment><t:IsContactPhoto>true</t:IsContactPhoto></t:FileAttachment>")),
        std::unexpected(ProviderError::protocol("Exchange contact photo lacks its AttachmentId")));
    // The id goes into an attribute, so a quote in it has to be escaped as well as the less-than
    // sign.
    EXPECT_EQ(contacts::photo_request("a\"<b"),
              "<m:GetAttachment><m:AttachmentIds><t:AttachmentId Id=\"a&quot;&lt;b\"/>"
              "</m:AttachmentIds></m:GetAttachment>");

    const std::string too_large = "Exchange contact photo exceeds the limit of 1048576 bytes";
    const auto answer = [](const std::string& type, const std::string& content) {
        return element_of("<m:GetAttachmentResponseMessage><m:Attachments><t:FileAttachment>" +
                          type + "<t:Content>" + content +
                          "</t:Content></t:FileAttachment></m:Attachments>"
                          "</m:GetAttachmentResponseMessage>");
    };
    using contracts::provider::ProviderResult;
    struct Case {
        std::string name;
        SoapElement message;
        ProviderResult<contacts::ContactPhoto> want;
    };
    // The limit counts decoded bytes and not base64 characters: 1048576 bytes become 1398104
    // characters, and those must still pass.
    const std::string largest =
        contracts::support::base64_encode(std::string(contacts::kMaxContactPhotoBytes, 'x'));
    // A missing type and one that is no image both fall back to image/jpeg. The overlong content
    // consists of valid base64 letters and has a length divisible by four, so its size is the
    // reason for the refusal. Content that is there but empty is reported as not base64, while an
    // answer without an attachment has a message of its own.
    const Case cases[] = {
        {"a JPEG", answer("<t:ContentType>image/jpeg</t:ContentType>", "/9j/4A=="),
         contacts::ContactPhoto{"image/jpeg", "/9j/4A=="}},
        // The type without its parameters, in lower case; base64 written anew.
        {"a PNG with parameters",
         answer("<t:ContentType>Image/PNG; name=a</t:ContentType>", "iVBO\r\nRw=="),
         contacts::ContactPhoto{"image/png", "iVBORw=="}},
        {"no type", answer("", "/9j/4A=="), contacts::ContactPhoto{"image/jpeg", "/9j/4A=="}},
        {"no image type", answer("<t:ContentType>text/plain</t:ContentType>", "/9j/4A=="),
         contacts::ContactPhoto{"image/jpeg", "/9j/4A=="}},
        {"the largest", answer("", largest), contacts::ContactPhoto{"image/jpeg", largest}},
        {"one byte more",
         answer("", contracts::support::base64_encode(
                        std::string(contacts::kMaxContactPhotoBytes + 1, 'x'))),
         std::unexpected(ProviderError::protocol(too_large))},
        {"far too long", answer("", std::string(largest.size() * 2, 'A')),
         std::unexpected(ProviderError::protocol(too_large))},
        {"not base64", answer("", "not base64!"),
         std::unexpected(ProviderError::protocol("Exchange contact photo is not base64"))},
        {"empty", answer("", ""),
         std::unexpected(ProviderError::protocol("Exchange contact photo is not base64"))},
        {"no content",
         element_of("<m:GetAttachmentResponseMessage><m:Attachments/>"
                    "</m:GetAttachmentResponseMessage>"),
         std::unexpected(
             ProviderError::protocol("Exchange contact photo answer lacks its content"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contacts::read_photo_answer(c.message), c.want);
    }
    // On the card as a data URI of its type.
    auto card = contacts::contact_to_vcard(
        element_of("<t:Contact><t:ItemId Id=\"c\"/>"
                   "<t:DisplayName>Ann</t:DisplayName>"
                   "</t:Contact>"),
        contacts::ContactReads{contacts::ContactPhoto{"image/png", "iVBORw=="}, {}});
    ASSERT_TRUE(card.has_value());
    // This line is short enough not to be folded, so it can be searched for as it is.
    EXPECT_NE(card->find("\r\nPHOTO:data:image/png;base64,iVBORw==\r\n"), std::string::npos)
        << *card;
}

TEST(EwsContactInternalAddress, TheDirectorysAddress) {
    const std::string ex = "/o=Org/ou=Site/cn=Recipients/cn=bo";
    // One internal address has the routing type EX and the other has none and is in capitals, so
    // it can be told by its text alone. Between them is an ordinary address that differs from the
    // directory's answer just in case.
    const auto item = element_of(
        "<t:Contact><t:ItemId Id=\"c\"/><t:DisplayName>Bo</t:DisplayName><t:EmailAddresses>"
        "<t:Entry Key=\"EmailAddress1\" RoutingType=\"EX\">" +
        ex +
        "</t:Entry><t:Entry Key=\"EmailAddress2\">BO@example.test</t:Entry>"
        "<t:Entry Key=\"EmailAddress3\">/O=Org/cn=gone</t:Entry></t:EmailAddresses></t:Contact>");
    // The internal addresses come back in the order of the entries and exactly as written, since
    // that text is the key for looking up the answer later.
    EXPECT_EQ(contacts::internal_addresses(item), (std::vector<std::string>{ex, "/O=Org/cn=gone"}));
    EXPECT_EQ(contacts::resolve_request("/o=A&B"),
              "<m:ResolveNames ReturnFullContactData=\"false\" SearchScope=\"ActiveDirectory\">"
              "<m:UnresolvedEntry>/o=A&amp;B</m:UnresolvedEntry></m:ResolveNames>");
    // The directory's address in the internal one's place, once; one it does not know is none.
    contacts::ContactReads reads;
    // Only the first internal address has an answer; the second stands for one that the directory
    // does not know.
    reads.smtp = {{ex, "bo@example.test"}};
    auto card = contacts::contact_to_vcard(item, reads);
    ASSERT_TRUE(card.has_value());
    EXPECT_NE(card->find("\r\nEMAIL:bo@example.test\r\nEND:VCARD"), std::string::npos) << *card;
    EXPECT_EQ(card->find("BO@example"), std::string::npos) << *card;
    EXPECT_EQ(card->find("/o="), std::string::npos);
    EXPECT_EQ(card->find("/O="), std::string::npos);

    const auto answer = [](const std::string& code, const std::string& resolutions) {
        return element_of("<m:ResolveNamesResponseMessage><m:ResponseCode>" + code +
                          "</m:ResponseCode><m:ResolutionSet>" + resolutions +
                          "</m:ResolutionSet></m:ResolveNamesResponseMessage>");
    };
    const auto mailbox = [](const std::string& inner) {
        return "<t:Resolution><t:Mailbox>" + inner + "</t:Mailbox></t:Resolution>";
    };
    const std::string smtp = "<t:EmailAddress>bo@example.test</t:EmailAddress>";
    // One result with a plain address is needed. Without a routing type the address still counts.
    // Two results are refused even when they are equal and the code is NoError, because the match
    // would be a guess.
    const std::pair<SoapElement, std::optional<std::string>> cases[] = {
        {answer("NoError", mailbox(smtp + "<t:RoutingType>SMTP</t:RoutingType>")),
         "bo@example.test"},
        {answer("NoError", mailbox(smtp)), "bo@example.test"},
        {answer("ErrorNameResolutionMultipleResults", mailbox(smtp) + mailbox(smtp)), std::nullopt},
        {answer("NoError", mailbox(smtp) + mailbox(smtp)), std::nullopt},
        {answer("NoError", mailbox("<t:EmailAddress>/o=Org/cn=bo</t:EmailAddress>"
                                   "<t:RoutingType>EX</t:RoutingType>")),
         std::nullopt},
        {answer("NoError", mailbox("<t:EmailAddress>bo</t:EmailAddress>")), std::nullopt},
        {answer("NoError", "<t:Resolution><t:Contact/></t:Resolution>"), std::nullopt},
    };
    for (const auto& [message, want] : cases)
        EXPECT_EQ(contacts::resolved_smtp(message), want);

    // The address as the answer gives it, whatever the XML reader lets through: only one plain
    // address is taken.
    const auto with_address = [&](const std::string& address) {
        // Built with a harmless address first, which is then replaced in the finished tree. Some
        // of the texts below, such as those with an escape character, are not allowed in XML and
        // would not get through a parser.
        SoapElement message = answer("NoError", mailbox("<t:EmailAddress>x</t:EmailAddress>"));
        // Goes from the response message to its last child, the ResolutionSet, and from there
        // through Resolution and Mailbox to EmailAddress.
        message.children.back().children.front().children.front().children.front().text = address;
        return message;
    };
    const std::string local64(64, 'l');
    // 64 letters, the at sign, 184 letters and ".test" make 64 + 1 + 184 + 5 = 254 characters.
    // With one more letter in front, the local part has 65 and the whole 255. A domain label of
    // 184 letters passes, so the length of single labels is not checked.
    const std::string longest = local64 + "@" + std::string(184, 'd') + ".test";  // 254
    // Letters outside ASCII are fine, but control characters, spaces, separators, quotes and angle
    // brackets are not, nor are empty parts on either side of a dot. U+0085 and U+2028 are refused
    // too, as they count as line breaks in Unicode, and so is a byte that is not valid UTF-8. The
    // last one has an at sign but is an internal address by its leading slash.
    const std::pair<std::string, bool> addresses[] = {
        {"bo@example.test", true},
        {"o'brien+tag@sub.example-one.test", true},
        {"j\u00f6rg@example.test", true},
        {longest, true},
        {"d" + longest, false},
        {local64 + "l@example.test", false},
        {std::string(100'000, 'a') + "@example.test", false},
        {"bo@example.test\x1b[2J", false},
        {"bo\x1b@example.test", false},
        {"bo@example.test\nEMAIL:mallory@evil.test", false},
        {"bo@example.test\r", false},
        {"bo@example.test\t", false},
        {"bo@example.test, al@example.test", false},
        {"bo@example.test,al@example.test", false},
        {"bo@example.test;al@example.test", false},
        {"Bo <bo@example.test>", false},
        {"bo @example.test", false},
        {"\"bo\"@example.test", false},
        {"", false},
        {"@example.test", false},
        {"bo@", false},
        {"bo@@example.test", false},
        {"bo..x@example.test", false},
        {"bo@example..test", false},
        {"bo@example.test.", false},
        {"bo\u0085@example.test", false},
        {"bo@example.test\u2028", false},
        {"bo@\xff.test", false},
        {"/o=Org/cn=bo@example.test", false},
    };
    for (const auto& [address, taken] : addresses) {
        // Shortened because one of the addresses has more than 100000 characters.
        SCOPED_TRACE(address.substr(0, 80));
        // An accepted address must come back unchanged, and a refused one gives no value and no
        // error, so the contact can still be copied.
        EXPECT_EQ(contacts::resolved_smtp(with_address(address)),
                  taken ? std::optional(address) : std::nullopt);
    }
}

TEST_F(EwsContactWritingTest, DirectorySearch) {
    // A query of nothing but spaces and tabs is answered with an empty list, and the check after
    // it makes sure that the server was not asked.
    EXPECT_EQ(run(provider_->search_directory("  \t", 5)),
              std::vector<contracts::provider::DirectoryEntry>{});
    EXPECT_TRUE(requests().empty());
    script({"resolve-names-warning.xml"});
    auto found = run(provider_->search_directory(" ann & co", 5));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // The space in front is sent as typed, so blanks are looked at only to tell an empty query.
    // The first request in the log is this search, because the blank one sent none.
    EXPECT_NE(body(requests().front().index).find("<m:UnresolvedEntry> ann &amp; co<"),
              std::string::npos);
}

}  // namespace
}  // namespace quillmere::ews
