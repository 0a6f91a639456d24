#pragma once

// CardDAV and CalDAV requests on the origin of an account's JMAP API: discovery of the
// collections, incremental listings by entity tag, and conditional reads and writes of one
// resource. Every request carries the session's credentials and never follows a redirect by
// itself; discovery follows at most three on the same origin.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dav/dav_xml.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "transport/session.hpp"

namespace quillmere::jmap::dav {

using contracts::provider::ProviderTask;
using transport::JmapSession;

inline constexpr std::uint64_t kMaxDavBody = 4'194'304;
inline constexpr std::uint64_t kMaxResourceText = 4'194'304;
inline constexpr std::uint64_t kMaxCheckpointText = 4'194'304;
inline constexpr std::size_t kMaxListedResources = 10'000;
// All texts of one listing together. Resources are fetched in batches that each stay within
// kMaxDavBody, so this bounds memory rather than any single answer.
inline constexpr std::uint64_t kMaxListingBytes = 1'073'741'824;
inline constexpr std::size_t kMultigetBatch = 100;

struct DavCollection {
    std::string href;
    std::string display_name;
    bool writable = false;
    bool is_task_list = false;
    bool is_address_book = false;

    friend bool operator==(const DavCollection&, const DavCollection&) = default;
};

enum class DavCollectionKind : std::uint8_t { AddressBook, TaskList };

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

// Status check, then the body within `limit` bytes (declared and actual).
ProviderResult<std::string> read_body_limited(const net::HttpResponse& response,
                                              std::uint64_t limit);

ProviderTask<std::vector<DavResponse>> propfind(std::shared_ptr<const JmapSession> session,
                                                std::string href, std::string depth);
ProviderTask<std::vector<DavCollection>> discover_collections(
    std::shared_ptr<const JmapSession> session);

ProviderTask<DavListing> list_collection(std::shared_ptr<const JmapSession> session,
                                         std::string collection_href, DavCollectionKind kind,
                                         std::optional<std::string> checkpoint);
ProviderTask<DavDocument> get_resource(std::shared_ptr<const JmapSession> session, std::string href,
                                       std::optional<std::string> expected_etag);
// Creates (no `existing`) with If-None-Match: * or replaces with If-Match, then reads the
// resource back. `collections` is what discovery found for the session.
ProviderTask<DavResourceRef> put_resource(std::shared_ptr<const JmapSession> session,
                                          std::vector<DavCollection> collections,
                                          DavCollectionKind kind, std::string collection_href,
                                          std::string uid, std::string text,
                                          std::optional<contracts::identity::RemoteRef> existing);
ProviderTask<void> delete_resource(std::shared_ptr<const JmapSession> session,
                                   std::vector<DavCollection> collections, DavCollectionKind kind,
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
ProviderTask<DavImport> import_resource(std::shared_ptr<const JmapSession> session,
                                        std::vector<DavCollection> collections,
                                        DavCollectionKind kind, std::string collection_href,
                                        std::string uid, std::string text, UidReader read_uid);

// The deterministic resource name of a UID: SHA-256 hex, ".", the kind's extension.
std::string resource_name(DavCollectionKind kind, std::string_view uid);

}  // namespace quillmere::jmap::dav
