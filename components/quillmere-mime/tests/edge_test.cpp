/*
 * Feeds messages built in the code to the reader and checks the summary or the error that comes
 * back for input at the edge of what is accepted: repeated and malformed headers, odd dates,
 * encoded bodies, bytes that are no message, and structures at the nesting and part bounds.
 * message() joins headers and a body for most tests, while nested() and siblings() build
 * multiparts of a chosen depth or width. Nearly everything goes through parse(); the fingerprint
 * test also calls parse_message itself to hand in a folder and metadata. The last test checks the
 * JSON encoders on their own.
 */
#include <gtest/gtest.h>

#include "quillmere/mime/message.hpp"
#include "test_support.hpp"

namespace quillmere::mime {
namespace {

using contracts::model::Address;
using test_support::crlf;
using test_support::parse;

// The headers have to end with a line feed of their own; the one added here then makes the empty
// line that closes the section. Without it the added one would only end the last header, and the
// body would be read as further header lines.
std::string message(std::string_view headers, std::string_view body = "Body.\n") {
    return crlf(std::string(headers) + "\n" + std::string(body));
}

TEST(MimeSummary, HeaderRules) {
    struct Case {
        std::string name;
        std::string headers;
        std::string subject;
        std::vector<Address> from;
        Importance importance;
        bool read_receipt;
        bool delivery_receipt;
    };
    const Address a{std::nullopt, "a@example.test"};
    // When a header is repeated the last one counts even if it is unusable: a second From without
    // an address leaves the list empty instead of falling back to the first. HIGH and low are
    // taken whatever their case and the blanks around them, while Urgent stays Normal. A read
    // receipt needs a header with a value. A delivery receipt needs the word true in any case, so
    // yes, 1 and true with a full stop all count as no.
    const Case cases[] = {
        {"last subject wins",
         "From: a@example.test\nSubject: A\nSubject: B\n",
         "B",
         {a},
         Importance::Normal,
         false,
         false},
        {"last From unusable",
         "From: a@example.test\nFrom: nobody here\n",
         "",
         {},
         Importance::Normal,
         false,
         false},
        {"HIGH with spaces",
         "From: a@example.test\nImportance:   HIGH  \n",
         "",
         {a},
         Importance::High,
         false,
         false},
        {"Urgent",
         "From: a@example.test\nImportance: Urgent\n",
         "",
         {a},
         Importance::Normal,
         false,
         false},
        {"lower-case name",
         "From: a@example.test\nimportance: low\n",
         "",
         {a},
         Importance::Low,
         false,
         false},
        {"read receipt",
         "From: a@example.test\nDisposition-Notification-To: a@example.test\n",
         "",
         {a},
         Importance::Normal,
         true,
         false},
        {"empty read receipt",
         "From: a@example.test\nDisposition-Notification-To:\n",
         "",
         {a},
         Importance::Normal,
         false,
         false},
        {"delivery TRUE",
         "From: a@example.test\nX-Quillmere-Delivery-Receipt: TRUE\n",
         "",
         {a},
         Importance::Normal,
         false,
         true},
        {"delivery yes",
         "From: a@example.test\nX-Quillmere-Delivery-Receipt: yes\n",
         "",
         {a},
         Importance::Normal,
         false,
         false},
        {"delivery 1",
         "From: a@example.test\nX-Quillmere-Delivery-Receipt: 1\n",
         "",
         {a},
         Importance::Normal,
         false,
         false},
        {"delivery true.",
         "From: a@example.test\nX-Quillmere-Delivery-Receipt: true.\n",
         "",
         {a},
         Importance::Normal,
         false,
         false},
    };
    for (const Case& c : cases) {
        const auto s = parse(message(c.headers));
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->header.subject, c.subject) << c.name;
        EXPECT_EQ(s->header.from, c.from) << c.name;
        EXPECT_EQ(s->importance, c.importance) << c.name;
        // The importance is held twice, as an enum and as a number in the header, and the two have
        // to agree.
        EXPECT_EQ(s->header.importance, static_cast<std::uint8_t>(c.importance)) << c.name;
        EXPECT_EQ(s->read_receipt, c.read_receipt) << c.name;
        EXPECT_EQ(s->delivery_receipt, c.delivery_receipt) << c.name;
    }
}

TEST(MimeSummary, GroupMembersWithoutTheGroupName) {
    // Team and the closing semicolon vanish from the result. The member inside the group has no
    // name of its own and so gets none, rather than inheriting the group's.
    const auto s =
        parse(message("From: a@example.test\nTo: Team: t@example.test;, Bob <b@example.test>\n"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->header.to,
              (std::vector<Address>{{std::nullopt, "t@example.test"}, {"Bob", "b@example.test"}}));
}

TEST(MimeSummary, DatesAsUtcInstants) {
    using namespace std::chrono;
    struct Case {
        std::string date;
        std::optional<contracts::model::Timestamp> sent_at;
    };
    // The offset is taken off the local time: 10:00 at +0200 is 08:00 UTC, and 10:00 at -0130 is
    // 11:30 UTC. The date in 2300 is well formed but still gives no value, just like unreadable
    // text; neither makes the message fail.
    const Case cases[] = {
        {"Tue, 01 Jul 2025 10:00:00 +0200", sys_days{2025y / July / 1} + 8h},
        {"Tue, 01 Jul 2025 10:00:00 -0130", sys_days{2025y / July / 1} + 11h + 30min},
        {"not a date", std::nullopt},
        {"Sat, 01 Jan 2300 00:00:00 +0000", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto s = parse(message("From: a@example.test\nDate: " + c.date + "\n"));
        ASSERT_TRUE(s) << c.date;
        EXPECT_EQ(s->header.sent_at, c.sent_at) << c.date;
    }
    EXPECT_EQ(parse(message("From: a@example.test\n"))->header.sent_at, std::nullopt);
}

TEST(MimeSummary, HtmlOnlyBodyAlsoGivesText) {
    const auto s = parse(message(
        "From: a@example.test\nContent-Type: text/html; charset=utf-8\n",
        "<html><head><style>p{color:red}</style><script>var x = '<p>';</script></head>"
        "<body><p>Caf&eacute; &amp; th&#233;<br>tw&#x65;e</p><div>three</div></body></html>\n"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->body_html);
    EXPECT_TRUE(s->body_html->starts_with("<html><head><style>"));
    // The text is derived from the markup when there is no plain part. Style and script contents
    // are dropped, even the tag inside the script's string; a br and the end of the paragraph each
    // become one line feed; character references are decoded by name, in decimal and in hex, so
    // 233 gives é and x65 gives e.
    EXPECT_EQ(s->body_text, "Caf\u00e9 & th\u00e9\ntwee\nthree");
    EXPECT_EQ(s->header.snippet, s->body_text);
    EXPECT_FALSE(s->header.has_attachments);
}

// A text part's transfer encoding is undone before its charset is read, whatever the size.
TEST(MimeSummary, EncodedTextBodies) {
    std::string long_text;
    // More than 200,000 bytes give about 3,500 base64 lines. The growing number shifts each line's
    // offset, so the two-byte é is sometimes split between two base64 groups or lines, and a
    // decoder that read the charset piece by piece would spoil it.
    for (int i = 0; long_text.size() < 200'000; ++i)
        long_text += "line " + std::to_string(i) + " caf\u00e9\n";
    std::string long_base64;
    {
        static constexpr char kDigits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string line;
        for (std::size_t i = 0; i < long_text.size(); i += 3) {
            // Reads 0 past the end, so a last group of one or two bytes can be packed like a full
            // one; the digits that stand for nothing are written as = below.
            const auto byte = [&](std::size_t k) {
                return k < long_text.size() ? static_cast<unsigned char>(long_text[k]) : 0u;
            };
            // Three bytes make 24 bits, cut into four digits of 6 bits. The first group, lin, is
            // 6C 69 6E, which gives the values 27, 6, 37 and 46 and so the digits bGlu.
            const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
            line += kDigits[v >> 18 & 63];
            line += kDigits[v >> 12 & 63];
            line += i + 1 < long_text.size() ? kDigits[v >> 6 & 63] : '=';
            line += i + 2 < long_text.size() ? kDigits[v & 63] : '=';
            // 76 digits, the longest base64 line MIME allows, are 19 groups or 57 bytes. The line
            // grows by 4 digits a round, so it meets 76 exactly and the equality test cannot step
            // over it.
            if (line.size() == 76) {
                long_base64 += line + "\n";
                line.clear();
            }
        }
        long_base64 += line + "\n";
    }
    struct Case {
        std::string name;
        std::string headers;
        std::string body;
        std::string text;
    };
    // Order matters here: the transfer encoding yields bytes, and only then does the charset give
    // them meaning. =E9 becomes the byte E9, which is é in Latin-1, and the = at the line end
    // joins soft and break. Without a charset, valid UTF-8 is kept as it is, and a lone E9, which
    // is not valid UTF-8, still comes out as é.
    const Case cases[] = {
        {"quoted-printable latin-1",
         "Content-Type: text/plain; charset=iso-8859-1\n"
         "Content-Transfer-Encoding: quoted-printable\n",
         "Caf=E9 au lait, soft=\nbreak\n", "Caf\u00e9 au lait, softbreak\n"},
        {"base64 utf-8",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
         "Q2Fmw6kgYXUgbGFpdAo=\n", "Caf\u00e9 au lait\n"},
        {"base64 over many lines",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
         long_base64, long_text},
        {"8bit without charset", "Content-Transfer-Encoding: 8bit\n", "Caf\u00e9\n", "Caf\u00e9\n"},
        {"8bit not UTF-8 without charset", "Content-Transfer-Encoding: 8bit\n", "Caf\xe9\n",
         "Caf\u00e9\n"},
    };
    for (const auto& c : cases) {
        const auto s =
            parse(message("From: a@example.test\nMIME-Version: 1.0\n" + c.headers, c.body));
        ASSERT_TRUE(s) << c.name;
        // The body goes in with CRLF line ends from message() and is expected back with single
        // line feeds.
        EXPECT_EQ(s->body_text, c.text) << c.name;
    }
}

TEST(MimeSummary, SnippetIsTheFirst200Characters) {
    std::string body;
    for (int i = 0; i < 150; ++i)
        body += "\u00e9";
    body += "\n";
    for (int i = 0; i < 150; ++i)
        body += "x";
    const auto s =
        parse(message("From: a@example.test\nContent-Type: text/plain; charset=utf-8\n", body));
    ASSERT_TRUE(s);
    std::string expected;
    for (int i = 0; i < 150; ++i)
        expected += "\u00e9";
    // 150 é, one line feed and 49 x make 200 characters. Counted in bytes, the cut would already
    // fall after the hundredth é, since each takes two.
    expected += "\n" + std::string(49, 'x');
    EXPECT_EQ(s->header.snippet, expected);
}

TEST(MimeSummary, NotAMessage) {
    // The explicit length of 20 keeps the NUL bytes; without it the string would end at the first
    // one.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
    // None of these starts with a header field. The empty first line closes the section before the
    // From below it is seen, the mbox line is refused although a real header follows, and the note
    // has a colon but blanks inside what would be the name.
    const std::string cases[] = {"",
                                 png,
                                 "Just a body without any header.\r\n",
                                 "\r\nFrom: a@x\r\n\r\nb",
                                 "From a@x Tue Jul  1 10:00:00 2025\nFrom: a@x\n\nb",
                                 "Note to self: buy milk\n"};
    for (const std::string& raw : cases) {
        const auto s = parse(raw);
        ASSERT_FALSE(s) << raw;
        EXPECT_EQ(s.error(), ProviderError::protocol("Not a valid MIME message"));
        // Both entry points have to refuse the same bytes with the same error, or a message could
        // be counted that cannot be read.
        EXPECT_EQ(count_attachments(bytes(raw)).error(), s.error()) << raw;
    }
}

TEST(MimeSummary, HeaderSectionAlone) {
    // crlf() is called directly, so no empty line follows the headers. The end of the bytes then
    // closes the section, and the body is empty, not an error.
    const auto s =
        parse(crlf("From: Ann <a@example.test>\nSubject: Only headers\nMessage-ID: <m@x>\n"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->header.subject, "Only headers");
    EXPECT_EQ(s->header.message_id, "m@x");
    EXPECT_EQ(s->body_text, "");
}

// Each round appends a container's header and opening boundary to head and puts its closing
// boundary in front of tail, so that the innermost container closes first. With depth 2 the order
// is open b0, open b1, the PDF, close b1, close b0.
std::string nested(std::size_t depth) {
    std::string head = "From: a@example.test\r\n";
    std::string tail;
    for (std::size_t i = 0; i < depth; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--" + tail;
    }
    return head + "Content-Type: application/pdf\r\n\r\nx" + tail + "\r\n";
}

std::string siblings(std::size_t count) {
    std::string s = "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=s\r\n\r\n";
    for (std::size_t i = 0; i < count; ++i)
        s += "--s\r\nContent-Type: application/pdf\r\n\r\nx\r\n";
    return s + "--s--\r\n";
}

TEST(MimeSummary, NestingAndPartBounds) {
    struct Case {
        std::string name;
        std::string raw;
        bool accepted;
    };
    // The container counts as a part too: 4095 siblings and their container make 4096, the largest
    // number accepted, and one sibling more is refused. For nesting only the containers count, so
    // the PDF inside 64 of them is still within the bound.
    const Case cases[] = {
        {"64 containers", nested(kMaxNesting), true},
        {"65 containers", nested(kMaxNesting + 1), false},
        {"5000 containers", nested(5000), false},
        {"4095 siblings", siblings(kMaxParts - 1), true},
        {"4096 siblings", siblings(kMaxParts), false},
    };
    for (const Case& c : cases) {
        const auto s = parse(c.raw);
        EXPECT_EQ(s.has_value(), c.accepted) << c.name;
    }
    // Ids start at 0 with the outermost container, so 64 containers take 0 to 63 and the PDF gets
    // 64.
    EXPECT_EQ(parse(nested(kMaxNesting))->header.attachments.back().part_id,
              std::to_string(kMaxNesting));
}

TEST(MimeSummary, FingerprintAndMeta) {
    using namespace std::chrono;
    const std::string raw = message("From: a@example.test\n");
    // The keywords are given out of order and with $b twice; the summary is expected to hold each
    // once, as a set.
    const contracts::model::MessageMeta meta{
        sys_days{2024y / May / 1} + 9h, {.seen = true}, {"$b", "$a", "$b"}};
    const contracts::identity::RemoteRef folder{
        contracts::identity::LocalId::from_row_id(3).value(), "INBOX", "7"};
    const auto s = parse_message(test_support::bytes(raw), folder, meta);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->header.folder, folder);
    EXPECT_EQ(s->header.remote, folder);
    EXPECT_EQ(s->header.received_at, meta.received_at);
    EXPECT_EQ(s->header.flags, meta.flags);
    EXPECT_EQ(s->header.keywords, (std::set<std::string>{"$a", "$b"}));
    EXPECT_EQ(s->header.size, raw.size());
    // The fingerprint is the SHA-256 of the raw bytes alone. Folder, flags and keywords do not
    // enter it, so the same message keeps its fingerprint when they change.
    EXPECT_EQ(s->fingerprint, contracts::support::sha256(raw));
    EXPECT_EQ(parse(raw)->fingerprint, s->fingerprint);
    std::string changed = raw;
    // Replaces the last line feed of the body, so the headers stay as they were and one changed
    // body byte has to be enough.
    changed.back() = '!';
    EXPECT_NE(parse(changed)->fingerprint, s->fingerprint);
}

TEST(MimeSummary, JsonEncoders) {
    EXPECT_EQ(string_list_to_json({}), "[]");
    const std::vector<std::string> two{"$seen", "a\"b"};
    EXPECT_EQ(string_list_to_json(two), R"(["$seen","a\"b"])");
    // A missing name is written as null and its key is kept, so an unnamed address has the same
    // shape as a named one.
    const std::vector<Address> addresses{{std::nullopt, "a@x"}, {"B", "b@x"}};
    EXPECT_EQ(addresses_to_json(addresses),
              R"([{"name":null,"email":"a@x"},{"name":"B","email":"b@x"}])");
    EXPECT_EQ(attachments_to_json({}), "[]");
}

}  // namespace
}  // namespace quillmere::mime
