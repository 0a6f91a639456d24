/*
 * Holds two text codecs to exact forms: message references, which are JSON arrays of a folder name
 * and two numbers, and folder names in modified UTF-7. Many checks are round trips, so that
 * encoder and decoder must undo each other as well as match their samples. Refusals are compared
 * as whole error values, so a change in the wording fails here too. The tests share no state and
 * can run in any order.
 */
#include "quillmere/imap/message_ref.hpp"

#include <gtest/gtest.h>

namespace quillmere::imap::mail {
namespace {

TEST(MessageReference, WritesCompactJsonAndReadsItBack) {
    EXPECT_EQ(encode_message_reference("INBOX", 7, 42), R"(["INBOX",7,42])");
    // Quote and backslash are the characters that need a JSON escape here. 4294967295 is the
    // largest 32-bit value; the next test refuses 4294967296, one more.
    const std::string odd = "a\"b\\c";
    const std::string text = encode_message_reference(odd, 4294967295u, 1);
    EXPECT_EQ(text, R"(["a\"b\\c",4294967295,1])");
    auto back = decode_message_reference(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (ImapMessageRef{odd, 4294967295u, 1}));
    // UTF-8 for "Ärger". Only the round trip is checked, so the written form of non-ASCII text is
    // left open.
    const std::string raw_utf8 = "Projecten/\xc3\x84rger";
    EXPECT_EQ(decode_message_reference(encode_message_reference(raw_utf8, 3, 9))->folder, raw_utf8);
}

TEST(MessageReference, AcceptsWhitespaceAndRefusesEverythingElse) {
    for (std::string_view ok : {R"( [ "INBOX" , 7 , 9 ] )", "[\"INBOX\",7,9]\n"}) {
        auto got = decode_message_reference(ok);
        ASSERT_TRUE(got.has_value()) << ok;
        EXPECT_EQ(*got, (ImapMessageRef{"INBOX", 7, 9}));
    }
    // The text must be JSON and the values must make sense. "07" is not a JSON number, while the
    // raw literal with \t is valid JSON whose folder decodes to a name with a tab, a control
    // character. Zero is refused in either number.
    for (std::string_view bad :
         {R"(["INBOX",0,9])", R"(["INBOX",7,0])", R"(["",7,9])", R"(["INBOX",7])",
          R"(["INBOX",7,9,1])", R"(["INBOX",7,-9])", R"(["INBOX",7,9.0])",
          R"(["INBOX",7,4294967296])", R"(["INBOX",7,9]x)", R"({"folder":"INBOX"})",
          R"(["a\tb",7,9])", R"(["INBOX",07,9])", R"([7,"INBOX",9])", "", "[\"a\xc2\x85\",1,1]"}) {
        auto got = decode_message_reference(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), ProviderError::protocol("Invalid IMAP message reference")) << bad;
    }
}

TEST(MessageReference, ManyUidsAscending) {
    // The set sorts its elements, so 9, 1, 5 is walked as 1, 5, 9.
    const std::set<std::uint32_t> uids = {9, 1, 5};
    EXPECT_EQ(references_for_uid_set("F", 2, uids),
              (std::vector<std::string>{R"(["F",2,1])", R"(["F",2,5])", R"(["F",2,9])"}));
    // The range starts at the second element, which leaves 5 and 9.
    EXPECT_EQ(collect_message_references("F", 2, std::next(uids.begin()), uids.end()).size(), 2u);
    EXPECT_EQ(uids_to_strings({1, 5, 9}), (std::vector<std::string>{"1", "5", "9"}));
}

// Shortest form only, so that two raw names never share one display name: every name that
// decodes is exactly what the encoder writes for its decoded text.
TEST(FolderName, DecodesOnlyTheShortestModifiedUtf7) {
    // A section packs UTF-16 units into base64 with "," in place of "/" and no padding. "APw" is
    // the bits 000000 001111 110000: 00FC, which is "ü", and two spare zero bits. "2D3eAA" holds
    // the surrogate pair D83D DE00 for one emoji. Two sections may stand in one name when literal
    // text, here "&-", lies between them.
    const std::pair<std::string_view, std::string_view> good[] = {
        {"Entw&APw-rfe", "Entw\xc3\xbcrfe"},
        {"&-", "&"},
        {"&ZeVnLIqe-", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {"&2D3eAA-", "\xf0\x9f\x98\x80"},
        {"&Jjo-!", "\xe2\x98\xba!"},
        {"Projecten/&AMQ-rger", "Projecten/\xc3\x84rger"},
        {"&AOQA,A-", "\xc3\xa4\xc3\xbc"},
        {"&AOQ-&-&APw-", "\xc3\xa4&\xc3\xbc"},
        {"Reports &- Stats", "Reports & Stats"},
    };
    for (const auto& [raw, decoded] : good) {
        auto got = decode_folder_name(raw);
        ASSERT_TRUE(got.has_value()) << raw;
        EXPECT_EQ(*got, decoded) << raw;
        EXPECT_EQ(encode_folder_name(decoded).value(), raw);
    }
    // Of the rows without a note, "&AP,-" gives 00FF but leaves the spare bits 11 where zeros are
    // due, "&2D0-" is a high surrogate alone and "&3gA-" a low one, and "&AP-" has 12 bits where a
    // unit needs 16.
    for (std::string_view bad : {
             "Inbox&",       "&AP/-", "&APw=-", "&AGF-", "&AP,-", "&2D0-",
             "&3gA-",        "&A-",   "&AAk-",  "a\tb",  "&AP-",  "R&D",
             "&AGE-",         // "a", which goes as itself
             "&ACY-",         // "&", which goes as "&-"
             "&ACA-",         // a space
             "&AOQ-&APw-",    // two sections where one does
             "&AIU-",         // U+0085, a control character
             "Raw \xc3\xa4",  // 8-bit bytes outside a section
             "\x80",         "a\x7f", "a\rb",
         }) {
        auto got = decode_folder_name(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), ProviderError::protocol("Invalid IMAP folder encoding")) << bad;
    }
}

TEST(FolderName, EncodesRunsOfNonPrintableCharactersAsOneSection) {
    // "ü€" becomes 00FC 20AC, 32 bits in six base64 characters. One section each would give text
    // that the decoder refuses.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Entw\xc3\xbcrfe", "Entw&APw-rfe"},
        {"A&B", "A&-B"},
        {"\xc3\xbc\xe2\x82\xac", "&APwgrA-"},
        {"\xf0\x9f\x98\x80", "&2D3eAA-"},
        {"Sent", "Sent"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
    };
    for (const auto& [name, raw] : cases) {
        EXPECT_EQ(encode_folder_name(name).value(), raw) << raw;
    }
    for (std::string_view name :
         {"Projecten/\xc3\x84rger", "Reports & Stats", "\xf0\x9f\x98\x80 x"}) {
        EXPECT_EQ(decode_folder_name(encode_folder_name(name).value()).value(), name);
    }
    // What the decoder refuses the encoder never writes.
    for (std::string_view bad :
         {"a\tb", "\x01", "a\x7f", "\xc2\x85", "\xc3", "\xff", "\xed\xa0\x80"}) {
        // The last three inputs are not valid UTF-8: a sequence cut short, a byte that UTF-8 never
        // uses, and the surrogate D800 written as three bytes.
        auto got = encode_folder_name(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), ProviderError::protocol("Invalid folder name")) << bad;
    }
}

TEST(FolderName, DisplaysAnUndecodableNameAsTheServerWroteIt) {
    // A name that does not decode is shown raw, with U+FFFD (ef bf bd) for each invalid byte or
    // control character; the two bytes of U+0085 give one replacement. The literals are split
    // before "b" because it is a hex digit and would be read as part of the escape.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Entw&APw-rfe", "Entw\xc3\xbcrfe"},
        {"R&D", "R&D"},
        {"&2D0-", "&2D0-"},
        {"&AGE-", "&AGE-"},
        {"Raw \xc3\xa4", "Raw \xc3\xa4"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"a\tb",
         "a\xef\xbf\xbd"
         "b"},
        {"\xc2\x85", "\xef\xbf\xbd"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(folder_display_name(raw), shown) << raw;
    }
}

}  // namespace
}  // namespace quillmere::imap::mail
