/*
 * Checks how card text is turned into a VCard: the fields it gives, the lines it keeps, and the
 * message for text it refuses. Fixtures cover whole cards from several sources, while small cards
 * built in place by the card helper cover single rules. Results are compared both as decoded
 * fields and as the kept lines, because the lines still carry escapes and parameters that the
 * fields drop. The last tests call the value helpers and the 3.0 line conversion directly, then
 * confirm that reading a whole card applies that conversion to 3.0 cards and not to 4.0 ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quillmere/vcard/vcard.hpp"
#include "vcard_test_support.hpp"

namespace quillmere::vcard {
namespace {

using Kind = ProviderError::Kind;
using namespace std::string_literals;

using namespace test_support;

// What one fixture must give. The lines leave out BEGIN, VERSION and END, are unfolded, keep the
// source order and have 3.0 forms already converted, so a TEL without VALUE shows VALUE=text here.
struct CardCase {
    std::string file;
    std::string uid;
    std::string formatted_name;
    std::string family_name;
    std::string given_name;
    std::string organization;
    std::string note;
    std::vector<Labelled> emails;
    std::vector<Labelled> phones;
    std::vector<Labelled> addresses;
    std::vector<std::string> lines;
};

// Compares decoded fields and kept lines of the same card, since a change in one need not show in
// the other. In seed-juergen.vcf the line keeps the escape in "Lieferant\, seit 2010" while the
// note field has a plain comma.
TEST(VCardRead, FixturesGiveTheirFieldsAndFourZeroLines) {
    // A label is the value of the first TYPE: TYPE=INTERNET;TYPE=WORK gives INTERNET, but the list
    // in TYPE=WORK,VOICE stays whole. X-ABLabel lines are kept and do not become labels. A phone
    // loses its tel: prefix in the field and keeps it in the line. An address field holds the full
    // value with its semicolons, and a card without N has empty family and given names.
    const CardCase cases[] = {
        {"phone-3.0.vcf",
         "phone-0001",
         "Piet Jansen",
         "Jansen",
         "Piet",
         "",
         "",
         {{"INTERNET", "piet@example.test"}},
         {{"pref", "+31 6 1234 5678"}},
         {},
         {"PRODID:-//Phone//Contacts 1.0//EN", "N:Jansen;Piet;;;", "FN:Piet Jansen",
          "item1.TEL;type=pref;VALUE=text:+31 6 1234 5678", "item1.X-ABLabel:Werk mobiel",
          "item2.EMAIL;type=INTERNET:piet@example.test", "item2.X-ABLabel:_$!<Other>!$_",
          "PHOTO:data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/"
          "2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4"
          "zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/"
          "EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==",
          "UID:phone-0001"}},
        {"webmail-3.0.vcf",
         "webmail-0002",
         "Anna de Vries",
         "de Vries",
         "Anna",
         "Voorbeeld BV",
         "",
         {{"INTERNET", "anna@example.test"}, {"INTERNET", "anna@work.example.test"}},
         {{"CELL", "+31612345678"}, {"HOME", "020-1234567"}, {"WORK,VOICE", "030-7654321"}},
         {},
         {"UID:webmail-0002", "FN:Anna de Vries", "N:de Vries;Anna;;;",
          "EMAIL;TYPE=INTERNET:anna@example.test",
          "EMAIL;TYPE=INTERNET;TYPE=WORK:anna@work.example.test",
          "TEL;TYPE=CELL;VALUE=text:+31612345678", "TEL;TYPE=HOME;VALUE=text:020-1234567",
          "TEL;TYPE=WORK,VOICE;VALUE=text:030-7654321", "CATEGORIES:Vrienden,Werk",
          "ORG:Voorbeeld BV", "TITLE:Projectleider"}},
        {"modern-4.0.vcf",
         "urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1",
         "Grace Hopper",
         "Hopper",
         "Grace",
         "",
         "Wrote the first compiler, among other things.",
         {{"work", "grace@example.test"}},
         {{"cell", "+1-555-555-0100"}},
         {},
         {"UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1", "KIND:individual", "FN:Grace Hopper",
          "N:Hopper;Grace;Brewster Murray;Rear Adm.;", "ANNIVERSARY:19301220",
          "TEL;VALUE=uri;TYPE=cell:tel:+1-555-555-0100", "EMAIL;TYPE=work:grace@example.test",
          "PHOTO:data:image/png;base64,iVBORw0KGgo=",
          "NOTE:Wrote the first compiler\\, among other things."}},
        {"seed-juergen.vcf",
         "seed-juergen",
         "J\u00fcrgen M\u00fcller",
         "M\u00fcller",
         "J\u00fcrgen",
         "M\u00fcller & S\u00f6hne",
         "Lieferant, seit 2010",
         {{"INTERNET", "juergen@example.test"}},
         {},
         {{"WORK", ";;Hauptstra\u00dfe 1;K\u00f6ln;;50667;Deutschland"}},
         {"UID:seed-juergen", "FN:J\u00fcrgen M\u00fcller", "N:M\u00fcller;J\u00fcrgen;;;",
          "ORG:M\u00fcller & S\u00f6hne",
          "ADR;TYPE=WORK:;;Hauptstra\u00dfe 1;K\u00f6ln;;50667;Deutschland",
          "NOTE:Lieferant\\, seit 2010", "EMAIL;TYPE=INTERNET:juergen@example.test"}},
        {"seed-bob.vcf",
         "seed-bob",
         "Bob Builder",
         "Builder",
         "Bob",
         "",
         "",
         {{"INTERNET", "bob@example.test"}, {"INTERNET", "bob.builder@example.test"}},
         {},
         {},
         {"UID:seed-bob", "FN:Bob Builder", "N:Builder;Bob;;;",
          "EMAIL;TYPE=INTERNET:bob@example.test", "EMAIL;TYPE=INTERNET:bob.builder@example.test",
          "BDAY:1980-02-29"}},
        {"cyrus-readback-3.0.vcf",
         "urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1",
         "Grace Hopper",
         "Hopper",
         "Grace",
         "",
         "",
         {{"INTERNET", "grace@example.test"}},
         {{"cell", "+1-555-555-0100"}},
         {},
         {"UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1",
          "x-addressbookserver-kind:individual", "FN:Grace Hopper", "N:Hopper;Grace;;;",
          "TEL;TYPE=cell;TYPE=voice;VALUE=text:+1-555-555-0100",
          "EMAIL;TYPE=INTERNET;TYPE=WORK:grace@example.test"}},
        {"lower-case-type.vcf",
         "lower-0004",
         "Lower Type",
         "",
         "",
         "",
         "",
         {{"home", "lower@example.test"}},
         {{"cell", "+3120"}},
         {},
         {"UID:lower-0004", "FN:Lower Type", "tel;type=cell:tel:+3120",
          "email;type=\"home\":lower@example.test"}},
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.file);
        const auto card = parse_card(fixture(c.file));
        // Stops this test at the first fixture that is refused, because the checks below read
        // through the result.
        ASSERT_TRUE(card) << protocol_text(card.error());
        EXPECT_EQ(card->uid, c.uid);
        EXPECT_EQ(card->formatted_name, c.formatted_name);
        EXPECT_EQ(card->family_name, c.family_name);
        EXPECT_EQ(card->given_name, c.given_name);
        EXPECT_EQ(card->organization, c.organization);
        EXPECT_EQ(card->note, c.note);
        EXPECT_EQ(card->emails, c.emails);
        EXPECT_EQ(card->phones, c.phones);
        EXPECT_EQ(card->addresses, c.addresses);
        // Order and spelling count here: names such as tel and x-addressbookserver-kind keep the
        // case of the source, although fields are found whatever the case.
        EXPECT_EQ(card->lines, c.lines);
    }
}

// Pins the message as well as the refusal. The fuzz fixture has both bare carriage returns and
// bytes that are not UTF-8, and the expected text shows that the encoding is checked before
// control characters are.
TEST(VCardRead, RefusedFixtures) {
    const std::pair<std::string, std::string> cases[] = {
        {"quoted-printable-3.0.vcf", "Unsupported vCard encoding"},
        {"legacy-2.1.vcf", "Only vCard 3.0 and 4.0 are supported"},
        // Found by the mutation test: bare carriage returns and bytes that are not UTF-8.
        {"fuzz/bare-cr-at-fold.vcf", "vCard text is not UTF-8"},
    };
    for (const auto& [file, text] : cases) {
        const auto card = parse_card(fixture(file));
        // Must stop on failure: the next statement asks for the error, which a successful result
        // does not have.
        ASSERT_FALSE(card) << file;
        EXPECT_EQ(protocol_text(card.error()), text) << file;
    }
}

// A card without UID keeps one identity however the source folds it or ends its lines.
TEST(VCardRead, DerivedUidIgnoresFoldingAndLineEnds) {
    const std::string crlf = fixture("no-uid-4.0.vcf");
    const auto card = parse_card(crlf);
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->uid.starts_with("urn:sha256:"));
    // The prefix has 11 characters, and a SHA-256 digest of 32 bytes takes 64 hexadecimal digits.
    EXPECT_EQ(card->uid.size(), 11u + 64u);
    // The derived UID also becomes a line, added behind the lines of the source, so it is written
    // out with the card.
    EXPECT_EQ(card->lines.back(), "UID:" + card->uid);

    std::string lf = crlf;
    // Removes all carriage returns, which leaves a card whose lines end in a bare line feed.
    std::erase(lf, '\r');
    std::string refolded = crlf;
    // Two spaces follow the new line end: the first marks the fold and is dropped, the second is
    // the space of the text. The fixture must contain "somewhere " in one piece, or find gives
    // npos and replace throws.
    refolded.replace(refolded.find("somewhere "), 10, "somewhere\r\n  ");
    std::string trailing = crlf + "\r\n\r\n";
    for (const std::string& variant : {lf, refolded, trailing}) {
        const auto other = parse_card(variant);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->uid, card->uid);
    }
    std::string changed = crlf;
    // One changed letter in the content must give another identity; otherwise a constant UID would
    // pass the checks above.
    changed.replace(changed.find("Nobody"), 6, "Nobodz");
    EXPECT_NE(parse_card(changed)->uid, card->uid);

    // Written out, the derived UID is an ordinary UID line: the copy reads back with it.
    const auto again = parse_card(write_card(*card));
    // The second reading finds a UID line and uses it. Were another one derived, the lines would
    // no longer be equal.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uid, card->uid);
    EXPECT_EQ(again->lines, card->lines);
}

// Wraps body lines in a complete card. The body must bring its own line end after its last line,
// because END:VCARD is added directly behind it.
std::string card(std::string_view body, std::string_view version = "4.0") {
    return "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + std::string(body) +
           "END:VCARD\r\n";
}

// Each text is refused with one exact message, so the table also fixes which check speaks first.
// The text with only bare carriage returns has no complete card either, yet the control character
// is what gets reported.
TEST(VCardRead, Refusals) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The s suffix on the NUL case keeps the bytes behind the NUL; a plain literal would be cut
    // there on its way to a string_view, leaving no NUL to refuse. BEGIN must be in upper case,
    // unlike property names. The version is compared as text, so 4 is not 4.0. In the two-versions
    // case the first VERSION comes from the helper.
    const Case cases[] = {
        {"nul byte", card("FN:A\0B\r\n"s), "vCard contains a NUL byte"},
        {"continuation first", " BEGIN:VCARD\r\n", "Invalid folded vCard line"},
        {"lower-case begin", "begin:VCARD\r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD\r\n",
         "Expected one complete VCARD"},
        {"no end", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\r\n", "Expected one complete VCARD"},
        {"empty", "", "Expected one complete VCARD"},
        {"no separator", card("FN:A\r\nNOTE\r\n"), "vCard property has no value separator"},
        {"lone backslash", card("FN:A\r\nNOTE\\\r\n"), "vCard property has no value separator"},
        {"two UIDs", card("UID:a\r\nUID:b\r\nFN:A\r\n"), "Duplicate contact UID"},
        {"two versions", card("VERSION:4.0\r\nFN:A\r\n"), "Duplicate vCard version"},
        {"nested", card("FN:A\r\nBEGIN:VCARD\r\n"), "Nested or multiple vCards are not supported"},
        {"no version", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n",
         "Only vCard 3.0 and 4.0 are supported"},
        {"version 4", card("FN:A\r\n", "4"), "Only vCard 3.0 and 4.0 are supported"},
        {"no FN", card("N:A;B;;;\r\n"), "Contact formatted name is required"},
        {"empty FN", card("FN:\r\n"), "Contact formatted name is required"},
        {"QP in 3.0", card("FN:A\r\nNOTE;ENCODING=QUOTED-PRINTABLE:x\r\n", "3.0"),
         "Unsupported vCard encoding"},
        {"b on NOTE", card("FN:A\r\nNOTE;ENCODING=b:eA==\r\n", "3.0"),
         "Unsupported vCard encoding"},
        {"QP on a photo", card("FN:A\r\nPHOTO;ENCODING=QUOTED-PRINTABLE:x\r\n", "3.0"),
         "Unsupported vCard encoding"},
        {"invalid UTF-8", card("FN:A\xFF\r\n"), "vCard text is not UTF-8"},
        {"overlong UTF-8", card("FN:A\xC0\xAF\r\n"), "vCard text is not UTF-8"},
        // A reader that ends lines at a carriage return would see an EMAIL line.
        {"bare CR", card("FN:A\r\nNOTE:line1\rEMAIL:evil@x.test\r\n"),
         "vCard contains a control character"},
        {"CR in a continuation", card("FN:A\r\nNOTE:a\r\n b\rc\r\n"),
         "vCard contains a control character"},
        {"ESC", card("FN:A\x1B[2J\r\n"), "vCard contains a control character"},
        {"DEL", card("FN:A\r\nX-A:\x7F\r\n"), "vCard contains a control character"},
        {"VT in a parameter", card("FN:A\r\nEMAIL;TYPE=a\vb:a@x.test\r\n"),
         "vCard contains a control character"},
        {"old line ends", "BEGIN:VCARD\rVERSION:4.0\rFN:A\rEND:VCARD\r",
         "vCard contains a control character"},
    };
    for (const Case& c : cases) {
        const auto result = parse_card(c.text);
        // Reading the error below needs a refusal, so a text that is accepted by mistake ends the
        // test here with its name.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(protocol_text(result.error()), c.error) << c.name;
    }
}

TEST(VCardRead, OversizedTextIsRefusedBeforeReading) {
    // Not even a card: the size alone decides.
    const std::string big(kMaxCardBytes + 1, '\0');
    // The text is one byte over the limit and consists of NUL bytes. Getting TooLarge instead of
    // the NUL message proves that the size is checked first.
    const auto result = parse_card(big);
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind(), Kind::TooLarge);
    EXPECT_EQ(result.error().get_if<ProviderError::TooLarge>()->limit, kMaxCardBytes);
    // The other side of the limit. The frame takes 37 bytes, and FN:A, NOTE: and their line ends
    // take 13, so with kMaxCardBytes - 64 letters the card is 14 bytes below the limit and must be
    // read.
    const std::string padded =
        card("FN:A\r\nNOTE:" + std::string(kMaxCardBytes - 64, 'x') + "\r\n");
    EXPECT_TRUE(parse_card(padded));
}

// Sets out which differences in layout carry no meaning. The base has its own UID, so a variant is
// compared by its content and not through a derived identity.
TEST(VCardRead, LineEndsFoldingAndBlankLines) {
    const std::string base = card("UID:u\r\nFN:Jo\r\nNOTE:ab\r\n");
    const auto expected = parse_card(base);
    ASSERT_TRUE(expected);
    std::string lf = base;
    std::erase(lf, '\r');
    // In order: bare line feeds, extra carriage returns before a line feed, blank lines around and
    // inside the card with a fold in the note, and a fold marked by a tab with no line end after
    // END:VCARD.
    const std::string variants[] = {
        lf,
        "BEGIN:VCARD\r\r\nVERSION:4.0\r\r\r\nUID:u\r\nFN:Jo\r\nNOTE:ab\r\nEND:VCARD\r\n",
        "\r\nBEGIN:VCARD\r\n\r\nVERSION:4.0\r\nUID:u\r\nFN:Jo\r\nNOTE:a\r\n b\r\nEND:VCARD\r\n\r\n",
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:J\r\n\to\r\nNOTE:ab\r\nEND:VCARD",
    };
    for (const std::string& v : variants) {
        const auto got = parse_card(v);
        ASSERT_TRUE(got) << v;
        // Compares whole cards, so a stray blank line or a leftover carriage return in the kept
        // lines would show as well.
        EXPECT_EQ(*got, *expected) << v;
    }
    // Only one leading white-space character is removed.
    EXPECT_EQ(parse_card(card("FN:a\r\n  b\r\n"))->formatted_name, "a b");
    // Carriage returns before a fold end the line; a tab inside one is text.
    EXPECT_EQ(parse_card(card("FN:a\r\r\r\n b\r\n"))->formatted_name, "ab");
    // A tab is the one control character accepted inside a value here; the refusal table covers
    // several others.
    EXPECT_EQ(parse_card(card("FN:a\tb\r\n"))->formatted_name, "a\tb");
}

TEST(VCardRead, ValuesAndLabels) {
    // A card that puts the awkward forms together: an empty UID, a name that is only an escaped
    // line feed, a repeated tel: prefix, a quoted label, a colon inside quotes, and escaped
    // separators in N and ORG.
    const auto c = parse_card(card(
        "UID:\r\nFN:\\n\r\nTEL;TYPE=cell:tel:+3120\r\nTEL;type=work:tel:tel:1\r\n"
        "EMAIL;TYPE=\"home\":a\\,b@x\r\nX-URL;LABEL=\"a:b\":v\r\nN:A\\;B;C\r\nORG:A;B\\, C\r\n"));
    ASSERT_TRUE(c) << protocol_text(c.error());
    // The name is required to be non-empty, and a single line feed after unescaping is enough for
    // that.
    EXPECT_EQ(c->formatted_name, "\n");
    EXPECT_EQ(c->phones, (std::vector<Labelled>{{"cell", "+3120"}, {"work", "1"}}));
    EXPECT_EQ(c->emails, (std::vector<Labelled>{{"home", "a,b@x"}}));
    // The escaped semicolon belongs to the family name and the bare one ends it, so N must be
    // split before its escapes are resolved. Unescaping A\;B;C first would give three parts.
    EXPECT_EQ(c->family_name, "A;B");
    EXPECT_EQ(c->given_name, "C");
    // The organization is not split: the semicolon between its components stays in the text.
    EXPECT_EQ(c->organization, "A;B, C");
    // The empty UID line stays and the derived one follows at the end.
    EXPECT_EQ(c->lines.front(), "UID:");
    // An empty UID counts as no UID, and the line that held it does not make the derived one a
    // duplicate.
    EXPECT_TRUE(c->lines.back().starts_with("UID:urn:sha256:"));
    // Index 5 follows UID, FN, two TEL lines and EMAIL. The colon within the quotes did not end
    // the parameters.
    EXPECT_EQ(c->lines[5], "X-URL;LABEL=\"a:b\":v");
}

// property_name drops groups up to the last dot and everything from the first parameter on, then
// gives upper case. Unescaping takes \n and \N alike and keeps a backslash at the very end, as
// nothing follows it. Splitting gives at least one part, even for empty text. strip_tel_scheme
// removes repeated prefixes but matches lower case only.
TEST(VCardRead, ValueHelpers) {
    EXPECT_EQ(property_name("item1.email;type=INTERNET"), "EMAIL");
    EXPECT_EQ(property_name("a.b.tel"), "TEL");
    EXPECT_EQ(unescape_value("a\\nb\\Nc\\\\d\\;e\\,f\\"), "a\nb\nc\\d;e,f\\");
    EXPECT_EQ(split_structured("Doe;John;;;"),
              (std::vector<std::string>{"Doe", "John", "", "", ""}));
    EXPECT_EQ(split_structured("A\\;B;C"), (std::vector<std::string>{"A;B", "C"}));
    EXPECT_EQ(split_structured(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_structured("x\\"), (std::vector<std::string>{"x\\"}));
    EXPECT_EQ(strip_tel_scheme("tel:tel:+1"), "+1");
    EXPECT_EQ(strip_tel_scheme("TEL:+1"), "TEL:+1");
}

// Despite its name, convert_photo also handles KEY, SOUND, LOGO and TEL lines. Binary values
// become data: URIs, with ENCODING and TYPE folded into the URI and VALUE=binary dropped.
TEST(VCardRead, ThreeZeroParametersAreReadAsParameters) {
    struct Case {
        std::string line;
        std::string converted;
    };
    // The media type comes from the first usable TYPE entry, otherwise from a default for the
    // property: a b,GIF gives image/gif because a name with a space is skipped, and SOUND without
    // a type gives audio/basic. Parameter names are matched whole, so X-VALUE=x on a TEL does not
    // count as VALUE, and VALUE=text is still added.
    const Case cases[] = {
        // A key, in the form the 3.0 standard shows it.
        {"KEY;ENCODING=b:MIICajCCAdOg", "KEY:data:application/octet-stream;base64,MIICajCCAdOg"},
        {"KEY;TYPE=PGP;ENCODING=B:mQIN", "KEY:data:application/pgp-keys;base64,mQIN"},
        {"KEY;ENCODING=b;TYPE=X509:MIIC", "KEY:data:application/pkix-cert;base64,MIIC"},
        // TYPE as a full media type, a list and in quotes: one checked type.
        {"PHOTO;ENCODING=b;TYPE=image/png:iVBO", "PHOTO:data:image/png;base64,iVBO"},
        {"PHOTO;ENCODING=b;TYPE=JPEG,PNG:/9j/", "PHOTO:data:image/jpeg;base64,/9j/"},
        {"PHOTO;ENCODING=b;TYPE=\"image/gif\":R0lG", "PHOTO:data:image/gif;base64,R0lG"},
        {"PHOTO;ENCODING=b;TYPE=JPG:/9j/", "PHOTO:data:image/jpeg;base64,/9j/"},
        {"PHOTO;ENCODING=b;TYPE=PNG:iVBO", "PHOTO:data:image/png;base64,iVBO"},
        // Types no image can have give the default, or the next usable one of the list.
        {"PHOTO;ENCODING=b;TYPE=image/image/png:iVBO", "PHOTO:data:image/jpeg;base64,iVBO"},
        {"PHOTO;ENCODING=b;TYPE=text/html:PGh0", "PHOTO:data:image/jpeg;base64,PGh0"},
        {"PHOTO;ENCODING=b;TYPE=a b,GIF:R0lG", "PHOTO:data:image/gif;base64,R0lG"},
        {"PHOTO;ENCODING=b;TYPE=:/9j/", "PHOTO:data:image/jpeg;base64,/9j/"},
        {"PHOTO;ENCODING=b;TYPE=../x:/9j/", "PHOTO:data:image/jpeg;base64,/9j/"},
        {"PHOTO;TYPE=image/;ENCODING=b:/9j/", "PHOTO:data:image/jpeg;base64,/9j/"},
        // A URI stays a URI: X-ENCODING is not ENCODING, and VALUE=uri wins.
        {"PHOTO;VALUE=uri;X-ENCODING=B:http://x.test/p.jpg",
         "PHOTO;VALUE=uri;X-ENCODING=B:http://x.test/p.jpg"},
        {"PHOTO;VALUE=URI;ENCODING=b;TYPE=JPEG:http://x.test/p.jpg",
         "PHOTO;VALUE=URI;ENCODING=b;TYPE=JPEG:http://x.test/p.jpg"},
        {"PHOTO;TYPE=JPEG:http://x.test/p.jpg", "PHOTO;TYPE=JPEG:http://x.test/p.jpg"},
        // The group and other parameters stay; ENCODING's value has no case.
        {"item1.PHOTO;ENCODING=b;TYPE=PNG:iVBO", "item1.PHOTO:data:image/png;base64,iVBO"},
        {"item3.PHOTO;ENCODING=B:/9j/", "item3.PHOTO:data:image/jpeg;base64,/9j/"},
        {"PHOTO;X-ABCROP-RECTANGLE=\"a;b\";ENCODING=BASE64;TYPE=PNG:iVBO",
         "PHOTO;X-ABCROP-RECTANGLE=\"a;b\":data:image/png;base64,iVBO"},
        {"SOUND;ENCODING=b;TYPE=OGG:T2dn", "SOUND:data:audio/ogg;base64,T2dn"},
        {"SOUND;ENCODING=b:T2dn", "SOUND:data:audio/basic;base64,T2dn"},
        {"LOGO;encoding=b;type=GIF:R0lG", "LOGO:data:image/gif;base64,R0lG"},
        {"logo;VALUE=binary;ENCODING=b;TYPE=GIF:R0lG", "logo:data:image/gif;base64,R0lG"},
        // An extension's binary value travels as it stands.
        {"X-MS-CARDPICTURE;ENCODING=b;TYPE=JPEG:/9j/",
         "X-MS-CARDPICTURE;ENCODING=b;TYPE=JPEG:/9j/"},
        {"TEL;TYPE=HOME:123", "TEL;TYPE=HOME;VALUE=text:123"},
        {"TEL;X-VALUE=x:123", "TEL;X-VALUE=x;VALUE=text:123"},
        {"TEL;VALUE=uri:tel:123", "TEL;VALUE=uri:tel:123"},
        {"NOTE:x", "NOTE:x"},
    };
    for (const Case& c : cases) {
        const auto got = convert_photo(c.line);
        ASSERT_TRUE(got) << c.line << ": " << protocol_text(got.error());
        // Lines that need no conversion come back byte for byte, with the case of their names and
        // parameters.
        EXPECT_EQ(*got, c.converted) << c.line;
    }
    // A whole 3.0 card with a key is read, the key kept; a 4.0 card's lines are left as they
    // are.
    const auto keyed = parse_card(card("FN:A\r\nKEY;ENCODING=b:MIICajCC\r\n", "3.0"));
    ASSERT_TRUE(keyed) << protocol_text(keyed.error());
    // Index 0 is FN. This goes through parse_card, so it shows that the reader itself applies the
    // conversion.
    EXPECT_EQ(keyed->lines[1], "KEY:data:application/octet-stream;base64,MIICajCC");
    // The same TEL line in a 3.0 card would gain VALUE=text.
    EXPECT_EQ(parse_card(card("FN:A\r\nTEL;TYPE=HOME:123\r\n"))->lines[1], "TEL;TYPE=HOME:123");
}

}  // namespace
}  // namespace quillmere::vcard
