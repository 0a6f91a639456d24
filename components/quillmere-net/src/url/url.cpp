/*
 * Parses URLs into one normalised text plus the position of each part, and answers questions about
 * origin and loopback from the result. parse_impl() runs a state machine over the cleaned input
 * and collects the parts in a Builder, whose finish() joins them and records where each one lies.
 * For a relative reference, Builder::from() first takes the base URL apart again so that its parts
 * can be copied. The accessors only look up the recorded spans, so a change to a URL goes through
 * a Builder and a new finish().
 */
#include "quillmere/net/url.hpp"

#include <vector>

#include "quillmere/contracts/support/ascii.hpp"
#include "url/url_host.hpp"

namespace quillmere::net {

using url_detail::Host;
using url_detail::percent_encode;
using url_detail::PercentSet;

namespace {

// Used in parsing to drop a redundant port and in effective_port() to supply the missing one;
// nullopt means that no default is known.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// For these schemes the parser demands a host, treats a backslash as a slash and produces at least
// "/" as the path. "file" is in the list although parse_impl() refuses it.
bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Takes an int so that the end marker -1 can be passed in; it matches nothing.
bool ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
char lower(int c) {
    return contracts::support::ascii_lower(static_cast<char>(c));
}

bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

// Either dot may be written as %2e in upper or lower case, which allows the lengths 2, 4 and 6;
// other sizes are turned away before the copy.
bool double_dot(std::string_view s) {
    if (s.size() != 2 && s.size() != 4 && s.size() != 6)
        return false;
    std::string low(s);
    for (auto& ch : low)
        ch = lower(ch);
    return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view input) {
    // Compared as unsigned, because the bytes of non-ASCII characters are negative where char is
    // signed and would pass for controls.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    return out;
}

// What the parser expects at the current byte. A state either consumes that byte or steps p back,
// so that the next state sees it again.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

std::string_view describe(UrlError error) {
    switch (error) {
        case UrlError::InvalidUtf8:
            return "URL is not valid UTF-8";
        case UrlError::MissingScheme:
            return "URL has no scheme";
        case UrlError::UnsupportedScheme:
            return "file URLs are not supported";
        case UrlError::MissingHost:
            return "URL has no host";
        case UrlError::InvalidHost:
            return "URL host is not valid";
        case UrlError::InvalidIpv4:
            return "URL host is not a valid IPv4 address";
        case UrlError::InvalidIpv6:
            return "URL host is not a valid IPv6 address";
        case UrlError::InvalidPort:
            return "URL port is not valid";
    }
    return "URL is not valid";
}

// The parts of a URL between parsing and joining. Query and fragment are optional because an empty
// one differs from none: "x:?" has an empty query, "x:" has no query.
struct Url::Builder {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    // When set, the path is the single string opaque_path and the segment list is not used.
    bool opaque = false;
    std::string opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return special_scheme(scheme); }

    // At the root there is nothing to remove, so "/../a" ends up as "/a".
    void shorten_path() {
        if (!path.empty())
            path.pop_back();
    }

    // The reverse of finish(): splits a finished URL into parts that yield the same text when
    // joined again.
    static Builder from(const Url& url) {
        Builder b;
        b.scheme = url.scheme();
        b.username = url.username();
        b.password = url.password();
        if (url.host_kind_ != HostKind::None) {
            Host h;
            h.kind = url.host_kind_;
            h.text = url.host();
            h.ipv4 = url.ipv4_;
            h.ipv6 = url.ipv6_;
            b.host = std::move(h);
        }
        b.port = url.port_;
        if (url.opaque_path_) {
            b.opaque = true;
            b.opaque_path = url.path();
        } else {
            auto p = url.path();
            // Each turn drops one slash and takes the text up to the next, so "/a/" gives "a" and
            // an empty last segment, which brings the trailing slash back later.
            while (!p.empty()) {
                p.remove_prefix(1);  // the '/'
                auto next = p.find('/');
                b.path.emplace_back(p.substr(0, next));
                p = next == std::string_view::npos ? std::string_view() : p.substr(next);
            }
        }
        if (auto q = url.query())
            b.query = std::string(*q);
        if (auto f = url.fragment())
            b.fragment = std::string(*f);
        return b;
    }

    // Appends the parts from left to right. Spans are stored as offsets and not as pointers, so
    // they stay right when the Url is copied or moved.
    Url finish() const {
        Url u;
        std::string& s = u.href_;
        // Call it right after appending a part, since the span runs up to the current end of the
        // text.
        auto mark = [&s](std::size_t begin) { return Span{begin, s.size() - begin}; };
        s = scheme;
        u.scheme_ = mark(0);
        s += ':';
        if (host) {
            s += "//";
            std::size_t b = s.size();
            s += username;
            u.username_ = mark(b);
            u.password_ = Span{s.size(), 0};
            // An empty password loses its colon too, so "user:@h" is written as "user@h".
            if (!password.empty()) {
                s += ':';
                b = s.size();
                s += password;
                u.password_ = mark(b);
            }
            if (!username.empty() || !password.empty())
                s += '@';
            b = s.size();
            s += host->text;
            u.host_ = mark(b);
            if (port)
                s += ':' + std::to_string(*port);
            u.host_port_ = mark(b);
        } else {
            u.username_ = u.password_ = u.host_ = u.host_port_ = Span{s.size(), 0};
        }
        // Without a host, a path that starts with an empty segment would print as "//x" and read
        // back as a host. The "/." in front prevents that, and path_ starts after it, so path()
        // still gives "//x".
        if (!host && !opaque && path.size() > 1 && path.front().empty())
            s += "/.";
        std::size_t b = s.size();
        if (opaque) {
            s += opaque_path;
        } else {
            for (const auto& segment : path) {
                s += '/';
                s += segment;
            }
        }
        u.path_ = mark(b);
        if (query) {
            s += '?';
            b = s.size();
            s += *query;
            u.query_ = mark(b);
        }
        if (fragment) {
            s += '#';
            b = s.size();
            s += *fragment;
            u.fragment_ = mark(b);
        }
        u.port_ = port;
        u.host_kind_ = host ? host->kind : HostKind::None;
        if (host) {
            u.ipv4_ = host->ipv4;
            u.ipv6_ = host->ipv6;
        }
        u.special_ = special();
        u.opaque_path_ = opaque;
        return u;
    }
};

// Runs one pass over the input, with steps back where a decision comes late. Each state also
// handles the end of the input, where it completes the part it was collecting. Without base_url, a
// relative reference fails with MissingScheme.
std::expected<Url, UrlError> Url::parse_impl(std::string_view raw, const Url* base_url) {
    if (!url_detail::valid_utf8(raw))
        return std::unexpected(UrlError::InvalidUtf8);
    const std::string input = preprocess(raw);
    std::optional<Builder> base;
    if (base_url != nullptr)
        base = Builder::from(*base_url);

    Builder url;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    State state = State::SchemeStart;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
    // Yields 0 to 255 for a byte and -1 outside the input, so the end cannot be confused with data
    // and looking one byte ahead needs no bounds check.
    auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
                               : -1;
    };
    constexpr int eof = -1;

    // p is signed because stepping back from the first byte makes it -1; the ++p of the loop then
    // lands on that byte again.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (ascii_alpha(c)) {
                    buffer.push_back(lower(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file")
                        return std::unexpected(UrlError::UnsupportedScheme);
                    // With a base of the same scheme, "http:page" is a relative reference;
                    // otherwise "page" is read as the host.
                    if (url.special() && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // What looked like a scheme was not one, as in "page/1". After the loop's ++p,
                    // reading starts over at the first byte.
                    p = -1;
                }
                break;

            case State::NoScheme:
                // An opaque base has no segments to resolve against, so a new fragment is the one
                // thing that can be applied to it.
                if (!base || (base->opaque && c != '#'))
                    return std::unexpected(UrlError::MissingScheme);
                if (base->opaque && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::Fragment;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                // base is present here: NoScheme fails without one, and the other way in tests for
                // it. The scheme is set first because special() depends on it.
                url.scheme = base->scheme;
                if (c == '/' || (url.special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    // The first byte decides how much of the base survives: "?" keeps the path,
                    // "#" or the end keeps path and query, and another byte drops the query and
                    // the last segment. With the base path "/a/b", "c" gives "/a/c". The fragment
                    // of the base is not copied in any case.
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (c != eof) {
                        url.query.reset();
                        url.shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (url.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(p + 1) == '/')
                    ++p;
                else
                    --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // The previous "@" turned out to be part of the user info, so it is put back
                    // in encoded form: "a@b@h" gives the user name "a%40b" and the host "h".
                    if (at_sign_seen)
                        buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // Only the first colon separates name and password; later ones belong to
                        // the password.
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(static_cast<unsigned char>(ch), PercentSet::Userinfo,
                                       password_token_seen ? url.password : url.username);
                    }
                    buffer.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty())
                        return std::unexpected(UrlError::MissingHost);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                // Inside brackets colons belong to the IPv6 address, so in "[::1]:80" only the
                // last one starts the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty())
                        return std::unexpected(UrlError::MissingHost);
                    auto host = url_detail::parse_host(buffer, url.special());
                    if (!host)
                        return std::unexpected(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty())
                        return std::unexpected(UrlError::MissingHost);
                    auto host = url_detail::parse_host(buffer, url.special());
                    if (!host)
                        return std::unexpected(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[')
                        inside_brackets = true;
                    if (c == ']')
                        inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (ascii_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                    // leading zeros are allowed; the value is what must fit
                    while (buffer.size() > 1 && buffer.front() == '0')
                        buffer.erase(0, 1);
                    // With leading zeros gone, a sixth digit means a value above 65535. Stopping
                    // here also keeps stoul() from overflowing, while "00080" is accepted as 80.
                    if (buffer.size() > 5)
                        return std::unexpected(UrlError::InvalidPort);
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long value = std::stoul(buffer);
                        if (value > 65535)
                            return std::unexpected(UrlError::InvalidPort);
                        auto port = static_cast<std::uint16_t>(value);
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = port;
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::unexpected(UrlError::InvalidPort);
                }
                break;

            case State::PathStart:
                if (url.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\')
                        --p;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    state = State::Path;
                    if (c != '/')
                        --p;
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (url.special() && c == '\\');
                if (c == eof || slash || c == '?' || c == '#') {
                    // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b" and
                    // adds an empty segment, giving "/a/". In the middle nothing is added, so
                    // "/a/../b" gives "/b".
                    if (double_dot(buffer)) {
                        url.shorten_path();
                        if (!slash)
                            url.path.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(buffer)) {
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(static_cast<unsigned char>(c), PercentSet::Path, buffer);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    // Slashes and dots have no meaning in an opaque path, so the bytes are
                    // appended in order without any segments.
                    percent_encode(static_cast<unsigned char>(c), PercentSet::C0Control,
                                   url.opaque_path);
                }
                break;

            case State::Query:
                // Only "#" or the end stops a query; a further "?" is ordinary data.
                if (c == '#' || c == eof) {
                    if (!url.query)
                        url.query = std::string();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    if (!url.query)
                        url.query = std::string();
                    percent_encode(static_cast<unsigned char>(c),
                                   url.special() ? PercentSet::SpecialQuery : PercentSet::Query,
                                   *url.query);
                }
                break;

            case State::Fragment:
                if (c != eof)
                    percent_encode(static_cast<unsigned char>(c), PercentSet::Fragment,
                                   *url.fragment);
                break;
        }
        if (c == eof && p >= n)
            break;
    }

    if (state == State::SchemeStart || state == State::Scheme)
        return std::unexpected(UrlError::MissingScheme);
    return url.finish();
}

std::expected<Url, UrlError> Url::parse(std::string_view input) {
    return parse_impl(input, nullptr);
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
    return parse_impl(input, &base);
}

std::string_view Url::scheme() const {
    return slice(scheme_);
}
std::string_view Url::username() const {
    return slice(username_);
}
std::string_view Url::password() const {
    return slice(password_);
}
std::string_view Url::host() const {
    return slice(host_);
}
std::string_view Url::host_and_port() const {
    return slice(host_port_);
}
std::string_view Url::path() const {
    return slice(path_);
}

std::optional<std::string_view> Url::query() const {
    if (!query_)
        return std::nullopt;
    return slice(*query_);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_)
        return std::nullopt;
    return slice(*fragment_);
}

std::optional<std::uint16_t> Url::effective_port() const {
    if (port_)
        return port_;
    return default_port(scheme());
}

namespace {

// The tuple origin of a URL (scheme, host, port), absent for an opaque origin. A blob: URL has
// the origin of the http(s) URL it wraps.
struct TupleOrigin {
    std::string scheme;
    std::string host_and_port;
    std::string host;
    std::optional<std::uint16_t> port;
};

std::optional<TupleOrigin> tuple_origin(const Url& url) {
    // The call below goes one level deep at most, because the inner scheme is then http or https
    // and not blob.
    if (url.scheme() == "blob" && url.has_opaque_path()) {
        auto inner = Url::parse(url.path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https"))
            return tuple_origin(*inner);
        return std::nullopt;
    }
    if (!url.is_special() || url.host_kind() == HostKind::None)
        return std::nullopt;
    return TupleOrigin{std::string(url.scheme()), std::string(url.host_and_port()),
                       std::string(url.host()), url.effective_port()};
}

}  // namespace

// URLs without a tuple origin share the text "null", so equal strings do not prove a common
// origin; same_origin() is the test for that.
std::string Url::origin() const {
    auto o = tuple_origin(*this);
    if (!o)
        return "null";
    return o->scheme + "://" + o->host_and_port;
}

// An opaque origin matches nothing, not even the same URL compared with itself. Ports are compared
// by effective value.
bool Url::same_origin(const Url& other) const {
    auto a = tuple_origin(*this);
    auto b = tuple_origin(other);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

bool Url::is_loopback() const {
    switch (host_kind_) {
        case HostKind::Ipv4:
            return (ipv4_ >> 24) == 127;
        case HostKind::Ipv6: {
            bool leading_zero = true;
            for (std::size_t i = 0; i < 5; ++i)
                leading_zero = leading_zero && ipv6_[i] == 0;
            if (leading_zero && ipv6_[5] == 0 && ipv6_[6] == 0 && ipv6_[7] == 1)
                return true;
            return leading_zero && ipv6_[5] == 0xFFFF && (ipv6_[6] >> 8) == 127;
        }
        case HostKind::Domain:
            // The name is not resolved, and subdomains such as "a.localhost" do not count.
            return host() == "localhost";
        case HostKind::Opaque: {
            // "imaps://127.0.0.1" keeps its host opaque; judge it by the rules of special hosts
            auto as_special = url_detail::parse_host(host(), true);
            if (!as_special)
                return false;
            // Parsing again as an http URL fills in the host kind and the numeric address that the
            // cases above test.
            auto probe = Url::parse("http://" + as_special->text + "/");
            return probe && probe->is_loopback();
        }
        default:
            return false;
    }
}

// Goes through a Builder so that the text and its spans are made anew together.
Url Url::without_fragment() const {
    auto b = Builder::from(*this);
    b.fragment.reset();
    return b.finish();
}

}  // namespace quillmere::net
