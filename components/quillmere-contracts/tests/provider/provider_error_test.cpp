/*
 * Pins down what callers can observe of a provider error: its display text, kind, code name,
 * equality and stored throttle details. Errors are built through the factory functions and read
 * back through message(), formatting, kind() or get_if. A change to a text, a code or the delay
 * limit has to be made here as well.
 */
#include "quillmere/contracts/provider/provider_error.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/support/invalid_data.hpp"

namespace quillmere::contracts::provider {
namespace {

using namespace std::chrono_literals;

// One row of the table: the error, then the kind, code name and full text expected of it. The
// views point at string literals, so they stay valid.
struct DisplayCase {
    ProviderError error;
    ProviderError::Kind kind;
    std::string_view code;
    std::string_view text;
};

// Covers edge cases as well as kinds: an empty network detail keeps the prefix and its trailing
// space, quotes and braces in a detail come out unchanged, and a throttled text shows neither
// delay nor detail.
TEST(ProviderError, DisplayTextsKindsAndNames) {
    const DisplayCase cases[] = {
        {ProviderError::auth(AuthKind::SignInRequired), ProviderError::Kind::Auth, "Auth",
         "Sign in required"},
        {ProviderError::auth(AuthKind::AccessTokenExpired), ProviderError::Kind::Auth, "Auth",
         "Access token expired"},
        {ProviderError::auth(AuthKind::PermissionDenied), ProviderError::Kind::Auth, "Auth",
         "Permission denied"},
        {ProviderError::network(""), ProviderError::Kind::Network, "Network",
         "Network unavailable: "},
        {ProviderError::network("connection reset"), ProviderError::Kind::Network, "Network",
         "Network unavailable: connection reset"},
        {ProviderError::tls("expired \"cert\" {}"), ProviderError::Kind::Tls, "Tls",
         "TLS certificate validation failed: expired \"cert\" {}"},
        {ProviderError::unencrypted_connection("SMTP"), ProviderError::Kind::UnencryptedConnection,
         "UnencryptedConnection",
         "Could not connect securely to SMTP. Check the hostname or explicitly allow an "
         "unencrypted connection."},
        {ProviderError::throttled(5s), ProviderError::Kind::Throttled, "Throttled",
         "Provider temporarily throttled requests"},
        {ProviderError::throttled(90s, ThrottleDetail{"h", 429, true, true}),
         ProviderError::Kind::Throttled, "Throttled", "Provider temporarily throttled requests"},
        {ProviderError::not_found(), ProviderError::Kind::NotFound, "NotFound", "Item not found"},
        {ProviderError::conflict(), ProviderError::Kind::Conflict, "Conflict",
         "Item changed or conflicts with existing data"},
        {ProviderError::too_large(104857600), ProviderError::Kind::TooLarge, "TooLarge",
         "Message exceeds the limit of 104857600 bytes"},
        {ProviderError::unsupported("Prepared folder rename"), ProviderError::Kind::Unsupported,
         "Unsupported", "Not supported: Prepared folder rename"},
        {ProviderError::protocol("Invalid migration cursor"), ProviderError::Kind::Protocol,
         "Protocol", "Invalid data or provider response: Invalid migration cursor"},
        {support::invalid_data_error("bad"), ProviderError::Kind::Protocol, "Protocol",
         "Invalid data or provider response: bad"},
        // A service's refusal is shown in its own words, not as data that did not read.
        {ProviderError::refused("Google refused the request (HTTP 403, forbidden)"),
         ProviderError::Kind::Protocol, "Protocol",
         "Google refused the request (HTTP 403, forbidden)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        // Formatting must agree with message(), also for the row whose detail contains "{}".
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(kind_name(c.error.kind()), c.code);
    }
}

// The buffer's earlier content must survive, so "x: " becomes "x: Item not found".
TEST(ProviderError, FormatToAppends) {
    std::string out = "x: ";
    ProviderError::not_found().format_to(out);
    EXPECT_EQ(out, "x: Item not found");
}

TEST(ProviderError, CopiesKeepThrottleDetailShape) {
    const auto no_detail = ProviderError::throttled(30s);
    const auto no_server = ProviderError::throttled(30s, ThrottleDetail{std::nullopt, 503, false});
    const auto with_server = ProviderError::throttled(30s, ThrottleDetail{"mail.example", 503});
    // The sources are const, so these are true copies and not moves.
    const ProviderError copies[] = {no_detail, no_server, with_server};

    EXPECT_FALSE(copies[0].get_if<ProviderError::Throttled>()->detail.has_value());
    // ASSERT stops the test here, because the next lines dereference the detail.
    ASSERT_TRUE(copies[1].get_if<ProviderError::Throttled>()->detail.has_value());
    EXPECT_FALSE(copies[1].get_if<ProviderError::Throttled>()->detail->server.has_value());
    EXPECT_EQ(copies[1].get_if<ProviderError::Throttled>()->detail->http_status, 503);
    EXPECT_EQ(copies[2].get_if<ProviderError::Throttled>()->detail->server, "mail.example");
    // All three have the same 30s delay, so the inequality must come from the detail: none against
    // one without a server.
    EXPECT_NE(copies[0], copies[1]);
    EXPECT_NE(copies[1], copies[2]);
    EXPECT_EQ(copies[2], with_server);
    // Asking for a kind the error does not hold gives null.
    EXPECT_EQ(copies[0].get_if<ProviderError::Network>(), nullptr);
}

TEST(ProviderError, ThrottleDelayNeverNegativeAndCapped) {
    auto delay = [](std::chrono::milliseconds d) {
        // The temporary error lives to the end of this expression, and the delay is returned by
        // value.
        return ProviderError::throttled(d).get_if<ProviderError::Throttled>()->retry_after;
    };
    // Negative delays become zero, 1500ms passes unchanged, the limit itself is kept, and
    // 4294967295 seconds is cut to the limit of 86400 seconds, one day.
    EXPECT_EQ(delay(-5s), 0ms);
    EXPECT_EQ(delay(1500ms), 1500ms);
    EXPECT_EQ(delay(kMaxThrottleDelay), kMaxThrottleDelay);
    EXPECT_EQ(delay(std::chrono::seconds(4294967295LL)), kMaxThrottleDelay);
    EXPECT_EQ(kMaxThrottleDelay, 86400s);
}

}  // namespace
}  // namespace quillmere::contracts::provider
