/*
 * Runs the discovery helpers on fixed inputs and compares their results; no network is used.
 * Header values pass through join_challenges into offered_auth_schemes, which says whether a
 * password scheme was offered. SRV records become an ordered list of https endpoint URLs, and
 * needs_server_confirmation then checks a URL against the mail address's domain. The remaining
 * cases fix the limits on addresses, host names and ports on which those URLs depend. The tests
 * share no state, so they can run in any order.
 */
#include "quillmere/ews/discovery.hpp"

#include <gtest/gtest.h>

namespace quillmere::ews::discovery {
namespace {

// Both steps run together here: a header value dropped by join_challenges can no longer count as
// an offer. The status decides as well, since the same NTLM value passes with 401 and is refused
// with 200.
TEST(ExchangeDiscovery, PasswordSchemesOnlyIn401Answers) {
    struct Case {
        long status;
        std::vector<std::string_view> values;
        bool accepted;
    };
    // One header value may hold several challenges: "Bearer, basic realm" passes because its
    // second word matches, whatever its case. Words match whole, so NTLMv2 is not NTLM.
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
    // A value with a control character is left out whole rather than trimmed, but a tab inside a
    // value is kept. The join is a bare comma without a space.
    EXPECT_EQ(join_challenges({"Bearer", "bad\x7f", "NTLM\tx"}), "Bearer,NTLM\tx");
}

TEST(ExchangeDiscovery, SrvCandidatesByPriorityThenHeavierWeight) {
    using net::SrvRecord;
    // The lowest priority number comes first, and within priority 10 the weight 50 goes before 10.
    // The target ".", port 0 and the name with an underscore give no URL. The root dot is taken
    // off the host, and port 443 is not written out.
    auto urls = srv_endpoint_urls({{10, 10, 443, "light.example.test."},
                                   {10, 50, 443, "heavy.example.test."},
                                   {0, 0, 8443, "first.example.test."},
                                   {5, 0, 443, "."},
                                   {5, 0, 0, "zero-port.example.test."},
                                   {20, 1, 443, "bad_name.example.test."}});
    EXPECT_EQ(urls, (std::vector<std::string>{"https://first.example.test:8443/EWS/Exchange.asmx",
                                              "https://heavy.example.test/EWS/Exchange.asmx",
                                              "https://light.example.test/EWS/Exchange.asmx"}));
    // Above 64 records the whole answer is refused, not cut to its first 64. The 64 equal records
    // give 64 URLs, so duplicates are not merged.
    std::vector<SrvRecord> many(65, SrvRecord{0, 0, 443, "a.example.test."});
    EXPECT_TRUE(srv_endpoint_urls(many).empty());
    many.pop_back();
    EXPECT_EQ(srv_endpoint_urls(many).size(), 64u);
}

// A password goes without asking only to a host inside the address's domain; a host that an
// SRV answer names elsewhere needs the user's confirmation first.
TEST(ExchangeDiscovery, SrvTargetsOutsideTheDomainNeedConfirmation) {
    struct Case {
        std::string domain;
        std::string target;
        bool confirm;
    };
    // Inside means the domain itself or a name ending in a dot and the domain, compared without
    // regard to case. The dot matters: evilcontoso.example ends in the same letters but is another
    // domain.
    const Case cases[] = {
        {"contoso.example", "mail.contoso.example.", false},
        {"contoso.example", "Mail.CONTOSO.example.", false},
        {"Contoso.Example", "ews.eu.contoso.example.", false},
        {"contoso.example", "contoso.example.", false},
        {"contoso.example", "ews.hosting.example.", true},
        {"contoso.example", "evilcontoso.example.", true},
        {"contoso.example", "contoso.example.attacker.example.", true},
        {"eu.contoso.example", "mail.contoso.example.", true},  // the parent is outside
        {"contoso.example", "10.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain + " -> " + c.target);
        const auto urls = srv_endpoint_urls({{0, 0, 443, c.target}});
        // Stops the test before urls[0] is read from an empty list. It also shows that outside
        // targets, the IP address among them, still give a URL; only the confirmation differs.
        ASSERT_EQ(urls.size(), 1u);
        EXPECT_EQ(needs_server_confirmation(urls[0], c.domain), c.confirm);
    }
    // The conventional host of the domain itself is inside.
    EXPECT_FALSE(needs_server_confirmation(
        endpoint_url("autodiscover.contoso.example", 443)->href(), "contoso.example"));
    // Text that does not parse as a URL counts as outside, so a failed parse leads to a question
    // and not to a password being sent.
    EXPECT_TRUE(needs_server_confirmation("not a url", "contoso.example"));
}

TEST(ExchangeDiscovery, AddressesAndEndpoints) {
    struct Case {
        std::string address;
        std::optional<std::string_view> domain;
    };
    // "@example.test" has 13 characters, so 308 letters make an address of 321, one too long.
    // Dropping one letter below gives 320, the longest accepted.
    const std::string long_local(321 - std::string("@example.test").size(), 'a');
    // An address needs exactly one "@" with text on both sides, and no white space or control
    // character, Unicode ones included. The literals are split before "b" because a hex escape
    // would otherwise take that letter as another digit.
    const Case cases[] = {
        {"ann@example.test", "example.test"},
        // Handed back as written.
        {"ann@EXAMPLE.Test", "EXAMPLE.Test"},
        {"ann@192.0.2.7", "192.0.2.7"},
        {"no-at", std::nullopt},
        {"@example.test", std::nullopt},
        {"ann@", std::nullopt},
        {"a@b@example.test", std::nullopt},
        {"a b@example.test", std::nullopt},
        {"a\tb@example.test", std::nullopt},
        {"a\xC2\xA0"
         "b@example.test",
         std::nullopt},
        {"a\xC2\x85"
         "b@example.test",
         std::nullopt},
        {"a\x7F@example.test", std::nullopt},
        {"a@exa_mple.test", std::nullopt},
        {"a@example.test.", std::nullopt},
        {long_local + "@example.test", std::nullopt},
        {long_local.substr(1) + "@example.test", "example.test"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_address(c.address), c.domain) << c.address;

    const std::string label(63, 'a');
    // Three labels of 63, three dots and 61 letters make 189 + 3 + 61 = 253. One more "b" leaves
    // the last label at 62, within its own limit, so that case fails on the total length alone.
    const std::string name253 = label + "." + label + "." + label + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Name {
        std::string host;
        bool ok;
    };
    // An international name passes in its xn-- form and not as raw UTF-8. The final dot is refused
    // here, though srv_endpoint_urls accepts targets that carry one.
    const Name names[] = {
        {name253, true},
        {name253 + "b", false},
        {std::string(64, 'a') + ".test", false},
        {"-a.test", false},
        {"a-.test", false},
        {"a.test.", false},
        {"a..test", false},
        {"", false},
        {"xn--caf-dma.test", true},
        {"caf\xC3\xA9.test", false},
        {"10.0.0.1", true},
    };
    for (const auto& n : names)
        EXPECT_EQ(is_dns_name(n.host), n.ok) << n.host;

    auto default_port = endpoint_url("Autodiscover.Example.Test", 443);
    ASSERT_TRUE(default_port.has_value());
    EXPECT_EQ(default_port->href(), "https://autodiscover.example.test/EWS/Exchange.asmx");
    auto other_port = endpoint_url("mail.example.test", 8443);
    ASSERT_TRUE(other_port.has_value());
    EXPECT_EQ(other_port->href(), "https://mail.example.test:8443/EWS/Exchange.asmx");
    EXPECT_FALSE(endpoint_url("example.test", 0));
    EXPECT_FALSE(endpoint_url("bad_name.test", 443));
}

TEST(ExchangeDiscovery, ChallengeWordsAfterAnyWhiteSpace) {
    EXPECT_TRUE(offered_auth_schemes(401, "NTLM, Negotiate"));
    // The leading bytes are U+3000, the ideographic space, in UTF-8; they are skipped before the
    // word is read.
    EXPECT_TRUE(offered_auth_schemes(401,
                                     "\xE3\x80\x80"
                                     "basic realm=\"x\""));
    // Empty list elements are passed over, and Digest, which is not accepted by itself, does not
    // end the search before ntlm.
    EXPECT_TRUE(offered_auth_schemes(401, ",,Digest realm=\"x\",ntlm"));
    EXPECT_FALSE(offered_auth_schemes(401, "Digest realm=\"x\""));
    EXPECT_FALSE(offered_auth_schemes(401, "Bearer"));
    // The word ends at the first white space, Unicode included.
    EXPECT_TRUE(offered_auth_schemes(401, "NTLM\xC2\xA0realm=\"x\""));
    EXPECT_FALSE(offered_auth_schemes(401, "NTLMv2 realm"));
    EXPECT_FALSE(offered_auth_schemes(403, "NTLM"));
}

}  // namespace
}  // namespace quillmere::ews::discovery
