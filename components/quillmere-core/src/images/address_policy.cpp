/*
 * Decides whether an address counts as public by testing it against fixed lists of refused ranges.
 * The single entry point takes either family: an IPv4 address goes to a masked table scan, an IPv6
 * address to prefix tests on its bytes. IPv6 forms that carry an IPv4 address are unwrapped and
 * judged by the IPv4 table, so both notations get the same answer. Nothing is stored between
 * calls, and no name lookup happens here.
 */
#include "quillmere/core/images/address_policy.hpp"

#include <array>
#include <cstdint>

namespace quillmere::core::images {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Base is in host byte order, as to_uint() gives it, so the two can be masked and compared
// directly.
struct RefusedV4Range {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t ipv4_bits(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

constexpr std::array<RefusedV4Range, 15> kRefusedV4{{
    {ipv4_bits(0, 0, 0, 0), 8},        // this network, unspecified
    {ipv4_bits(10, 0, 0, 0), 8},       // private
    {ipv4_bits(100, 64, 0, 0), 10},    // shared address space
    {ipv4_bits(127, 0, 0, 0), 8},      // loopback
    {ipv4_bits(169, 254, 0, 0), 16},   // link-local
    {ipv4_bits(172, 16, 0, 0), 12},    // private
    {ipv4_bits(192, 0, 0, 0), 24},     // protocol assignments
    {ipv4_bits(192, 0, 2, 0), 24},     // documentation
    {ipv4_bits(192, 88, 99, 0), 24},   // former relay anycast
    {ipv4_bits(192, 168, 0, 0), 16},   // private
    {ipv4_bits(198, 18, 0, 0), 15},    // benchmarking
    {ipv4_bits(198, 51, 100, 0), 24},  // documentation
    {ipv4_bits(203, 0, 113, 0), 24},   // documentation
    {ipv4_bits(224, 0, 0, 0), 4},      // multicast
    {ipv4_bits(240, 0, 0, 0), 4},      // reserved, and the broadcast address
}};

bool public_ipv4(const address_v4& address) {
    const std::uint32_t value = address.to_uint();
    for (const RefusedV4Range& range : kRefusedV4) {
        const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
        if ((value & mask) == (range.base & mask))
            return false;
    }
    return true;
}

// Compares leading bytes with `head`, stopping when either the prefix bits or the listed bytes run
// out.
bool has_v6_prefix(const address_v6::bytes_type& bytes, std::initializer_list<std::uint8_t> head,
                   int prefix_bits) {
    int bit = 0;
    for (std::uint8_t want : head) {
        const int take = std::min(8, prefix_bits - bit);
        if (take <= 0)
            break;
        // The last byte may count only in part. With prefix 23 the third byte has take 7 and mask
        // 0xFE, so 0x00 and 0x01 both match 0x00, and a fourth listed byte is not looked at.
        const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((bytes[static_cast<std::size_t>(bit / 8)] & mask) != (want & mask))
            return false;
        bit += 8;
    }
    return true;
}

// Meaningful only for forms whose last 32 bits are an IPv4 address; callers test the 96-bit prefix
// or the mapped form first.
address_v4 embedded_ipv4(const address_v6::bytes_type& bytes) {
    return address_v4(address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
}

bool public_ipv6(const address_v6& address) {
    const auto bytes = address.to_bytes();
    if (address.is_unspecified() || address.is_loopback())
        return false;
    // ::ffff:a.b.c.d and the deprecated ::a.b.c.d carry an IPv4 address.
    if (address.is_v4_mapped() || has_v6_prefix(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
        return public_ipv4(embedded_ipv4(bytes));
    // The answer is that of the embedded address, so a translated private address is refused like
    // the plain one.
    if (has_v6_prefix(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
        return public_ipv4(embedded_ipv4(bytes));  // NAT64
    struct RefusedV6Range {
        std::initializer_list<std::uint8_t> head;
        int prefix;
    };
    const RefusedV6Range refused[] = {
        {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
        {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64},        // discard-only
        {{0x20, 0x01, 0x00, 0x00}, 23},              // protocol assignments (incl. benchmarking)
        {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
        {{0x3f, 0xff}, 20},                          // documentation
        {{0xfc}, 7},                                 // unique-local
        {{0xfe, 0x80}, 10},                          // link-local
        {{0xfe, 0xc0}, 10},                          // site-local
        {{0xff}, 8},                                 // multicast
    };
    for (const RefusedV6Range& range : refused) {
        if (has_v6_prefix(bytes, range.head, range.prefix))
            return false;
    }
    return true;
}

}  // namespace

bool is_public_address(const boost::asio::ip::address& address) {
    return address.is_v4() ? public_ipv4(address.to_v4()) : public_ipv6(address.to_v6());
}

}  // namespace quillmere::core::images
