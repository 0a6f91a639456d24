/*
 * Finds the account's address books and task lists by walking from a well-known path to the
 * principal, from there to its home sets, and then to the collections listed in each home. The
 * walk runs once for CardDAV and once for CalDAV, and both passes add to one result list. Every
 * step is a PROPFIND with the same body, differing only in href and depth. An error ends the whole
 * discovery, except at the entry step, where some errors lead to a fallback path.
 */
#include <string_view>

#include "dav/dav_href.hpp"
#include "dav/dav_http.hpp"
#include "dav/dav_requests.hpp"

namespace quillmere::jmap::dav {

namespace {

constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
    R"(xmlns:a="urn:ietf:params:xml:ns:carddav"><d:prop><d:current-user-principal/>)"
    R"(<c:calendar-home-set/><a:addressbook-home-set/><d:resourcetype/><d:displayname/>)"
    R"(<d:current-user-privilege-set/><c:supported-calendar-component-set/><d:getetag/>)"
    R"(</d:prop></d:propfind>)";

// Counts redirects followed within one propfind call: three are followed, and a fourth redirect
// answer is the error. Each call starts again at zero.
constexpr unsigned kMaxDiscoveryRedirects = 3;
constexpr std::string_view kFallbackPath = "/dav/";

// The views point at string literals, so a pass can be copied freely. The namespace and property
// together name the home set read from the principal.
struct DiscoveryPass {
    std::string_view well_known;
    std::string_view home_namespace;
    std::string_view home_property;
};
constexpr DiscoveryPass kPasses[] = {
    {"/.well-known/carddav", kCardDavNamespace, "addressbook-home-set"},
    {"/.well-known/caldav", kCalDavNamespace, "calendar-home-set"},
};

// An absent property and a property without an href both give nullopt, so callers need a single
// test. Only the first href is read, even where a home set lists several.
std::optional<std::string> first_href_of(const DavElement* property) {
    if (property == nullptr)
        return std::nullopt;
    const auto* href = property->first_child(kDavNamespace, "href");
    if (href == nullptr)
        return std::nullopt;
    return std::string(trim_dav_text(href->text));
}

// A calendar that does not state its component set counts as having no VTODO, so it is not taken
// for a task list. The comparison is exact, and "vtodo" would not match.
bool lists_vtodo(const DavResponse& response) {
    const auto* set = response.property(kCalDavNamespace, "supported-calendar-component-set");
    if (set == nullptr)
        return false;
    for (const auto& comp : set->children) {
        if (!comp.is(kCalDavNamespace, "comp"))
            continue;
        for (const auto& [name, value] : comp.attributes)
            if (name == "name" && value == "VTODO")
                return true;
    }
    return false;
}

}  // namespace

// Follows redirects itself, so that each new target is checked against the session's origin before
// it receives the request and its credentials.
ProviderTask<std::vector<DavResponse>> propfind(std::shared_ptr<const JmapSession> session,
                                                std::string href, std::string depth) {
    auto url = check_href(session->api_url, href);
    if (!url)
        co_return std::unexpected(url.error());
    unsigned redirects = 0;
    for (;;) {
        // Headers, method, target and body are moved into send_dav, so they are built again for
        // each turn of the loop.
        std::vector<net::HttpHeader> headers{{"Depth", depth},
                                             {"Content-Type", "application/xml; charset=utf-8"}};
        std::string method = "PROPFIND";
        std::string target = url->href();
        std::optional<std::string> body_text = std::string(kPropfindBody);
        auto response =
            co_await detail::send_dav(session, std::move(method), std::move(target),
                                      std::move(headers), std::move(body_text), kMaxDavBody);
        if (!response)
            co_return std::unexpected(response.error());
        if (response->status >= 300 && response->status <= 399) {
            if (redirects == kMaxDiscoveryRedirects)
                co_return std::unexpected(
                    ProviderError::protocol("Too many DAV discovery redirects"));
            auto location = detail::printable_header(*response, "Location");
            if (!location)
                co_return std::unexpected(
                    ProviderError::protocol("DAV redirect has no destination"));
            // Location may be relative and is resolved against the URL just asked, not the API
            // URL: "ab/" received from "/dav/x" leads to "/dav/ab/". The origin check after it
            // still uses the API URL, so a chain of redirects cannot drift away from the account's
            // server.
            auto next = net::Url::parse(*location, *url);
            if (!next)
                co_return std::unexpected(ProviderError::protocol("Invalid DAV redirect"));
            auto checked = check_href(session->api_url, next->href());
            if (!checked)
                co_return std::unexpected(checked.error());
            url = std::move(checked);
            ++redirects;
            continue;
        }
        auto body = read_body_limited(*response, kMaxDavBody);
        if (!body)
            co_return std::unexpected(body.error());
        co_return parse_multistatus(session->api_url, *body);
    }
}

ProviderTask<std::vector<DavCollection>> discover_collections(
    std::shared_ptr<const JmapSession> session) {
    std::vector<DavCollection> found;
    for (const auto& pass : kPasses) {
        std::string well_known(pass.well_known);
        std::string depth_zero = "0";
        auto entry = co_await propfind(session, std::move(well_known), depth_zero);
        if (!entry) {
            // A missing or unusable well-known path is tolerated, including a redirect that
            // propfind itself refused as a protocol error. Other kinds end discovery at once,
            // since trying another path would hide the real cause.
            const auto kind = entry.error().kind();
            if (kind != ProviderError::Kind::NotFound && kind != ProviderError::Kind::Protocol)
                co_return std::unexpected(entry.error());
            std::string fallback(kFallbackPath);
            entry = co_await propfind(session, std::move(fallback), depth_zero);
            if (!entry)
                co_return std::unexpected(entry.error());
        }
        // The first response that names a principal wins. If none does, the entry answer itself is
        // searched for the home set, which saves a request.
        std::optional<std::string> principal;
        for (const auto& response : *entry) {
            principal = first_href_of(response.property(kDavNamespace, "current-user-principal"));
            if (principal)
                break;
        }
        std::vector<DavResponse> searched;
        if (principal) {
            auto answer = co_await propfind(session, *principal, depth_zero);
            if (!answer)
                co_return std::unexpected(answer.error());
            searched = std::move(*answer);
        } else {
            searched = std::move(*entry);
        }
        // Each response can add one home. If there are none, the pass adds nothing and is not an
        // error, so an account may have address books without task lists.
        std::vector<std::string> homes;
        for (const auto& response : searched)
            if (auto home =
                    first_href_of(response.property(pass.home_namespace, pass.home_property)))
                homes.push_back(std::move(*home));

        for (const auto& home : homes) {
            std::string depth_one = "1";
            auto listed = co_await propfind(session, home, std::move(depth_one));
            if (!listed)
                co_return std::unexpected(listed.error());
            for (const auto& response : *listed) {
                const auto* type = response.property(kDavNamespace, "resourcetype");
                const bool address_book =
                    type != nullptr && type->holds(kCardDavNamespace, "addressbook");
                const bool task_list = type != nullptr &&
                                       type->holds(kCalDavNamespace, "calendar") &&
                                       lists_vtodo(response);
                if (!address_book && !task_list)
                    continue;
                // Compares the hrefs as the server wrote them, over both passes. If both homes
                // list "/dav/x/", the second sighting is skipped and the first entry stands.
                bool seen = false;
                for (const auto& c : found)
                    seen = seen || c.href == response.href;
                if (seen)
                    continue;
                // One listed collection with a refused href fails the whole discovery instead of
                // being skipped. The trailing slash required next matters for later prefix tests
                // such as is_inside.
                auto url = check_href(session->api_url, response.href);
                if (!url)
                    co_return std::unexpected(url.error());
                if (auto path = check_collection_path(*url); !path)
                    co_return std::unexpected(path.error());
                const auto* privileges =
                    response.property(kDavNamespace, "current-user-privilege-set");
                // Without a privilege set the collection counts as read-only, so write access has
                // to be stated by the server.
                const bool writable =
                    privileges != nullptr && (privileges->holds(kDavNamespace, "write") ||
                                              privileges->holds(kDavNamespace, "all"));
                const auto* name = response.property(kDavNamespace, "displayname");
                // The href is kept in the server's own form, not the resolved URL, which is what
                // the duplicate test above compares.
                found.push_back(DavCollection{
                    response.href,
                    name != nullptr ? std::string(trim_dav_text(name->text)) : "Unnamed collection",
                    writable, task_list, address_book});
            }
        }
    }
    co_return found;
}

}  // namespace quillmere::jmap::dav
