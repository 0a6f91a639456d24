/*
 * Checks how the raw UIDL and LIST bodies of a POP3 server become one inventory, keyed by unique
 * id, and what is built around it: a signature over the ids, and the cursor and checkpoint texts
 * that carry a signature. It also covers how a message gets its date from its headers. All
 * functions under test get their input as arguments, the present time included, so results do not
 * depend on a server or on the clock.
 */
#include "quillmere/imap/pop3_inventory.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/pop3_checkpoint.hpp"

namespace quillmere::imap::pop3_inventory_tests {
namespace {

using namespace pop3;
using contracts::model::Timestamp;

// The result is taken without a check, so pass only well-formed times with an offset.
Timestamp at(std::string_view rfc3339) {
    return contracts::json::parse_rfc3339(rfc3339).value();
}

TEST(Pop3Inventory, ListingsAreJoinedAndJudgedListFirst) {
    // Both texts are bare listing bodies, without the status line and the closing dot.
    struct Case {
        std::string name;
        std::string uidl;
        std::string list;
        std::optional<std::string> error;  // none: accepted
    };
    // 70 characters is the longest unique id POP3 allows; a row below adds one more.
    const std::string id70(70, 'u');
    // Several LIST rows leave UIDL empty. Joining them would report a changed inventory, so
    // getting the LIST error shows that each line is judged before the two are compared. The
    // accepted row with "+1" shows the tolerance: a plus sign, tabs or several spaces, and no line
    // end on the last line. 4294967296 is 2^32, one past the 32-bit range.
    const std::vector<Case> cases = {
        {"empty maildrop", "", "", std::nullopt},
        {"plus sign, tabs and a last line without line feed", "+1\ta\r\n2  b", "1 10\r\n+2\t20",
         std::nullopt},
        {"unique id of 70 characters", "1 " + id70 + "\r\n", "1 5\r\n", std::nullopt},
        {"unique id of 71 characters", "1 " + id70 + "v\r\n", "1 5\r\n", "Invalid POP3 UIDL"},
        {"unique id with DEL", "1 a\x7F\r\n", "1 5\r\n", "Invalid POP3 UIDL"},
        {"unique id with a space is not a duplicate", "1 a b\r\n", "1 5\r\n", "Invalid POP3 UIDL"},
        {"missing unique id", "1\r\n", "1 5\r\n", "Invalid POP3 UIDL"},
        {"repeated unique id", "1 a\r\n2 a\r\n", "1 5\r\n2 6\r\n", "Duplicate POP3 UIDL"},
        {"repeated UIDL number", "1 a\r\n1 b\r\n", "1 5\r\n2 6\r\n", "Duplicate POP3 UIDL"},
        {"LIST number 0", "", "0 5\r\n", "Invalid POP3 message index"},
        {"LIST negative number", "", "-1 5\r\n", "Invalid POP3 message index"},
        {"empty LIST line", "", "1 5\r\n\r\n", "Invalid POP3 message index"},
        {"LIST number beyond 32 bits", "", "4294967296 5\r\n", "Invalid POP3 message index"},
        {"missing size", "", "1\r\n", "Invalid POP3 message size"},
        {"malformed size", "", "1 5k\r\n", "Invalid POP3 message size"},
        {"LIST third field", "1 a\r\n", "1 5 x\r\n",
         "POP3 LIST line has more than a number and a size"},
        {"LIST number twice", "1 a\r\n", "1 5\r\n1 6\r\n", "Duplicate POP3 inventory entry"},
        {"UIDL number LIST does not name", "1 a\r\n2 b\r\n", "1 5\r\n",
         "POP3 inventory changed during retrieval"},
        {"LIST number UIDL does not name", "1 a\r\n", "1 5\r\n2 6\r\n",
         "POP3 inventory changed during retrieval"},
        {"LIST not UTF-8", "1 a\r\n", "1 5\xFF\r\n", "Invalid POP3 inventory"},
        {"UIDL not UTF-8", "1 \xC3\r\n", "1 5\r\n", "Invalid POP3 UIDL inventory"},
        {"both broken: LIST reported", "x\r\n", "1\r\n", "Invalid POP3 message size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inventory = parse_inventory(c.uidl, c.list);
        if (c.error) {
            ASSERT_FALSE(inventory.has_value());
            EXPECT_EQ(inventory.error(), ProviderError::protocol(*c.error));
        } else {
            EXPECT_TRUE(inventory.has_value()) << inventory.error().message();
        }
    }
    // The key is the unique id and the value is message number and size: "2  b" and "+2\t20" meet
    // on number 2 and give b with {2, 20}.
    const auto joined = parse_inventory("+1\ta\r\n2  b", "1 10\r\n+2\t20").value();
    EXPECT_EQ(joined, (Inventory{{"a", {1, 10}}, {"b", {2, 20}}}));
}

TEST(Pop3Inventory, BoundOfOneHundredThousandEntries) {
    std::string uidl;
    std::string list;
    // Ids and numbers are all distinct, so only the count can cause the refusal.
    for (int i = 1; i <= 100'001; ++i) {
        const std::string n = std::to_string(i);
        uidl += n + " u" + n + "\r\n";
        list += n + " 1\r\n";
    }
    EXPECT_EQ(parse_inventory(uidl, list).error(),
              ProviderError::protocol("POP3 inventory exceeds its bounded source limit"));
    // The space in the pattern matters: in the UIDL text the id "u100001" is followed by a line
    // end, so the match is the number that opens the last line. Cutting both texts there leaves
    // exactly 100,000 entries, which is still accepted.
    const auto last = uidl.rfind("100001 ");
    const auto last_list = list.rfind("100001 ");
    EXPECT_EQ(parse_inventory(uidl.substr(0, last), list.substr(0, last_list))->size(), 100'000u);
}

TEST(Pop3Inventory, SignatureAndCursorEscapeQuotesAndBackslashes) {
    const std::vector<std::string> uids = {"a\"b", "c\\d"};
    EXPECT_EQ(encode_uidl_list(uids), R"(["a\"b","c\\d"])");
    EXPECT_EQ(encode_uidl_list({}), "[]");
    const Inventory inventory{{"a\"b", {1, 1}}, {"c\\d", {2, 1}}};
    // The digest covers the JSON list of ids and nothing else. Message numbers and sizes do not
    // enter, so an inventory that differs only in those keeps its signature.
    EXPECT_EQ(
        inventory_signature(inventory).value(),
        contracts::support::hex_encode_digest(contracts::support::sha256(R"(["a\"b","c\\d"])")));
    // An empty maildrop has a signature too, that of "[]".
    EXPECT_EQ(inventory_signature({}).value(),
              contracts::support::hex_encode_digest(contracts::support::sha256("[]")));

    // The cursor is exactly three strings, the last one a unique id. Trailing whitespace is
    // accepted, but more text, another count or a number in place of a string is not.
    const auto cursor = encode_cursor("INBOX", "sig", "c\\d\"");
    EXPECT_EQ(cursor, R"(["INBOX","sig","c\\d\""])");
    EXPECT_EQ(parse_cursor(cursor + " \r\n")->at(2), "c\\d\"");
    for (std::string bad : {"[]", R"(["INBOX","sig"])", R"(["INBOX","sig","x"] x)",
                            R"(["INBOX","sig","x","y"])", R"(["INBOX","sig",3])", "", "{}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_cursor(bad).has_value());
    }
}

TEST(Pop3Inventory, ReceiveTimeFromHeaders) {
    struct Case {
        std::string name;
        std::string header;
        std::optional<std::string> utc;
    };
    // The date is what follows the last semicolon of a Received field, so the one inside "(x; y)"
    // does no harm. The first field with a readable date wins, counted from the top, and the field
    // name may be in capitals. Times are turned into UTC: 10:00 at +0200 is 08:00, 12:00 EST is
    // 17:00, and 10:00 at +2359 is 10:01 on the day before. An offset of 24 hours is refused.
    const std::vector<Case> cases = {
        {"topmost readable Received wins",
         "Received: from a by b; Tue, 1 Jul 2025 10:00:00 +0200\r\n"
         "Received: from c by d; Mon, 30 Jun 2025 09:00:00 +0000\r\n",
         "2025-07-01T08:00:00Z"},
        {"unreadable upper Received falls to the lower one",
         "Received: from a by b; not a date\r\nRECEIVED: x; 30 Jun 2025 09:00:00 GMT\r\n",
         "2025-06-30T09:00:00Z"},
        {"folded Received, date after the last semicolon",
         "Received: from a (x; y) by b;\r\n\tWed, 2 Jul 2025 01:02:03 -0100\r\nSubject: s\r\n",
         "2025-07-02T02:02:03Z"},
        {"obsolete zone name", "Received: by b; 3 Jul 2025 12:00:00 EST\n", "2025-07-03T17:00:00Z"},
        {"two-digit year", "Received: x; 1 Jan 99 10:00:00 +0000\r\n", "1999-01-01T10:00:00Z"},
        {"no seconds", "Received: x; 2 Feb 2022 08:00 +0100\r\n", "2022-02-02T07:00:00Z"},
        {"zone UT", "Received: x; 5 Mar 2021 10:00:00 UT\r\n", "2021-03-05T10:00:00Z"},
        {"offset just under a day", "Received: x; 5 Mar 2021 10:00:00 +2359\r\n",
         "2021-03-04T10:01:00Z"},
        {"offset of a whole day", "Received: x; 5 Mar 2021 10:00:00 +2400\r\n", std::nullopt},
        {"no semicolon", "Received: by b Thu, 3 Jul 2025 12:00:00 +0000\r\n", std::nullopt},
        {"no Received at all", "Date: Thu, 3 Jul 2025 12:00:00 +0000\r\n", std::nullopt},
        {"X-Received does not count", "X-Received: by b; 3 Jul 2025 12:00:00 +0000\r\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto date = received_date_from_headers(c.header);
        if (c.utc) {
            ASSERT_TRUE(date.has_value());
            // Comparing the written form also checks that the offset has been worked in.
            EXPECT_EQ(contracts::json::format_rfc3339(*date), *c.utc);
        } else {
            EXPECT_FALSE(date.has_value());
        }
    }
    // One order for every caller: Received, then Date, then now.
    const auto now = at("2026-01-01T00:00:00Z");
    // The three times differ, so each result tells which source it came from.
    const auto sent = at("2024-02-02T00:00:00Z");
    EXPECT_EQ(message_date("Received: x; 1 Jan 2020 00:00:00 +0000\r\n", sent, now),
              at("2020-01-01T00:00:00Z"));
    EXPECT_EQ(message_date("Subject: x\r\n", sent, now), sent);
    EXPECT_EQ(message_date(std::nullopt, std::nullopt, now), now);
    // Only the last one takes the time of reading.
    EXPECT_TRUE(tells_arrival("Received: x; 1 Jan 2020 00:00:00 +0000\r\n", std::nullopt));
    EXPECT_TRUE(tells_arrival("Subject: x\r\n", sent));
    // With neither a readable Received nor a Date, message_date would return the time of reading,
    // which says nothing about arrival.
    EXPECT_FALSE(tells_arrival("Subject: x\r\n", std::nullopt));
    EXPECT_FALSE(tells_arrival(std::nullopt, std::nullopt));
}

TEST(Pop3Checkpoint, ReadingWritingAndFit) {
    // The signature and the id hold a quote and a backslash to check the escapes. The half second
    // is written as ".500" and must read back as the same time.
    Checkpoint written{"INBOX", "s\"ig", "u\\1", 30, at("2025-02-08T00:00:00.5Z")};
    const std::string text = encode_checkpoint(written);
    EXPECT_EQ(text, R"({"folder":"INBOX","signature":"s\"ig","after":"u\\1","days":30,)"
                    R"("cutoff":"2025-02-08T00:00:00.500Z"})");
    EXPECT_EQ(parse_checkpoint(" " + text + "\n"), written);
    // Absent values are written as null and not left out.
    EXPECT_EQ(encode_checkpoint({"INBOX", "s", std::nullopt, std::nullopt, std::nullopt}),
              R"({"folder":"INBOX","signature":"s","after":null,"days":null,"cutoff":null})");

    // The object form takes its members in any order, ignores unknown ones and lets all but folder
    // and signature be missing. A repeated member is refused. The array form has no names to go
    // by, so it needs exactly five values. 65536 is one more than 16 bits hold, and a cutoff
    // without an offset names no definite moment.
    const std::vector<std::pair<std::string, bool>> readings = {
        {R"({"signature":"s","folder":"INBOX","extra":{"deep":[1,2]}})", true},
        {R"(["INBOX","s",null,7,"2025-01-01T01:00:00+01:00"])", true},
        {R"({"folder":"INBOX"})", false},
        {R"({"folder":"INBOX","signature":"s","days":1,"days":1})", false},
        {R"(["INBOX","s",null,null])", false},
        {R"(["INBOX","s",null,null,null,null])", false},
        {R"({"folder":null,"signature":"s"})", false},
        {R"({"folder":"INBOX","signature":"s","days":65536})", false},
        {R"({"folder":"INBOX","signature":"s","cutoff":"2025-01-01T00:00:00"})", false},
        {R"({"folder":"INBOX","signature":"s"} x)", false},
        {"  ", false},
    };
    for (const auto& [reading, ok] : readings) {
        SCOPED_TRACE(reading);
        EXPECT_EQ(parse_checkpoint(reading).has_value(), ok);
    }
    // 01:00 at +01:00 is midnight UTC: equal moments compare equal, whatever offset they were
    // written with.
    EXPECT_EQ(parse_checkpoint(R"(["INBOX","s",null,7,"2025-01-01T01:00:00+01:00"])")->cutoff,
              at("2025-01-01T00:00:00Z"));

    const Checkpoint thirty{"INBOX", "s", std::nullopt, 30, at("2025-02-08T00:00:00Z")};
    struct Fit {
        std::string name;
        ListingBound bound;
        bool mismatch;
    };
    // The number of days must be the same and the cutoff must not lie before the checkpoint's. A
    // 30-day period asked for a day later moves its cutoff from 8 to 9 February and still fits. A
    // cutoff of 7 February, or none, would take in older messages than the checkpoint's listing
    // did.
    const std::vector<Fit> fits = {
        {"same bound", {at("2025-02-08T00:00:00Z"), 30}, false},
        {"later cutoff of the same period", {at("2025-02-09T00:00:00Z"), 30}, false},
        {"31 days", {at("2025-02-09T00:00:00Z"), 31}, true},
        {"earlier cutoff", {at("2025-02-07T00:00:00Z"), 30}, true},
        {"no cutoff", {std::nullopt, 30}, true},
    };
    for (const auto& f : fits) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(checkpoint_mismatch(thirty, f.bound), f.mismatch);
    }
    // Without a checkpoint there is nothing to contradict, so no mismatch is reported.
    EXPECT_FALSE(checkpoint_mismatch(std::nullopt, {}));
    // Signature and bound play no part here: a folder other than INBOX is enough.
    EXPECT_TRUE(checkpoint_mismatch(Checkpoint{"Other", "s"}, {}));
    // A checkpoint made with a cutoff does not fit a listing without one, even when neither gives
    // a number of days.
    EXPECT_TRUE(checkpoint_mismatch(
        Checkpoint{"INBOX", "s", std::nullopt, std::nullopt, at("2025-02-08T00:00:00Z")}, {}));
}

}  // namespace
}  // namespace quillmere::imap::pop3_inventory_tests
