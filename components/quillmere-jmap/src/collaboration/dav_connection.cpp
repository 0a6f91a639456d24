/*
 * Turns a JMAP session into a DAV connection and discovers the collections behind it. Discovery
 * looks for address book and calendar homes in two passes, then keeps only address books and task
 * lists. The same filter runs over what was found on this server and what was left out, and the
 * latter goes to the caller on request.
 */
#include "collaboration/dav_connection.hpp"

#include "transport/client.hpp"

namespace quillmere::jmap::collaboration {

namespace {

// Throttling, size refusals and outages as the JMAP API answers them, texts that name the DAV
// server.
constexpr net::StatusRow kJmapDavRows[] = {
    {413, 413, net::StatusAnswer::TooLarge},
    {503, 503, net::StatusAnswer::Throttled},
};

}  // namespace

// Connections keep a pointer to this constant, and it refers to the status rows above, so both
// must live as long as the program. The throttle delay, size limit and quota note come from the
// JMAP transport, so both sides share them.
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

davlib::ConnectionHandle dav_connection(const transport::JmapSession& session) {
    auto connection = std::make_shared<davlib::DavConnection>();
    connection->base_url = session.api_url;
    connection->client = session.http;
    // This request is never sent. It only collects the headers that authorize_request() writes,
    // which become the credentials of the connection.
    net::HttpRequest authorized;
    transport::authorize_request(authorized, session.credentials);
    connection->credentials = std::move(authorized.headers);
    connection->connect_timeout = session.options.connect_timeout;
    connection->total_timeout = session.options.call_timeout;
    connection->received_bytes = session.received_bytes;
    connection->profile = &kJmapDavProfile;
    return connection;
}

contracts::provider::ProviderTask<std::vector<davlib::DavCollection>> discover_dav_collections(
    davlib::ConnectionHandle connection, DavElsewhere* elsewhere) {
    // Each pass names a starting path, the XML namespace and the home property to ask for. The
    // property names come back in `homes_elsewhere` and are compared below, so the spellings must
    // stay the same.
    std::vector<davlib::DiscoveryPass> passes{
        {"/.well-known/carddav", davlib::kCardDavNamespace, "addressbook-home-set"},
        {"/.well-known/caldav", davlib::kCalDavNamespace, "calendar-home-set"},
    };
    std::string fallback = "/dav/";
    auto found = co_await davlib::discover_collections(std::move(connection), std::move(passes),
                                                       std::move(fallback));
    if (!found)
        co_return std::unexpected(found.error());
    // Moves the kept collections out of `from`. A calendar of both events and tasks stays, with
    // its event flag cleared; one of events alone is dropped.
    auto ours = [](std::vector<davlib::DavCollection>& from) {
        std::vector<davlib::DavCollection> out;
        for (auto& c : from) {
            if (!c.is_address_book && !c.is_task_list)
                continue;
            c.is_event_calendar = false;
            out.push_back(std::move(c));
        }
        return out;
    };
    // Written only after discovery succeeded; on an error the caller's value keeps its old
    // content.
    if (elsewhere != nullptr) {
        *elsewhere = DavElsewhere{ours(found->left_out), false, false};
        // With only "calendar-home-set" in the list, task_list_home becomes true and
        // address_book_home stays false. |= keeps a flag set when later names differ.
        for (const auto& home : found->homes_elsewhere) {
            elsewhere->address_book_home |= home == "addressbook-home-set";
            elsewhere->task_list_home |= home == "calendar-home-set";
        }
    }
    co_return ours(found->collections);
}

}  // namespace quillmere::jmap::collaboration
