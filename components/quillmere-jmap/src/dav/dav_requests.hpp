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
#include "quillmere/dav/resources.hpp"
#include "transport/session.hpp"

namespace quillmere::jmap::dav {

using contracts::provider::ProviderTask;
using transport::JmapSession;

namespace davlib = ::quillmere::dav::lib;

using davlib::kMaxCheckpointText;
using davlib::kMaxDavBody;
using davlib::kMaxListedResources;
using davlib::kMaxListingBytes;
using davlib::kMaxResourceText;
using davlib::kMultigetBatch;

using DavCollectionKind = davlib::ResourceKind;
using davlib::DavCollection;
using davlib::DavDocument;
using davlib::DavFailedResource;
using davlib::DavImport;
using davlib::DavListing;
using davlib::DavResource;
using davlib::DavResourceRef;
using davlib::resource_name;
using davlib::UidReader;

// Status check, then the body within `limit` bytes (declared and actual).
ProviderResult<std::string> read_body_limited(const net::HttpResponse& response,
                                              std::uint64_t limit);

ProviderTask<std::vector<DavResponse>> propfind(std::shared_ptr<const JmapSession> session,
                                                std::string href, std::string depth);
// What discovery could not offer because it is on another server, never reached.
struct DavElsewhere {
    // The address books and task lists a home named there.
    std::vector<DavCollection> collections;
    // The principal, or a home of address books (task lists), is there.
    bool address_book_home = false;
    bool task_list_home = false;

    friend bool operator==(const DavElsewhere&, const DavElsewhere&) = default;
};

// The address books and task lists of the session's origin; `elsewhere`, when given, receives
// what is on another server.
ProviderTask<std::vector<DavCollection>> discover_collections(
    std::shared_ptr<const JmapSession> session, DavElsewhere* elsewhere = nullptr);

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

// Writes a resource of that UID once: the deterministic name first (same UID: existing; another
// UID: Conflict), then a UID query for a copy under another name, then a create whose refusal
// is settled by reading the resource back.
ProviderTask<DavImport> import_resource(std::shared_ptr<const JmapSession> session,
                                        std::vector<DavCollection> collections,
                                        DavCollectionKind kind, std::string collection_href,
                                        std::string uid, std::string text, UidReader read_uid);

}  // namespace quillmere::jmap::dav
