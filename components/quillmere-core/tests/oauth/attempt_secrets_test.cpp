#include "quillmere/core/oauth/attempt_secrets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "quillmere/core/oauth/loopback_listener.hpp"

namespace quillmere::core::oauth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(AttemptSecretsTest, Rfc7636AppendixB) {
    // The appendix's 32 octets, their verifier and its S256 challenge.
    const std::array<unsigned char, 32> octets = {
        116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
        22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
    const std::string verifier = base64url(octets);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    // The same through an attempt whose generator hands out those octets.
    auto fixed = [&](std::span<unsigned char> out) {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = octets[i % octets.size()];
        return true;
    };
    auto secrets = new_attempt_secrets("failed", fixed);
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->verifier.bytes(), verifier);
    EXPECT_EQ(secrets->challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(secrets->state.bytes(), base64url(std::span(octets).first(16)));
}

TEST(AttemptSecretsTest, Base64urlPaddingFreeAtEveryLength) {
    const std::array<unsigned char, 3> bytes = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64url(std::span(bytes).first(0)), "");
    EXPECT_EQ(base64url(std::span(bytes).first(1)), "-w");
    EXPECT_EQ(base64url(std::span(bytes).first(2)), "-_8");
    EXPECT_EQ(base64url(bytes), "-_-_");
}

TEST(AttemptSecretsTest, FreshFormedAndNeverShared) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto secrets = new_attempt_secrets("failed");
        ASSERT_TRUE(secrets);
        const std::string verifier(secrets->verifier.bytes());
        const std::string state(secrets->state.bytes());
        EXPECT_EQ(verifier.size(), 43U);
        EXPECT_EQ(state.size(), 22U);
        EXPECT_EQ(secrets->challenge.size(), 43U);
        for (const std::string& text : {verifier, state, secrets->challenge})
            EXPECT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << text;
        EXPECT_EQ(secrets->challenge, pkce_challenge(verifier));
        EXPECT_TRUE(seen.insert(verifier).second);
        EXPECT_TRUE(seen.insert(state).second);
    }
}

TEST(AttemptSecretsTest, FailingGeneratorEndsTheAttemptFirst) {
    const CallbackParameters google = google_callback();
    const CallbackParameters microsoft = microsoft_callback();
    int calls = 0;
    auto failing = [&](std::span<unsigned char>) {
        ++calls;
        return false;
    };
    for (const auto* parameters : {&google, &microsoft}) {
        auto secrets = new_attempt_secrets(parameters->invalid.message, failing);
        ASSERT_FALSE(secrets);
        EXPECT_EQ(secrets.error(), parameters->invalid);
    }
    EXPECT_EQ(google.invalid,
              CoreError::make(ErrorCode::Protocol,
                              "Google sign-in configuration or response is invalid.", false));
    EXPECT_EQ(microsoft.invalid,
              CoreError::make(ErrorCode::Protocol, "Microsoft sign-in returned an invalid response",
                              false));
    EXPECT_EQ(calls, 2) << "the first failure stops the attempt";
}

}  // namespace
}  // namespace quillmere::core::oauth
