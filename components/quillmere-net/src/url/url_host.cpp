/*
 * Turns the host text of a URL into a typed host, IPv6, IPv4, domain, opaque or empty, along with
 * its canonical spelling, and supplies the percent-coding helpers this needs. Bracketed input goes
 * straight to the IPv6 parser. Hosts of non-special schemes are only checked and escaped, while
 * special ones are percent-decoded, checked as UTF-8, mapped to ASCII, screened for forbidden
 * bytes and then tested for an IPv4 form, in that order, because each step works on the output of
 * the one before. Failures come back as UrlError values. The one piece of shared state is an ICU
 * handle created on first use.
 */
#include "url/url_host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <vector>

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::net::url_detail {
namespace {

bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a byte that is_hex accepts; anything else falls through to the last line and gives a
// meaningless number.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Applied after percent-decoding and ToASCII, so a '%' seen here is a literal one in the domain.
// It is refused along with the control bytes, though opaque hosts may contain it.
bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one element, even for empty input, so callers may use back() directly.
// Empty parts are kept: "a..b" gives "a", "", "b", and a trailing dot gives a final empty part.
// The views point into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 part in decimal, octal (leading 0) or hex (0x); values past 2^32 saturate, which
// is enough to reject them later.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    int radix = 10;
    // Both prefix tests need two characters, so a lone "0" stays decimal. A bare "0x" leaves
    // nothing to read and yields 0, and "08" fails because 8 is not an octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (unsigned char c : s) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (c >= '0' && c <= (radix == 8 ? '7' : '9')) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Capping at 2^40 on every digit keeps the next multiplication, by 16 at most, far below
        // 64-bit overflow however long the part is. The cap still exceeds the largest limit
        // parse_ipv4 allows, 2^32.
        value = std::min<std::uint64_t>(
            value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
            std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a host must be an IPv4 address. Once this returns true, a failure in parse_ipv4
// rejects the host instead of falling back to a domain name.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // All-digit parts count even when ipv4_number would refuse them: "foo.09" is treated as a
    // malformed address, not as a domain.
    if (!last.empty() &&
        std::all_of(last.begin(), last.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

// Accepts one to four parts, with one trailing dot tolerated. The last part fills all the bytes
// that the earlier parts leave over.
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::unexpected(UrlError::InvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return std::unexpected(UrlError::InvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::unexpected(UrlError::InvalidIpv4);
    // With n parts the last one covers 5 - n bytes: four parts give a limit of 256, a single part
    // gives 2^32. For "1.2.3" the limit is 65536 and the result is 1.2.0.3.
    auto limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::unexpected(UrlError::InvalidIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// The handle is opened once, on the first call, and kept for the life of the process. A failed
// open is remembered as null, so every later lookup fails too.
const UIDNA* uts46() {
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_FAILURE(status) ? nullptr : p;
    }();
    return idna;
}

// UTS #46 ToASCII without the DNS length and hyphen checks, as URL parsing wants it.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr)
        return std::nullopt;
    constexpr std::uint32_t ignored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    // The first pass uses a guessed buffer size. On overflow ICU reports the length it needs, so
    // the second pass runs with a buffer of that length plus one for the terminator. Status and
    // info are reset for each pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        // A special host may not be empty, and this also catches input made up only of characters
        // that the mapping drops.
        if (out.empty())
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace

// Control bytes, DEL and all non-ASCII bytes are encoded in every set; the switch only adds
// printable characters. '%' is in none of the sets, so escapes already present in the input pass
// through unchanged.
bool in_percent_set(unsigned char c, PercentSet set) {
    if (c <= 0x1F || c >= 0x7F)
        return true;
    switch (set) {
        case PercentSet::C0Control:
            return false;
        case PercentSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case PercentSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case PercentSet::SpecialQuery:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case PercentSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                   c == '`' || c == '{' || c == '}';
        case PercentSet::Userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                   c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' ||
                   c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void percent_encode(unsigned char c, PercentSet set, std::string& out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_percent_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
}

// Makes a single pass and leaves malformed escapes as they are: "%zz" and a trailing "%4" stay
// literal. Decoded output is not scanned again, so "%2541" becomes "%41".
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        auto c = static_cast<unsigned char>(input[i]);
        if (c == '%' && i + 2 < input.size() && is_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_hex(static_cast<unsigned char>(input[i + 2]))) {
            out.push_back(
                static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                  hex_value(static_cast<unsigned char>(input[i + 2]))));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    return contracts::support::valid_utf8(text);
}

// Takes the text between the brackets. Pieces are written left to right, and compress records the
// index just after a "::", so the pieces that follow it can be moved to the end once the total is
// known.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end gives -1, which no input byte can equal, so the lookahead below needs
    // no separate bounds checks.
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    auto fail = std::unexpected(UrlError::InvalidIpv6);
    // A leading colon is valid only as part of "::". That counts as one zero piece, which is why
    // piece advances before compress is set.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return fail;
        // A colon here is the second one of a "::", since the first was consumed after the
        // previous piece. Only one compression is allowed, as two would make the zero count
        // ambiguous.
        if (at(p) == ':') {
            if (compress)
                return fail;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value =
                value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        // A dot shows that the digits just read as hex begin an embedded IPv4 tail, so the
        // position rewinds and they are read again as decimal. The tail takes two pieces, hence
        // the limit of 6 on the index.
        if (at(p) == '.') {
            if (length == 0)
                return fail;
            p -= length;
            if (piece > 6)
                return fail;
            int seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> part;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return fail;
                }
                if (at(p) < '0' || at(p) > '9')
                    return fail;
                while (at(p) >= '0' && at(p) <= '9') {
                    auto digit = static_cast<unsigned>(at(p) - '0');
                    // A second digit after a zero fails, so "01" is refused here, unlike in
                    // parse_ipv4 where it is octal.
                    if (!part)
                        part = digit;
                    else if (*part == 0)
                        return fail;
                    else
                        part = *part * 10 + digit;
                    if (*part > 255)
                        return fail;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++seen;
                if (seen == 2 || seen == 4)
                    ++piece;
            }
            if (seen != 4)
                return fail;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", has no piece after it.
            if (at(p) == -1)
                return fail;
        } else if (at(p) != -1) {
            // Reached by a non-hex character or by a fifth hex digit in one piece.
            return fail;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, swapping zeros into the gap. For
        // "1::2", compress is 2 and piece is 3, so one swap takes the 2 from index 2 to index 7.
        auto swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    // the first longest run of two or more zero pieces becomes "::"
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        // The strict comparison keeps the earliest of equally long runs, and starting best at 1
        // leaves a lone zero piece uncompressed.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0)
            continue;
        ignore_zero = false;
        if (compress == i) {
            // After an earlier piece its trailing colon is already written, so one more completes
            // the "::"; a run at the start has to write both. The remaining zeros of the run are
            // then skipped.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            auto nibble = (pieces[i] >> shift) & 0xF;
            // Drops leading zeros but writes the final nibble regardless, so a zero piece prints
            // as "0".
            if (nibble != 0 || started || shift == 0) {
                out.push_back(digits[nibble]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out.push_back('.');
    }
    return out;
}

// Success fills in kind and text, plus ipv4 or ipv6 when the host is an address. IPv6 text keeps
// its brackets.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
    Host host;
    if (!input.empty() && input.front() == '[') {
        // The size test also keeps the subtraction below from wrapping around. "[]" passes here
        // and then fails in parse_ipv6 for having no pieces.
        if (input.size() < 2 || input.back() != ']')
            return std::unexpected(UrlError::InvalidIpv6);
        auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces)
            return std::unexpected(pieces.error());
        host.kind = HostKind::Ipv6;
        host.ipv6 = *pieces;
        host.text = serialize_ipv6(*pieces);
        return host;
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host(c))
                return std::unexpected(UrlError::InvalidHost);
        for (unsigned char c : input)
            percent_encode(c, PercentSet::C0Control, host.text);
        host.kind = host.text.empty() ? HostKind::Empty : HostKind::Opaque;
        return host;
    }
    auto domain = percent_decode(input);
    if (!valid_utf8(domain))
        return std::unexpected(UrlError::InvalidHost);
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return std::unexpected(UrlError::InvalidHost);
    // Has to follow decoding and mapping, since both can produce forbidden bytes: "a%2Fb" contains
    // no slash until it is decoded.
    for (unsigned char c : *ascii)
        if (forbidden_domain(c))
            return std::unexpected(UrlError::InvalidHost);
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4)
            return std::unexpected(v4.error());
        host.kind = HostKind::Ipv4;
        host.ipv4 = *v4;
        host.text = serialize_ipv4(*v4);
        return host;
    }
    host.kind = HostKind::Domain;
    host.text = std::move(*ascii);
    return host;
}

}  // namespace quillmere::net::url_detail
