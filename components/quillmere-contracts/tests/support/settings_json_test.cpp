/*
 * Checks the JSON forms of account settings and credentials. Text is parsed to a value tree first
 * and the typed value is read from that tree, so a failure shows which of the two steps refused
 * it. Settings are also written out and read back, while credentials can be read but not written.
 * The refused texts pin down how strict the readers are about types, missing members and letter
 * case.
 */
#include <gtest/gtest.h>

#include "model/json_test_support.hpp"
#include "quillmere/contracts/support/settings_codecs.hpp"

namespace quillmere::contracts::support {
namespace {

using contracts::testing::read_ok;
using contracts::testing::tree_error;

// The IPC readers work on value trees.
template <class T>
T tree_ok(std::string_view text) {
    // Two steps, each with its own expectation: the first fails on text that is no JSON, the
    // second on JSON of the wrong shape, and then the reader's error is printed beside the text.
    auto tree = json::parse_value(text);
    EXPECT_TRUE(tree.has_value()) << text;
    auto value = json::from_value<T>(*tree);
    EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().to_string());
    return std::move(*value);
}

// The endpoints stand out of key order here on purpose, so that the write test can tell sorting
// from plain copying.
constexpr std::string_view kSettings =
    R"({"kind":"Imap","email":"a@example.org","display_name":"a@example.org",)"
    R"("colour":"#0865b9","sync_window":"All",)"
    R"("endpoints":{"smtp_host":"smtp.example.org","imap_host":"imap.example.org",)"
    R"("allow_unencrypted":"true"}})";

TEST(AccountSettingsJson, EndpointsWrittenInKeyOrder) {
    const AccountSettings settings = tree_ok<AccountSettings>(kSettings);
    EXPECT_EQ(settings.kind, model::AccountKind::Imap);
    EXPECT_EQ(settings.sync_window, model::SyncWindow::all());
    EXPECT_EQ(json::to_json(settings),
              R"({"kind":"Imap","email":"a@example.org","display_name":"a@example.org",)"
              R"("colour":"#0865b9","sync_window":"All",)"
              R"("endpoints":{"allow_unencrypted":"true","imap_host":"imap.example.org",)"
              R"("smtp_host":"smtp.example.org"}})");
    // What was written must read back as an equal value, although its endpoints are now in another
    // order than in kSettings.
    EXPECT_EQ(read_ok<AccountSettings>(json::to_json(settings)), settings);

    // Empty texts and an empty endpoint map are still written as members, not left out. The window
    // also changes shape: "All" is a bare string, but seven days become {"Days":7}.
    AccountSettings empty{.kind = model::AccountKind::CalDav,
                          .sync_window = model::SyncWindow::last_days(7)};
    EXPECT_EQ(json::to_json(empty), R"({"kind":"CalDav","email":"","display_name":"","colour":"",)"
                                    R"("sync_window":{"Days":7},"endpoints":{}})");
}

TEST(AccountSettingsJson, ReadingRules) {
    // An extra member is ignored; the array form of six values is accepted.
    std::string extra(kSettings);
    // Position 1 is just after the opening brace, and the inserted text ends in a comma, so the
    // result is still one valid object. The nested value shows that a whole subtree is skipped.
    extra.insert(1, R"("note":[1,{"x":null}],)");
    EXPECT_EQ(tree_ok<AccountSettings>(extra), tree_ok<AccountSettings>(kSettings));
    const auto from_array = tree_ok<AccountSettings>(
        R"(["Pop3","p@example.org","P","#0865b9",{"Days":30},{"pop3_host":"pop.example.org"}])");
    EXPECT_EQ(from_array.kind, model::AccountKind::Pop3);
    EXPECT_EQ(from_array.sync_window, model::SyncWindow::last_days(30));
    EXPECT_EQ(from_array.endpoints.at("pop3_host"), "pop.example.org");

    // In order: endpoints missing, an endpoint value that is a boolean instead of the string
    // "true", endpoints as an array, a kind in lower case, a number as email, seven array values,
    // five array values, and a bare string.
    const std::string refused[] = {
        R"({"kind":"Imap","email":"a","display_name":"a","colour":"#0865b9","sync_window":"All"})",
        R"({"kind":"Imap","email":"a","display_name":"a","colour":"#0865b9","sync_window":"All",)"
        R"("endpoints":{"allow_unencrypted":true}})",
        R"({"kind":"Imap","email":"a","display_name":"a","colour":"#0865b9","sync_window":"All",)"
        R"("endpoints":[]})",
        R"({"kind":"imap","email":"a","display_name":"a","colour":"#0865b9","sync_window":"All",)"
        R"("endpoints":{}})",
        R"({"kind":"Imap","email":1,"display_name":"a","colour":"#0865b9","sync_window":"All",)"
        R"("endpoints":{}})",
        R"(["Pop3","p","P","#0865b9","All",{},"extra"])",
        R"(["Pop3","p","P","#0865b9","All"])",
        R"("Imap")",
    };
    for (const std::string& text : refused) {
        // An empty string from tree_error stands for no error, so the test asks for some message
        // without fixing its wording.
        EXPECT_NE(tree_error<AccountSettings>(text), "") << text;
    }
}

TEST(CredentialsJson, ReadingRules) {
    // None has no content, so the bare name and a null content are both accepted; Password and
    // Bearer as bare names are refused below.
    EXPECT_EQ(tree_ok<Credentials>(R"("None")").kind(), Credentials::Kind::None);
    EXPECT_EQ(tree_ok<Credentials>(R"({"None":null})").kind(), Credentials::Kind::None);

    const auto password =
        tree_ok<Credentials>(R"({"Password":{"username":"alice","password":"","extra":1}})");
    // The pointer is checked with ASSERT because the next lines dereference it.
    ASSERT_NE(password.as_password(), nullptr);
    EXPECT_EQ(password.as_password()->username, "alice");
    // An empty password is a value and is kept; a missing one is refused further down.
    EXPECT_EQ(password.as_password()->password, "");

    const auto bearer = tree_ok<Credentials>(R"({"Bearer":{"access_token":"tok"}})");
    ASSERT_NE(bearer.as_bearer(), nullptr);
    EXPECT_EQ(bearer.as_bearer()->access_token, "tok");

    // Unlike account settings, the content of a credential has no array form, and this error text
    // is fixed word for word.
    EXPECT_EQ(tree_error<Credentials>(R"({"Password":["alice","pw"]})"),
              "invalid type: sequence, expected struct Password");
    // An object must hold exactly one known kind: {} has none, Token is unknown, and None beside
    // Bearer is one too many.
    for (std::string_view refused :
         {R"({"Password":{"username":"alice"}})", R"("Password")", R"("Bearer")",
          R"({"Password":["alice","pw"]})", R"({"Password":{"username":"alice","password":5}})",
          R"({"Bearer":{}})", R"({"Token":{"access_token":"x"}})", R"({"None":1})", R"({})",
          R"({"None":null,"Bearer":{"access_token":"x"}})", "null", "[]"}) {
        EXPECT_NE(tree_error<Credentials>(refused), "") << refused;
    }
}

// Credentials must not be writable: there is no write in its codec.
template <class K>
concept Writable = requires(json::Writer& w, const Credentials& c) {
    K::write(w, c);
};
// Adding a write to the credentials codec stops the build here, before a test runs.
static_assert(!Writable<json::Codec<Credentials>>);

}  // namespace
}  // namespace quillmere::contracts::support
