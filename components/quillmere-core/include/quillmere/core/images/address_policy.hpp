#pragma once

// Which addresses the image fetcher may contact: public unicast addresses only, so that a
// remote image can never reach the machine itself, the local network or a reserved range.

#include <boost/asio/ip/address.hpp>
#include <functional>

namespace quillmere::core::images {

// True for a public unicast address. Refused: unspecified, loopback, private (10/8, 172.16/12,
// 192.168/16), shared (100.64/10), link-local, unique-local, site-local, multicast, broadcast
// and reserved (240/4), the protocol-assignment, documentation and benchmarking ranges and
// IPv6 discard-only. An IPv4-mapped, IPv4-compatible or NAT64 (64:ff9b::/96) address is
// judged by the IPv4 address it carries.
bool is_public_address(const boost::asio::ip::address& address);

// The policy the fetcher applies before any connection; tests of loopback servers pass their
// own.
using AddressPolicy = std::function<bool(const boost::asio::ip::address&)>;

}  // namespace quillmere::core::images
