/*
 * Queries a live dnsmasq through DnsResolver and checks SRV and MX answers, the empty answer, a
 * refusal and a time-out. The fixture builds one resolver per test from the address and port in
 * the peer's environment map, and each look-up runs to completion on the fixture's runtime.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "peer_support.hpp"
#include "quillmere/net/dns_resolver.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::net {
namespace {

using namespace std::chrono_literals;

class DnsmasqResolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::require_peer("dns");
        ASSERT_FALSE(env_.empty());
        ResolverOptions options;
        options.servers = {
            DnsServer{env_.at("HOST"), static_cast<std::uint16_t>(std::stoi(env_.at("DNS_PORT")))}};
        options.query_timeout = 2s;
        resolver_.emplace(runtime_.executor(), options);
    }
    std::map<std::string, std::string> env_;
    runtime::Runtime runtime_;
    // Declared after the runtime, so it is destroyed before the runtime whose executor it uses.
    std::optional<DnsResolver> resolver_;
};

TEST_F(DnsmasqResolverTest, SrvRecords) {
    struct Case {
        std::string name;
        SrvRecord expected;
    };
    for (const auto& c :
         std::vector<Case>{{"_imaps._tcp.example.test", {0, 1, 19993, "mail.example.test."}},
                           {"_submission._tcp.example.test", {10, 1, 19587, "mail.example.test."}},
                           {"_jmap._tcp.example.test", {0, 1, 18443, "mail.example.test."}}}) {
        SCOPED_TRACE(c.name);
        auto records = runtime_.block_on(resolver_->srv(c.name));
        ASSERT_TRUE(records.has_value()) << records.error().message;
        // Comparing whole vectors also fails on an extra record. The fields are priority, weight,
        // port and target.
        EXPECT_EQ(*records, std::vector<SrvRecord>{c.expected});
    }
}

TEST_F(DnsmasqResolverTest, MxRecords) {
    auto records = runtime_.block_on(resolver_->mx("example.test"));
    ASSERT_TRUE(records.has_value()) << records.error().message;
    // The order of MX records in an answer is not fixed; sorting by the distinct preferences 10
    // and 20 makes the comparison stable.
    std::sort(records->begin(), records->end(),
              [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    EXPECT_EQ(*records,
              (std::vector<MxRecord>{{10, "mail.example.test."}, {20, "mx2.example.test."}}));
}

TEST_F(DnsmasqResolverTest, NoAnswerRefusalAndTimeOut) {
    // A name without records is a success with an empty list, not an error.
    for (const std::string name : {"_none._tcp.example.test", "nothere.example.test"}) {
        auto none = runtime_.block_on(resolver_->srv(name));
        ASSERT_TRUE(none.has_value()) << none.error().message;
        EXPECT_TRUE(none->empty());
    }
    // Outside its zone dnsmasq refuses (it has no upstream).
    auto refused = runtime_.block_on(resolver_->mx("outside.invalid"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetErrorKind::Dns);

    // A bound UDP socket that never answers.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The socket is never read but must stay open during
    // the look-up: with the port closed, the system could report it unreachable and the query
    // might fail before its time-out.
    boost::asio::ip::udp::socket mute(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    DnsResolver silent(
        runtime_.executor(),
        ResolverOptions{{DnsServer{"127.0.0.1", mute.local_endpoint().port()}}, 300ms, 1, 256});
    auto timed_out = runtime_.block_on(silent.srv("_imaps._tcp.example.test"));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, NetErrorKind::Timeout);
}

}  // namespace
}  // namespace quillmere::net
