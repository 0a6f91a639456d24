#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::core::microsoft {
namespace {

constexpr std::string_view kClientId = "3f2b6c1e-9a4d-4c2e-8b7a-1d2e3f4a5b6c";

std::string config_text(std::string_view id) {
    return "{\n  \"client_id\": \"" + std::string(id) + "\"\n}\n";
}

MicrosoftConfiguration configured() {
    MicrosoftConfiguration configuration;
    configuration.read_only_client = config_text(kClientId);
    configuration.read_write_client = config_text("0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d");
    return configuration;
}

TEST(MicrosoftClientConfigTest, IdentifierAndDocumentForm) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"valid", config_text(kClientId), true},
        {"variant b", config_text("3f2b6c1e-9a4d-4c2e-bb7a-1d2e3f4a5b6c"), true},
        {"upper case", config_text("3F2B6C1E-9A4D-4C2E-8B7A-1D2E3F4A5B6C"), false},
        {"version 1", config_text("3f2b6c1e-9a4d-1c2e-8b7a-1d2e3f4a5b6c"), false},
        {"variant c", config_text("3f2b6c1e-9a4d-4c2e-cb7a-1d2e3f4a5b6c"), false},
        {"no dashes", config_text("3f2b6c1e9a4d4c2e8b7a1d2e3f4a5b6c"), false},
        {"empty", config_text(""), false},
        {"other member", "{\"client_id\":\"" + std::string(kClientId) + "\",\"tenant\":\"x\"}",
         false},
        {"client_id twice",
         "{\"client_id\":\"" + std::string(kClientId) + "\",\"client_id\":\"" +
             std::string(kClientId) + "\"}",
         false},
        {"trailing text", config_text(kClientId) + "x", false},
        {"missing", "{}", false},
    };
    for (const auto& c : cases) {
        MicrosoftConfiguration configuration;
        configuration.read_only_client = c.text;
        auto id = client_config(SignInMode::ReadOnly, configuration);
        EXPECT_EQ(id.has_value(), c.accepted) << c.name;
        if (!id) {
            EXPECT_EQ(id.error(), protocol_error(kInvalidMicrosoftResponse)) << c.name;
        }
        auto availability = microsoft_availability(SignInMode::ReadOnly, configuration);
        EXPECT_EQ(availability.available, c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(
                availability.detail,
                std::optional<std::string>("Microsoft sign-in is currently available on desktop"));
        }
    }
    // The mode chooses the configuration.
    auto configuration = configured();
    EXPECT_EQ(client_config(SignInMode::ReadOnly, configuration).value(), kClientId);
    EXPECT_EQ(client_config(SignInMode::ReadWrite, configuration).value(),
              "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d");
    EXPECT_EQ(sign_in_mode(false), SignInMode::ReadOnly);
    EXPECT_EQ(sign_in_mode(true), SignInMode::ReadWrite);
}

TEST(MicrosoftClientConfigTest, RequestedScopes) {
    EXPECT_EQ(requested_scope_text(SignInMode::ReadOnly),
              "https://graph.microsoft.com/Mail.Read https://graph.microsoft.com/User.Read "
              "offline_access");
    EXPECT_EQ(
        requested_scope_text(SignInMode::ReadWrite),
        "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
        "https://graph.microsoft.com/Calendars.ReadWrite https://graph.microsoft.com/User.Read "
        "offline_access");
}

std::string answer(std::string_view scope, std::string_view extra = "",
                   std::string_view type = "\"Bearer\"") {
    return "{\"token_type\":" + std::string(type) + ",\"scope\":\"" + std::string(scope) +
           "\",\"access_token\":\"at-1\",\"expires_in\":3600" + std::string(extra) + "}";
}

TEST(MicrosoftTokenResponseTest, GrantedPermissions) {
    struct Case {
        std::string name;
        SignInMode mode;
        std::string scope;
        std::string refusal;  // empty: accepted
    };
    // The refusal names what is missing, or the mail permissions a read-only grant holds beyond.
    auto missing = [](std::string_view names) {
        return std::string(kPermissionsNotGranted) + " (missing: " + std::string(names) +
               "). Sign in again and accept every requested permission.";
    };
    auto beyond = [](std::string_view names) {
        return std::string(kPermissionsBeyondReadOnly) + " (" + std::string(names) +
               "). Remove the consent given to this app earlier, then sign in again.";
    };
    const std::vector<Case> cases = {
        {"short names", SignInMode::ReadOnly, "Mail.Read User.Read", ""},
        {"prefixed", SignInMode::ReadOnly,
         "https://graph.microsoft.com/Mail.Read https://graph.microsoft.com/User.Read", ""},
        {"extra white space", SignInMode::ReadOnly, "  Mail.Read \\t\\n User.Read  ", ""},
        {"offline access too", SignInMode::ReadOnly, "Mail.Read User.Read offline_access", ""},
        {"calendar read is harmless", SignInMode::ReadOnly, "Mail.Read User.Read Calendars.Read",
         ""},
        {"write permission refused", SignInMode::ReadOnly, "Mail.Read User.Read Mail.ReadWrite",
         beyond("Mail.ReadWrite")},
        {"prefixed write refused", SignInMode::ReadOnly,
         "Mail.Read User.Read https://graph.microsoft.com/Mail.Send", beyond("Mail.Send")},
        {"missing user", SignInMode::ReadOnly, "Mail.Read", missing("User.Read")},
        {"other resource is not stripped", SignInMode::ReadOnly,
         "https://other.example/Mail.Read User.Read", missing("Mail.Read")},
        // The identity platform compares scope names without regard to case.
        {"lower-case names", SignInMode::ReadOnly, "mail.read user.read", ""},
        {"lower-case prefix", SignInMode::ReadOnly,
         "HTTPS://GRAPH.MICROSOFT.COM/mail.read https://graph.microsoft.com/user.read", ""},
        {"lower-case write refused", SignInMode::ReadOnly, "Mail.Read User.Read mail.readwrite",
         beyond("mail.readwrite")},
        {"read-write complete", SignInMode::ReadWrite,
         "Mail.ReadWrite Mail.Send Calendars.ReadWrite User.Read", ""},
        // An earlier wider consent of the same registration: more than asked is no harm here.
        {"read-write with more", SignInMode::ReadWrite,
         "Mail.ReadWrite Mail.Send Calendars.ReadWrite User.Read Contacts.Read", ""},
        {"read-only with nothing", SignInMode::ReadOnly, "offline_access",
         missing("Mail.Read, User.Read")},
        {"read-write without send", SignInMode::ReadWrite,
         "Mail.ReadWrite Calendars.ReadWrite User.Read", missing("Mail.Send")},
    };
    for (const auto& c : cases) {
        auto parsed = parse_token_response(answer(c.scope), c.mode);
        EXPECT_EQ(parsed.has_value(), c.refusal.empty()) << c.name;
        if (!parsed) {
            EXPECT_EQ(parsed.error().code, ErrorCode::PermissionDenied) << c.name;
            EXPECT_EQ(parsed.error().message, c.refusal) << c.name;
            EXPECT_FALSE(parsed.error().retryable);
        }
    }
}

TEST(MicrosoftTokenResponseTest, Form) {
    const std::string ok_scope = "Mail.Read User.Read";
    struct Case {
        std::string name;
        std::string body;
        bool accepted;
    };
    auto with = [&](std::string_view members) {
        return "{\"token_type\":\"bearer\",\"scope\":\"" + ok_scope + "\"," + std::string(members) +
               "}";
    };
    const std::vector<Case> cases = {
        {"all capitals", answer(ok_scope, "", "\"BEARER\""), true},
        {"mac type", answer(ok_scope, "", "\"mac\""), false},
        {"type missing", "{\"scope\":\"" + ok_scope + "\",\"access_token\":\"a\",\"expires_in\":1}",
         false},
        {"type not text", answer(ok_scope, "", "1"), false},
        {"scope missing", "{\"token_type\":\"bearer\",\"access_token\":\"a\",\"expires_in\":1}",
         false},
        {"not json", "token", false},
        {"not an object", "[]", false},
        {"expires 86400", with("\"access_token\":\"a\",\"expires_in\":86400"), true},
        {"expires 1", with("\"access_token\":\"a\",\"expires_in\":1"), true},
        {"expires 0", with("\"access_token\":\"a\",\"expires_in\":0"), false},
        {"expires 86401", with("\"access_token\":\"a\",\"expires_in\":86401"), false},
        {"expires negative", with("\"access_token\":\"a\",\"expires_in\":-5"), false},
        {"expires fraction", with("\"access_token\":\"a\",\"expires_in\":1.5"), false},
        {"expires 1.0", with("\"access_token\":\"a\",\"expires_in\":1.0"), false},
        {"expires text", with("\"access_token\":\"a\",\"expires_in\":\"60\""), false},
        {"expires missing", with("\"access_token\":\"a\""), false},
        {"access token line feed", with("\"access_token\":\"a\\nb\",\"expires_in\":60"), false},
        {"access token empty", with("\"access_token\":\"\",\"expires_in\":60"), false},
        {"access token number", with("\"access_token\":5,\"expires_in\":60"), false},
        {"refresh present",
         with("\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":60"), true},
        {"refresh null", with("\"access_token\":\"a\",\"refresh_token\":null,\"expires_in\":60"),
         false},
        {"refresh number", with("\"access_token\":\"a\",\"refresh_token\":7,\"expires_in\":60"),
         false},
        {"refresh empty", with("\"access_token\":\"a\",\"refresh_token\":\"\",\"expires_in\":60"),
         false},
        {"access token 65535",
         with("\"access_token\":\"" + std::string(65535, 'a') + "\",\"expires_in\":60"), true},
        {"access token 65536",
         with("\"access_token\":\"" + std::string(65536, 'a') + "\",\"expires_in\":60"), false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_token_response(c.body, SignInMode::ReadOnly);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!parsed) {
            EXPECT_EQ(parsed.error(), protocol_error(kInvalidMicrosoftResponse)) << c.name;
        }
    }
    auto full = parse_token_response(
        with("\"access_token\":\"at\",\"refresh_token\":\"rt\",\"expires_in\":60"),
        SignInMode::ReadOnly);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->access_token, "at");
    EXPECT_EQ(full->refresh_token, std::optional<std::string>("rt"));
    EXPECT_EQ(full->expires_in, 60u);
}

TEST(MicrosoftCallbackQueryTest, CodeRule) {
    using Q = google_oauth::CallbackQuery;
    const std::string base = "http://127.0.0.1:5001/?state=st&code=";
    EXPECT_EQ(parse_callback_query(base + "0.AX%C3%A9b", "st"), Q{Q::Code{"0.AX\xC3\xA9"
                                                                          "b"}});
    EXPECT_EQ(parse_callback_query(base + "a%20b", "st"), Q{Q::Invalid{}});
    EXPECT_EQ(parse_callback_query(base + "a%09b", "st"), Q{Q::Invalid{}});
    EXPECT_EQ(parse_callback_query(base + "a%C2%A0b", "st"), Q{Q::Invalid{}});  // no-break space
    EXPECT_EQ(parse_callback_query(base + std::string(2049, 'x'), "st"), Q{Q::Invalid{}});
    EXPECT_EQ(parse_callback_query("http://127.0.0.1:5001/?state=st&error=denied", "st"),
              Q{Q::Denied{}});
    EXPECT_EQ(parse_callback_query(base + "abc", "other"), Q{Q::Invalid{}});
}

TEST(MicrosoftTokenSourceTest, ImmediateAnswers) {
    runtime::Runtime rt;
    EXPECT_EQ(rt.block_on(token_ready("t")), "t");
    rt.block_on(no_wait());
}

}  // namespace
}  // namespace quillmere::core::microsoft
