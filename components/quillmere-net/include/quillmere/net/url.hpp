#pragma once

// Absolute URLs as the program handles them: parsed and serialised by the rules browsers use
// (special schemes http, https, ws, wss and ftp; others with an opaque host), hosts lower-cased
// and converted to ASCII through IDNA, IPv4 and IPv6 literals in canonical form, dot segments
// removed, and the characters that must be escaped percent-encoded.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::net {

enum class UrlError {
    InvalidUtf8,        // the text is not valid UTF-8
    MissingScheme,      // relative reference without a base URL
    UnsupportedScheme,  // file: URLs are not handled
    MissingHost,        // a special scheme with an empty host, or "user@" with no host
    InvalidHost,        // forbidden characters, IDNA failure, or a malformed number-like host
    InvalidIpv4,        // a host ending in a number that is not a valid IPv4 address
    InvalidIpv6,        // a bracketed host that is not a valid IPv6 address
    InvalidPort,        // a port that is not digits or exceeds 65535
};

// Short English description of the error, for logs and error details.
std::string_view describe(UrlError error);

enum class HostKind {
    None,    // no host at all ("mailto:x", "foo:/path")
    Empty,   // an empty host of a non-special URL ("foo:///path")
    Domain,  // an ASCII domain (IDNA-converted, lower-case); special schemes only
    Ipv4,
    Ipv6,    // serialised with brackets
    Opaque,  // the host of a non-special URL, kept as written apart from percent-encoding
};

class Url {
  public:
    // Parses an absolute URL, or a reference relative to `base` when one is given.
    static std::expected<Url, UrlError> parse(std::string_view input);
    static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

    // The whole URL, serialised.
    const std::string& href() const { return href_; }

    std::string_view scheme() const;    // lower case, without ':'
    std::string_view username() const;  // percent-encoded as serialised
    std::string_view password() const;
    std::string_view host() const;  // serialised host (IPv6 in brackets); empty for None/Empty
    HostKind host_kind() const { return host_kind_; }
    // The port written in the URL; none when absent or equal to the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port written, or else the default of a special scheme.
    std::optional<std::uint16_t> effective_port() const;
    // host, plus ":port" when a port is written (what browsers call "host").
    std::string_view host_and_port() const;
    std::string_view path() const;  // "/a/b", or the opaque path ("x@y" of "mailto:x@y")
    std::optional<std::string_view> query() const;     // without '?'
    std::optional<std::string_view> fragment() const;  // without '#'

    bool is_special() const { return special_; }
    bool has_opaque_path() const { return opaque_path_; }

    // "scheme://host[:port]" for special schemes (and blob: URLs wrapping http or https);
    // "null", an opaque origin, for others.
    std::string origin() const;
    // Same scheme, host and effective port; a URL with an opaque origin is of no one's origin,
    // not even its own.
    bool same_origin(const Url& other) const;
    // 127.0.0.0/8, ::1, the IPv4-mapped ::ffff:127.0.0.0/104, or the name "localhost"; an
    // opaque host ("imaps://127.0.0.1") is read as a special host would be.
    bool is_loopback() const;

    // The same URL without its fragment.
    Url without_fragment() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    struct Span {
        std::size_t begin = 0;
        std::size_t size = 0;
    };
    struct Builder;
    static std::expected<Url, UrlError> parse_impl(std::string_view input, const Url* base);
    std::string_view slice(Span s) const { return std::string_view(href_).substr(s.begin, s.size); }

    std::string href_;
    Span scheme_, username_, password_, host_, host_port_, path_;
    std::optional<Span> query_, fragment_;
    std::optional<std::uint16_t> port_;
    HostKind host_kind_ = HostKind::None;
    bool special_ = false;
    bool opaque_path_ = false;
    std::uint32_t ipv4_ = 0;
    std::array<std::uint16_t, 8> ipv6_{};
};

}  // namespace quillmere::net
