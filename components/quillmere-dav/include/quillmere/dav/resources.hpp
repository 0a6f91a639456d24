#pragma once

// Collections and their resources: discovery from the well-known entry points, listings by
// entity tag with multiget reads, conditional reads and writes of one resource with read-back,
// and import under the UID's deterministic name.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/dav/multistatus.hpp"

namespace quillmere::dav::lib {

inline constexpr std::uint64_t kMaxResourceText = 4'194'304;
inline constexpr std::uint64_t kMaxCheckpointText = 4'194'304;
inline constexpr std::size_t kMaxListedResources = 10'000;
// An address book beyond one answer is read in sync-collection pages of kSyncPage results, up
// to kMaxPagedResources; its checkpoint grows with it.
inline constexpr std::size_t kSyncPage = 1'000;
inline constexpr std::size_t kMaxPagedResources = 100'000;
inline constexpr std::uint64_t kMaxPagedCheckpointText = 33'554'432;
// All texts of one listing together. Resources are fetched in batches that each stay within
// kMaxDavBody, so this bounds memory rather than any single answer.
inline constexpr std::uint64_t kMaxListingBytes = 1'073'741'824;
inline constexpr std::size_t kMultigetBatch = 100;

// What a collection holds: vCards, VTODO resources, VEVENT resources.
enum class ResourceKind : std::uint8_t { AddressBook, TaskList, EventCalendar };

struct DavCollection {
    std::string href;
    std::string display_name;
    bool writable = false;
    bool is_task_list = false;
    bool is_address_book = false;
    bool is_event_calendar = false;

    friend bool operator==(const DavCollection&, const DavCollection&) = default;
};

struct DavResource {
    std::string href;
    std::string etag;
    std::string text;
};

// A listed resource that could not be read by itself (too large, not UTF-8, no strong tag):
// the rest of the listing goes on, and the resource stays out of the checkpoint so the next
// listing tries it again.
struct DavFailedResource {
    std::string href;
    std::string etag;
    ProviderError error;
};

struct DavListing {
    std::vector<DavResource> changed;
    std::vector<std::string> removed;
    std::string checkpoint;
    std::set<std::string> created;
    std::vector<DavFailedResource> failed;
};

struct DavDocument {
    std::string text;
    std::string etag;
};

struct DavResourceRef {
    std::string href;
    std::string etag;
};

// Where one kind of collection is found: the well-known path and the home-set property.
struct DiscoveryPass {
    std::string_view well_known;
    std::string_view home_namespace;
    std::string_view home_property;
};

struct DiscoveredCollections {
    std::vector<DavCollection> collections;
    // Collections a home listed on another origin: never reached, so left out (their href as
    // the server wrote it).
    std::vector<DavCollection> left_out;
    // The home property of each pass whose principal, or one of whose homes, is on another
    // origin: never reached, the other passes go on.
    std::vector<std::string_view> homes_elsewhere;
};

// Each pass: its well-known path (`fallback_path` when that is missing or unreadable), the
// principal, its homes, then the collections of the homes; the first listing of a collection
// counts.
ProviderTask<DiscoveredCollections> discover_collections(ConnectionHandle connection,
                                                         std::vector<DiscoveryPass> passes,
                                                         std::string fallback_path);

ProviderTask<DavListing> list_collection(ConnectionHandle connection, std::string collection_href,
                                         ResourceKind kind, std::optional<std::string> checkpoint);
// The vCard version a written text names, so that its read-back compares like with like; 4.0
// when it names none (and for anything that is not a card).
std::string_view written_card_version(std::string_view text);
// A card comes as vCard `card_version` where the server offers it (4.0 unless the caller
// compares with a text written in another version).
ProviderTask<DavDocument> get_resource(ConnectionHandle connection, std::string href,
                                       std::optional<std::string> expected_etag,
                                       std::string_view card_version = "4.0");
// A listed resource read by itself: under its listed tag, or once more without one when it
// changed since the listing. Neither document nor failure: removed since the listing. A failure
// of that one resource (too large, not UTF-8, no strong tag, refused) comes back as `failure`;
// any other error ends the call.
struct ListedRead {
    std::optional<DavDocument> document;
    std::optional<ProviderError> failure;
};
ProviderTask<ListedRead> read_listed(ConnectionHandle connection, std::string href,
                                     std::string etag);

// Whether the text read back after a write is the text written (written, stored).
using ReadBackCheck = std::function<bool(std::string_view, std::string_view)>;

// Creates (no `existing`) with If-None-Match: * or replaces with If-Match, then reads the
// resource back. `collections` is what discovery found for the connection. With `same_text`
// every read-back must pass it; without, a refused write must have stored the same bytes.
ProviderTask<DavResourceRef> put_resource(ConnectionHandle connection,
                                          std::vector<DavCollection> collections, ResourceKind kind,
                                          std::string collection_href, std::string uid,
                                          std::string text,
                                          std::optional<contracts::identity::RemoteRef> existing,
                                          ReadBackCheck same_text = nullptr);
ProviderTask<void> delete_resource(ConnectionHandle connection,
                                   std::vector<DavCollection> collections, ResourceKind kind,
                                   contracts::identity::RemoteRef resource);

// Reads the UID of one resource text of the kind; a text that does not read has none.
using UidReader = std::function<ProviderResult<std::string>(std::string_view)>;

struct DavImport {
    DavResourceRef resource;
    // The collection held the UID already; nothing was written.
    bool existing = false;
};

// Writes a resource of that UID once: the deterministic name first (same UID: existing; another
// UID: Conflict), then a UID query for a copy under another name, then a create whose refusal
// is settled by reading the resource back.
ProviderTask<DavImport> import_resource(ConnectionHandle connection,
                                        std::vector<DavCollection> collections, ResourceKind kind,
                                        std::string collection_href, std::string uid,
                                        std::string text, UidReader read_uid);

// The deterministic resource name of a UID: SHA-256 hex, ".", the kind's extension.
std::string resource_name(ResourceKind kind, std::string_view uid);

// The REPORT body that lists the entity tags of a collection's resources of the kind.
std::string tag_query_body(ResourceKind kind);

}  // namespace quillmere::dav::lib
