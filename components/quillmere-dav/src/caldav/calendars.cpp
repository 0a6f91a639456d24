/*
 * Finds the event calendars reachable from a configured CalDAV URL, and supplies the checks on
 * references, event texts and checkpoints that the provider's methods share. Discovery works in
 * steps: the configured URL may name a principal, URL and principal may name calendar homes, and a
 * depth 1 listing of each home gives the calendars. Resolving a calendar for a write runs that
 * discovery again, so a reference is accepted only while the server still lists the calendar as
 * writable. No result is cached between calls, and failures travel back as error values.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "caldav/caldav.hpp"
#include "quillmere/contracts/json/record.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/event.hpp"

// The record fixes the JSON keys of a stored checkpoint, so renaming one changes the format that
// decode_checkpoint has to read back. The specialisation must stand before the first use of
// to_json or from_json for this type in the file.
template <>
struct quillmere::contracts::json::Codec<quillmere::dav::caldav::Checkpoint> {
    using T = quillmere::dav::caldav::Checkpoint;
    static constexpr auto record = json::record<T>(
        "Checkpoint", json::member("calendar", &T::calendar), json::member("etags", &T::etags));
};

namespace quillmere::dav::lib {

namespace {

using contracts::provider::AuthKind;

std::unexpected<ProviderError> permission_denied() {
    return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
}

// The href child of a property, resolved and checked against the configured URL.
ProviderResult<std::optional<net::Url>> href_of(const DavConnection& connection,
                                                const DavElement* property) {
    // Callers must tell three outcomes apart: an error for an href that fails validate_url, an
    // empty optional when the property or its href is absent, and a URL. Discovery skips the empty
    // case but stops on the error.
    if (property == nullptr)
        return std::optional<net::Url>{};
    auto href = child_text(*property, kDavNamespace, "href");
    if (!href)
        return std::optional<net::Url>{};
    auto url = validate_url(*connection.profile, connection.base_url, *href);
    if (!url)
        return std::unexpected(url.error());
    return std::optional<net::Url>(std::move(*url));
}

// Absent: every component allowed. Present: one direct comp child named VEVENT.
bool offers_events(const DavResponse& response) {
    const auto* set = response.property(kCalDavNamespace, "supported-calendar-component-set");
    if (set == nullptr)
        return true;
    // The name is compared exactly, so a set that is present but empty, or lists other components
    // alone, gives false.
    for (const auto& comp : set->children) {
        if (!comp.is(kCalDavNamespace, "comp"))
            continue;
        for (const auto& [name, value] : comp.attributes)
            if (name == "name" && value == "VEVENT")
                return true;
    }
    return false;
}

// A missing privilege set counts as read-only. A privilege is matched whether it is itself the
// child of the set or sits inside a wrapping element; narrower rights such as write-content do not
// count as write.
bool can_write(const DavResponse& response) {
    const auto* set = response.property(kDavNamespace, "current-user-privilege-set");
    if (set == nullptr)
        return false;
    bool all = false;
    for (const auto& privilege : set->children) {
        if (privilege.is(kDavNamespace, "write") || privilege.holds(kDavNamespace, "write"))
            return true;
        all = all || privilege.is(kDavNamespace, "all") || privilege.holds(kDavNamespace, "all");
    }
    return all;
}

// Serves the two depth 0 probes, which need just the responses. The listing of a home calls
// propfind directly, because it wants LeaveOut and the left_out list. URL and depth are taken by
// value so that they live in this coroutine while it is suspended.
ProviderTask<std::vector<DavResponse>> propfind_calendars(ConnectionHandle connection, net::Url url,
                                                          std::string depth) {
    auto answer = co_await propfind(connection, std::move(url), std::move(depth),
                                    discovery_propfind_body(), ForeignHrefs::Refuse);
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return std::move(answer->responses);
}

// A response without a resourcetype is no calendar, while one without a component set still passes
// through offers_events.
bool is_event_calendar(const DavResponse& response) {
    const auto* type = response.property(kDavNamespace, "resourcetype");
    return type != nullptr && type->holds(kCalDavNamespace, "calendar") && offers_events(response);
}

// The word "Calendar" stands in when the property is absent; a name that is present but blank
// stays blank. The href is passed separately because discover_calendars gives the parsed form for
// listed calendars and the raw one for those elsewhere.
DavCalendar calendar_of(const DavResponse& response, std::string href) {
    const auto* name = response.property(kDavNamespace, "displayname");
    return DavCalendar{std::move(href),
                       name != nullptr ? std::string(trim_dav_text(name->text)) : "Calendar",
                       can_write(response)};
}

}  // namespace

// One body serves every discovery step, so a single response can carry the principal, the home and
// the calendar properties. A property read by the helpers above has to be requested here, or it
// looks absent to them.
std::string discovery_propfind_body() {
    return R"(<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)"
           R"(<d:current-user-principal/><c:calendar-home-set/><d:resourcetype/><d:displayname/>)"
           R"(<d:current-user-privilege-set/><c:supported-calendar-component-set/></d:prop>)"
           R"(</d:propfind>)";
}

namespace {

// 20240506T090000Z; the seconds lie within the years 1 to 9999.
std::string utc_stamp(std::int64_t seconds) {
    // Floor, not truncation, keeps times before 1970 right: -1 falls on day 1969-12-31 with
    // 23:59:59 left over, giving 19691231T235959Z.
    const auto days = std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds{std::chrono::seconds{seconds}});
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{std::chrono::sys_seconds{std::chrono::seconds{seconds}} -
                                     days};
    // Within the stated years the stamp takes 16 characters and a terminator.
    char out[24];
    std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return out;
}

}  // namespace

// Without a window the query matches every VEVENT. A window from 0 to 4102444800 adds a time-range
// from 19700101T000000Z to 21000101T000000Z, and a missing bound leaves out its attribute, which
// opens that side.
std::string calendar_query_body(std::optional<TimeWindow> window) {
    std::string filter = R"(<c:comp-filter name="VEVENT"/>)";
    if (window) {
        filter = R"(<c:comp-filter name="VEVENT"><c:time-range)";
        if (window->start)
            filter += R"( start=")" + utc_stamp(*window->start) + R"(")";
        if (window->end)
            filter += R"( end=")" + utc_stamp(*window->end) + R"(")";
        filter += "/></c:comp-filter>";
    }
    return R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)"
           R"(<d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)" +
           filter + R"(</c:comp-filter></c:filter></c:calendar-query>)";
}

// On success the result holds calendars under the configured server's rules; those on other
// servers go to elsewhere when the caller passes a list. Any failed request or refused href ends
// the whole discovery, so no partial result is returned.
ProviderTask<std::vector<DavCalendar>> discover_calendars(ConnectionHandle connection,
                                                          std::vector<DavCalendar>* elsewhere) {
    const net::Url& base = connection->base_url;

    // The principal of the configured URL, when it names one.
    std::vector<net::Url> candidates{base};
    auto entry = co_await propfind_calendars(connection, base, "0");
    if (!entry)
        co_return std::unexpected(entry.error());
    for (const auto& response : *entry) {
        auto principal =
            href_of(*connection, response.property(kDavNamespace, "current-user-principal"));
        if (!principal)
            co_return std::unexpected(principal.error());
        if (!*principal)
            continue;
        // The configured URL is already a candidate, so a principal equal to it is not asked
        // twice. The first response that names a principal settles the search.
        if ((*principal)->href() != base.href())
            candidates.push_back(std::move(**principal));
        break;
    }

    std::vector<net::Url> homes;
    for (const auto& candidate : candidates) {
        auto answer = co_await propfind_calendars(connection, candidate, "0");
        if (!answer)
            co_return std::unexpected(answer.error());
        for (const auto& response : *answer) {
            auto home =
                href_of(*connection, response.property(kCalDavNamespace, "calendar-home-set"));
            if (!home)
                co_return std::unexpected(home.error());
            if (*home)
                homes.push_back(std::move(**home));
        }
    }
    // When neither candidate names a home, the configured URL is listed as if it were one, which
    // lets a URL that points straight at a collection of calendars work.
    if (homes.empty())
        homes.push_back(base);

    // Keyed by href, so a calendar reached through two homes appears once, with the later answer
    // kept. The map also gives the result a fixed order by href, on which list_calendars bases its
    // default.
    std::map<std::string, DavCalendar> found;
    for (const auto& home : homes) {
        // A calendar the home names on another server is left out; the principal and the
        // home themselves must stay on this one.
        auto listed = co_await propfind(connection, home, "1", discovery_propfind_body(),
                                        ForeignHrefs::LeaveOut);
        if (!listed)
            co_return std::unexpected(listed.error());
        for (const auto& response : listed->left_out)
            if (elsewhere != nullptr && is_event_calendar(response) &&
                std::none_of(elsewhere->begin(), elsewhere->end(),
                             [&](const DavCalendar& c) { return c.href == response.href; }))
                elsewhere->push_back(calendar_of(response, response.href));
        for (const auto& response : listed->responses) {
            if (!is_event_calendar(response))
                continue;
            auto url = net::Url::parse(response.href);
            // resolve_resource_url and list_events refuse a calendar path without a final slash,
            // so such a calendar is not offered either.
            if (!url || url->path().empty() || url->path().back() != '/')
                continue;
            found[url->href()] = calendar_of(response, url->href());
        }
    }
    std::vector<DavCalendar> out;
    out.reserve(found.size());
    for (auto& [_, calendar] : found)
        out.push_back(std::move(calendar));
    co_return out;
}

// The event flag is a constant because discover_calendars has already dropped other collections.
std::vector<DavCollection> as_collections(const std::vector<DavCalendar>& calendars) {
    std::vector<DavCollection> out;
    out.reserve(calendars.size());
    for (const auto& c : calendars)
        out.push_back(DavCollection{.href = c.href,
                                    .display_name = c.display_name,
                                    .writable = c.can_write,
                                    .is_event_calendar = true});
    return out;
}

// The account is compared before the URL is looked at, so a reference made for another account
// gives PermissionDenied whatever its URL.
ProviderResult<net::Url> remote_ref_url(const LocalId& account, const DavConnection& connection,
                                        const RemoteRef& ref) {
    if (ref.account_id != account)
        return permission_denied();
    return validate_url(*connection.profile, connection.base_url, ref.remote_id);
}

RemoteRef make_remote_ref(const LocalId& account, std::string url,
                          std::optional<std::string> etag) {
    return RemoteRef{account, std::move(url), std::move(etag)};
}

// Turns a calendar reference into a URL fit for writing. The full discovery costs at least three
// propfind calls each time. A calendar that is unlisted and one that is read-only give the same
// PermissionDenied.
ProviderTask<net::Url> resolve_resource_url(LocalId account, ConnectionHandle connection,
                                            RemoteRef calendar) {
    auto url = remote_ref_url(account, *connection, calendar);
    if (!url)
        co_return std::unexpected(url.error());
    if (url->path().empty() || url->path().back() != '/')
        co_return permission_denied();
    auto calendars = co_await discover_calendars(connection);
    if (!calendars)
        co_return std::unexpected(calendars.error());
    for (const auto& c : *calendars)
        if (c.href == url->href() && c.can_write)
            co_return std::move(*url);
    co_return permission_denied();
}

ProviderResult<std::string> validate_resource(std::string_view text) {
    auto parsed = ical::transfer::parse_event_calendar(text, ical::utc_zone());
    // A text over the resource bound is refused as too large, not as unreadable.
    if (!parsed && parsed.error().kind() == ProviderError::Kind::TooLarge)
        return std::unexpected(ProviderError::too_large(kMaxResourceText));
    if (!parsed)
        return std::unexpected(ProviderError::protocol("Invalid calendar resource"));
    if (parsed->events.empty())
        return std::unexpected(ProviderError::protocol("Calendar resource has no event"));
    // Every event must share the first one's UID, as recurrence overrides do with their master. An
    // empty UID fails on the first pass and reports the same mixed UIDs error.
    const std::string& uid = parsed->events.front().uid;
    for (const auto& event : parsed->events)
        if (uid.empty() || event.uid != uid)
            return std::unexpected(
                ProviderError::protocol("Calendar resource contains mixed UIDs"));
    return uid;
}

// Equal bytes succeed without parsing, even for text that would not validate. Otherwise both texts
// must validate with the same UID before their event models are compared, and a comparison that
// fails counts as different.
bool same_events(std::string_view written, std::string_view stored) {
    if (written == stored)
        return true;
    auto a = validate_resource(written);
    auto b = validate_resource(stored);
    if (!a || !b || *a != *b)
        return false;
    auto equal = ical::transfer::event_model_from_resource(written, stored);
    return equal && *equal;
}

}  // namespace quillmere::dav::lib

namespace quillmere::dav::caldav {

// Checks every string first and gives nullopt on invalid UTF-8, since hrefs and tags come from the
// server and JSON text must be Unicode.
std::optional<std::string> encode_checkpoint(const Checkpoint& checkpoint) {
    using contracts::support::valid_utf8;
    bool ok = valid_utf8(checkpoint.calendar);
    for (const auto& [href, etag] : checkpoint.etags)
        ok = ok && valid_utf8(href) && valid_utf8(etag);
    if (!ok)
        return std::nullopt;
    return contracts::json::to_json(checkpoint);
}

std::expected<Checkpoint, contracts::json::Error> decode_checkpoint(std::string_view text) {
    return contracts::json::from_json<Checkpoint>(text);
}

}  // namespace quillmere::dav::caldav
