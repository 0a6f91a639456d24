/*
 * Checks both directions between text and mail endpoints: a server URL is parsed into host, port
 * and security, an endpoint is written back as a URL, and the endpoint map of an account becomes
 * an ordered list of candidates to try. The cases sit in tables where an empty host or an empty
 * candidate list marks a row that must fail. Errors are reduced to one string by describe(), so a
 * row can state the expected refusal as plain text. Nothing is resolved or connected to.
 */
#include "quillmere/imap/endpoint.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace quillmere::imap::connection {
namespace {

using contracts::support::AccountSettings;

// The text of a Protocol error, "unencrypted:<label>" for the unencrypted refusal.
std::string describe(const ProviderError& e) {
    if (auto* p = e.get_if<ProviderError::Protocol>()) {
        return p->text;
    }
    if (auto* u = e.get_if<ProviderError::UnencryptedConnection>()) {
        return "unencrypted:" + u->service;
    }
    // No row expects this text, so an error of an unforeseen kind fails the comparison instead of
    // slipping through.
    return "other";
}

// The protocol is what the caller asks for, not what the URL says; rows where the two disagree
// must be refused. Port and security are not looked at when the host is empty.
struct UrlCase {
    std::string_view url;
    std::string_view protocol;
    std::string_view host;  // empty: failure expected with `error`
    std::uint16_t port;
    MailSecurity security;
    std::string_view error;
};

TEST(ParseServerUrl, SchemesPortsHostsAndRefusals) {
    // The scheme sets the security and the default port, and a written port replaces the default.
    // The scheme is matched in any case, and a lone slash after the port is accepted. IPv6
    // brackets belong to the URL only, so the host comes back without them. Port 0 reads as a
    // number and gets the hostname message, whereas 65536 and 99x cannot be read as a port and
    // make the address invalid. The ftps row fails on the protocol itself, although the scheme
    // would fit it.
    const UrlCase cases[] = {
        {"imaps://192.0.2.7", "imap", "192.0.2.7", 993, MailSecurity::Tls, ""},
        {"imap+starttls://192.0.2.7", "imap", "192.0.2.7", 143, MailSecurity::StartTls, ""},
        {"imap://192.0.2.7", "imap", "192.0.2.7", 143, MailSecurity::Plain, ""},
        {"smtps://mx.example", "smtp", "mx.example", 465, MailSecurity::Tls, ""},
        {"smtp+starttls://mx.example", "smtp", "mx.example", 587, MailSecurity::StartTls, ""},
        {"smtp://mx.example", "smtp", "mx.example", 25, MailSecurity::Plain, ""},
        {"pop3s://mx.example", "pop3", "mx.example", 995, MailSecurity::Tls, ""},
        {"smtp+starttls://[2001:db8::1]", "smtp", "2001:db8::1", 587, MailSecurity::StartTls, ""},
        {"imaps://mx.example:993", "imap", "mx.example", 993, MailSecurity::Tls, ""},
        {"IMAPS://mx.example:1993/", "imap", "mx.example", 1993, MailSecurity::Tls, ""},
        {"pop3s://mx.example", "imap", "", 0, {}, "Unsupported mail connection type"},
        {"https://mx.example", "imap", "", 0, {}, "Unsupported mail connection type"},
        {"ftps://mx.example", "ftp", "", 0, {}, "Unsupported mail protocol"},
        {"imaps://user@mx.example",
         "imap",
         "",
         0,
         {},
         "Enter a server hostname without a path or sign-in details"},
        {"imaps://mx.example/INBOX",
         "imap",
         "",
         0,
         {},
         "Enter a server hostname without a path or sign-in details"},
        {"imaps://mx.example?x=1",
         "imap",
         "",
         0,
         {},
         "Enter a server hostname without a path or sign-in details"},
        {"imaps://mx.example#top",
         "imap",
         "",
         0,
         {},
         "Enter a server hostname without a path or sign-in details"},
        {"imaps://mx.example:0",
         "imap",
         "",
         0,
         {},
         "Enter a server hostname without a path or sign-in details"},
        {"imaps://mx.example:65536", "imap", "", 0, {}, "Invalid mail server address"},
        {"imaps://mx.example:99x", "imap", "", 0, {}, "Invalid mail server address"},
        {"not a url", "imap", "", 0, {}, "Invalid mail server address"},
        {"imaps://", "imap", "", 0, {}, "Enter a valid server hostname"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parse_server_url(c.url, c.protocol);
        if (c.host.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(describe(got.error()), c.error);
            continue;
        }
        // The streamed text is evaluated only if the assertion fails, so error() is never called
        // on a result that holds a value.
        ASSERT_TRUE(got.has_value()) << describe(got.error());
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->security, c.security);
    }
}

TEST(FormatServerUrl, WritesThePortAndBracketsAndReadsBack) {
    // The host is kept without brackets. They are added when writing because the colons of the
    // address could not otherwise be told from the one before the port.
    const MailEndpoint v6{"2001:db8::1", 587, MailSecurity::StartTls};
    EXPECT_EQ(format_server_url(v6, "smtp"), "smtp+starttls://[2001:db8::1]:587");
    // The port is written even when it is the default for the scheme.
    const MailEndpoint plain{"mx.example", 993, MailSecurity::Tls};
    EXPECT_EQ(format_server_url(plain, "imap"), "imaps://mx.example:993");
    // Nine round trips. Port 110 with imap or smtp shows that a port need not suit its protocol.
    for (const MailEndpoint& e : {v6, plain, MailEndpoint{"h.example", 110, MailSecurity::Plain}}) {
        for (std::string_view protocol : {"imap", "pop3", "smtp"}) {
            // Both calls must get the same protocol, since the scheme is built from it and a
            // scheme of another protocol is refused. Plain endpoints read back without an opt-in,
            // which is asked for only when settings are read.
            auto back = parse_server_url(format_server_url(e, protocol), protocol);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, e);
        }
    }
}

// The other settings keep their defaults, so the endpoint map alone decides the result.
AccountSettings with(std::map<std::string, std::string> endpoints) {
    AccountSettings s;
    s.endpoints = std::move(endpoints);
    return s;
}

// Keys join the protocol to "_host" or "_url". The order of the candidates is part of the
// expectation.
struct HostCase {
    std::map<std::string, std::string> endpoints;
    std::string_view protocol;
    std::vector<MailEndpoint> candidates;  // empty: failure with `error`
    std::string_view error;
};

// The host form gives several candidates, strongest first: implicit TLS, STARTTLS, then plain,
// each on its default port. SMTP has four, because port 25 is tried with STARTTLS before it is
// tried plain. A written port is used for all three kinds, so mail.example:2525 gives 2525 three
// times. The URL form names its security and gives just one candidate.
TEST(ServerEndpointFromSettings, HostFormUrlFormAndTheUnencryptedOptIn) {
    using S = MailSecurity;
    // A plain URL needs allow_unencrypted to be exactly "true"; "True" and " true" do not count. A
    // host key wins over a URL key even when its value is empty. Spaces around a host are trimmed
    // but a line break is refused, and a final dot is kept. An IPv6 address needs brackets, as its
    // colons would otherwise be mixed up with a port.
    const HostCase cases[] = {
        {{{"smtp_host", "mail.example"}},
         "smtp",
         {{"mail.example", 465, S::Tls},
          {"mail.example", 587, S::StartTls},
          {"mail.example", 25, S::StartTls},
          {"mail.example", 25, S::Plain}},
         ""},
        {{{"smtp_host", "mail.example:2525"}},
         "smtp",
         {{"mail.example", 2525, S::Tls},
          {"mail.example", 2525, S::StartTls},
          {"mail.example", 2525, S::Plain}},
         ""},
        {{{"imap_host", "  MAIL.Example.  "}},
         "imap",
         {{"mail.example.", 993, S::Tls},
          {"mail.example.", 143, S::StartTls},
          {"mail.example.", 143, S::Plain}},
         ""},
        {{{"imap_host", "[2001:db8::1]"}},
         "imap",
         {{"2001:db8::1", 993, S::Tls},
          {"2001:db8::1", 143, S::StartTls},
          {"2001:db8::1", 143, S::Plain}},
         ""},
        {{{"imap_host", "[2001:db8::1]:1993"}},
         "imap",
         {{"2001:db8::1", 1993, S::Tls},
          {"2001:db8::1", 1993, S::StartTls},
          {"2001:db8::1", 1993, S::Plain}},
         ""},
        {{{"pop3_host", "mail.example:443"}},
         "pop3",
         {{"mail.example", 443, S::Tls},
          {"mail.example", 443, S::StartTls},
          {"mail.example", 443, S::Plain}},
         ""},
        {{{"imap_host",
           "b\xc3\xbc"
           "cher.example"}},
         "imap",
         {{"xn--bcher-kva.example", 993, S::Tls},
          {"xn--bcher-kva.example", 143, S::StartTls},
          {"xn--bcher-kva.example", 143, S::Plain}},
         ""},
        {{{"imap_host", "localhost"}},
         "imap",
         {{"localhost", 993, S::Tls},
          {"localhost", 143, S::StartTls},
          {"localhost", 143, S::Plain}},
         ""},
        {{{"smtp_url", "smtp://mx.example"}, {"allow_unencrypted", "true"}},
         "smtp",
         {{"mx.example", 25, S::Plain}},
         ""},
        {{{"smtp_url", "smtp://mx.example"}}, "smtp", {}, "unencrypted:SMTP"},
        {{{"smtp_url", "smtp://mx.example"}, {"allow_unencrypted", "True"}},
         "smtp",
         {},
         "unencrypted:SMTP"},
        {{{"imap_url", "imap://mx.example"}, {"allow_unencrypted", " true"}},
         "imap",
         {},
         "unencrypted:incoming mail"},
        {{{"imap_host", ""}, {"imap_url", "imaps://mx.example"}},
         "imap",
         {},
         "Enter only the server hostname, optionally followed by a port"},
        {{{"imap_host", "mail.example:0"}}, "imap", {}, "Server port must be between 1 and 65535"},
        {{{"imap_host", "mail.example:65536"}}, "imap", {}, "Enter a valid server hostname"},
        {{{"imap_host", "mail.example:x"}}, "imap", {}, "Enter a valid server hostname"},
        {{{"imap_host", "mail.example\n"}}, "imap", {}, "Enter a valid server hostname"},
        {{{"imap_host", "mail example"}},
         "imap",
         {},
         "Enter only the server hostname, optionally followed by a port"},
        {{{"imap_host", "me@mail.example"}},
         "imap",
         {},
         "Enter only the server hostname, optionally followed by a port"},
        {{{"imap_host", "mail.example/x"}},
         "imap",
         {},
         "Enter only the server hostname, optionally followed by a port"},
        {{{"imap_host", "mail\\example"}},
         "imap",
         {},
         "Enter only the server hostname, optionally followed by a port"},
        {{{"imap_host", "2001:db8::1"}}, "imap", {}, "Enter a valid server hostname"},
        {{{"smtp_host", "mail.example"}},
         "imap",
         {},
         "Enter both incoming and outgoing server hostnames"},
        {{{"ftp_host", "mail.example"}}, "ftp", {}, "Unsupported mail protocol"},
    };
    for (const HostCase& c : cases) {
        // The map is sorted by key, so a row with allow_unencrypted is traced by that value. Each
        // row needs at least one entry, or begin() would have nothing to point at.
        SCOPED_TRACE(c.endpoints.begin()->second);
        auto got = server_endpoint_from_settings(with(c.endpoints), c.protocol);
        if (c.candidates.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(describe(got.error()), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << describe(got.error());
        EXPECT_EQ(got->candidates, c.candidates);
    }
}

TEST(ServerEndpointFromSettings, ReportsTheOptInAndKeepsPlainCandidates) {
    auto off = server_endpoint_from_settings(with({{"imap_host", "mx.example"}}), "imap");
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->allow_unencrypted);
    // The plain candidate is listed even without the opt-in. Code that walks the list has to look
    // at allow_unencrypted before it uses this one.
    EXPECT_EQ(off->candidates.back().security, MailSecurity::Plain);
    auto on = server_endpoint_from_settings(
        with({{"imap_host", "mx.example"}, {"allow_unencrypted", "true"}}), "imap");
    ASSERT_TRUE(on.has_value());
    EXPECT_TRUE(on->allow_unencrypted);
}

}  // namespace
}  // namespace quillmere::imap::connection
