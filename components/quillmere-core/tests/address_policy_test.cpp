/*
 * Checks is_public_address against a table of IPv4 and IPv6 addresses, many at the edges of
 * reserved ranges and some carrying an IPv4 address inside an IPv6 one.
 */
#include "quillmere/core/images/address_policy.hpp"

#include <gtest/gtest.h>

namespace quillmere::core::images {
namespace {

TEST(ImageAddressPolicy, AdmitsOnlyPublicUnicast) {
    struct Case {
        const char* address;
        bool admitted;
    };
    const Case cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"2606:4700::1111", true},
        {"2001:4860:4860::8888", true},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.128.0.1", true},
        {"169.254.169.254", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"240.0.0.1", false},
        {"192.0.2.5", false},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"2001:2::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:93.184.216.34", true},
        {"::127.0.0.1", false},
        {"::93.184.216.34", true},
        {"64:ff9b::7f00:1", false},
        {"64:ff9b::5db8:d822", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_public_address(boost::asio::ip::make_address(c.address)), c.admitted)
            << c.address;
}

}  // namespace
}  // namespace quillmere::core::images
