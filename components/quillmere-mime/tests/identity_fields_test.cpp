// The identity fields read from a header section alone, against the whole reading of the same
// bytes: a message listed by one and read by the other must be named the same.
#include <gtest/gtest.h>

#include "quillmere/mime/message.hpp"
#include "test_support.hpp"

namespace quillmere::mime {
namespace {

using test_support::bytes;
using test_support::crlf;
using test_support::parse;

// The header is written with plain line feeds; the loop below also runs it with CRLF ends against
// the same expected values.
struct Case {
    const char* name;
    std::string header;
    IdentityFields expected;
};

TEST(IdentityFieldsTest, ReadAsTheWholeMessageReadingReadsThem) {
    using contracts::model::Address;
    // Absent fields differ by type: no Message-ID is nullopt, no Subject an empty string, no From
    // an empty list. Unfolding drops the line end but keeps the blanks after it, which is why two
    // spaces stand before aus. A section may also stop at the end of the bytes, without a line
    // end.
    const std::vector<Case> cases = {
        {"plain fields, then one the reading skips",
         "Message-ID: <a1@example.test>\nSubject: Hello\nFrom: Ann <ann@example.test>\n\n",
         {"a1@example.test", "Hello", {Address{"Ann", "ann@example.test"}}}},
        {"encoded words and a folded subject",
         "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n  aus =?ISO-8859-1?Q?K=F6ln?=\n"
         "From: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.test>\nMessage-ID:\n <folded@example.test>\n\n",
         {"folded@example.test", "Grüße  aus Köln", {Address{"Zoë", "zoe@example.test"}}}},
        {"8-bit Latin-1 text through the fallback charset",
         "Subject: Caf\xe9\nFrom: \"Jos\xe9\" <jose@example.test>\n\n",
         {std::nullopt, "Café", {Address{"José", "jose@example.test"}}}},
        {"names in any case, the last field of a name wins, blanks before the colon",
         "subject: first\nSUBJECT : second\nmessage-id: <m@x>\nfrom: a@x, b@x\n\n",
         {"m@x", "second", {Address{std::nullopt, "a@x"}, Address{std::nullopt, "b@x"}}}},
        {"a group and a Message-ID without angle brackets",
         "From: Team: ann@x, Bob <bob@x>;\nMessage-ID: bare@x\n\n",
         {"bare@x", "", {Address{std::nullopt, "ann@x"}, Address{"Bob", "bob@x"}}}},
        {"no fields of its own", "X-Other: y\n\n", {std::nullopt, "", {}}},
        {"the section ends at its first empty line",
         "Subject: kept\n\nSubject: body text\nMessage-ID: <no@x>\n",
         {std::nullopt, "kept", {}}},
        {"no empty line at the end", "Subject: last", {std::nullopt, "last", {}}},
    };
    for (const auto& c : cases) {
        for (const bool crlf_ends : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crlf_ends ? ", CRLF" : ", LF"));
            const std::string header = crlf_ends ? crlf(c.header) : c.header;
            const auto read = read_identity_fields(bytes(header));
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->message_id, c.expected.message_id);
            EXPECT_EQ(read->subject, c.expected.subject);
            EXPECT_EQ(read->from, c.expected.from);
            // The table alone would let the two readers drift apart wherever it is updated for one
            // of them. Comparing the results directly ties them together, also in the case where
            // body lines after the empty line look like headers.
            const auto whole = parse(header);
            ASSERT_TRUE(whole.has_value());
            EXPECT_EQ(read->message_id, whole->header.message_id);
            EXPECT_EQ(read->subject, whole->header.subject);
            EXPECT_EQ(read->from, whole->header.from);
        }
    }
}

TEST(IdentityFieldsTest, NothingWhereTheReadingRefusesTheBytes) {
    // No bytes, only empty lines, a continuation line with nothing to continue, and a line without
    // a colon. The two readers have to refuse the same input; otherwise a message could be listed
    // by its identity and then fail to open.
    for (const std::string header : {"", "\r\n\r\n", " Subject: x\r\n", "no field here\r\n"}) {
        SCOPED_TRACE(header);
        EXPECT_FALSE(read_identity_fields(bytes(header)).has_value());
        EXPECT_FALSE(parse(header).has_value());
    }
}

}  // namespace
}  // namespace quillmere::mime
