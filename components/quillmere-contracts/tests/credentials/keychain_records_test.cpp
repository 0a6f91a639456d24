/*
 * Pins the stored JSON form of three credential records and the rules for using them again after
 * reading. Each record is written, compared as exact text, and read back; other cases edit a known
 * good text or record in one place and expect a refusal. Reading and use are separate steps
 * throughout: a record with a wrong version or an empty secret can still be read, and only
 * usable() or reusable_for() turns it down. The Google grant is strict about unknown members,
 * whereas the password and Microsoft records ignore them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/contracts/credentials/google_grant.hpp"
#include "quillmere/contracts/credentials/microsoft_grant.hpp"
#include "quillmere/contracts/credentials/password_record.hpp"

namespace quillmere::contracts::credentials {
namespace {

// The message without its position; the positions are the JSON layer's own concern.
std::string error_of(const std::expected<PasswordRecord, json::Error>& r) {
    // The marker stands for success, so the table below can compare one string for both outcomes.
    if (r) {
        return "<read>";
    }
    // Checked on the side for every refusal that passes through here, since the position is not
    // part of the returned text.
    EXPECT_TRUE(r.error().has_position());
    return r.error().message;
}

TEST(PasswordRecord, WrittenCompactWithVersionOneAndEscapes) {
    PasswordRecord record{7, "al\"ice", "p\\w/\n\x01\xc3\xa9"};
    EXPECT_EQ(
        record.to_json(),
        "{\"version\":1,\"username\":\"al\\\"ice\",\"password\":\"p\\\\w/\\n\\u0001\xc3\xa9\"}");
    auto back = PasswordRecord::from_json(record.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->username, record.username);
    EXPECT_EQ(back->password, record.password);
}

TEST(PasswordRecord, Reading) {
    // Two hundred nested arrays placed in an unknown member, to show that skipping a value copes
    // with that depth.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Row {
        std::string text;
        std::string error;  // empty: reads
        bool usable;
    };
    // The rows come in three groups. The first reads and is usable, covering any member order, the
    // positional array form, unknown members and a trailing newline. The second reads but is
    // unusable, through a version other than 1 or an empty name or password. The rest is refused.
    // Note that 256 and -1 are integers outside u8 and so invalid values, while 1.0 is an invalid
    // type.
    const std::vector<Row> rows = {
        {R"({"version":1,"username":"u","password":"p"})", "", true},
        {R"({"password":"p","username":"u","version":1})", "", true},
        {R"([1,"u","p"])", "", true},
        {R"({"version":1,"username":"u","password":"p","note":{"a":[1,2]}})", "", true},
        {R"({"version":1,"note":)" + deep + R"(,"username":"u","password":"p"})", "", true},
        {"{\"version\":1,\"username\":\"u\",\"password\":\"p\"}\n", "", true},
        {R"({"version":2,"username":"u","password":"p"})", "", false},
        {R"({"version":1,"username":"","password":"p"})", "", false},
        {R"({"version":1,"username":"u","password":""})", "", false},
        {R"({"version":0,"username":"u","password":"p"})", "", false},
        {R"([1,"u"])", "invalid length 2, expected struct PasswordRecord with 3 elements", false},
        {R"([1,"u","p","x"])", "trailing characters", false},
        {R"({"version":256,"username":"u","password":"p"})",
         "invalid value: integer `256`, expected u8", false},
        {R"({"version":"1","username":"u","password":"p"})",
         "invalid type: string \"1\", expected u8", false},
        {R"({"version":1.0,"username":"u","password":"p"})",
         "invalid type: floating point `1.0`, expected u8", false},
        {R"({"version":-1,"username":"u","password":"p"})",
         "invalid value: integer `-1`, expected u8", false},
        {R"({"version":1,"username":"u"})", "missing field `password`", false},
        {R"({"version":1,"username":"u","username":"v","password":"p"})",
         "duplicate field `username`", false},
        {R"({"version":1,"username":"u","password":"p"}{})", "trailing characters", false},
        {R"("u:p")", "invalid type: string \"u:p\", expected struct PasswordRecord", false},
        {"", "EOF while parsing a value", false},
    };
    for (const Row& row : rows) {
        // Cut short because the row with the nested arrays is over 400 characters long.
        SCOPED_TRACE(row.text.substr(0, 80));
        auto record = PasswordRecord::from_json(row.text);
        EXPECT_EQ(error_of(record), row.error.empty() ? "<read>" : row.error);
        // A refused row has no record to ask, so its `usable` entry is not looked at.
        if (record) {
            EXPECT_EQ(record->usable(), row.usable);
        }
    }
}

// Must match the writer byte for byte, in member order and without spaces, because it is compared
// with to_json() as well as being the base for the edited texts below.
const char* const kGrant =
    R"({"version":1,"issuer":"https://issuer.test","client_id":"client-1","subject":"1234",)"
    R"("email":"a@example.test","scopes":["openid","email"],"refresh_token":"1//tok-en"})";

TEST(GoogleGrant, WrittenCompactAndReadBack) {
    // Version 3 goes in, yet the expected text says 1: like the password record, this writer
    // ignores the field.
    google_oauth::Grant grant{3,          "https://issuer.test", "client-1",
                              "1234",     "a@example.test",      {"openid", "email"},
                              "1//tok-en"};
    EXPECT_EQ(grant.to_json(), kGrant);
    // An empty list is still written as [], not left out.
    grant.scopes.clear();
    EXPECT_NE(grant.to_json().find("\"scopes\":[],"), std::string::npos);

    auto back = google_oauth::Grant::from_json(kGrant);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->scopes, (std::vector<std::string>{"openid", "email"}));
    EXPECT_EQ(back->refresh_token, "1//tok-en");
}

TEST(GoogleGrant, UnknownMemberRefusedNamingTheSevenExpected) {
    std::string text = kGrant;
    // Inserts just before the closing brace, which is the last character of kGrant.
    text.insert(text.size() - 1, R"(,"note":"x")");
    auto grant = google_oauth::Grant::from_json(text);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().kind, json::ErrorKind::UnknownField);
    EXPECT_EQ(grant.error().message,
              "unknown field `note`, expected one of `version`, `issuer`, `client_id`, `subject`, "
              "`email`, `scopes`, `refresh_token`");
    // The same extra member is dropped by the lenient records.
    EXPECT_TRUE(
        PasswordRecord::from_json(R"({"version":1,"username":"u","password":"p","note":"x"})"));
    EXPECT_TRUE(microsoft::Grant::from_json(
        R"({"version":1,"client":"c","user":"u","email":"e","refresh":"r","note":"x"})"));
}

TEST(GoogleGrant, ScopesMustBeStrings) {
    std::string text = kGrant;
    // 18 is the length of the scopes array being replaced, brackets and quotes included. The
    // number 7 then takes the place of a string.
    text.replace(text.find("[\"openid\",\"email\"]"), 18, "[\"openid\",7]");
    auto grant = google_oauth::Grant::from_json(text);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().kind, json::ErrorKind::InvalidType);
}

TEST(GoogleGrant, ReusedOnlyWhenEveryCheckPasses) {
    const google_oauth::Grant::Expectation expected{"https://issuer.test", "client-1", "1234",
                                                    "a@example.test"};
    auto base = google_oauth::Grant::from_json(kGrant);
    ASSERT_TRUE(base);
    // The unchanged grant has to pass first; otherwise the refusals below would not show that the
    // single change caused them.
    EXPECT_TRUE(base->reusable_for(expected));

    struct Row {
        const char* what;
        void (*change)(google_oauth::Grant&);
    };
    // Each row breaks one condition. The comparisons are exact: a trailing slash, an added digit
    // or a capital letter is enough. A token must be non-empty, contain neither space nor DEL, and
    // have at most 16384 characters.
    const std::vector<Row> rows = {
        {"version 2", [](google_oauth::Grant& g) { g.version = 2; }},
        {"issuer differs", [](google_oauth::Grant& g) { g.issuer = "https://issuer.test/"; }},
        {"client differs", [](google_oauth::Grant& g) { g.client_id = "client-2"; }},
        {"subject differs", [](google_oauth::Grant& g) { g.subject = "12345"; }},
        {"email differs", [](google_oauth::Grant& g) { g.email = "A@example.test"; }},
        {"empty token", [](google_oauth::Grant& g) { g.refresh_token.clear(); }},
        {"token with space", [](google_oauth::Grant& g) { g.refresh_token = "a b"; }},
        {"token with DEL", [](google_oauth::Grant& g) { g.refresh_token = "a\x7f"; }},
        {"token too long", [](google_oauth::Grant& g) { g.refresh_token.assign(16385, 'a'); }},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row keeps one change from leaking into the next.
        google_oauth::Grant grant = *base;
        row.change(grant);
        EXPECT_FALSE(grant.reusable_for(expected)) << row.what;
    }
    google_oauth::Grant longest = *base;
    // Tests both limits from the accepted side: the greatest length, filled with '~' (0x7E), the
    // character just below DEL.
    longest.refresh_token.assign(16384, '~');
    EXPECT_TRUE(longest.reusable_for(expected));

    // An empty refresh token still reads; it is only not reused.
    std::string empty_token = kGrant;
    // 9 is the length of the token text, so only the characters between the quotes go.
    empty_token.replace(empty_token.find("1//tok-en"), 9, "");
    auto read = google_oauth::Grant::from_json(empty_token);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->reusable_for(expected));
}

TEST(MicrosoftGrant, WrittenWithItsOwnVersionAndReusedOnlyAtVersionOne) {
    // Unlike the other two records, this one writes the version it holds, so the 3 survives the
    // round trip and then blocks reuse.
    microsoft::Grant grant{3, "client-1", "user-1", "a@example.test", "r\"t"};
    EXPECT_EQ(
        grant.to_json(),
        R"({"version":3,"client":"client-1","user":"user-1","email":"a@example.test","refresh":"r\"t"})");
    auto back = microsoft::Grant::from_json(grant.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 3);
    EXPECT_FALSE(back->reusable_for("client-1", "user-1"));
    // Changing nothing but the version makes the grant reusable, which shows that the version
    // alone was the obstacle.
    back->version = 1;
    EXPECT_TRUE(back->reusable_for("client-1", "user-1"));
    EXPECT_FALSE(back->reusable_for("client-2", "user-1"));
    EXPECT_FALSE(back->reusable_for("client-1", "user-2"));

    // The array form is read by position, with the refresh token fifth.
    auto array = microsoft::Grant::from_json(R"([1,"c","u","e","r"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->refresh, "r");
    EXPECT_FALSE(
        microsoft::Grant::from_json(R"({"version":1,"client":"c","user":"u","email":"e"})"));
}

}  // namespace
}  // namespace quillmere::contracts::credentials
