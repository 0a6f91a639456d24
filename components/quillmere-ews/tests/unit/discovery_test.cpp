#include "quillmere/ews/discovery.hpp"

#include <gtest/gtest.h>

namespace quillmere::ews::discovery {
namespace {

TEST(ExchangeDiscovery, PasswordSchemesOnlyIn401Answers) {
    struct Case {
        long status;
        std::vector<std::string_view> values;
        bool accepted;
    };
    const Case cases[] = {
        {401, {"NTLM"}, true},
        {401, {"Bearer realm=\"x\""}, false},
        {401, {"Bearer realm=\"x\"", "NTLM"}, true},
        {401, {"Bearer, basic realm=\"x\""}, true},
        {401, {"  Negotiate abc"}, true},
        {401, {}, false},
        {401, {"NTLMv2"}, false},
        {200, {"NTLM"}, false},
        {302, {"Basic"}, false},
        {401, {"Basic\x01"}, false},  // not visible ASCII: skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join_challenges(c.values) + " " + std::to_string(c.status));
        EXPECT_EQ(offered_auth_schemes(c.status, join_challenges(c.values)), c.accepted);
    }
    EXPECT_EQ(join_challenges({"Bearer", "bad\x7f", "NTLM\tx"}), "Bearer,NTLM\tx");
}

TEST(ExchangeDiscovery, SrvCandidatesByPriorityThenHeavierWeight) {
    using net::SrvRecord;
    auto urls = srv_endpoint_urls({{10, 10, 443, "light.example.test."},
                                   {10, 50, 443, "heavy.example.test."},
                                   {0, 0, 8443, "first.example.test."},
                                   {5, 0, 443, "."},
                                   {5, 0, 0, "zero-port.example.test."},
                                   {20, 1, 443, "bad_name.example.test."}});
    EXPECT_EQ(urls, (std::vector<std::string>{"https://first.example.test:8443/EWS/Exchange.asmx",
                                              "https://heavy.example.test/EWS/Exchange.asmx",
                                              "https://light.example.test/EWS/Exchange.asmx"}));
    std::vector<SrvRecord> many(65, SrvRecord{0, 0, 443, "a.example.test."});
    EXPECT_TRUE(srv_endpoint_urls(many).empty());
    many.pop_back();
    EXPECT_EQ(srv_endpoint_urls(many).size(), 64u);
}

TEST(ExchangeDiscovery, AddressesAndEndpoints) {
    EXPECT_EQ(split_address("ann@example.test"), "example.test");
    for (std::string_view bad : {"no-at", "@example.test", "a@b@example.test", "a b@example.test",
                                 "a@exa_mple.test", "a@example.test."})
        EXPECT_FALSE(split_address(bad)) << bad;
    EXPECT_FALSE(split_address(std::string(310, 'a') + "@example.test"));
    EXPECT_EQ(endpoint_url("autodiscover.example.test", 443),
              "https://autodiscover.example.test/EWS/Exchange.asmx");
    EXPECT_FALSE(endpoint_url("example.test", 0));
}

}  // namespace
}  // namespace quillmere::ews::discovery
