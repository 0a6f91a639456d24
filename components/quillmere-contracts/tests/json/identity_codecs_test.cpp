// LocalId and RemoteRef in JSON: decimal strings, the three refusal texts, both record forms.

#include "quillmere/contracts/json/identity_codecs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/contracts/json/folder_codecs.hpp"

namespace quillmere::contracts::json {
namespace {

using identity::LocalId;
using identity::RemoteRef;

// Each row holds either the id's decimal form or the full error text, so accepted and refused
// inputs share one table. The refusals separate three ranges: 0 and 9223372036854775808 (2^63)
// parse as numbers but are not positive signed 64-bit row ids, while 18446744073709551616 (2^64)
// does not fit 64 bits at all. A sign, a space or a letter fails the digits check. Errors about
// the content stand at the closing quote, since the whole string is read first: "7a" takes four
// characters, hence column 4.
TEST(LocalIdJson, DecimalStringsOnly) {
    struct Case {
        std::string text;
        std::string result;  // the id, or the error with its position
    };
    const Case cases[] = {
        {R"("42")", "42"},
        {R"("0042")", "42"},
        {R"("9223372036854775807")", "9223372036854775807"},
        {R"("0")", "ID must be a positive SQLite row ID at line 1 column 3"},
        {R"("9223372036854775808")", "ID must be a positive SQLite row ID at line 1 column 21"},
        {R"("18446744073709551616")", "ID out of range at line 1 column 22"},
        {R"("")", "ID must contain decimal digits at line 1 column 2"},
        {R"(" 42")", "ID must contain decimal digits at line 1 column 5"},
        {R"("+42")", "ID must contain decimal digits at line 1 column 5"},
        {R"("-7")", "ID must contain decimal digits at line 1 column 4"},
        {R"("7a")", "ID must contain decimal digits at line 1 column 4"},
        {R"("\u0034\u0032")", "42"},
        {"42", "invalid type: integer `42`, expected a string at line 1 column 2"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
    };
    for (const Case& c : cases) {
        auto id = from_json<LocalId>(c.text);
        // Both branches give a string, so a row that is accepted by mistake shows the id it
        // produced next to the expected error.
        EXPECT_EQ(id ? id->to_string() : id.error().to_string(), c.result) << c.text;
    }
    // Writing uses the canonical decimal form, not the text the id was parsed from: 007 comes out
    // as "7".
    EXPECT_EQ(to_json(*LocalId::parse("007")), R"("7")");
    // A well-formed string with an unacceptable id is a Custom error, apart from the Syntax kind
    // used for malformed JSON.
    EXPECT_EQ(from_json<LocalId>(R"("0")").error().kind, ErrorKind::Custom);
}

TEST(RemoteRefJson, ObjectFormWithNullRevision) {
    // The quotes inside the remote id make the writer escape them and the reader undo it, so the
    // round trip covers both directions.
    const RemoteRef ref{*LocalId::parse("3"), "INBOX/\"1\"", std::nullopt};
    // An absent revision is written as null, not left out.
    EXPECT_EQ(to_json(ref), R"({"account_id":"3","remote_id":"INBOX/\"1\"","remote_rev":null})");
    EXPECT_EQ(from_json<RemoteRef>(to_json(ref)), ref);
    // Members may come in any order, an undeclared one such as note is skipped, and a missing
    // remote_rev reads the same as null.
    EXPECT_EQ(from_json<RemoteRef>(R"({"remote_id":"INBOX/\"1\"","account_id":"3","note":1})"),
              ref);
    // The array form is positional: account id, remote id, revision. Here the revision needs an
    // explicit null.
    EXPECT_EQ(from_json<RemoteRef>(R"(["3","INBOX/\"1\"",null])"), ref);
    auto with_rev = from_json<RemoteRef>(R"(["3","m","r7"])");
    ASSERT_TRUE(with_rev.has_value());
    EXPECT_EQ(with_rev->remote_rev, "r7");
}

TEST(RemoteRefJson, Refusals) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The columns show how far reading got. A short array is reported at its closing bracket, an
    // extra element at its first character (column 15), and a repeated name at the end of the
    // second name, before its value is read. A missing member is only known at the closing brace,
    // column 18.
    const Case cases[] = {
        {R"(["3","m"])",
         "invalid length 2, expected struct RemoteRef with 3 elements at line 1 column 9"},
        {R"(["3","m",null,1])", "trailing characters at line 1 column 15"},
        {R"({"account_id":"3","remote_id":"a","remote_id":"b"})",
         "duplicate field `remote_id` at line 1 column 45"},
        {R"({"account_id":"3"})", "missing field `remote_id` at line 1 column 18"},
        {R"({"account_id":3,"remote_id":"a"})",
         "invalid type: integer `3`, expected a string at line 1 column 15"},
        {R"({"account_id":"0","remote_id":"a"})",
         "ID must be a positive SQLite row ID at line 1 column 17"},
        {R"({"account_id":"1","remote_id":"a"} 1)", "trailing characters at line 1 column 36"},
    };
    for (const Case& c : cases) {
        auto ref = from_json<RemoteRef>(c.text);
        // The assertion ends the test here, because error() may only be called when no value is
        // held.
        ASSERT_FALSE(ref.has_value()) << c.text;
        EXPECT_EQ(ref.error().to_string(), c.message) << c.text;
    }
}

TEST(RemoteFolderJson, SevenMembersWithNulls) {
    support::RemoteFolder folder{RemoteRef{*LocalId::parse("1"), "f", std::nullopt},
                                 std::nullopt,
                                 "Inbox",
                                 "Inbox",
                                 model::FolderRole::Inbox,
                                 model::FolderCounts{10, 2},
                                 true};
    // Members are written in declaration order, with null for the absent parent, so this exact
    // text pins both the order and the nesting.
    const std::string text =
        R"({"remote":{"account_id":"1","remote_id":"f","remote_rev":null},"parent":null,)"
        R"("name":"Inbox","full_path":"Inbox","role":"inbox","counts":{"total":10,"unread":2},)"
        R"("is_subscribed":true})";
    EXPECT_EQ(to_json(folder), text);
    EXPECT_EQ(from_json<support::RemoteFolder>(text), folder);
    // The next text has no role, so the expected folder must lose its own before the comparison.
    folder.role.reset();
    // The outer object holds remote and counts in array form, which shows that each nested record
    // chooses its form on its own. The missing parent and role both read as absent.
    auto no_role = from_json<support::RemoteFolder>(
        R"({"remote":["1","f",null],"name":"Inbox","full_path":"Inbox","counts":[10,2],)"
        R"("is_subscribed":true})");
    ASSERT_TRUE(no_role.has_value()) << no_role.error().to_string();
    EXPECT_EQ(*no_role, folder);
    // Variant names are matched by case: Inbox is refused although inbox exists.
    EXPECT_EQ(from_json<model::FolderRole>(R"("Inbox")").error().message,
              "unknown variant `Inbox`, expected one of `inbox`, `drafts`, `sent`, `junk`, "
              "`trash`, `archive`, `outbox`, `all`, `flagged`, `important`");
    // A negative number is still an integer, so it is reported as an invalid value for u32 and not
    // as a wrong type.
    EXPECT_EQ(from_json<model::FolderCounts>(R"({"total":-1,"unread":0})").error().message,
              "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace quillmere::contracts::json
