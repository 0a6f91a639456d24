/*
 * Checks the way out: writing a card's lines as folded 4.0 text, making a new card, and merging an
 * edited card into a stored one. Written text is compared byte for byte and, where a reader should
 * accept it, parsed again to prove that nothing was lost. The edit tests build both cards with the
 * reader, so fields and lines agree, except for one card put together by hand to get a control
 * character past it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillmere/vcard/vcard.hpp"
#include "vcard_test_support.hpp"

namespace quillmere::vcard {
namespace {

using namespace test_support;

// Sets the lines and leaves the other fields empty. That is enough for write_card, which is why
// the folding cases can use lines the reader would refuse.
VCard lines_card(std::vector<std::string> lines) {
    VCard c;
    c.lines = std::move(lines);
    return c;
}

// Every accepted fixture is written as its golden 4.0 text, and that text reads back to the same
// lines and fields.
TEST(VCardWrite, GoldenOutputReadsBack) {
    // Accepted fixtures only; each needs a file of the same name under golden/.
    const char* files[] = {"phone-3.0.vcf",    "webmail-3.0.vcf",    "modern-4.0.vcf",
                           "seed-juergen.vcf", "seed-bob.vcf",       "cyrus-readback-3.0.vcf",
                           "no-uid-4.0.vcf",   "lower-case-type.vcf"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const auto card = parse_card(fixture(file));
        ASSERT_TRUE(card);
        const std::string written = write_card(*card);
        EXPECT_EQ(written, fixture(std::string("golden/") + file));
        const auto again = parse_card(written);
        ASSERT_TRUE(again) << protocol_text(again.error());
        // Compares the whole card, so a field that changes on the way out and back fails even when
        // the golden text matches.
        EXPECT_EQ(*again, *card);
    }
}

TEST(VCardWrite, FoldsAtSeventyFiveOctets) {
    const std::string frame_start = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    const std::string frame_end = "END:VCARD\r\n";
    // Five octets of name and colon plus 70 letters fill one physical line exactly; the next
    // string is one octet too long.
    const std::string l75 = "NOTE:" + std::string(70, 'a');
    const std::string l76 = l75 + "b";
    struct Case {
        std::string name;
        std::string line;
        std::string written;
        // Lines no reader gives: written without a split sequence, refused when read again.
        bool readable = true;
    };
    // The limit counts octets, not characters, and leaves out the CRLF. In the continuation case
    // X: and 73 letters make 75, then a space and 74 letters make 75 again, and the last letter
    // gets a line of its own.
    const Case cases[] = {
        {"75 octets", l75, l75 + "\r\n"},
        {"76 octets", l76, l75 + "\r\n b\r\n"},
        // U+00E9 would take octets 75 and 76: it moves whole.
        {"two-octet char", "NOTE:" + std::string(69, 'a') + "\xc3\xa9",
         "NOTE:" + std::string(69, 'a') + "\r\n \xc3\xa9\r\n"},
        // A continuation line holds 74 octets after its space.
        {"continuations", "X:" + std::string(73 + 74 + 1, 'c'),
         "X:" + std::string(73, 'c') + "\r\n " + std::string(74, 'c') + "\r\n c\r\n"},
        // Bytes that start no valid sequence count one octet each; nothing past the end is read.
        {"invalid bytes", "NOTE:" + std::string(69, 'a') + "\xc3\xc3",
         "NOTE:" + std::string(69, 'a') + "\xc3\r\n \xc3\r\n", false},
        {"truncated sequence at end", "NOTE:\xe2\x82", "NOTE:\xe2\x82\r\n", false},
        // A bare carriage return never ends a physical line.
        {"carriage return at the fold", "NOTE:" + std::string(69, 'a') + "\rb",
         "NOTE:" + std::string(69, 'a') + "\r\n \rb\r\n", false},
        {"carriage returns at the fold", "NOTE:" + std::string(68, 'a') + "\r\r\rb",
         "NOTE:" + std::string(68, 'a') + "\r\r\r\n \rb\r\n", false},
    };
    for (const Case& c : cases) {
        // write_card adds the frame itself and does not ask for an FN. The reader does, so the
        // card read back below gets FN:x in front.
        EXPECT_EQ(write_card(lines_card({c.line})), frame_start + c.written + frame_end) << c.name;
        // Read back, the folded line is the line written.
        const auto back = parse_card(write_card(lines_card({"FN:x", c.line})));
        if (!c.readable) {
            EXPECT_FALSE(back) << c.name;
            continue;
        }
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->lines.at(0), "FN:x") << c.name;
        // The index is fixed by the FN line before it. The UID derived for this card comes after
        // both.
        EXPECT_EQ(back->lines.at(1), c.line) << c.name;
    }
}

TEST(VCardWrite, EscapeAndNewCard) {
    // A CRLF pair becomes one escaped line feed, not two, and the backslash of the input is
    // doubled without touching the ones that escaping adds.
    EXPECT_EQ(escape_text("a\\b\r\nc;d,e"), "a\\\\b\\nc\\;d\\,e");
    const auto made = new_card("u-1", "Doe, Jane", "jane@example.test");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made,
              "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u-1\r\nFN:Doe\\, Jane\r\n"
              "EMAIL:jane@example.test\r\nEND:VCARD\r\n");
    // An empty name is refused when the card is made, with the same message the reader gives for a
    // card without a name.
    const auto nameless = new_card("u-1", "", "jane@example.test");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(protocol_text(nameless.error()), "Contact formatted name is required");
}

std::string card_text(std::string_view body) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\n" + std::string(body) + "END:VCARD\r\n";
}

// Builds edit input through the reader, so a mistake in a test's own card text shows up with the
// reader's message.
VCard parsed(std::string_view body) {
    auto c = parse_card(card_text(body));
    EXPECT_TRUE(c) << protocol_text(c.error());
    return *c;
}

// The two TEL lines stand apart with a PHOTO between them, and X-CUSTOM has no place in the edited
// cards. That makes it visible whether lines are kept in place, moved or lost.
constexpr std::string_view kBase =
    "UID:e-1\r\nFN:Jan\r\nN:Smit;Jan;;;\r\nX-CUSTOM:keep\r\nTEL;TYPE=home:1\r\n"
    "PHOTO:data:image/png;base64,AA==\r\nTEL;TYPE=work;VALUE=text:2\r\nNOTE:old\r\n";

// Lines of a changed property leave the base and the updated card's lines for it go to the end;
// the rest stay where they were. In the first case both TEL lines go, then home:1 and 3 follow
// NOTE. PHOTO and X-CUSTOM survive although the update lacks them. TEL;TYPE=work:2 equals the
// stored TEL;TYPE=work;VALUE=text:2 in label and number, so it is no change and the stored
// spelling stays.
TEST(VCardEdit, ReplacesOnlyChangedProperties) {
    const VCard base = parsed(kBase);
    struct Case {
        std::string name;
        std::string updated;
        std::string result;
    };
    const Case cases[] = {
        {"new phone",
         "UID:e-1\r\nFN:Jan\r\nN:Smit;Jan;;;\r\nTEL;TYPE=home:1\r\nTEL:3\r\nNOTE:old\r\n",
         "UID:e-1\r\nFN:Jan\r\nN:Smit;Jan;;;\r\nX-CUSTOM:keep\r\n"
         "PHOTO:data:image/png;base64,AA==\r\nNOTE:old\r\nTEL;TYPE=home:1\r\nTEL:3\r\n"},
        {"note removed",
         "UID:e-1\r\nFN:Jan\r\nN:Smit;Jan;;;\r\nTEL;TYPE=home:1\r\nTEL;TYPE=work:2\r\n",
         "UID:e-1\r\nFN:Jan\r\nN:Smit;Jan;;;\r\nX-CUSTOM:keep\r\nTEL;TYPE=home:1\r\n"
         "PHOTO:data:image/png;base64,AA==\r\nTEL;TYPE=work;VALUE=text:2\r\n"},
        {"identical", std::string(kBase), std::string(kBase)},
        {"name and title",
         "UID:e-1\r\nFN:Jan Smit\r\nN:Smit;Jan;;;\r\nTITLE:Baas\r\nTEL;TYPE=home:1\r\n"
         "TEL;TYPE=work:2\r\nNOTE:old\r\n",
         "UID:e-1\r\nN:Smit;Jan;;;\r\nX-CUSTOM:keep\r\nTEL;TYPE=home:1\r\n"
         "PHOTO:data:image/png;base64,AA==\r\nTEL;TYPE=work;VALUE=text:2\r\nNOTE:old\r\n"
         "FN:Jan Smit\r\nTITLE:Baas\r\n"},
    };
    for (const Case& c : cases) {
        const auto edited = edit_card(base, parsed(c.updated));
        ASSERT_TRUE(edited) << c.name << ": " << protocol_text(edited.error());
        EXPECT_EQ(*edited, card_text(c.result)) << c.name;
    }
}

// An edit is refused when replacing a stored line would lose something the update does not carry:
// a group, a parameter outside the supported ones, an honorific in N or a unit in ORG.
TEST(VCardEdit, Refusals) {
    struct Case {
        std::string name;
        std::string base;
        std::string updated;
        std::string error;
    };
    const Case cases[] = {
        {"uid changes", "UID:a\r\nFN:A\r\n", "UID:b\r\nFN:A\r\n", "Contact UID cannot change"},
        {"uri phone", "UID:a\r\nFN:A\r\nTEL;VALUE=uri:tel:1\r\n", "UID:a\r\nFN:A\r\nTEL:2\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"grouped email", "UID:a\r\nFN:A\r\nitem1.EMAIL:a@x\r\n", "UID:a\r\nFN:A\r\nEMAIL:b@x\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"short parameter", "UID:a\r\nFN:A\r\nNOTE;X=1:n\r\n", "UID:a\r\nFN:A\r\nNOTE:m\r\n",
         "This property has unsupported parameters; preserve it unchanged"},
        {"honorific", "UID:a\r\nFN:A\r\nN:Smit;Jan;;Dr.;\r\n",
         "UID:a\r\nFN:A\r\nN:Smit;Piet;;;\r\n",
         "This structured property requires a more detailed editor"},
        {"org unit", "UID:a\r\nFN:A\r\nORG:Acme;Sales\r\n", "UID:a\r\nFN:A\r\nORG:Other\r\n",
         "This structured property requires a more detailed editor"},
    };
    for (const Case& c : cases) {
        const auto edited = edit_card(parsed(c.base), parsed(c.updated));
        ASSERT_FALSE(edited) << c.name;
        EXPECT_EQ(protocol_text(edited.error()), c.error) << c.name;
    }
    // The same uri phone line is kept when the phones did not change.
    const VCard uri = parsed("UID:a\r\nFN:A\r\nTEL;VALUE=uri:tel:1\r\n");
    // Only FN differs here, so the refusal depends on what changes and not on what the card
    // contains.
    EXPECT_TRUE(edit_card(uri, parsed("UID:a\r\nFN:B\r\nTEL;VALUE=uri:tel:1\r\n")));
    // A card made by other means than the reader may not pass a control character on.
    VCard made = parsed("UID:a\r\nFN:A\r\n");
    // The note field and the added line are set together, so both say that the note differs from
    // the base.
    made.note = "line1";
    made.lines.push_back("NOTE:line1\rEMAIL:evil@x.test");
    const auto edited = edit_card(parsed("UID:a\r\nFN:A\r\n"), made);
    ASSERT_FALSE(edited);
    EXPECT_EQ(protocol_text(edited.error()), "vCard contains a control character");
    // new_card has the same check: escaping the name does not make a control character acceptable.
    const auto escaped = new_card("u-1", "Jo\x1B[2J", "jo@example.test");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(protocol_text(escaped.error()), "vCard contains a control character");
}

TEST(VCardEdit, KeepUnchangedLine) {
    // The braces set all flags to false, so Tel is the only property marked as changed.
    ChangedProperties changed{};
    changed[static_cast<std::size_t>(Editable::Tel)] = true;
    // The name is compared without its group and in any case, so item1.tel counts as TEL.
    EXPECT_FALSE(keep_unchanged_line("item1.tel;type=x:1", changed));
    EXPECT_TRUE(keep_unchanged_line("EMAIL:a@x", changed));
    // A line without a colon is dropped even though it names no changed property.
    EXPECT_FALSE(keep_unchanged_line("no separator", changed));
}

}  // namespace
}  // namespace quillmere::vcard
