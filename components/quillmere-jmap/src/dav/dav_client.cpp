/*
 * Carries the provider's DAV operations over to the shared DAV library, supplying what is
 * particular to the JMAP account. Each network operation gets a fresh connection from
 * connection_of, which copies the address, client, credentials and timeouts out of the session.
 * The parsing and checking functions need no network and use just the profile, with a base URL
 * where hrefs must be resolved. Discovery yields the collections, and the put, delete and import
 * calls take such a list back as an argument.
 */
#include "dav/dav_href.hpp"
#include "dav/dav_http.hpp"
#include "dav/dav_requests.hpp"
#include "transport/client.hpp"

namespace quillmere::jmap::dav {

namespace {

// Throttling, size refusals and outages as the JMAP API answers them, texts that name the DAV
// server.
constexpr net::StatusRow kJmapDavRows[] = {
    {413, 413, net::StatusAnswer::TooLarge},
    {503, 503, net::StatusAnswer::Throttled},
};

// For the checks that only need the texts.
const davlib::DavConnection& texts_only() {
    // Built once on first use and shared from then on. It has no base URL, client or credentials
    // set, so it suits only calls that need the profile, such as reading a response already
    // received.
    static const davlib::DavConnection connection = [] {
        davlib::DavConnection c;
        c.profile = &kJmapDavProfile;
        return c;
    }();
    return connection;
}

}  // namespace

// The single profile behind all connections made here. Connections keep its address rather than a
// copy, so it must outlive them, which static lifetime ensures. Ordinary requests are given no
// redirects and discovery three. The texts become the messages of provider errors, so a change
// here changes what callers see.
const davlib::DavProfile kJmapDavProfile{
    .request_redirects = 0,
    .discovery_redirects = 3,
    .xml_content_type = "application/xml; charset=utf-8",
    .left_origin = "Untrusted DAV URL",
    .too_many_redirects = "Too many DAV discovery redirects",
    .redirect_lacks_location = "DAV redirect has no destination",
    .invalid_redirect = "Invalid DAV redirect",
    .invalid_url = "Invalid DAV URL",
    .untrusted_url = "Untrusted DAV URL",
    .service =
        {
            .rows = kJmapDavRows,
            .transport = {.failed = "DAV server connection failed",
                          .timed_out = "DAV server request timed out",
                          .tls_failed =
                              "Cannot establish a trusted HTTPS connection to the DAV server",
                          .connect_failed = "Could not connect to the DAV server"},
            .retry = {.fallback = transport::kDefaultThrottleDelay},
            .unavailable = "DAV server is temporarily unavailable",
            .rejected = "DAV server rejected the request",
            .redirect = "DAV server answered with a redirect",
            .refused = "DAV server refused this item",
            .size_limit = transport::kServerSizeLimit,
            .reason = &davlib::dav_error_reason,
            .throttle_detail = &transport::note_upload_quota,
        },
    .xml_declaration = "DAV DTDs are not permitted",
    .xml_namespace = "Unknown DAV namespace",
    .xml_entity = "Invalid DAV entity",
    .xml_incomplete = "Incomplete DAV XML",
    .xml_document = "Invalid DAV document",
    .missing_href = "Missing DAV href",
    .resource_lacks_strong_etag = "DAV resource lacks a strong ETag",
    .resource_not_utf8 = "DAV resource is not UTF-8",
};

ProviderResult<DavElement> parse_dav_document(std::string_view body) {
    return davlib::parse_dav_document(kJmapDavProfile, body);
}

// The connection is a local holder for the base URL and the profile. It has no client because the
// body is already here and nothing is sent.
ProviderResult<std::vector<DavResponse>> parse_multistatus(const net::Url& base,
                                                           std::string_view body) {
    davlib::DavConnection connection;
    connection.base_url = base;
    connection.profile = &kJmapDavProfile;
    return davlib::parse_multistatus(connection, body);
}

ProviderResult<net::Url> check_href(const net::Url& base, std::string_view href) {
    return davlib::validate_url(kJmapDavProfile, base, href);
}

ProviderResult<net::Url> require_dav_target(std::expected<net::Url, net::UrlError> resolved) {
    return davlib::require_target(std::move(resolved));
}

ProviderResult<std::string> read_body_limited(const net::HttpResponse& response,
                                              std::uint64_t limit) {
    return davlib::read_response(texts_only(), response, limit);
}

// Validates the href against the session's API URL before anything is sent, so an href that fails
// ends the call with no request made. Only the parsed responses of the answer are returned.
ProviderTask<std::vector<DavResponse>> propfind(std::shared_ptr<const JmapSession> session,
                                                std::string href, std::string depth) {
    auto connection = detail::connection_of(*session);
    auto url = davlib::validate_url(kJmapDavProfile, connection->base_url, href);
    if (!url)
        co_return std::unexpected(url.error());
    // One body serves the successive steps of discovery: the principal, the two home sets, and
    // then the type, name, privileges, components and etag of each collection. A step simply
    // ignores the properties it has no use for.
    std::string body =
        R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
        R"(xmlns:a="urn:ietf:params:xml:ns:carddav"><d:prop><d:current-user-principal/>)"
        R"(<c:calendar-home-set/><a:addressbook-home-set/><d:resourcetype/><d:displayname/>)"
        R"(<d:current-user-privilege-set/><c:supported-calendar-component-set/><d:getetag/>)"
        R"(</d:prop></d:propfind>)";
    auto answer =
        co_await davlib::propfind(connection, std::move(*url), std::move(depth), std::move(body));
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return std::move(answer->responses);
}

// Returns the address books and task lists on the account's own server. When elsewhere is given,
// it is overwritten with those left out of the result, but only after discovery succeeds; on an
// error it keeps its old value. It is a raw pointer used after a suspension, so the caller must
// keep its target alive until the task finishes.
ProviderTask<std::vector<DavCollection>> discover_collections(
    std::shared_ptr<const JmapSession> session, DavElsewhere* elsewhere) {
    // Each pass pairs an entry path with the home property to look for. The property names must
    // match the strings compared with homes_elsewhere below, or the home flags stay false.
    std::vector<davlib::DiscoveryPass> passes{
        {"/.well-known/carddav", kCardDavNamespace, "addressbook-home-set"},
        {"/.well-known/caldav", kCalDavNamespace, "calendar-home-set"},
    };
    std::string fallback = "/dav/";
    auto found = co_await davlib::discover_collections(detail::connection_of(*session),
                                                       std::move(passes), std::move(fallback));
    if (!found)
        co_return std::unexpected(found.error());
    // Address books and task lists; event calendars are the JMAP calendars' side.
    auto ours = [](std::vector<DavCollection>& from) {
        // Moves the kept collections out of the source, which must not be read afterwards. A
        // calendar holding both events and tasks is kept as a task list with its event flag
        // cleared; one holding events alone is dropped.
        std::vector<DavCollection> out;
        for (auto& c : from) {
            if (!c.is_address_book && !c.is_task_list)
                continue;
            c.is_event_calendar = false;
            out.push_back(std::move(c));
        }
        return out;
    };
    if (elsewhere != nullptr) {
        *elsewhere = DavElsewhere{ours(found->left_out), false, false};
        // The flags start false and are combined with |=, so one matching home is enough and later
        // entries cannot clear it. For example, a lone "calendar-home-set" sets task_list_home and
        // leaves address_book_home false.
        for (const auto home : found->homes_elsewhere) {
            elsewhere->address_book_home |= home == "addressbook-home-set";
            elsewhere->task_list_home |= home == "calendar-home-set";
        }
    }
    co_return ours(found->collections);
}

// Not a coroutine: the connection is built during the call itself, and the returned task works
// from that connection instead of the session. The same holds for the four wrappers that follow.
ProviderTask<DavListing> list_collection(std::shared_ptr<const JmapSession> session,
                                         std::string collection_href, DavCollectionKind kind,
                                         std::optional<std::string> checkpoint) {
    return davlib::list_collection(detail::connection_of(*session), std::move(collection_href),
                                   kind, std::move(checkpoint));
}

ProviderTask<DavDocument> get_resource(std::shared_ptr<const JmapSession> session, std::string href,
                                       std::optional<std::string> expected_etag) {
    return davlib::get_resource(detail::connection_of(*session), std::move(href),
                                std::move(expected_etag));
}

// The known collections travel along with the target href and kind. An empty existing reference is
// passed on as it is, leaving the library to tell a new resource from a replacement.
ProviderTask<DavResourceRef> put_resource(std::shared_ptr<const JmapSession> session,
                                          std::vector<DavCollection> collections,
                                          DavCollectionKind kind, std::string collection_href,
                                          std::string uid, std::string text,
                                          std::optional<contracts::identity::RemoteRef> existing) {
    return davlib::put_resource(detail::connection_of(*session), std::move(collections), kind,
                                std::move(collection_href), std::move(uid), std::move(text),
                                std::move(existing));
}

ProviderTask<void> delete_resource(std::shared_ptr<const JmapSession> session,
                                   std::vector<DavCollection> collections, DavCollectionKind kind,
                                   contracts::identity::RemoteRef resource) {
    return davlib::delete_resource(detail::connection_of(*session), std::move(collections), kind,
                                   std::move(resource));
}

// read_uid lets the library read a UID from resource text without knowing whether it holds a card
// or a task, so it must suit the given kind.
ProviderTask<DavImport> import_resource(std::shared_ptr<const JmapSession> session,
                                        std::vector<DavCollection> collections,
                                        DavCollectionKind kind, std::string collection_href,
                                        std::string uid, std::string text, UidReader read_uid) {
    return davlib::import_resource(detail::connection_of(*session), std::move(collections), kind,
                                   std::move(collection_href), std::move(uid), std::move(text),
                                   std::move(read_uid));
}

}  // namespace quillmere::jmap::dav

namespace quillmere::jmap::dav::detail {

// Returns a new connection each time, so changing one does not affect another. The session's
// api_url becomes the base against which hrefs are resolved and their origin compared.
davlib::ConnectionHandle connection_of(const JmapSession& session) {
    auto connection = std::make_shared<davlib::DavConnection>();
    connection->base_url = session.api_url;
    connection->client = session.http;
    // An empty request is authorized just to collect the headers this produces. They become the
    // connection's credentials, which keeps the rules for building them in authorize_request
    // alone.
    net::HttpRequest authorized;
    transport::authorize_request(authorized, session.credentials);
    connection->credentials = std::move(authorized.headers);
    connection->connect_timeout = session.options.connect_timeout;
    connection->total_timeout = session.options.call_timeout;
    connection->received_bytes = session.received_bytes;
    connection->profile = &kJmapDavProfile;
    return connection;
}

// Sends one request with the caller's method, headers and body. The URL is parsed without a base,
// so it must be absolute: a bare path such as "/dav/" ends in "Invalid DAV URL" before anything is
// sent.
ProviderTask<net::HttpResponse> send_dav(std::shared_ptr<const JmapSession> session,
                                         std::string method, std::string url,
                                         std::vector<net::HttpHeader> headers,
                                         std::optional<std::string> body, std::uint64_t limit) {
    auto connection = connection_of(*session);
    auto target = net::Url::parse(url);
    if (!target)
        co_return std::unexpected(ProviderError::protocol("Invalid DAV URL"));
    davlib::DavRequest request;
    request.method = std::move(method);
    request.url = std::move(*target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.limit = limit;
    co_return co_await davlib::send(connection, std::move(request));
}

}  // namespace quillmere::jmap::dav::detail
