/*
 * Checks how a token endpoint's JSON answer is read: which members are required, how the scope
 * string is split into names, and which error kind and message each bad input gives. The tables
 * build or list the JSON text, parse it, and compare the result with an expected value.
 */
#include "quillmere/contracts/credentials/token_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::contracts::credentials {
namespace {

TEST(TokenResponse, ReadsTheTokenEndpointAnswer) {
    // The nested id_token object is there to show that a member with structured content does not
    // stop the reading.
    auto response = TokenResponse::from_json(
        R"({"access_token":"at","expires_in":3599,"refresh_token":"rt","scope":"openid email",)"
        R"("token_type":"Bearer","id_token":{"nested":[1,2,3]}})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->access_token, "at");
    EXPECT_EQ(response->token_type, "Bearer");
    EXPECT_EQ(response->expires_in, 3599u);
    EXPECT_EQ(response->refresh_token, "rt");
    EXPECT_EQ(response->scope_names(), (std::vector<std::string>{"openid", "email"}));
}

TEST(TokenResponse, ScopeSplitting) {
    struct Row {
        std::string scope_member;  // empty: left out
        // No value means that no scope was given, which is distinct from a list holding one empty
        // name.
        std::optional<std::vector<std::string>> names;
    };
    // Every single space separates, and empty pieces are kept: "a  b" gives "a", "", "b", and a
    // trailing space adds an empty name. An empty string gives one empty name, while a missing or
    // null scope gives no list.
    const std::vector<Row> rows = {
        {"", std::nullopt},
        {R"(,"scope":null)", std::nullopt},
        {R"(,"scope":"a")", std::vector<std::string>{"a"}},
        {R"(,"scope":"a  b")", std::vector<std::string>{"a", "", "b"}},
        {R"(,"scope":"a b ")", std::vector<std::string>{"a", "b", ""}},
        {R"(,"scope":"")", std::vector<std::string>{""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scope_member);
        // The row's text goes in before the closing brace, hence the leading comma in each
        // non-empty row.
        auto response = TokenResponse::from_json(R"({"access_token":"at","token_type":"bearer")" +
                                                 row.scope_member + "}");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->scope_names(), row.names);
    }
}

TEST(TokenResponse, Refusals) {
    struct Row {
        std::string text;
        json::ErrorKind kind;
        std::string message;
    };
    // For expires_in, a string and a float are wrong types, even though 36e2 is the whole number
    // 3600; -1 is an integer and so a wrong value.
    const std::vector<Row> rows = {
        {R"({"access_token":"at"})", json::ErrorKind::MissingField, "missing field `token_type`"},
        {R"({"token_type":"bearer"})", json::ErrorKind::MissingField,
         "missing field `access_token`"},
        {R"({"access_token":"at","token_type":"bearer","expires_in":"3600"})",
         json::ErrorKind::InvalidType, "invalid type: string \"3600\", expected u64"},
        {R"({"access_token":"at","token_type":"bearer","expires_in":-1})",
         json::ErrorKind::InvalidValue, "invalid value: integer `-1`, expected u64"},
        {R"({"access_token":"at","token_type":"bearer","expires_in":36e2})",
         json::ErrorKind::InvalidType, "invalid type: floating point `3600.0`, expected u64"},
        {R"({"access_token":"a","access_token":"b","token_type":"bearer"})",
         json::ErrorKind::DuplicateField, "duplicate field `access_token`"},
        {R"({"access_token":"at","token_type":"bearer","scope":["a"]})",
         json::ErrorKind::InvalidType, "invalid type: sequence, expected a string"},
        {R"({"access_token":"at","token_type":"bearer"} x)", json::ErrorKind::Syntax,
         "trailing characters"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto response = TokenResponse::from_json(row.text);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, row.kind);
        EXPECT_EQ(response.error().message, row.message);
        // This holds even for missing members, where no single token is at fault.
        EXPECT_TRUE(response.error().has_position());
    }
}

}  // namespace
}  // namespace quillmere::contracts::credentials
