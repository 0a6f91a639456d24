/*
 * Checks host_within_domain against a table of host and domain pairs with their expected answers.
 */
#include "quillmere/net/domain_scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::net {
namespace {

TEST(HostWithinDomain, OnlyTheDomainAndItsSubdomains) {
    struct Case {
        std::string host;
        std::string domain;
        bool inside;
    };
    // Letter case and a trailing dot make no difference. A match must start at a label boundary:
    // evil-example.test ends in example.test but is outside, while jmap.example.test is inside. An
    // empty host or an empty domain gives false.
    const std::vector<Case> cases = {
        {"example.test", "example.test", true},
        {"jmap.example.test", "example.test", true},
        {"a.b.example.test", "example.test", true},
        {"JMAP.Example.Test", "example.test", true},
        {"jmap.example.test.", "example.test", true},
        {"evil-example.test", "example.test", false},
        {"example.test.evil.test", "example.test", false},
        {"xample.test", "example.test", false},
        {"test", "example.test", false},
        {"127.0.0.1", "example.test", false},
        {"", "example.test", false},
        {"example.test", "", false},
        {".example.test", "example.test", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_within_domain(c.host, c.domain), c.inside) << c.host << " in " << c.domain;
}

}  // namespace
}  // namespace quillmere::net
