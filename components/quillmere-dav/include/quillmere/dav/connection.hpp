#pragma once

// One origin per connection: every request goes to the origin of `base_url` over HTTPS with the
// connection's credentials, the HTTP client's own redirect handling off; redirects are followed
// here, at most the profile's number and never off the origin. Every URL a server names passes
// `validate_url`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/net/http.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/net_error.hpp"
#include "quillmere/net/service_call.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::dav::lib {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;
using contracts::provider::ProviderTask;

inline constexpr std::uint64_t kMaxDavBody = 4'194'304;

// What differs between the protocols that reach DAV collections: the texts of their errors and
// how far redirects are followed. One rule, one code path; these are its parameters.
struct DavProfile {
    // Redirects one request follows by itself; discovery's PROPFIND follows `discovery_redirects`.
    unsigned request_redirects = 0;
    unsigned discovery_redirects = 3;
    // Of PROPFIND and REPORT bodies.
    std::string_view xml_content_type = "application/xml";

    std::string_view left_origin;
    std::string_view too_many_redirects;
    std::string_view redirect_lacks_location;
    std::string_view invalid_redirect;
    std::string_view invalid_url;
    std::string_view untrusted_url;

    // The status rows and the texts of failed exchanges. A 403 of a request on one resource
    // fails that resource with `service.refused`; any other 403 holds for the account.
    net::ServiceProfile service;

    // The multistatus reader.
    std::string_view xml_declaration;
    std::string_view xml_namespace;
    std::string_view xml_entity;
    std::string_view xml_incomplete;
    std::string_view xml_document;
    std::string_view missing_href;

    // A resource read by GET.
    std::string_view resource_lacks_strong_etag;
    std::string_view resource_not_utf8;
};

// The texts of a CalDAV account.
extern const DavProfile kCalDavProfile;

struct DavConnection {
    net::Url base_url;
    std::shared_ptr<net::HttpClient> client;
    // Sent first on every request, before the caller's headers (the Authorization header).
    std::vector<net::HttpHeader> credentials;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{60'000};
    // Response-body bytes received, when the owner counts them.
    std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
    const DavProfile* profile = &kCalDavProfile;
};

using ConnectionHandle = std::shared_ptr<const DavConnection>;

struct DavRequest {
    std::string method;
    net::Url url;
    std::vector<net::HttpHeader> headers;
    std::optional<std::string> body;
    std::uint64_t limit = kMaxDavBody;
    // Redirects followed for this request.
    unsigned redirects = 0;
};

using net::RequestScope;

// One exchange, redirects followed on the origin as the request allows. The first answer whose
// status is not 3xx is returned, whatever it is. A 303 is followed only by a GET.
ProviderTask<net::HttpResponse> send(ConnectionHandle connection, DavRequest request);

// The status read, then the body within `limit` bytes (declared and actual).
ProviderResult<std::string> read_response(const DavConnection& connection,
                                          const net::HttpResponse& response,
                                          std::uint64_t limit = kMaxDavBody,
                                          RequestScope scope = RequestScope::Account);

// The error of a status outside 2xx; nothing for a success.
ProviderResult<void> check_status(const DavConnection& connection,
                                  const net::HttpResponse& response,
                                  RequestScope scope = RequestScope::Account);

// The precondition a DAV error body names ("need-privileges"), when it names one.
std::optional<std::string> dav_error_reason(const net::HttpResponse& response);

// The URL a server named, resolved against `base`, on its origin over HTTPS, with no user
// information, query, fragment or encoded separator or control character.
ProviderResult<net::Url> validate_url(const DavProfile& profile, const net::Url& base,
                                      std::string_view text);

ProviderError transport_error(const DavProfile& profile, const net::NetError& error,
                              std::uint64_t limit = kMaxDavBody);

// The Authorization header of Basic credentials (user, colon, password in Base64).
net::HttpHeader basic_authorization(std::string_view username, std::string_view password);

using net::printable_header;

// A quoted tag of 0x21 and 0x23..0x7E, the empty "" included.
bool is_strong_etag(std::string_view tag);
// Conflict unless the stored tag is strong.
ProviderResult<void> check_etag(std::string_view tag);

// `url` lies strictly inside `collection` (text prefix and longer).
bool is_inside(std::string_view collection, std::string_view url);
// A non-empty path ending in "/", else Protocol "Invalid DAV collection path".
ProviderResult<void> check_collection_path(const net::Url& url);
// The resolution of a resource name against a collection, or Protocol "Invalid DAV target".
ProviderResult<net::Url> require_target(std::expected<net::Url, net::UrlError> resolved);

}  // namespace quillmere::dav::lib
