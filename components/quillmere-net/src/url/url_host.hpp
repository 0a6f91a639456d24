#pragma once

// Pieces of URL parsing shared by the parser and its tests: percent-encoding sets and the
// host parser (domains through IDNA, IPv4, IPv6, opaque hosts).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere/net/url.hpp"

namespace quillmere::net::url_detail {

enum class PercentSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_percent_set(unsigned char c, PercentSet set);
void percent_encode(unsigned char c, PercentSet set, std::string& out);
std::string percent_decode(std::string_view input);

struct Host {
    HostKind kind = HostKind::None;
    std::string text;  // serialised
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
};

// Parses the host part of a URL; `special` selects domain rules over opaque-host rules.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special);

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);
std::string serialize_ipv4(std::uint32_t address);

bool valid_utf8(std::string_view text);

}  // namespace quillmere::net::url_detail
