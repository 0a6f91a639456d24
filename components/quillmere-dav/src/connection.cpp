/*
 * Sends DAV requests over a connection and holds the checks the other DAV sources share: URLs,
 * statuses, body sizes, ETags and collection paths. send follows redirects itself and puts each
 * new address through validate_url before credentials go out again. Its result is a raw response,
 * which callers pass to read_response or check_status to turn a refusal into an error. Error
 * wording comes from the connection's profile.
 */
#include "quillmere/dav/connection.hpp"

#include <algorithm>
#include <array>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/xml/xml.hpp"

namespace quillmere::dav::lib {

namespace {

// A CalDAV source answers conflicts, throttling and outages as any other refusal.
constexpr net::StatusRow kCalDavRows[] = {
    {409, 409, net::StatusAnswer::Rejected},
    {429, 429, net::StatusAnswer::Rejected},
    {500, 599, net::StatusAnswer::Rejected},
};

}  // namespace

// Some of these texts also work as identifiers. Discovery and read_multistatus compare errors with
// untrusted_url and left_origin, and the listing code compares with resource_not_utf8,
// resource_lacks_strong_etag and the start of service.refused. Two causes that are handled
// differently must therefore keep different texts.
const DavProfile kCalDavProfile{
    .request_redirects = 3,
    .discovery_redirects = 3,
    .left_origin = "CalDAV request left configured origin",
    .too_many_redirects = "Too many CalDAV redirects",
    .redirect_lacks_location = "CalDAV redirect lacks location",
    .invalid_redirect = "Invalid CalDAV redirect",
    .invalid_url = "Invalid CalDAV resource URL",
    .untrusted_url = "CalDAV returned an untrusted URL",
    .service =
        {
            .rows = kCalDavRows,
            .transport = {.failed = "CalDAV connection failed",
                          .timed_out = "CalDAV request timed out"},
            .rejected = "CalDAV server rejected the request",
            .refused = "CalDAV server refused this item",
            .reason = &dav_error_reason,
        },
    .xml_declaration = "DAV DTDs are forbidden",
    .xml_namespace = "Invalid DAV namespace",
    .xml_entity = "Invalid DAV XML",
    .xml_incomplete = "Incomplete DAV XML",
    .xml_document = "Incomplete DAV XML",
    .missing_href = "DAV response lacks href",
    .resource_lacks_strong_etag = "CalDAV resource lacks a strong ETag",
    .resource_not_utf8 = "Calendar resource is not UTF-8",
};

namespace {

std::unexpected<ProviderError> protocol(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// Lower-casing first lets one table match both %2F and %2f. An encoded slash such as in
// "/cal/a%2Fb" would make the path's text show fewer segments than its decoded form, and is_inside
// compares text only.
bool hides_separator(std::string_view path) {
    const std::string lower = contracts::support::ascii_lower(path);
    static constexpr std::array<std::string_view, 5> kRefused = {"%2f", "%5c", "%00", "%0d", "%0a"};
    for (auto escape : kRefused)
        if (lower.find(escape) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Relative text is resolved against base, so "/cal/a.ics" passes while "/cal/a.ics?x=1" does not.
// Text that cannot be parsed gives invalid_url and a parsed address that breaks a rule gives
// untrusted_url; read_multistatus relies on that difference to decide what may be left out.
ProviderResult<net::Url> validate_url(const DavProfile& profile, const net::Url& base,
                                      std::string_view text) {
    auto resolved = net::Url::parse(text, base);
    if (!resolved)
        return protocol(profile.invalid_url);
    if (!resolved->same_origin(base) || resolved->scheme() != "https" ||
        !resolved->username().empty() || !resolved->password().empty() || resolved->query() ||
        resolved->fragment() || hides_separator(resolved->path()))
        return protocol(profile.untrusted_url);
    return std::move(*resolved);
}

ProviderError transport_error(const DavProfile& profile, const net::NetError& error,
                              std::uint64_t limit) {
    return net::transport_error(profile.service.transport, error, limit);
}

// User "a" with password "b" is joined to "a:b" and sent as "Basic YTpi".
net::HttpHeader basic_authorization(std::string_view username, std::string_view password) {
    std::string in;
    in.reserve(username.size() + 1 + password.size());
    in.append(username).append(":").append(password);
    return {"Authorization", "Basic " + contracts::support::base64_encode(in)};
}

ProviderTask<net::HttpResponse> send(ConnectionHandle connection, DavRequest request) {
    const auto& profile = *connection->profile;
    net::Url url = std::move(request.url);
    for (unsigned followed = 0;; ++followed) {
        // Runs before the credentials are attached. Only the caller's own URL can fail here, since
        // later addresses have already passed validate_url against the same base.
        if (!url.same_origin(connection->base_url))
            co_return protocol(profile.left_origin);
        // Built anew for each hop because the client takes the request by move. Method, headers
        // and body are repeated unchanged, so a redirected PUT stays a PUT.
        net::HttpRequest http;
        http.method = request.method;
        http.url = url.href();
        // With the client's own following off, each Location has to pass the checks below.
        http.redirects = net::RedirectPolicy::off();
        http.connect_timeout = connection->connect_timeout;
        http.total_timeout = connection->total_timeout;
        http.max_response_bytes = request.limit;
        // This assignment replaces the whole list, so the caller's headers must be added after it.
        http.headers = connection->credentials;
        for (const auto& h : request.headers)
            http.headers.push_back(h);
        if (request.body)
            http.body = *request.body;
        auto response = co_await connection->client->send(std::move(http));
        if (!response)
            co_return std::unexpected(transport_error(profile, response.error(), request.limit));
        // Bodies of redirect answers count too. The counter is a plain sum that orders no other
        // memory, so relaxed is enough.
        if (connection->received_bytes)
            connection->received_bytes->fetch_add(response->body.size(), std::memory_order_relaxed);
        // A caller that allows no redirects gets the 3xx itself as the response.
        if (response->status < 300 || response->status > 399 || request.redirects == 0)
            co_return std::move(*response);
        // With three redirects allowed, up to four requests go out; a redirect in the fourth
        // answer, when followed is 3, ends here.
        if (followed == request.redirects)
            co_return protocol(profile.too_many_redirects);
        // A 303 asks for a GET of another resource: anything else sent there would be a
        // different request than the caller's.
        if (response->status == 303 && request.method != "GET")
            co_return protocol(profile.service.redirect.empty() ? profile.service.rejected
                                                                : profile.service.redirect);
        auto location = printable_header(*response, "Location");
        if (!location)
            co_return protocol(profile.redirect_lacks_location);
        // A relative Location counts from the address just asked, not from the base: at "/a/b/",
        // "c/" means "/a/b/c/".
        auto next = net::Url::parse(*location, url);
        if (!next)
            co_return protocol(profile.invalid_redirect);
        auto checked = validate_url(profile, connection->base_url, next->href());
        if (!checked)
            co_return std::unexpected(checked.error());
        url = std::move(*checked);
    }
}

ProviderResult<void> check_status(const DavConnection& connection,
                                  const net::HttpResponse& response, RequestScope scope) {
    return net::check_status(connection.profile->service, response, response.final_url, scope);
}

ProviderResult<std::string> read_response(const DavConnection& connection,
                                          const net::HttpResponse& response, std::uint64_t limit,
                                          RequestScope scope) {
    // Status comes before size, so a refusal with a long body is reported as the refusal.
    if (auto status = check_status(connection, response, scope); !status)
        return std::unexpected(status.error());
    if (auto size = net::check_body_size(response, limit); !size)
        return std::unexpected(size.error());
    return response.body;
}

// Takes the name of the first child of a DAV error element as the reason, as far as reason_token
// accepts it. The reason is optional detail: a body that is empty, long, malformed or of another
// kind gives none instead of a second error.
std::optional<std::string> dav_error_reason(const net::HttpResponse& response) {
    constexpr std::size_t kLongestBody = 8192;
    if (response.body.empty() || response.body.size() > kLongestBody)
        return std::nullopt;
    auto root = xml::parse_tree(response.body, {.max_elements = 64, .max_depth = 8});
    if (!root || !root->is("DAV:", "error") || root->children.empty())
        return std::nullopt;
    return net::reason_token(root->children.front().name);
}

// Wants double quotes around visible ASCII without a further quote (0x22). "a1" in its quotes
// passes, and so does an empty pair of quotes; a weak tag fails on its leading W, and spaces or
// control characters fail in the loop.
bool is_strong_etag(std::string_view tag) {
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"')
        return false;
    for (char c : tag.substr(1, tag.size() - 2)) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == 0x21 || (u >= 0x23 && u <= 0x7E)))
            return false;
    }
    return true;
}

ProviderResult<void> check_etag(std::string_view tag) {
    if (!is_strong_etag(tag))
        return std::unexpected(ProviderError::conflict());
    return {};
}

// A comparison of text, so both sides must be in the same absolute form and collection must end in
// a slash: "/cal" would also take in "/calendar/x". The collection itself is not inside.
bool is_inside(std::string_view collection, std::string_view url) {
    return url.size() > collection.size() && url.starts_with(collection);
}

// Resolving a name against a path without the final slash replaces its last segment: "x.ics"
// against "/cal/work" gives "/cal/x.ics", outside the collection.
ProviderResult<void> check_collection_path(const net::Url& url) {
    const auto path = url.path();
    if (path.empty() || path.back() != '/')
        return protocol("Invalid DAV collection path");
    return {};
}

ProviderResult<net::Url> require_target(std::expected<net::Url, net::UrlError> resolved) {
    if (!resolved)
        return protocol("Invalid DAV target");
    return std::move(*resolved);
}

}  // namespace quillmere::dav::lib
