// Account discovery through dnsmasq's JMAP SRV records to Cyrus: a target inside the address's
// domain is proposed as it stands, one outside it only with a confirmation.
#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "quillmere/jmap/discovery.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::jmap {
namespace {

class CyrusDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cyrus_ = net::testing::read_peer_env("cyrus");
        dns_ = net::testing::read_peer_env("dns");
        if (!cyrus_ || !dns_)
            GTEST_SKIP() << "Cyrus or dnsmasq is not running";
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", cyrus_->at("CA_FILE"));
        const std::string port = cyrus_->at("HTTPS_PORT");
        options_.name_servers = {
            {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(dns_->at("DNS_PORT")))}};
        // The SRV target's name is only known to dnsmasq; its port is Cyrus' own. Nothing
        // listens for the domain documents (port 1 on loopback refuses at once).
        options_.connect_to = {"mail.example.test:" + port + ":127.0.0.1:" + port,
                               "autoconfig.example.test:443:127.0.0.1:1",
                               "example.test:443:127.0.0.1:1",
                               "autoconfig.elsewhere.example.test:443:127.0.0.1:1",
                               "elsewhere.example.test:443:127.0.0.1:1"};
        options_.service_url = "https://127.0.0.1:1";
    }

    std::optional<std::map<std::string, std::string>> cyrus_, dns_;
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    discovery::DiscoveryOptions options_;
    runtime::Runtime runtime_;
};

TEST_F(CyrusDiscoveryTest, SrvTargetsInsideAndOutsideTheDomain) {
    const std::string port = cyrus_->at("HTTPS_PORT");
    struct Case {
        std::string address;
        bool confirm;
    };
    for (const Case& c : {Case{cyrus_->at("HEIDI_USER") + "@example.test", false},
                          Case{cyrus_->at("HEIDI_USER") + "@elsewhere.example.test", true}}) {
        auto found = runtime_.block_on(discovery::discover_workspace(c.address, options_));
        ASSERT_TRUE(found) << c.address;
        // Cyrus' well-known URL redirects to its session, which asks for Basic sign-in.
        EXPECT_EQ(found->settings.endpoints.at("jmap_session_url"),
                  "https://mail.example.test:" + port + "/jmap")
            << c.address;
        EXPECT_EQ(found->auth, std::vector<std::string>{"password"}) << c.address;
        EXPECT_EQ(found->confirm_server, c.confirm) << c.address;
        EXPECT_EQ(found->settings.email, c.address);
    }
}

}  // namespace
}  // namespace quillmere::jmap
