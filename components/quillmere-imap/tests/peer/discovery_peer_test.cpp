// Mail discovery against the real peers: dnsmasq answers for example.test, Dovecot and the
// submission sink answer the probes.
#include <gtest/gtest.h>

#include "peer_env.hpp"
#include "quillmere/imap/mail_discovery.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap::discovery {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountKind;

// Sends every lookup to the peer name server and holds the ports of the mail peers. Each test gets
// a new fixture, and with it its own configuration and runtime.
class DiscoveryPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::trust_mail_peers();
        dovecot_ = testing::peer_env("dovecot");
        smtp_ = testing::peer_env("smtp");
        auto dns = testing::peer_env("dns");
        // Replaces the server list instead of adding to it, so these tests ask no other resolver.
        // A missing DNS_PORT reads as an empty string, on which stoi throws.
        config_.resolver.servers = {
            net::DnsServer{dns["HOST"], static_cast<std::uint16_t>(std::stoi(dns["DNS_PORT"]))}};
    }
    // An absolute point computed at each call, so each discovery gets 12 seconds of its own.
    Clock::time_point in_12s() const { return Clock::now() + 12s; }

    std::map<std::string, std::string> dovecot_, smtp_;
    DiscoveryConfig config_;
    runtime::Runtime runtime_;
};

TEST_F(DiscoveryPeerTest, EveryEncryptedSchemeProbesTheRealServers) {
    const std::vector<std::pair<std::string, std::string>> endpoints = {
        {"imaps", dovecot_["IMAPS_PORT"]},    {"imap+starttls", dovecot_["IMAP_PORT"]},
        {"pop3s", dovecot_["POP3S_PORT"]},    {"pop3+starttls", dovecot_["POP3_PORT"]},
        {"smtps", smtp_["SUBMISSIONS_PORT"]}, {"smtp+starttls", smtp_["SUBMISSION_PORT"]},
    };
    for (const auto& [scheme, port] : endpoints) {
        const std::string url = scheme + "://mail.example.test:" + port;
        SCOPED_TRACE(url);
        auto probed = runtime_.block_on(discovery_probe::probe_endpoint(url, config_));
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // read from a probe that succeeded.
        EXPECT_TRUE(probed.has_value()) << probed.error().message();
    }
    // A name the certificate does not carry fails the handshake, so the probe fails.
    auto wrong = runtime_.block_on(
        discovery_probe::probe_endpoint("imaps://127.0.0.2:" + dovecot_["IMAPS_PORT"], config_));
    EXPECT_FALSE(wrong.has_value());
}

TEST_F(DiscoveryPeerTest, SrvAndMxRecordsOfTheDomain) {
    auto found =
        runtime_.block_on(discovery_dns::discover_by_srv("example.test", config_, in_12s()));
    // The position in groups stands for the kind of service, so these indices must follow the
    // order discovery uses. Each URL joins the scheme of its group with the host and port from the
    // record.
    EXPECT_EQ(found.groups[0], std::vector<std::string>{"imaps://mail.example.test:19993"});
    EXPECT_EQ(found.groups[1], std::vector<std::string>{"imap+starttls://mail.example.test:19143"});
    EXPECT_EQ(found.groups[2], std::vector<std::string>{"pop3s://mail.example.test:19995"});
    EXPECT_EQ(found.groups[4], std::vector<std::string>{"smtps://mail.example.test:19465"});
    EXPECT_TRUE(found.groups[5].empty()) << "no _smtps record";
    EXPECT_EQ(found.groups[6], std::vector<std::string>{"smtp+starttls://mail.example.test:19587"});
    // MX hosts by preference, then the guessed names.
    ASSERT_GE(found.hosts.size(), 2u);
    // Only the first two places are fixed here, as guessed names follow the MX hosts and may
    // change the length.
    EXPECT_EQ(found.hosts[0], "mail.example.test");
    EXPECT_EQ(found.hosts[1], "mx2.example.test");
}

TEST_F(DiscoveryPeerTest, FullSrvGivesTheImplicitTlsServersOfEachProtocol) {
    // One clock spans both lookups, so together they have to end within the 12 seconds that each
    // alone is allowed.
    const auto start = Clock::now();
    auto imap = runtime_.block_on(
        discover_mail_settings(" alice@example.test ", AccountKind::Imap, config_, in_12s()));
    ASSERT_TRUE(imap.has_value());
    // The whole map is compared, so an extra endpoint would fail as well. The domain also
    // publishes STARTTLS records, and the implicit TLS servers have to win over them.
    EXPECT_EQ(
        imap->found.settings.endpoints,
        (std::map<std::string, std::string>{{"imap_url", "imaps://mail.example.test:19993"},
                                            {"smtp_url", "smtps://mail.example.test:19465"}}));
    // The blanks around the address passed in above are gone from the suggested name.
    EXPECT_EQ(imap->found.suggested_username, "alice@example.test");
    EXPECT_EQ(imap->found.settings.colour, "#0078d4");
    EXPECT_FALSE(imap->needs_server_confirmation);

    auto pop3 = runtime_.block_on(
        discover_mail_settings("alice@example.test", AccountKind::Pop3, config_, in_12s()));
    ASSERT_TRUE(pop3.has_value());
    EXPECT_EQ(pop3->found.settings.kind, AccountKind::Pop3);
    EXPECT_EQ(pop3->found.settings.endpoints.at("pop3_url"), "pop3s://mail.example.test:19995");
    EXPECT_LT(Clock::now() - start, 12s);
}

TEST_F(DiscoveryPeerTest, NothingAnsweringEndsWithinTheBudget) {
    // Not a domain the name server knows: no SRV, no MX, guessed hosts that do not resolve.
    const auto start = Clock::now();
    auto none = runtime_.block_on(
        discover_mail_settings("bob@nowhere.invalid", AccountKind::Imap, config_, in_12s()));
    EXPECT_FALSE(none.has_value());
    // start is taken before the deadline is computed, so the call has to return before its own
    // deadline and not merely at it.
    EXPECT_LT(Clock::now() - start, 12s);
    // No usable address: nothing is looked up at all.
    for (const std::string address : {"no-at-sign", "two@@example.test", "a@b@example.test"}) {
        // The time limit is what shows that the address was turned down up front; the empty result
        // alone would look the same as for an unknown domain.
        const auto at_once = Clock::now();
        EXPECT_FALSE(
            runtime_.block_on(discover_mail_settings(address, AccountKind::Imap, config_, in_12s()))
                .has_value());
        EXPECT_LT(Clock::now() - at_once, 100ms) << address;
    }
}

}  // namespace
}  // namespace quillmere::imap::discovery
