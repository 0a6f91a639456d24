/*
 * Pins the stored text of the mail, calendar and DAV sync checkpoints, and the rules for reading
 * it back. Each format is tested the same way: a token is encoded and compared as text, decoded,
 * and then tried with damaged input. Writing is strict about member order and spelling, while
 * reading accepts members in a different order. Encoding errors are ProviderError values with a
 * fixed message, whereas decoding errors are matched by a part of their text. Because checkpoints
 * are text that is read back later, a change that breaks these comparisons can also make existing
 * ones unreadable.
 */
#include "wire/sync_tokens.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/json/datetime.hpp"

namespace quillmere::jmap {
namespace {

using contracts::model::SyncWindow;
using contracts::provider::ProviderError;

// Calls value() so that a mistyped time in a test stops it at once and does not go on with a wrong
// instant.
contracts::model::Timestamp at(std::string_view text) {
    return contracts::json::parse_rfc3339(text).value();
}

TEST(MailSyncTokenTest, WritesTheExactTextAndReadsItBack) {
    sync::Token token;
    token.account = "a1";
    token.folder = "m7";
    token.window = SyncWindow::last_days(30);
    token.query = "q9";
    token.email = "s4";
    // Given with an offset of one hour and written in UTC, so 09:00+01:00 becomes 08:00Z. The
    // round trip still compares equal because it is the same instant.
    token.cutoff = at("2025-01-31T09:00:00+01:00");
    const std::string text = sync::encode_token(token).value();
    // The unset after is written as null and not left out.
    EXPECT_EQ(text,
              R"({"version":1,"account":"a1","folder":"m7","window":{"Days":30},"after":null,)"
              R"("query":"q9","email":"s4","cutoff":"2025-01-31T08:00:00Z"})");
    EXPECT_EQ(sync::decode_token(text).value(), token);

    // The token is reused with the optional times swapped: after is now set and cutoff is not. The
    // window without a limit is written as the bare string All, where the one in days was an
    // object.
    token.window = SyncWindow::all();
    token.after = at("2025-03-01T08:00:00.250Z");
    token.cutoff.reset();
    token.folder = "Ordner \"ä\"\n\x01";
    const std::string second = sync::encode_token(token).value();
    EXPECT_NE(second.find(R"("window":"All","after":"2025-03-01T08:00:00.250Z")"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find(R"("folder":"Ordner \"ä\"\n\u0001")"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("cutoff":null})"), std::string::npos) << second;
    EXPECT_EQ(sync::decode_token(second).value(), token);

    // The byte 0xFF cannot occur in UTF-8. Encoding fails here and does not substitute a
    // character, which would store a different value from the one given.
    token.email = "\xff";
    ASSERT_FALSE(sync::encode_token(token));
    EXPECT_EQ(sync::encode_token(token).error(),
              ProviderError::protocol("Cannot encode JMAP sync token"));
}

TEST(MailSyncTokenTest, ReadingRules) {
    // The members shared by most cases, without braces, so that each case can add account and
    // email, or leave them out, and close the object itself.
    const std::string base = R"("version":1,"folder":"f","window":"All","query":"q")";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Unknown members are skipped, however deeply nested, but a repeated known one is refused.
    // When both account and email are absent, account is reported. The version must be written as
    // an integer: 1.0 and 1e0 have the wrong type, while 256 and -1 have the right type and a
    // value out of range. An array is judged by its length and not refused for being an array.
    const Case cases[] = {
        {"{" + base + R"(,"account":"a","email":"e"})", ""},
        {" {" + base + R"(,"email":"e","account":"a","x":{"y":[1,{"z":null}]}} )" + "\n", ""},
        {"{" + base + "}", "missing field `account`"},
        {"{" + base + R"(,"account":"a"})", "missing field `email`"},
        {"{" + base + R"(,"account":"a","account":"b","email":"e"})", "duplicate field `account`"},
        {"{" + base + R"(,"account":"a","email":"e"}})", "trailing"},
        {R"({"version":1.0,"account":"a","folder":"f","window":"All","query":"q","email":"e"})",
         "invalid type"},
        {R"({"version":1e0,"account":"a","folder":"f","window":"All","query":"q","email":"e"})",
         "invalid type"},
        {R"({"version":256,"account":"a","folder":"f","window":"All","query":"q","email":"e"})",
         "invalid value"},
        {R"({"version":-1,"account":"a","folder":"f","window":"All","query":"q","email":"e"})",
         "invalid value"},
        {"{" + base + R"(,"account":7,"email":"e"})",
         "invalid type: integer `7`, expected a string"},
        {"{" + base + R"(,"account":"a","email":"e","after":"yesterday"})", "input"},
        {"[1]", "invalid length"},
    };
    for (const auto& c : cases) {
        auto token = sync::decode_token(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(token) << c.text << ": " << token.error().to_string();
            EXPECT_EQ(token->account, "a");
            // Neither accepted text has after or cutoff, so these two may be absent, unlike
            // account and email.
            EXPECT_FALSE(token->after);
            EXPECT_FALSE(token->cutoff);
        } else {
            ASSERT_FALSE(token) << c.text;
            // Looks for a part of the message only, so the reader may add details such as a
            // position.
            EXPECT_NE(token.error().message.find(c.error), std::string::npos)
                << c.text << ": " << token.error().message;
        }
    }
}

TEST(SyncWindowFormTest, ReadsTheTwoVariants) {
    // All may be a string or an object holding null, but Days needs its number and so has only the
    // object form. The count has to fit 16 bits: 65535 is read, 65536 is not, and zero is allowed.
    // An object with both variants is refused, as it would not say which one applies.
    const std::pair<std::string_view, std::optional<SyncWindow>> cases[] = {
        {R"("All")", SyncWindow::all()},
        {R"({"All":null})", SyncWindow::all()},
        {R"({"Days":65535})", SyncWindow::last_days(65535)},
        {R"({"Days":0})", SyncWindow::last_days(0)},
        {R"({"Days":65536})", std::nullopt},
        {R"({"Days":-1})", std::nullopt},
        {R"({"Days":1.5})", std::nullopt},
        {R"("Days")", std::nullopt},
        {R"("Weeks")", std::nullopt},
        {R"({"Days":1,"All":null})", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        contracts::json::Reader reader(text);
        auto window = wire::deserialize_sync_window(reader);
        // The window reader stops after its own value, so finish is needed to catch text left
        // behind it. Leftover text is turned into a failure to let the table treat both alike.
        if (window && !reader.finish())
            window = std::unexpected(contracts::json::Error{});
        if (want) {
            ASSERT_TRUE(window) << text << ": " << window.error().to_string();
            EXPECT_EQ(*window, *want) << text;
        } else {
            EXPECT_FALSE(window) << text;
        }
    }
}

TEST(CalendarSyncTokenTest, IdsAreASortedSet) {
    calendar_sync::Token token;
    token.account = "a";
    token.calendar = "c";
    token.from = at("2025-01-01T00:00:00Z");
    // The single microsecond checks that six digits are written when they are needed, next to a
    // whole second with none.
    token.to = at("2026-01-01T00:00:00.000001Z");
    token.state = "s1";
    EXPECT_EQ(calendar_sync::encode_token(token).value(),
              R"({"version":2,"account":"a","calendar":"c","from":"2025-01-01T00:00:00Z",)"
              R"("to":"2026-01-01T00:00:00.000001Z","state":"s1","ids":[]})");

    // The members come in the reverse of the written order, and b is listed twice. The ids end up
    // as the set a, b, and 01:00+01:00 is read as midnight UTC.
    auto read = calendar_sync::decode_token(
        R"({"ids":["b","a","b"],"state":"s","to":"2026-01-01T01:00:00+01:00",)"
        R"("from":"2025-01-01T00:00:00Z","calendar":"c","account":"a","version":2})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->ids, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(read->to, at("2026-01-01T00:00:00Z"));
    // Compares the text from the ids member to the end, which shows that the ids are written back
    // sorted and without the repeat.
    EXPECT_EQ(calendar_sync::encode_token(*read).value().substr(
                  calendar_sync::encode_token(*read).value().find("\"ids\"")),
              R"("ids":["a","b"]})");

    // Unlike after in the mail token, from must not be null. One entry of the wrong type spoils
    // the whole id list, and an object is not taken for a list.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"version":2,"account":"a","calendar":"c","from":"2025-01-01T00:00:00Z",)"
         R"("to":"2025-01-01T00:00:00Z","ids":[]})",
         "missing field `state`"},
        {R"({"version":2,"account":"a","calendar":"c","from":"2025-01-01T00:00:00Z",)"
         R"("to":"2025-01-01T00:00:00Z","state":"s","ids":["a",1]})",
         "expected a string"},
        {R"({"version":2,"account":"a","calendar":"c","from":null,)"
         R"("to":"2025-01-01T00:00:00Z","state":"s","ids":[]})",
         "invalid type: null"},
        {R"({"version":2,"account":"a","calendar":"c","from":"2025-01-01T00:00:00Z",)"
         R"("to":"2025-01-01T00:00:00Z","state":"s","ids":{}})",
         "expected a sequence"},
    };
    for (const auto& [text, error] : refused) {
        auto token_read = calendar_sync::decode_token(text);
        ASSERT_FALSE(token_read) << text;
        EXPECT_NE(token_read.error().message.find(error), std::string::npos)
            << token_read.error().message;
    }
    // The byte 0xC3 opens a two-byte UTF-8 sequence that has no second byte here, so a bad id in
    // the set fails the whole token.
    token.ids = {"\xc3"};
    EXPECT_EQ(calendar_sync::encode_token(token).error(),
              ProviderError::protocol("Cannot encode calendar checkpoint"));
}

TEST(DavCheckpointTest, EtagsInHrefOrderAndTheLaterRepeatKept) {
    // The etags are given with z before a, and the text has a first. An etag is kept exactly as it
    // stands, with its quotes if it has them, so "2" is written with both quotes escaped.
    dav::Checkpoint checkpoint{"/dav/ab/", {{"/dav/ab/z.vcf", "\"2\""}, {"/dav/ab/a.vcf", "W/1"}}};
    const std::string text = dav::encode_checkpoint(checkpoint).value();
    EXPECT_EQ(
        text,
        R"({"collection":"/dav/ab/","etags":{"/dav/ab/a.vcf":"W/1","/dav/ab/z.vcf":"\"2\""}})");
    EXPECT_EQ(dav::decode_checkpoint(text).value(), checkpoint);

    // In the etag map a repeated href is accepted and the later value wins. This differs from a
    // repeated member of the checkpoint itself, such as collection below, which is refused.
    auto repeated = dav::decode_checkpoint(R"({"etags":{"h":"1","h":"2"},"collection":"c"})");
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    EXPECT_EQ(repeated->etags.at("h"), "2");

    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"collection":"c"})", "missing field `etags`"},
        {R"({"etags":{}})", "missing field `collection`"},
        {R"({"collection":"c","etags":{"h":1}})", "expected a string"},
        {R"({"collection":"c","etags":[]})", "expected a map"},
        {R"({"collection":"c","collection":"d","etags":{}})", "duplicate field `collection`"},
    };
    for (const auto& [text, error] : refused) {
        auto read = dav::decode_checkpoint(text);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().message.find(error), std::string::npos) << read.error().message;
    }
    // Here the bad byte is in a key and not in a value, so the hrefs have to be valid UTF-8 too.
    checkpoint.etags["\xfe"] = "x";
    EXPECT_EQ(dav::encode_checkpoint(checkpoint).error(),
              ProviderError::protocol("Cannot serialize DAV checkpoint"));
}

}  // namespace
}  // namespace quillmere::jmap
