// Google contacts: persons to and from vCard, the address book's listings and the contact
// writes against the scripted People service.

#include "quillmere/gmail/contacts.hpp"

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::gmail::testing {
namespace {

using contacts::person_to_vcard;
using contacts::vcard_to_person;

// The text has to be well-formed JSON, as value() is taken without a check. Persons that JSON text
// would make awkward, such as a name with a NUL byte, are built as Json values in the tests
// instead.
Json person_json(std::string_view text) {
    return contracts::json::parse_value(text).value();
}

// The content lines of a card text, unfolded, without BEGIN, VERSION and END.
std::vector<std::string> content_lines(const std::string& text) {
    std::string unfolded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CRLF followed by a space is a fold. Moving i by two, plus the loop's own step, drops
        // all three octets, so "AB\r\n CD" becomes "ABCD". Near the end of the text compare sees
        // fewer than three octets and simply does not match.
        if (text.compare(i, 3, "\r\n ") == 0) {
            i += 2;
            continue;
        }
        unfolded.push_back(text[i]);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Expects each line to end in CRLF, the last one included, because end is used as found.
    while (start < unfolded.size()) {
        const auto end = unfolded.find("\r\n", start);
        std::string line = unfolded.substr(start, end - start);
        if (line != "BEGIN:VCARD" && line != "VERSION:4.0" && line != "END:VCARD")
            lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

const std::string kStoredCard =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:card-1\r\nFN:Old Name\r\nBDAY:19800101\r\n"
    "PHOTO:https://example.test/p.jpg\r\nEND:VCARD\r\n";

TEST(GooglePersonToVcard, TheExampleByteForByte) {
    const Json person = person_json(R"({"resourceName": "people/c42",
        "names": [{"displayName": "Ann Lee", "familyName": "Lee", "givenName": "Ann"}],
        "phoneNumbers": [{"type": "mobile", "value": "+1 555 0100"}]})");
    // The whole text is compared here, so this test also fixes what content_lines takes away: the
    // BEGIN, VERSION and END lines and the CRLF endings. With no stored UID the card gets the
    // resource name followed by "@google".
    EXPECT_EQ(person_to_vcard(person).value(),
              "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:people/c42@google\r\nFN:Ann Lee\r\n"
              "N:Lee;Ann;;;\r\nTEL;TYPE=mobile:+1 555 0100\r\nEND:VCARD\r\n");
}

TEST(GooglePersonToVcard, EdgeCasesLineByLine) {
    // An empty lines member marks the stored-card row, which is checked by looking for single
    // lines instead of comparing the full list.
    struct Row {
        const char* name;
        std::string person;
        std::vector<std::string> lines;
    };
    // FN takes the first name entry's displayName. If that is empty, the organization, the first
    // non-empty e-mail address and then the phone number are tried, before "Unnamed contact". A
    // later name entry is not considered: "Later" loses to the phone number "7". Addresses fill
    // seven fixed positions, so street "Main 1", city "X" and country "NL" give ";;Main 1;X;;;NL",
    // with the unused places left empty. An address with nothing but a type gives no line at all.
    const std::vector<Row> rows = {
        // Contacts without a display name are named by what they hold.
        {"phone only",
         R"({"resourceName": "people/c1", "phoneNumbers": [{"value": "+31 6 1"}]})",
         {"UID:people/c1@google", "FN:+31 6 1", "TEL:+31 6 1"}},
        {"organization before e-mail",
         R"({"resourceName": "people/c1", "organizations": [{"name": "Acme"}],
             "emailAddresses": [{"value": "a@x.test"}]})",
         {"UID:people/c1@google", "FN:Acme", "ORG:Acme", "EMAIL:a@x.test"}},
        {"e-mail before phone",
         R"({"resourceName": "people/c1", "emailAddresses": [{"value": ""}, {"value": "b@x"}],
             "phoneNumbers": [{"value": "1"}]})",
         {"UID:people/c1@google", "FN:b@x", "EMAIL:b@x", "TEL:1"}},
        {"nothing at all",
         R"({"resourceName": "people/c1"})",
         {"UID:people/c1@google", "FN:Unnamed contact"}},
        {"only the first name entry counts",
         R"({"resourceName": "people/c1", "names": [{"displayName": ""},
             {"displayName": "Later"}], "phoneNumbers": [{"value": "7"}]})",
         {"UID:people/c1@google", "FN:7", "TEL:7"}},
        {"first of names, organizations, biographies; every address in order",
         R"({"resourceName": "people/c2",
             "names": [{"displayName": "A", "familyName": "F", "givenName": "G"},
                       {"displayName": "B"}],
             "organizations": [{"name": "O1", "title": "T1"}, {"name": "O2"}],
             "biographies": [{"value": "one"}, {"value": "two"}],
             "phoneNumbers": [{"type": "work", "value": "2"}, {"type": "home", "value": "1"}],
             "emailAddresses": [{"type": "home", "value": "e1"}, {"value": "e2"}],
             "addresses": [{"type": "home", "streetAddress": "Main 1", "city": "X",
                            "country": "NL"}, {}]})",
         {"UID:people/c2@google", "FN:A", "N:F;G;;;", "ORG:O1", "TITLE:T1", "EMAIL;TYPE=home:e1",
          "EMAIL:e2", "TEL;TYPE=work:2", "TEL;TYPE=home:1", "ADR;TYPE=home:;;Main 1;X;;;NL",
          "NOTE:one"}},
        {"the middle name and the department; empty parts say nothing",
         R"({"resourceName": "people/c2",
             "names": [{"displayName": "A", "familyName": "F", "givenName": "G",
                        "middleName": "M"}],
             "organizations": [{"name": "O1", "department": "Sales; East", "title": ""}],
             "biographies": [{"value": ""}],
             "addresses": [{"type": "home"}, {"city": "X"}]})",
         {"UID:people/c2@google", "FN:A", "N:F;G;M;;", "ORG:O1;Sales\\; East", "ADR:;;;X;;;"}},
        {"a department alone",
         R"({"resourceName": "people/c2", "names": [{"displayName": "A"}],
             "organizations": [{"department": "Sales"}]})",
         {"UID:people/c2@google", "FN:A", "ORG:;Sales"}},
        {"entries without a value, and entries that are no objects, say nothing",
         R"({"resourceName": "people/c3", "names": [{"displayName": "N"}],
             "emailAddresses": [{"type": "home"}, 5], "phoneNumbers": ["x"]})",
         {"UID:people/c3@google", "FN:N"}},
        {"parameter texts lose what would split them, commas stay",
         R"({"resourceName": "people/c4", "names": [{"displayName": "N"}],
             "emailAddresses": [{"type": "a\"b;c:d", "value": "x"},
                                {"type": "home,work", "value": "y"}]})",
         {"UID:people/c4@google", "FN:N", "EMAIL;TYPE=abcd:x", "EMAIL;TYPE=home,work:y"}},
        {"escaped values; a biography's line break",
         R"({"resourceName": "people/c5", "names": [{"displayName": "Smith, Jr.; Dr."}],
             "biographies": [{"value": "line one\r\nline two"}]})",
         {"UID:people/c5@google", "FN:Smith\\, Jr.\\; Dr.", "NOTE:line one\\nline two"}},
        {"the first UID entry decides",
         R"({"resourceName": "people/c6", "names": [{"displayName": "N"}],
             "clientData": [{"key": "quillmere.uid", "value": "u-1"},
                            {"key": "quillmere.uid", "value": "u-2"}]})",
         {"UID:u-1", "FN:N"}},
        {"a stored card keeps its other lines",
         R"({"resourceName": "people/c7", "names": [{"displayName": "New Name"}],
             "clientData": [{"key": "quillmere.uid", "value": "card-1"},
                            {"key": "quillmere.vcard", "value": ")" +
             std::string("BEGIN:VCARD\\r\\nVERSION:4.0\\r\\nUID:card-1\\r\\nFN:Old Name\\r\\n"
                         "BDAY:19800101\\r\\nPHOTO:https://example.test/p.jpg\\r\\nEND:VCARD"
                         "\\r\\n\"}]}"),
         {}},
    };
    for (const Row& row : rows) {
        auto card = person_to_vcard(person_json(row.person));
        ASSERT_TRUE(card) << row.name << ": " << card.error().message();
        if (!row.lines.empty()) {
            EXPECT_EQ(content_lines(*card), row.lines) << row.name;
            continue;
        }
        // The row reaching this point has a card stored under quillmere.vcard. BDAY and PHOTO can
        // come from that card alone, while FN has to follow the person and replace "Old Name". In
        // the row's text the doubled backslashes leave JSON escapes behind, which turn into real
        // CRLFs when the person is parsed.
        const auto lines = content_lines(*card);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "BDAY:19800101"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "PHOTO:https://example.test/p.jpg"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "FN:New Name"), lines.end()) << *card;
        EXPECT_EQ(vcard::parse_card(*card).value().uid, "card-1");
    }
}

// One person with every field People holds and a card has a place for, and the ones it has
// none for, which the card names as left out.
TEST(GooglePersonToVcard, EveryFieldOfAPerson) {
    // Some entries here vanish without being named as left out, because they hold nothing to lose:
    // the empty nickname, the photo marked as default and the relation without a person. When
    // adding a field, extend this person together with either the expected lines or the left_out
    // list below.
    const Json person = person_json(R"({"resourceName": "people/c9",
        "names": [{"displayName": "Eve Park", "familyName": "Park", "givenName": "Eve"}],
        "nicknames": [{"value": "Evie", "type": "DEFAULT"}, {"value": "E.P.", "type": "INITIALS"},
                      {"value": ""}],
        "birthdays": [{"date": {"year": 1980, "month": 2, "day": 29}, "text": "29 Feb 1980"},
                      {"date": {"month": 7, "day": 4}}],
        "events": [{"date": {"year": 2005, "month": 6, "day": 11}, "type": "anniversary"},
                   {"date": {"month": 2, "day": 29}, "type": "First met"},
                   {"date": {"year": 2001, "month": 2, "day": 29}, "type": "other"}],
        "genders": [{"value": "female"}],
        "photos": [{"url": "https://lh3.example/default.jpg", "default": true},
                   {"url": "https://lh3.example/eve.jpg"}],
        "urls": [{"value": "https://eve.example", "type": "homePage"},
                 {"value": "https://blog.example"}],
        "relations": [{"person": "Sam Park", "type": "spouse"},
                      {"person": "Kim, Jr.", "type": "child"}, {"type": "child"}],
        "imClients": [{"username": "eve@chat.example", "protocol": "jabber", "type": "home"},
                      {"username": "evepark", "protocol": "skype"}],
        "sipAddresses": [{"value": "sip:eve@voip.example", "type": "work"}],
        "calendarUrls": [{"url": "https://cal.example/eve", "type": "availability"}],
        "locales": [{"value": "nl-NL"}],
        "occupations": [{"value": "Pilot"}],
        "interests": [{"value": "Sailing"}],
        "skills": [{"value": "Knots"}],
        "organizations": [{"name": "Air"}, {"name": "Sea"}],
        "locations": [{"value": "Desk 4"}],
        "userDefined": [{"key": "shoe", "value": "38"}]})");
    // person_card returns the card's text together with its name, its UID and the fields that
    // found no place, whereas person_to_vcard returns the text alone.
    auto card = contacts::person_card(person);
    ASSERT_TRUE(card) << card.error().message();
    // The list fixes the order of the lines as well as their content. A date without a year is
    // written with two dashes, so 29 February becomes "--0229". An event of type "anniversary" has
    // a property of its own, and another type goes into X-EVENT. The jabber protocol becomes an
    // xmpp: address and skype keeps its name as the scheme, while the SIP value already has one.
    // Relations are names and not addresses, so they carry VALUE=text and have their commas
    // escaped.
    const std::vector<std::string> lines = {
        "UID:people/c9@google",
        "FN:Eve Park",
        "N:Park;Eve;;;",
        "ORG:Air",
        "NICKNAME:Evie",
        "NICKNAME;TYPE=initials:E.P.",
        "BDAY:19800229",
        "ANNIVERSARY:20050611",
        "X-EVENT;TYPE=First met:--0229",
        // 2001 had no 29 February: the entry's text is all there is, and it has none.
        "GENDER:F",
        "PHOTO:https://lh3.example/eve.jpg",
        "URL;TYPE=homePage:https://eve.example",
        "URL:https://blog.example",
        "RELATED;TYPE=spouse;VALUE=text:Sam Park",
        "RELATED;TYPE=child;VALUE=text:Kim\\, Jr.",
        "IMPP;TYPE=home:xmpp:eve@chat.example",
        "IMPP:skype:evepark",
        "IMPP;TYPE=work:sip:eve@voip.example",
        "CALURI;TYPE=availability:https://cal.example/eve",
        "LANG:nl-NL",
        "ROLE:Pilot",
        "INTEREST:Sailing",
        "EXPERTISE:Knots",
    };
    EXPECT_EQ(content_lines(card->vcard), lines);
    EXPECT_EQ(card->name, "Eve Park");
    // The second birthday and the second organization are named because the card took the first of
    // each. userDefined appears under the readable name "custom fields". The entries follow a
    // fixed order, which the note below repeats.
    EXPECT_EQ(card->left_out,
              (std::vector<std::string>{"further birthdays", "further organizations", "locations",
                                        "custom fields"}));
    // The names are joined with commas and an "and" before the last one. With two names the "and"
    // stands alone, as in ListingsNameWhatACardCannotHold.
    EXPECT_EQ(contacts::left_out_note(card->name, card->left_out),
              "The Google contact \"Eve Park\" arrives without its further birthdays, further "
              "organizations, locations and custom fields: a card has no place for them.");

    // A birthday without its year, one of text alone, and a day that is none.
    const std::vector<std::pair<const char*, const char*>> days = {
        {R"({"date": {"month": 2, "day": 29}})", "BDAY:--0229"},
        {R"({"date": {"year": 0, "month": 12, "day": 1}})", "BDAY:--1201"},
        {R"({"text": "spring; 1990"})", "BDAY;VALUE=text:spring\\; 1990"},
        {R"({"date": {"month": 2, "day": 30}})", nullptr},
        {R"({"date": {"year": 1980, "month": 13, "day": 1}})", nullptr},
    };
    for (const auto& [birthday, line] : days) {
        Json one = person_json(R"({"resourceName": "people/c1", "names": [{"displayName": "N"}]})");
        // The rest of the person stays the same, so a difference in the lines can come from the
        // birthday alone.
        one["birthdays"] = Json::array({person_json(birthday)});
        const auto got = content_lines(person_to_vcard(one).value());
        std::vector<std::string> want = {"UID:people/c1@google", "FN:N"};
        if (line != nullptr)
            want.emplace_back(line);
        EXPECT_EQ(got, want) << birthday;
    }
}

TEST(GooglePersonToVcard, EmptyUidEntryAndLongLines) {
    // The UID entry is there but has no value, so it reads as an empty text and not as missing.
    // That is why the card does not fall back to "people/c8@google": it starts with an empty UID
    // line and ends with one derived by SHA-256.
    auto card = person_to_vcard(person_json(R"({"resourceName": "people/c8",
        "names": [{"displayName": "N"}], "clientData": [{"key": "quillmere.uid"}]})"));
    ASSERT_TRUE(card) << card.error().message();
    const auto lines = content_lines(*card);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "UID:");
    EXPECT_TRUE(lines.back().starts_with("UID:urn:sha256:")) << lines.back();
    // The listing's UID is the derived one the card carries last.
    EXPECT_EQ("UID:" + contacts::person_card(person_json(R"({"resourceName": "people/c8",
        "names": [{"displayName": "N"}], "clientData": [{"key": "quillmere.uid"}]})"))
                           .value()
                           .uid,
              lines.back());

    // 40 two-octet characters: the FN line passes 75 octets and is folded between characters.
    std::string name;
    // "FN:" takes 3 octets and the name 80, 83 together. The first line has room for 72 octets of
    // the name, which is 36 characters, so at least one fold is needed.
    for (int i = 0; i < 40; ++i)
        name += "\xc3\xa9";
    card = person_to_vcard(
        Json{{"resourceName", "people/c9"}, {"names", Json::array({Json{{"displayName", name}}})}});
    ASSERT_TRUE(card);
    std::size_t start = 0;
    while (start < card->size()) {
        const auto end = card->find("\r\n", start);
        const std::string_view physical(card->data() + start, end - start);
        EXPECT_LE(physical.size(), 75u);
        if (physical.size() > 1) {
            // The space that opens a continuation is skipped to reach the first octet of content.
            // In UTF-8 the later octets of a character have the form 10xxxxxx: 0xa9 masked with
            // 0xC0 gives 0x80 and would fail, while the leading 0xc3 gives 0xC0 and passes.
            const auto first = static_cast<unsigned char>(physical[physical[0] == ' ' ? 1 : 0]);
            EXPECT_NE(first & 0xC0, 0x80) << "a continuation starts inside a character";
        }
        start = end + 2;
    }
    EXPECT_NE(std::find(content_lines(*card).begin(), content_lines(*card).end(), "FN:" + name),
              content_lines(*card).end());
}

TEST(GooglePersonToVcard, Refusals) {
    struct Row {
        Json person;
        ProviderError error;
    };
    const auto incomplete = ProviderError::protocol(lib::kIncompleteResponse);
    // This card parses well, but its UID is "other". The person has no quillmere.uid entry, so its
    // UID is "people/c1@google", and the two disagree.
    const std::string mismatched =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:other\r\nFN:N\r\nEND:VCARD\r\n";
    // The first five rows lack a usable resourceName: it is missing, not a text or empty, or the
    // person is no object. The NUL name is built with an explicit length of 3, since a plain
    // literal would end at the NUL. For the unparsable stored card the expected error is taken
    // from parse_card itself, which shows that it is passed on unchanged.
    const std::vector<Row> rows = {
        {Json::array(), incomplete},
        {Json::object(), incomplete},
        {Json{{"names", Json::array()}}, incomplete},
        {Json{{"resourceName", 5}}, incomplete},
        {Json{{"resourceName", ""}}, incomplete},
        {Json{{"resourceName", "people/c1"},
              {"names", Json::array({Json{{"displayName", std::string("a\0b", 3)}}})}},
         ProviderError::protocol("vCard contains a NUL byte")},
        {Json{{"resourceName", "people/c1"},
              {"names", Json::array({Json{{"displayName", "N"}}})},
              {"clientData", Json::array({Json{{"key", "quillmere.vcard"}, {"value", "x"}}})}},
         vcard::parse_card("x").error()},
        {Json{{"resourceName", "people/c1"},
              {"names", Json::array({Json{{"displayName", "N"}}})},
              {"clientData",
               Json::array({Json{{"key", "quillmere.vcard"}, {"value", mismatched}}})}},
         ProviderError::protocol("Contact UID cannot change")},
    };
    for (const Row& row : rows) {
        auto card = person_to_vcard(row.person);
        ASSERT_FALSE(card) << row.person.dump();
        EXPECT_EQ(card.error(), row.error) << row.person.dump();
    }
}

TEST(GoogleClientData, FirstMatchingTextKey) {
    // Entries that are no objects or whose key is not a text are passed over. The first "k" entry
    // then decides, even though its value 7 is not a text: the result is empty, and "later" is not
    // reached. Callers can thus tell an entry without a usable value from no entry at all, which
    // gives nullopt. Letter case counts, so "K" is another key.
    const Json person = person_json(R"({"clientData": [{"key": 5, "value": "n"}, "x",
        {"key": "k", "value": 7}, {"key": "k", "value": "later"}, {"key": "K", "value": "c"}]})");
    EXPECT_EQ(contacts::client_data_value(person, "k"), std::optional<std::string>(""));
    EXPECT_EQ(contacts::client_data_value(person, "K"), std::optional<std::string>("c"));
    EXPECT_EQ(contacts::client_data_value(person, "none"), std::nullopt);
    EXPECT_EQ(contacts::client_data_value(Json{{"clientData", "x"}}, "k"), std::nullopt);
}

// Wraps extra lines in a minimal card with UID u1 and the name Ann. Each line in body must bring
// its own CRLF, otherwise END:VCARD runs into it.
std::string card(std::string_view body) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u1\r\nFN:Ann\r\n" + std::string(body) +
           "END:VCARD\r\n";
}

TEST(GoogleVcardToPerson, NewPersons) {
    // A row looks at one member of the resulting person, so several rows can share the same card.
    struct Row {
        const char* name;
        std::string card;
        std::string member;
        Json expected;
    };
    // A property the card lacks still produces its member, with empty texts or an empty array. FN
    // goes to unstructuredName. Of N the family and given names are used, while "Quincy", "Dr."
    // and "Jr." do not reach the names entry. ADR parts are placed by position, so a value without
    // semicolons lands in poBox as a whole. The "tel:" prefix is cut from a phone number:
    // "tel:+123" is sent as "+123". ORG keeps its semicolon inside the name.
    const std::vector<Row> rows = {
        {"minimal: names", card(""), "names",
         person_json(R"([{"givenName": "", "familyName": "", "unstructuredName": "Ann"}])")},
        {"minimal: no e-mail", card(""), "emailAddresses", Json::array()},
        {"minimal: organization", card(""), "organizations",
         person_json(R"([{"name": "", "title": ""}])")},
        {"minimal: biography", card(""), "biographies",
         person_json(R"([{"value": "", "contentType": "TEXT_PLAIN"}])")},
        {"N keeps family and given only", card("N:Doe;John;Quincy;Dr.;Jr.\r\n"), "names",
         person_json(R"([{"givenName": "John", "familyName": "Doe", "unstructuredName": "Ann"}])")},
        {"ADR by position", card("ADR;TYPE=home:;;Main Street 1;Springfield;;12345;Freedonia\r\n"),
         "addresses", person_json(R"([{"type": "home", "poBox": "", "extendedAddress": "",
             "streetAddress": "Main Street 1", "city": "Springfield", "region": "",
             "postalCode": "12345", "country": "Freedonia"}])")},
        {"ADR without semicolons", card("ADR:Somewhere\r\n"), "addresses",
         person_json(R"([{"type": "", "poBox": "Somewhere", "extendedAddress": "",
             "streetAddress": "", "city": "", "region": "", "postalCode": "",
             "country": ""}])")},
        {"TEL types and the tel: prefix", card("TEL:+1\r\nTEL;TYPE=cell:tel:+123\r\n"),
         "phoneNumbers",
         person_json(R"([{"type": "", "value": "+1"}, {"type": "cell", "value": "+123"}])")},
        {"ORG is not split", card("ORG:Example Corp;Sales\r\n"), "organizations",
         person_json(R"([{"name": "Example Corp;Sales", "title": ""}])")},
    };
    for (const Row& row : rows) {
        auto body = vcard_to_person(row.card, std::nullopt);
        ASSERT_TRUE(body) << row.name << ": " << body.error().message();
        EXPECT_TRUE(lib::json_value_eq((*body)[row.member], row.expected))
            << row.name << ": " << (*body)[row.member].dump();
        // With no existing person there is no revision to refer to, so neither member may appear
        // in the body of a create.
        EXPECT_FALSE(body->contains("etag")) << row.name;
        EXPECT_FALSE(body->contains("metadata")) << row.name;
    }
    auto body = vcard_to_person(card(""), std::nullopt).value();
    // The two entries are what person_to_vcard reads back later: first the UID, then the card. The
    // stored card is the parsed one written out again, not the caller's text, so its form follows
    // write_card.
    ASSERT_EQ(body["clientData"].size(), 2u);
    EXPECT_EQ(body["clientData"][0], (Json{{"key", "quillmere.uid"}, {"value", "u1"}}));
    EXPECT_EQ(body["clientData"][1]["key"], "quillmere.vcard");
    EXPECT_EQ(body["clientData"][1]["value"],
              vcard::write_card(vcard::parse_card(card("")).value()));
}

TEST(GoogleVcardToPerson, UpdatesKeepWhatTheCardCannotSay) {
    // Each part of this person tests one rule of merging: fields a card has no place for, entries
    // beyond the first, values that the card repeats unchanged, and client data that belongs to
    // another application.
    const Json existing = person_json(R"({"etag": "e1", "metadata": {"sources": []},
        "names": [{"middleName": "Q", "displayName": "ignored"}],
        "organizations": [{"department": "R&D", "name": "old", "metadata": {}},
                          {"name": "Second", "metadata": {"x": 1}, "formattedType": "Work",
                           "title": "T"}],
        "biographies": [{"value": "Hello", "contentType": "TEXT_HTML", "metadata": {}}],
        "emailAddresses": [{"value": "a@x", "displayName": "Ann A"}],
        "addresses": [{"streetAddress": "S", "city": "C", "postalCode": "P", "country": "N",
                       "countryCode": "NL"}],
        "clientData": [{"key": "x.app", "value": "keep"},
                       {"key": "quillmere.uid", "value": "old"},
                       {"key": "quillmere.vcard", "value": "old"}]})");
    // The note, the e-mail address and the postal address repeat what the person already holds, so
    // the existing entries can be recognised by their values. The e-mail address appears twice on
    // purpose, with different types.
    auto body = vcard_to_person(card("NOTE:Hello\r\nEMAIL:a@x\r\nEMAIL;TYPE=work:a@x\r\n"
                                     "ADR:;;S;C;;P;N\r\n"),
                                existing)
                    .value();
    // middleName comes from the existing person, because the names entry built from a card has
    // none. displayName is not carried over; the card's FN travels as unstructuredName.
    EXPECT_EQ(body["names"][0]["middleName"], "Q");
    EXPECT_FALSE(body["names"][0].contains("displayName"));
    // The card has no ORG, so the first organization loses its name, yet it keeps the department.
    // The second one is carried over whole except for metadata and formattedType. Without it, an
    // update would remove an organization that the card never showed.
    EXPECT_EQ(body["organizations"].size(), 2u);
    EXPECT_EQ(body["organizations"][0]["department"], "R&D");
    EXPECT_EQ(body["organizations"][0]["name"], "");
    EXPECT_EQ(body["organizations"][1], person_json(R"({"name": "Second", "title": "T"})"));
    // The text is unchanged, so the entry stays exactly as it was, including its TEXT_HTML type
    // and its metadata.
    EXPECT_EQ(body["biographies"], existing["biographies"]);
    // Both lines have the address a@x, and each one gets the display name that belongs to it,
    // whatever its type.
    EXPECT_EQ(body["emailAddresses"][0]["displayName"], "Ann A");
    EXPECT_EQ(body["emailAddresses"][1]["displayName"], "Ann A");
    // Street, city, postal code and country are those of the existing address, so its countryCode
    // is kept.
    EXPECT_EQ(body["addresses"][0]["countryCode"], "NL");
    // The other application's entry stays in front, and the two quillmere entries are replaced.
    // Appending them instead would give five entries, and client_data_value would go on finding
    // the old UID first.
    ASSERT_EQ(body["clientData"].size(), 3u);
    EXPECT_EQ(body["clientData"][0], (Json{{"key", "x.app"}, {"value", "keep"}}));
    EXPECT_EQ(body["clientData"][1]["value"], "u1");
    // The etag and metadata of the existing person go back unchanged with an update, unlike a
    // create, where they are absent.
    EXPECT_EQ(body["etag"], "e1");
    EXPECT_EQ(body["metadata"], existing["metadata"]);

    // A changed text takes nothing from the old entry: the type falls back to plain text and the
    // metadata is gone.
    body = vcard_to_person(card("NOTE:Bye\r\n"), existing).value();
    EXPECT_EQ(body["biographies"],
              person_json(R"([{"value": "Bye", "contentType": "TEXT_PLAIN"}])"));
    // An existing value that is not a person has no etag or metadata to offer, and the conversion
    // still succeeds.
    body = vcard_to_person(card(""), Json("not a person")).value();
    EXPECT_TRUE(body["etag"].is_null());
    EXPECT_TRUE(body["metadata"].is_null());
}

TEST(GoogleVcardToPerson, SizeIsCheckedBeforeParsing) {
    // The limit of 16,384 octets is inclusive. The text is no card, so the kind of error tells how
    // far the call got: one octet too many gives too_large, while exactly 16,384 reach the parser
    // and fail there.
    auto refused = vcard_to_person(std::string(16'385, 'x'), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::too_large(16'384));
    auto parsed = vcard_to_person(std::string(16'384, 'x'), std::nullopt);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), vcard::parse_card(std::string(16'384, 'x')).error());
}

TEST(GoogleResourceNames, OnlyPlainPersonIds) {
    // A nullopt stands for a refusal. The accepted id is the part after "people/", made here of
    // letters, digits, "-" and "_". The prefix is compared with its letter case, so "People/c1" is
    // refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"people/c42", "c42"},
        {"people/a-b_C9", "a-b_C9"},
        {"people/", std::nullopt},
        {"people/a/b", std::nullopt},
        {"contacts/x", std::nullopt},
        {"People/c1", std::nullopt},
        // A colon would let a stored id pick the method of the request it is joined into.
        {"people/c1:deleteContact", std::nullopt},
        {"people/c1?x", std::nullopt},
        {"people/c%2F", std::nullopt},
    };
    for (const auto& [name, id] : rows) {
        auto got = contacts::validate_resource_name(name);
        if (id) {
            EXPECT_EQ(got.value(), *id) << name;
        } else {
            ASSERT_FALSE(got) << name;
            EXPECT_EQ(got.error(), ProviderError::protocol(contacts::kInvalidIdentifier)) << name;
        }
    }
}

// ---- against the scripted People service ----

class ContactsTest : public GmailTest {
  protected:
    // The default id is the one address book the provider has. A test passes another id to see it
    // refused.
    RemoteRef book(std::string id = "contacts") { return RemoteRef{account(), id, std::nullopt}; }
    // Without rev the reference has no revision. That is enough for reading, but save_contact
    // answers it with a conflict.
    RemoteRef contact(std::string id, std::optional<std::string> rev = std::nullopt) {
        return RemoteRef{account(), std::move(id), std::move(rev)};
    }
    // Picks requests from the service's log in the order they arrived. The target includes the
    // query, so a prefix may stop before it. Setting a new scenario starts the log afresh, and
    // counts therefore cover the current scenario only.
    std::vector<Json> requests(std::string_view method, std::string_view prefix) {
        std::vector<Json> out;
        for (const Json& r : log()) {
            if (r["method"] == method && r["target"].get<std::string>().starts_with(prefix))
                out.push_back(r);
        }
        return out;
    }
    // Numbering starts at 1 while the array starts at 0, so people(4)[3] is c4 and people(2)[1] is
    // c2.
    static Json people(int count) {
        Json out = Json::array();
        for (int i = 1; i <= count; ++i)
            out.push_back(
                Json{{"resourceName", "people/c" + std::to_string(i)},
                     {"etag", "e" + std::to_string(i)},
                     {"names", Json::array({Json{{"displayName", "P" + std::to_string(i)}}})}});
        return out;
    }
};

TEST_F(ContactsTest, ListingsFindDeletionsAgainstTheLastListing) {
    Json seed = people(3);
    // c3 has no etag, yet its reference must still carry a revision, as the check on changed[2]
    // shows.
    seed[2].erase("etag");
    seed.push_back(Json{{"resourceName", "people/c9"},
                        {"phoneNumbers", Json::array({Json{{"value", "+1 9"}}})}});
    scenario(Json{{"people", seed}});
    auto p = provider();
    auto first = run(p->list_contacts(book(), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->changed.size(), 4u);
    EXPECT_TRUE(first->removed.empty());
    EXPECT_TRUE(first->more_changed.empty());
    EXPECT_EQ(first->changed[0].remote, contact("people/c1", "e1"));
    EXPECT_EQ(first->changed[0].uid, "people/c1@google");
    EXPECT_TRUE(first->changed[2].remote.remote_rev.has_value()) << "present even without etag";
    EXPECT_EQ(first->changed[3].uid, "people/c9@google");
    EXPECT_NE(first->changed[3].vcard.find("FN:+1 9"), std::string::npos);
    const auto listing = requests("GET", "/v1/people/me/connections");
    ASSERT_EQ(listing.size(), 1u);
    // Comparing the whole target fixes the list of fields, its order and the page size. A field
    // missing from personFields would not be sent by the service, and its absence would look like
    // an empty value.
    EXPECT_EQ(listing[0]["target"],
              "/v1/people/me/connections?personFields=names%2CemailAddresses%2CphoneNumbers%2C"
              "addresses%2Corganizations%2Cbiographies%2CclientData%2Cmetadata%2Cnicknames%2C"
              "birthdays%2Cevents%2Cgenders%2Cphotos%2Curls%2Crelations%2CimClients%2C"
              "sipAddresses%2CcalendarUrls%2Clocales%2Coccupations%2Cinterests%2Cskills%2C"
              "locations%2CexternalIds%2CmiscKeywords%2CuserDefined&pageSize=1000&"
              "sources=READ_SOURCE_TYPE_CONTACT");

    // c1 goes, c4 arrives, c2 is listed twice: one state entry.
    seed.erase(0);
    seed.push_back(people(4)[3]);
    seed.push_back(people(2)[1]);
    scenario(Json{{"people", seed}});
    auto second = run(p->list_contacts(book(), first->checkpoint));
    ASSERT_TRUE(second) << second.error().message();
    // The service now holds c2, c3, c9, c4 and c2 again. All five are returned, including the ones
    // that did not change, since a listing is complete each time and the checkpoint serves to find
    // what is gone. Here that is c1, which was in the first listing and is missing from this one.
    EXPECT_EQ(second->changed.size(), 5u);
    EXPECT_EQ(second->removed, std::vector<std::string>{"people/c1"});
    const auto stored = state_->values().at(lib::checkpoint_key("contacts:contacts"));
    // The state holds sorted names without duplicates: c4 comes before c9 although the service
    // listed it later, and c2 appears once.
    EXPECT_EQ(stored[second->checkpoint],
              person_json(R"(["people/c2", "people/c3", "people/c4", "people/c9"])"));

    // A token nothing is stored for, and stored state of the wrong shape.
    auto missing = run(p->list_contacts(book(), "g1:" + std::string(64, 'a')));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ProviderError::protocol(lib::kCheckpointMissing));
    // The token is genuine and its content is found, but that is an object where a list of names
    // is expected. Loading succeeds, and the listing itself reports the invalid checkpoint.
    auto token = run(lib::save_checkpoint(*p, "contacts:contacts", Json{{"x", 1}}, std::nullopt));
    auto shape = run(p->list_contacts(book(), token.value()));
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error(), ProviderError::protocol(lib::kInvalidCheckpoint));

    // A person that does not convert is listed with no UID and the reason in place of its
    // card, so that it fails alone; it counts as listed, the others move.
    Json broken = people(3);
    broken[1]["clientData"] = Json::array({Json{{"key", "quillmere.vcard"}, {"value", "x"}}});
    scenario(Json{{"people", broken}});
    auto third = run(p->list_contacts(book(), std::nullopt));
    ASSERT_TRUE(third) << third.error().message();
    ASSERT_EQ(third->changed.size(), 3u);
    EXPECT_EQ(third->changed[1].remote, contact("people/c2", "e2"));
    EXPECT_EQ(third->changed[1].uid, "");
    EXPECT_EQ(third->changed[1].vcard, "");
    EXPECT_EQ(third->changed[1].unreadable, vcard::parse_card("x").error().message());
    EXPECT_EQ(third->changed[2].uid, "people/c3@google");
    EXPECT_EQ(third->changed[2].unreadable, std::nullopt);
    const auto state = state_->values().at(lib::checkpoint_key("contacts:contacts"));
    // c2 has to be in the state even though its card failed. Left out, it would not be reported as
    // removed if it were deleted before the next listing.
    EXPECT_EQ(state[third->checkpoint], person_json(R"(["people/c1", "people/c2", "people/c3"])"));
}

// The listing asks for every field and names, per contact, what its card could not hold (one
// birthday given twice is one birthday).
TEST_F(ContactsTest, ListingsNameWhatACardCannotHold) {
    // The two birthdays are equal, so nothing is lost and the note does not mention them, whereas
    // EveryFieldOfAPerson has two different ones and expects "further birthdays". The second
    // contact fits its card completely and adds no note.
    scenario(Json{{"people", Json::array({person_json(R"({"resourceName": "people/c1",
        "etag": "e1", "names": [{"displayName": "Ann"}], "nicknames": [{"value": "Annie"}],
        "birthdays": [{"date": {"month": 2, "day": 29}}, {"date": {"month": 2, "day": 29}}],
        "relations": [{"person": "Bo", "type": "spouse"}],
        "locations": [{"value": "Desk 4"}], "miscKeywords": [{"value": "vip"}]})"),
                                          person_json(R"({"resourceName": "people/c2",
        "etag": "e2", "names": [{"displayName": "Bo"}]})")})}});
    auto p = provider();
    auto listed = run(p->list_contacts(book(), std::nullopt));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->changed.size(), 2u);
    const auto lines = content_lines(listed->changed[0].vcard);
    for (const char* line : {"NICKNAME:Annie", "BDAY:--0229", "RELATED;TYPE=spouse;VALUE=text:Bo"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    EXPECT_EQ(listed->notes, (std::vector<std::string>{
                                 "The Google contact \"Ann\" arrives without its locations and "
                                 "keywords: a card has no place for them."}));
    // The single read speaks as the listing does.
    EXPECT_EQ(run(p->get_contact(listed->changed[0].remote)).value(), listed->changed[0].vcard);
}

TEST_F(ContactsTest, ListingsReadEveryPage) {
    // One person more than the page size of 1000, which makes a second request necessary.
    scenario(Json{{"people", people(1001)}});
    auto p = provider();
    auto listed = run(p->list_contacts(book(), std::nullopt));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->changed.size(), 1001u);
    // Indexes 999 and 1000 are the last contact of the first page and the first of the second,
    // where a lost or repeated entry would show.
    EXPECT_EQ(listed->changed[999].remote, contact("people/c1000", "e1000"));
    EXPECT_EQ(listed->changed[1000].remote, contact("people/c1001", "e1001"));
    EXPECT_NE(listed->changed[1000].vcard.find("FN:P1001"), std::string::npos);
    const auto listing = requests("GET", "/v1/people/me/connections");
    ASSERT_EQ(listing.size(), 2u);
    // The second request repeats the full query and adds the page token, here the one handed out
    // by the scripted service.
    EXPECT_TRUE(listing[1]["target"].get<std::string>().ends_with(
        "&sources=READ_SOURCE_TYPE_CONTACT&pageToken=1000"));
}

TEST_F(ContactsTest, BookAndContactReferences) {
    scenario(Json{{"people", people(1)}});
    auto p = provider();
    // The same book id under another account. The account is checked as well as the id, and a
    // mismatch is an invalid reference, not a missing book.
    auto other = RemoteRef{LocalId::from_row_id(8).value(), "contacts", std::nullopt};
    EXPECT_EQ(run(p->list_contacts(other, std::nullopt)).error(),
              ProviderError::protocol(lib::kInvalidReference));
    EXPECT_EQ(run(p->list_contacts(book("Contacts"), std::nullopt)).error(),
              ProviderError::not_found());
    for (const char* id : {"people/", "people/a/b", "contacts/x"})
        EXPECT_EQ(run(p->get_contact(contact(id))).error(),
                  ProviderError::protocol(contacts::kInvalidIdentifier))
            << id;
    // All the refusals above were decided locally, before a request was sent.
    EXPECT_TRUE(log().empty());
    auto got = run(p->get_contact(contact("people/c1")));
    ASSERT_TRUE(got) << got.error().message();
    // Exporting gives the same text as reading.
    EXPECT_EQ(run(p->export_contact(contact("people/c1"))).value(), *got);
    EXPECT_EQ(run(p->get_contact(contact("people/c5"))).error(), ProviderError::not_found());
    auto books = run(p->list_address_books()).value();
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0].remote, book());
    EXPECT_EQ(books[0].name, "Google Contacts");
    EXPECT_TRUE(books[0].is_default && books[0].can_write);
    EXPECT_EQ(books[0].kind, cp::AddressBookKind::Personal);
}

// The UID is also what the tests pass as the import's identifier. BDAY is the line looked for
// after reading back, and "FN:Ann Lee" is replaced by position for the update.
const std::string kCard =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:card-7@example.test\r\nFN:Ann Lee\r\n"
    "N:Lee;Ann;;;\r\nEMAIL;TYPE=work:ann@example.test\r\n"
    "BDAY:19800101\r\nEND:VCARD\r\n";

TEST_F(ContactsTest, CreateUpdateDeleteWithEtags) {
    scenario(Json{{"people", Json::array()}});
    auto p = provider();
    auto created = run(p->import_contact(book(), kCard, "card-7@example.test"));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->kind(), cp::ImportReceipt::Kind::Created);
    const RemoteRef written = created->remote();
    EXPECT_TRUE(written.remote_id.starts_with("people/c"));
    const std::string key = contacts::import_receipt_key("card-7@example.test");
    EXPECT_EQ(key.size(), 15u + 64u);
    // A finished create leaves a receipt with the id of the new person. While the outcome is open,
    // the receipt holds only the pending mark, as CreatesNeverMakeASecondPerson shows.
    EXPECT_EQ(state_->values().at(key)["remote_id"], written.remote_id);

    // Read back: the stored card's BDAY survives, the UID is the card's.
    auto back = run(p->get_contact(written)).value();
    EXPECT_NE(back.find("BDAY:19800101"), std::string::npos) << back;
    EXPECT_EQ(vcard::parse_card(back).value().uid, "card-7@example.test");

    // A second import finds the person by its UID and writes nothing.
    auto again = run(p->import_contact(book(), kCard, "card-7@example.test"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(again->remote(), written);
    EXPECT_EQ(requests("POST", "/v1/people:createContact").size(), 1u);

    // Update: a stale revision is refused before any PATCH; the right one goes through.
    std::string changed = kCard;
    // 10 is the length of "FN:Ann Lee". The N line stays as it was, so the new FN is what the
    // update has to carry through.
    changed.replace(changed.find("FN:Ann Lee"), 10, "FN:Ann Smith");
    EXPECT_EQ(run(p->save_contact(book(), changed, contact(written.remote_id, "old"))).error(),
              ProviderError::conflict());
    // A missing revision is refused like a stale one, so a caller cannot overwrite a contact
    // without saying which state it has seen.
    EXPECT_EQ(run(p->save_contact(book(), changed, contact(written.remote_id))).error(),
              ProviderError::conflict());
    EXPECT_TRUE(requests("PATCH", "/v1/people/").empty());
    auto updated = run(p->save_contact(book(), changed, written));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->remote_id, written.remote_id);
    // Each successful write gives a new revision. The next write has to use the returned
    // reference, which is why the steps below go on with updated and not with written.
    EXPECT_NE(updated->remote_rev, written.remote_rev);
    const auto patch = requests("PATCH", "/v1/people/");
    ASSERT_EQ(patch.size(), 1u);
    // The first 7 characters of the id are "people/", which the expected path already contains.
    EXPECT_TRUE(patch[0]["target"].get<std::string>().starts_with(
        "/v1/people/" + written.remote_id.substr(7) + ":updateContact?updatePersonFields="));
    EXPECT_NE(run(p->get_contact(*updated)).value().find("FN:Ann Smith"), std::string::npos);

    // A PATCH carrying a stale etag is a Conflict too (People answers 400 FAILED_PRECONDITION).
    Json stale{{"status", 400},
               {"path", "/v1/people/"},
               {"method", "PATCH"},
               {"status_text", "FAILED_PRECONDITION"},
               {"reason", "failedPrecondition"}};
    // The person is seeded with exactly the revision that updated carries, so the comparison made
    // before sending passes. The conflict can then come only from the scripted answer to the
    // PATCH, as if someone else had written in between.
    Json scripted =
        Json{{"people", Json::array({Json{{"resourceName", updated->remote_id},
                                          {"etag", *updated->remote_rev},
                                          {"names", Json::array({Json{{"displayName", "A"}}})}}})},
             {"script", Json::array({stale})}};
    scenario(scripted);
    EXPECT_EQ(run(p->save_contact(book(), changed, *updated)).error(), ProviderError::conflict());

    // Delete: a stale revision is refused; the right one deletes; a second delete succeeds.
    EXPECT_EQ(run(p->delete_contact(contact(updated->remote_id, "old"))).error(),
              ProviderError::conflict());
    // The repeated delete finds the person gone and counts as done. The DELETE count below stays
    // at one, so neither the stale attempt nor the repetition sent one.
    ASSERT_TRUE(run(p->delete_contact(*updated)));
    ASSERT_TRUE(run(p->delete_contact(*updated)));
    EXPECT_EQ(requests("DELETE", "/v1/people/").size(), 1u);
    EXPECT_EQ(run(p->delete_contact(contact("people/"))).error(),
              ProviderError::protocol(contacts::kInvalidIdentifier));
}

TEST_F(ContactsTest, CreatesNeverMakeASecondPerson) {
    scenario(Json{
        {"people", Json::array({Json{{"resourceName", "people/c5"},
                                     {"names", Json::array({Json{{"displayName", "Five"}}})}}})}});
    auto p = provider();
    // The reading side's UID of a person finds that person.
    const std::string five =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:people/c5@google\r\nFN:Other\r\nEND:VCARD\r\n";
    // c5 has no client data, so its UID is the one derived from its resource name. The import has
    // to derive it in the same way to recognise the person, and it does so although the card's FN
    // differs.
    auto found = run(p->import_contact(book(), five, "people/c5@google"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(found->remote().remote_id, "people/c5");
    // The identifier passed along must equal the UID inside the card, otherwise the import is
    // refused.
    EXPECT_EQ(run(p->import_contact(book(), five, "other")).error(),
              ProviderError::protocol(contacts::kUidMismatch));

    // The create's answer is lost: the person exists, the receipt stays pending, and the next
    // import finds the person by its UID instead of sending a second create.
    scenario(
        Json{{"people", Json::array()}, {"drop_after", Json::array({Json{{"method", "POST"}}})}});
    auto lost = run(p->import_contact(book(), kCard, "card-7@example.test"));
    ASSERT_FALSE(lost);
    // The caller sees a network error, which does not tell whether the person was created. The
    // receipt therefore keeps its pending mark instead of being removed.
    EXPECT_EQ(lost.error().kind(), ProviderError::Kind::Network);
    const std::string key = contacts::import_receipt_key("card-7@example.test");
    EXPECT_EQ(state_->values().at(key), (Json{{"pending", true}}));
    auto retried = run(p->import_contact(book(), kCard, "card-7@example.test"));
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->kind(), cp::ImportReceipt::Kind::Existing);
    // The count covers both imports: the lost create is the only one sent.
    EXPECT_EQ(requests("POST", "/v1/people:createContact").size(), 1u);

    // A pending receipt whose person is not there: Conflict, nothing sent.
    scenario(Json{{"people", Json::array()}});
    // The new scenario emptied the service while state_ kept the receipt. Since an earlier create
    // may have gone through, the import refuses instead of risking a duplicate.
    EXPECT_EQ(run(p->import_contact(book(), kCard, "card-7@example.test")).error(),
              ProviderError::conflict());
    EXPECT_TRUE(requests("POST", "/v1/people:createContact").empty());

    // A create refused for certain (a 400) leaves no receipt behind.
    const std::string eight =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:card-8\r\nFN:Eight\r\nEND:VCARD\r\n";
    scenario(
        Json{{"people", Json::array()},
             {"script",
              Json::array({Json{{"method", "POST"}, {"status", 400}, {"reason", "badRequest"}}})}});
    EXPECT_EQ(run(p->import_contact(book(), eight, "card-8")).error(),
              ProviderError::protocol("Google rejected this operation (HTTP 400, badRequest)"));
    // A definite refusal means that no person was made, so the receipt has to go. Left pending, it
    // would turn the next import, which succeeds below, into a conflict.
    EXPECT_FALSE(state_->values().contains(contacts::import_receipt_key("card-8")));
    auto made = run(p->import_contact(book(), eight, "card-8"));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->kind(), cp::ImportReceipt::Kind::Created);

    // A card too large to store is refused after the listing, before any receipt.
    const std::string big =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:big\r\nFN:Big\r\nNOTE:" + std::string(20'000, 'n') +
        "\r\nEND:VCARD\r\n";
    // The note alone has 20,000 octets against a limit of 16,384. No receipt may remain here
    // either, as nothing was sent that could have created the person.
    EXPECT_EQ(run(p->import_contact(book(), big, "big")).error(), ProviderError::too_large(16'384));
    EXPECT_FALSE(state_->values().contains(contacts::import_receipt_key("big")));
}

TEST_F(ContactsTest, ThrottlingAnswersAreThrottled) {
    for (const int status : {429, 403}) {
        // A limit of 0 requests makes the very first one fail. Both statuses must come out as
        // Throttled, so that a 403 given for exceeding a limit is not mistaken for a lack of
        // permission. Each round sets up its own scenario and provider, independent of the round
        // before.
        scenario(
            Json{{"people", people(1)},
                 {"pim_limit", Json{{"requests", 0}, {"status", status}, {"retry_after", 2}}}});
        auto p = provider();
        auto listed = run(p->list_contacts(book(), std::nullopt));
        ASSERT_FALSE(listed) << status;
        EXPECT_EQ(listed.error().kind(), ProviderError::Kind::Throttled) << status;
    }
}

}  // namespace
}  // namespace quillmere::gmail::testing
