// The sign-in configuration, token and callback readers see client secrets, tokens and codes;
// none of them may come back in a failure text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/tasks/browser_tasks.hpp"

namespace quillmere::core {
namespace {

constexpr std::string_view kMarker = "Zq7-Secret-Marker-4411";

TEST(SignInSecretTextsTest, NoFailureQuotesWhatItWasGiven) {
    const std::string m(kMarker);
    std::vector<CoreError> failures;
    auto collect = [&](const auto& result) {
        ASSERT_FALSE(result.has_value());
        failures.push_back(result.error());
    };

    // Registrations refused for every kind of reason, each holding the marker.
    for (const std::string& text : {
             "{\"installed\":{\"client_id\":\"x.apps.googleusercontent.com\",\"client_secret\":\"" +
                 m + " \"}}",
             "{\"installed\":{\"client_id\":\"" + m + "\"}}",
             "{\"installed\":{\"client_id\":\"x.apps.googleusercontent.com\",\"client_secret\":\"" +
                 m + "\"",
             "{\"installed\":{\"client_id\":\"x.apps.googleusercontent.com\",\"" + m + "\":1,\"" +
                 m + "\":2}}x",
             "{\"installed\":{\"client_id\":\"x.apps.googleusercontent.com\",\"token_uri\":\"https:"
             "//" +
                 m + "\"}}",
         }) {
        collect(google_oauth::load_client_registration(text));
    }

    // Token answers refused at every step, with the marker as token, scope or type.
    const std::string scope = "Mail.Read User.Read";
    for (const std::string& body : {
             "{\"token_type\":\"" + m + "\"}",
             "{\"token_type\":\"bearer\",\"scope\":\"" + m + "\"}",
             "{\"token_type\":\"bearer\",\"scope\":\"" + scope + "\",\"access_token\":\"" + m +
                 "\\n\"}",
             "{\"token_type\":\"bearer\",\"scope\":\"" + scope +
                 "\",\"access_token\":\"a\",\"refresh_token\":\"" + m +
                 "\\u0001\",\"expires_in\":5}",
             "{\"token_type\":\"bearer\",\"scope\":\"" + scope + "\",\"access_token\":\"" + m +
                 "\",\"expires_in\":0}",
             "{\"access_token\":\"" + m + "\"",
         }) {
        collect(microsoft::parse_token_response(body, microsoft::SignInMode::ReadOnly));
    }

    microsoft::MicrosoftConfiguration configuration;
    configuration.read_only_client = "{\"client_id\":\"" + m + "\"}";
    collect(microsoft::client_config(microsoft::SignInMode::ReadOnly, configuration));
    collect(google_oauth::open_browser("https://evil.example/?code=" + m, {}, "true"));

    ASSERT_EQ(failures.size(), 13u);
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.message.find(kMarker), std::string::npos) << failure.message;
    }
}

}  // namespace
}  // namespace quillmere::core
