/*
 * Finds an account's address books, task lists and event calendars with PROPFIND requests. Each
 * pass goes from an entry path to the user principal, from there to the home sets, and from each
 * home to its members. All passes fill one result, in which a collection stands once. What the
 * origin checks refuse is noted in left_out or homes_elsewhere and the search goes on, while most
 * other errors end it.
 */
#include <algorithm>

#include "quillmere/dav/resources.hpp"

namespace quillmere::dav::lib {

namespace {

// One body serves all steps, so the entry's own answer can be searched for homes when it names no
// principal. Properties a resource lacks come back under a status other than 200 and are dropped
// by read_multistatus.
constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
    R"(xmlns:a="urn:ietf:params:xml:ns:carddav"><d:prop><d:current-user-principal/>)"
    R"(<c:calendar-home-set/><a:addressbook-home-set/><d:resourcetype/><d:displayname/>)"
    R"(<d:current-user-privilege-set/><c:supported-calendar-component-set/><d:getetag/>)"
    R"(</d:prop></d:propfind>)";

// Accepts null so that the result of property() can be passed straight in. A missing href gives
// none, but an empty href element gives an empty string.
std::optional<std::string> first_href_of(const DavElement* property) {
    if (property == nullptr)
        return std::nullopt;
    return child_text(*property, kDavNamespace, "href");
}

bool lists_component(const DavResponse& response, std::string_view component) {
    const auto* set = response.property(kCalDavNamespace, "supported-calendar-component-set");
    if (set == nullptr)
        return false;
    for (const auto& comp : set->children) {
        if (!comp.is(kCalDavNamespace, "comp"))
            continue;
        // The component name must match exactly, case included.
        for (const auto& [name, value] : comp.attributes)
            if (name == "name" && value == component)
                return true;
    }
    return false;
}

// An address book, task list or event calendar of a home's listing, as offered; none for
// anything else.
std::optional<DavCollection> collection_of(const DavResponse& response) {
    const auto* type = response.property(kDavNamespace, "resourcetype");
    const bool address_book = type != nullptr && type->holds(kCardDavNamespace, "addressbook");
    const bool calendar = type != nullptr && type->holds(kCalDavNamespace, "calendar");
    // Not exclusive: a calendar that lists both VTODO and VEVENT is offered as a task list and as
    // an event calendar.
    const bool task_list = calendar && lists_component(response, "VTODO");
    const bool event_calendar = calendar && lists_component(response, "VEVENT");
    if (!address_book && !task_list && !event_calendar)
        return std::nullopt;
    const auto* privileges = response.property(kDavNamespace, "current-user-privilege-set");
    // The "all" privilege includes writing. Without a privilege set the collection counts as
    // read-only, and put, import and delete then refuse it.
    const bool writable = privileges != nullptr && (privileges->holds(kDavNamespace, "write") ||
                                                    privileges->holds(kDavNamespace, "all"));
    const auto* name = response.property(kDavNamespace, "displayname");
    // The last four values are bools given by position, so an exchanged pair would still compile.
    return DavCollection{
        response.href,
        name != nullptr ? std::string(trim_dav_text(name->text)) : "Unnamed collection",
        writable,
        task_list,
        address_book,
        event_calendar};
}

ProviderTask<Multistatus> propfind_at(ConnectionHandle connection, std::string href,
                                      std::string depth, ForeignHrefs foreign) {
    // Checked before a request goes out. The untrusted_url text of a refusal here is one of the
    // two that discover_collections looks for.
    auto url = validate_url(*connection->profile, connection->base_url, href);
    if (!url)
        co_return std::unexpected(url.error());
    std::string body(kPropfindBody);
    co_return co_await propfind(connection, std::move(*url), std::move(depth), std::move(body),
                                foreign);
}

}  // namespace

ProviderTask<DiscoveredCollections> discover_collections(ConnectionHandle connection,
                                                         std::vector<DiscoveryPass> passes,
                                                         std::string fallback_path) {
    const auto& profile = *connection->profile;
    const auto& base = connection->base_url;
    // The origin check refused an href (or a redirect) of another server.
    auto on_other_origin = [&profile](const ProviderError& error) {
        const auto* p = error.get_if<ProviderError::Protocol>();
        return p != nullptr && (p->text == profile.untrusted_url || p->text == profile.left_origin);
    };
    DiscoveredCollections found;
    // A collection on another origin is named once, however many listings show it.
    auto leave_out = [&found](const std::vector<DavResponse>& responses) {
        for (const auto& response : responses) {
            // Members that are no collection of a known kind are dropped without a trace.
            auto c = collection_of(response);
            if (c && std::ranges::none_of(found.left_out, [&](const DavCollection& known) {
                    return known.href == c->href;
                }))
                found.left_out.push_back(std::move(*c));
        }
    };
    for (const auto& pass : passes) {
        // Like the homes' listings, the entry's leaves a member on another origin out rather
        // than refusing the account's own answer with it.
        auto entry = co_await propfind_at(connection, std::string(pass.well_known), "0",
                                          ForeignHrefs::LeaveOut);
        if (!entry) {
            // A server may have nothing at the well-known path, or something that is not DAV; both
            // lead to one more try at the fallback path. Any other kind, and any error of that
            // second try, ends the discovery.
            const auto kind = entry.error().kind();
            if (kind != ProviderError::Kind::NotFound && kind != ProviderError::Kind::Protocol)
                co_return std::unexpected(entry.error());
            entry = co_await propfind_at(connection, fallback_path, "0", ForeignHrefs::LeaveOut);
            if (!entry)
                co_return std::unexpected(entry.error());
        }
        leave_out(entry->left_out);
        std::optional<std::string> principal;
        // The first response that names a principal decides.
        for (const auto& response : entry->responses) {
            principal = first_href_of(response.property(kDavNamespace, "current-user-principal"));
            if (principal)
                break;
        }
        std::vector<DavResponse> searched;
        if (principal) {
            // Refuse turns a foreign href in the principal's answer into an error, which the next
            // lines record as a home elsewhere. The remaining passes still run.
            auto answer = co_await propfind_at(connection, *principal, "0", ForeignHrefs::Refuse);
            if (!answer && on_other_origin(answer.error())) {
                found.homes_elsewhere.push_back(pass.home_property);
                continue;
            }
            if (!answer)
                co_return std::unexpected(answer.error());
            searched = std::move(answer->responses);
        } else {
            searched = std::move(entry->responses);
        }
        // May stay empty, for example on an account without address books. The pass then adds
        // nothing and is no error.
        std::vector<std::string> homes;
        for (const auto& response : searched)
            if (auto home =
                    first_href_of(response.property(pass.home_namespace, pass.home_property)))
                homes.push_back(std::move(*home));

        // A flag instead of a direct push, so that several homes elsewhere name the property once
        // per pass.
        bool home_elsewhere = false;
        for (const auto& home : homes) {
            // Depth 1 lists the home together with its direct members; collection_of drops the
            // home unless it is a collection of a known kind itself.
            auto listed = co_await propfind_at(connection, home, "1", ForeignHrefs::LeaveOut);
            if (!listed && on_other_origin(listed.error())) {
                home_elsewhere = true;
                continue;
            }
            if (!listed)
                co_return std::unexpected(listed.error());
            leave_out(listed->left_out);
            for (const auto& response : listed->responses) {
                auto c = collection_of(response);
                if (!c)
                    continue;
                // The same collection can be reached through two homes or two passes; the first
                // one found is kept.
                bool seen = false;
                for (const auto& known : found.collections)
                    seen = seen || known.href == c->href;
                if (seen)
                    continue;
                auto url = validate_url(profile, base, c->href);
                if (!url)
                    co_return std::unexpected(url.error());
                // A collection without a final slash ends the discovery, because resource names
                // are later resolved against this href.
                if (auto path = check_collection_path(*url); !path)
                    co_return std::unexpected(path.error());
                found.collections.push_back(std::move(*c));
            }
        }
        if (home_elsewhere)
            found.homes_elsewhere.push_back(pass.home_property);
    }
    co_return found;
}

}  // namespace quillmere::dav::lib
