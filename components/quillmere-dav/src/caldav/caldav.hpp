#pragma once

// The CalDAV account's own steps over the DAV client: calendar discovery from the configured
// URL, the event REPORT, the calendar references and the checks of one event resource.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/dav/multistatus.hpp"
#include "quillmere/dav/resources.hpp"

namespace quillmere::dav::lib {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

// One event calendar found by discovery.
struct DavCalendar {
    std::string href;
    // Trimmed displayname; "Calendar" without one, empty when it is blank.
    std::string display_name;
    bool can_write = false;

    friend bool operator==(const DavCalendar&, const DavCalendar&) = default;
};

std::string discovery_propfind_body();
// A span of UTC seconds since 1970, start included, end excluded; an open end is left out.
struct TimeWindow {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

// The event REPORT: every VEVENT resource, or those that touch `window`.
std::string calendar_query_body(std::optional<TimeWindow> window = std::nullopt);

// The principal of the configured URL, its calendar homes (the URL itself without one), then
// every collection of the homes that is a calendar offering VEVENT with a path ending in "/";
// in byte order of their URLs, the last listing of a URL counting.
// The event calendars of the account's homes. `elsewhere`, when given, receives those a home
// names on another server, which are left out (their href as the server wrote it).
ProviderTask<std::vector<DavCalendar>> discover_calendars(
    ConnectionHandle connection, std::vector<DavCalendar>* elsewhere = nullptr);

// The discovered calendars as collections the shared writes accept.
std::vector<DavCollection> as_collections(const std::vector<DavCalendar>& calendars);

// A reference of this account, checked as a server URL.
ProviderResult<net::Url> remote_ref_url(const LocalId& account, const DavConnection& connection,
                                        const RemoteRef& ref);
RemoteRef make_remote_ref(const LocalId& account, std::string url, std::optional<std::string> etag);

// The writable event calendar a reference names, or Auth "Permission denied".
ProviderTask<net::Url> resolve_resource_url(LocalId account, ConnectionHandle connection,
                                            RemoteRef calendar);

// The one UID of an event resource, or Protocol with the check's text.
ProviderResult<std::string> validate_resource(std::string_view text);

// The read-back of a write is the write: the same UID, and the event comparison finds the
// stored events equal to the written ones (servers re-serialise what they store).
bool same_events(std::string_view written, std::string_view stored);

}  // namespace quillmere::dav::lib

namespace quillmere::dav::caldav {

// The entity tags of one calendar at its last listing, as the listing hands it back.
struct Checkpoint {
    std::string calendar;
    std::map<std::string, std::string> etags;  // resource URL -> quoted entity tag

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

std::optional<std::string> encode_checkpoint(const Checkpoint& checkpoint);
std::expected<Checkpoint, contracts::json::Error> decode_checkpoint(std::string_view text);

}  // namespace quillmere::dav::caldav
