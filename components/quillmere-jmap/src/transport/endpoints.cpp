/*
 * Checks text that comes from a server or a user before a request is built on it. A template is
 * filled with percent-encoded values and the result goes through parse_https_endpoint;
 * email_domain sends its domain through the same check and then has the parsed host examined label
 * by label. Nothing is kept between calls, and a refused endpoint, limit or address comes back as
 * a protocol error.
 */
#include "transport/endpoints.hpp"

#include "wire/text_checks.hpp"

namespace quillmere::jmap::transport {

namespace {

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Goes byte by byte: "a-b" becomes "a%2Db", and a two-byte UTF-8 letter becomes two escapes. With
// a signed loop variable, a byte from 0x80 up would give a negative index into kHex.
void append_encoded(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (is_alnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

}  // namespace

ProviderResult<net::Url> parse_https_endpoint(std::string_view text) {
    auto url = net::Url::parse(text);
    if (!url)
        return protocol_failure("Invalid HTTPS endpoint");
    if (url->scheme() != "https" || url->host().empty() || !url->username().empty() ||
        !url->password().empty() || url->fragment().has_value())
        return protocol_failure(
            "Endpoints must use HTTPS without embedded credentials or fragments");
    return *url;
}

ProviderResult<net::Url> expand_url_template(std::string_view url_template,
                                             const TemplateParams& params) {
    if (url_template.size() > kMaxTemplateBytes)
        return protocol_failure("JMAP URL template is too long");
    std::string out;
    out.reserve(url_template.size());
    std::size_t pos = 0;
    while (true) {
        const auto open = url_template.find('{', pos);
        if (open == std::string_view::npos) {
            out.append(url_template.substr(pos));
            break;
        }
        out.append(url_template.substr(pos, open - pos));
        const auto close = url_template.find('}', open + 1);
        if (close == std::string_view::npos)
            return protocol_failure("Invalid JMAP URL template");
        const auto name = url_template.substr(open + 1, close - open - 1);
        const std::string* value = nullptr;
        // The first of two equal names wins, and a parameter the template does not use is ignored.
        for (const auto& [param, param_value] : params) {
            if (param == name) {
                value = &param_value;
                break;
            }
        }
        if (value == nullptr)
            return protocol_failure("Unknown JMAP URL template parameter");
        // "." and ".." survive the encoding unchanged only as "%2E"; a URL parser still reads
        // those as dot segments and would send the request elsewhere.
        if (*value == "." || *value == "..")
            return protocol_failure("Invalid JMAP URL template");
        append_encoded(out, *value);
        pos = close + 1;
    }
    // Encoded values hold no braces ("}" becomes "%7D"), so one found here is a stray "}" of the
    // template itself.
    if (out.find_first_of("{}") != std::string::npos)
        return protocol_failure("Invalid JMAP URL template");
    return parse_https_endpoint(out);
}

ProviderResult<std::uint64_t> check_server_limits(const Json& core, std::string_view name) {
    if (core.is_object()) {
        auto it = core.find(std::string(name));
        if (it != core.end() && it->is_number_unsigned()) {
            const auto limit = it->get<std::uint64_t>();
            if (limit != 0)
                return limit;
        }
    }
    return protocol_failure("Invalid JMAP server limits");
}

}  // namespace quillmere::jmap::transport

namespace quillmere::jmap::discovery {

using transport::ProviderError;

// The result is a view into `host` and must not outlive it. It can be present yet empty: "a..b"
// and "a." both yield an empty label, so callers test for presence, not for text.
std::optional<std::string_view> find_invalid_domain_label(std::string_view host) {
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        const auto label = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty test comes first because front() and back() are undefined on an empty view.
        bool ok = !label.empty() && label.front() != '-' && label.back() != '-';
        for (unsigned char c : label)
            ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-');
        if (!ok)
            return label;
        if (dot == std::string_view::npos)
            return std::nullopt;
        start = dot + 1;
    }
}

transport::ProviderResult<std::string> email_domain(std::string_view address) {
    constexpr std::string_view kInvalid = "Enter a valid email address";
    // Splitting at the last "@" leaves an earlier one in `local`, where the next check refuses it:
    // "a@b@c" gives "a@b" and "c".
    const auto at = address.rfind('@');
    if (at == std::string_view::npos)
        return std::unexpected(ProviderError::protocol(kInvalid));
    const auto local = address.substr(0, at);
    const auto domain = address.substr(at + 1);
    if (local.empty() || local.find('@') != std::string_view::npos || domain.empty() ||
        address.size() > 320)
        return std::unexpected(ProviderError::protocol(kInvalid));
    for (char32_t c : wire::code_points(address))
        if (wire::is_control(c) || wire::is_white_space(c))
            return std::unexpected(ProviderError::protocol(kInvalid));
    // Has to come before the URL is built: "x.org/path" would otherwise parse with host "x.org"
    // and the rest would be dropped without an error.
    if (domain.find_first_of("/?#%:[\\]") != std::string_view::npos)
        return std::unexpected(ProviderError::protocol(kInvalid));
    auto url = transport::parse_https_endpoint("https://" + std::string(domain));
    if (!url)
        return std::unexpected(url.error());
    const std::string host(url->host());
    if (host.empty())
        return std::unexpected(ProviderError::protocol("Email domain is missing"));
    if (find_invalid_domain_label(host))
        return std::unexpected(ProviderError::protocol("Invalid email domain"));
    return host;
}

}  // namespace quillmere::jmap::discovery
