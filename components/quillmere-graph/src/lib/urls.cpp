/*
 * Builds request URLs from the provider's base address, checks links that the service hands back,
 * and holds small readers shared across the library. endpoint_url escapes path segments and
 * with_query then adds form-encoded pairs; the two encodings differ and must not be swapped. Links
 * from pages and from saved cursors pass through the one rule in link_rule, so both meet the same
 * origin and size limits.
 */
#include <fmt/format.h>

#include <cctype>

#include "quillmere/graph/lib.hpp"
#include "quillmere/net/service_call.hpp"

namespace quillmere::graph::lib {
namespace {

// Characters a path segment keeps as they are: unreserved and sub-delimiters, ":" and "@".
// Everything else, "/", "%", "?", "#" and spaces among them, is escaped.
bool segment_keeps(unsigned char c) {
    if (std::isalnum(c) != 0)
        return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

void append_segment(std::string& out, std::string_view segment) {
    // Bytes are read as unsigned so that those from 0x80 up give two hex digits: "a b/c" becomes
    // "a%20b%2Fc".
    for (unsigned char c : segment) {
        if (segment_keeps(c))
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
}

// "." or "..", also spelled with "%2e" / "%2E": a URL parser removes such a segment.
bool is_dot_segment(std::string_view segment) {
    // Counts dots in either spelling and stops at anything else. For ".%2E" the index goes 0, 1, 4
    // and dots reaches 2, so it matches; "..." reaches 3 and does not.
    std::size_t dots = 0;
    for (std::size_t i = 0; i < segment.size();) {
        if (segment[i] == '.') {
            ++i;
        } else if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
            i += 3;
        } else {
            return false;
        }
        ++dots;
    }
    return dots == 1 || dots == 2;
}

// Query encoding: a space becomes "+" and far fewer characters stay as they are than in a path, so
// "id,mail" turns into "id%2Cmail".
void append_form(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(static_cast<char>(c));
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
}

}  // namespace

cp::ProviderError invalid_response_error() {
    return cp::ProviderError::protocol(kInvalidGraphResponse);
}

// Three outcomes: an error if the store fails or the text is not a JSON object, an empty optional
// if nothing is stored under the key, and otherwise the object. Callers must keep "nothing stored"
// apart from a failure.
ProviderTask<std::optional<contracts::json::Value>> read_state_record(cp::StateStore& store,
                                                                      std::string key) {
    auto text = co_await store.read_state(std::move(key));
    if (!text)
        co_return std::unexpected(std::move(text.error()));
    if (!*text)
        co_return std::optional<contracts::json::Value>{};
    auto value = contracts::json::parse_value(**text);
    if (!value || !value->is_object())
        co_return std::unexpected(invalid_response_error());
    co_return std::optional<contracts::json::Value>(std::move(*value));
}

cp::ProviderResult<net::Url> endpoint_url(const GraphProvider& provider,
                                          const std::vector<std::string_view>& segments) {
    const net::Url& base = provider.base_url();
    // Segments are appended to the base as text, which works only for a hierarchical base without
    // query or fragment.
    if (base.has_opaque_path() || base.query() || base.fragment())
        return std::unexpected(invalid_response_error());
    std::string href = base.origin();
    std::string_view path = base.path();
    // Each segment brings its own "/", so one trailing slash is dropped to avoid a doubled one.
    if (path.ends_with('/'))
        path.remove_suffix(1);
    href += path;
    for (std::string_view segment : segments) {
        // Refused rather than escaped: the parser would resolve the segment, and the request would
        // go to a different path than the one asked for.
        if (is_dot_segment(segment))
            return std::unexpected(invalid_response_error());
        href.push_back('/');
        append_segment(href, segment);
    }
    auto parsed = net::Url::parse(href);
    if (!parsed)
        return std::unexpected(invalid_response_error());
    return std::move(*parsed);
}

net::Url with_query(const net::Url& url,
                    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    std::string href(url.without_fragment().href());
    // Covers three cases: without a query a "?" is added, with a bare "?" the pairs follow
    // directly, and after existing pairs the first new one needs "&". The fragment is dropped
    // beforehand, since text added behind it would not be part of the query.
    bool first = !url.query() || url.query()->empty();
    if (!url.query())
        href.push_back('?');
    for (const auto& [name, value] : pairs) {
        if (!first)
            href.push_back('&');
        first = false;
        append_form(href, name);
        href.push_back('=');
        append_form(href, value);
    }
    // Only unreserved characters and escapes were added: the text parses as it stands.
    return net::Url::parse(href).value_or(url);
}

namespace {

// Made afresh on each call from the current base URL, whose origin a link is held to.
net::LinkRule link_rule(const GraphProvider& provider) {
    return {.origin = provider.base_url(),
            .max_size = kContinuationLimit,
            .invalid = invalid_response_error()};
}

}  // namespace

cp::ProviderResult<net::Url> check_continuation(const GraphProvider& provider,
                                                std::string_view link) {
    return net::check_link(link_rule(provider), link);
}

// Success with an empty optional means the page has no such link, which follow_pages takes as the
// end of the chain; a link that breaks the rule is an error instead.
cp::ProviderResult<std::optional<net::Url>> page_link(const GraphProvider& provider,
                                                      const contracts::json::Value& page,
                                                      std::string_view member) {
    return net::next_page_link(link_rule(provider), page, member);
}

cp::ProviderResult<std::string> json_str_field(const contracts::json::Value& value,
                                               std::string_view name) {
    if (!value.is_object())
        return std::unexpected(invalid_response_error());
    auto found = value.find(name);
    // An empty string is refused like a missing member, so callers can use the result as an
    // identifier without testing it again.
    if (found == value.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return std::unexpected(invalid_response_error());
    return found->get<std::string>();
}

}  // namespace quillmere::graph::lib
