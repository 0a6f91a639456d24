#include <deque>
#include <map>

#include "dav/dav_href.hpp"
#include "dav/dav_http.hpp"
#include "dav/dav_requests.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "wire/sync_tokens.hpp"

namespace quillmere::jmap::dav {

namespace {

constexpr std::string_view kAddressBookTagQuery =
    R"(<a:addressbook-query xmlns:d="DAV:" xmlns:a="urn:ietf:params:xml:ns:carddav">)"
    R"(<d:prop><d:getetag/></d:prop></a:addressbook-query>)";
constexpr std::string_view kTaskListTagQuery =
    R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
    R"(<d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
    R"(<c:comp-filter name="VTODO"/></c:comp-filter></c:filter></c:calendar-query>)";
constexpr std::size_t kMaxUidCandidates = 50;

std::string_view kind_extension(DavCollectionKind kind) {
    return kind == DavCollectionKind::AddressBook ? "vcf" : "ics";
}
std::string_view kind_media_type(DavCollectionKind kind) {
    return kind == DavCollectionKind::AddressBook ? "text/vcard; charset=utf-8"
                                                  : "text/calendar; charset=utf-8";
}
bool has_kind(const DavCollection& c, DavCollectionKind kind) {
    return kind == DavCollectionKind::AddressBook ? c.is_address_book : c.is_task_list;
}

std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string multiget_body(DavCollectionKind kind, const std::vector<std::string>& paths) {
    std::string body;
    if (kind == DavCollectionKind::AddressBook)
        body = R"(<a:addressbook-multiget xmlns:d="DAV:" xmlns:a="urn:ietf:params:xml:ns:carddav">)"
               R"(<d:prop><d:getetag/><a:address-data/></d:prop>)";
    else
        body = R"(<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
               R"(<d:prop><d:getetag/><c:calendar-data/></d:prop>)";
    for (const auto& p : paths)
        body += "<d:href>" + xml_escaped(p) + "</d:href>";
    body += kind == DavCollectionKind::AddressBook ? "</a:addressbook-multiget>"
                                                   : "</c:calendar-multiget>";
    return body;
}

std::string uid_query_body(DavCollectionKind kind, std::string_view uid) {
    const auto value = xml_escaped(uid);
    if (kind == DavCollectionKind::AddressBook)
        return R"(<a:addressbook-query xmlns:d="DAV:" xmlns:a="urn:ietf:params:xml:ns:carddav">)"
               R"(<d:prop><d:getetag/></d:prop><a:filter><a:prop-filter name="UID">)"
               R"(<a:text-match collation="i;octet" match-type="equals">)" +
               value + "</a:text-match></a:prop-filter></a:filter></a:addressbook-query>";
    return R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
           R"(<d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
           R"(<c:comp-filter name="VTODO"><c:prop-filter name="UID">)"
           R"(<c:text-match collation="i;octet">)" +
           value +
           "</c:text-match></c:prop-filter></c:comp-filter></c:comp-filter></c:filter>"
           "</c:calendar-query>";
}

// XML reading turns CR LF into LF; vCard and iCalendar lines end in CR LF.
std::string restore_line_ends(std::string text) {
    if (text.find('\r') != std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Failures of one resource that leave the rest of a listing readable.
bool fails_alone(const ProviderError& error) {
    if (error.kind() == ProviderError::Kind::TooLarge)
        return true;
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text == "DAV resource is not UTF-8" ||
               p->text == "DAV resource lacks a strong ETag";
    return false;
}

// One REPORT on a collection: (href, tag) pairs of the responses, in document order.
ProviderTask<std::vector<std::pair<std::string, std::string>>> report_tags(
    std::shared_ptr<const JmapSession> session, std::string collection_url, std::string body) {
    std::vector<net::HttpHeader> headers{{"Depth", "1"},
                                         {"Content-Type", "application/xml; charset=utf-8"}};
    std::string method = "REPORT";
    std::string target = collection_url;
    std::optional<std::string> sent = std::move(body);
    auto response = co_await detail::send_dav(session, std::move(method), std::move(target),
                                              std::move(headers), std::move(sent), kMaxDavBody);
    if (!response)
        co_return std::unexpected(response.error());
    auto text = read_body_limited(*response, kMaxDavBody);
    if (!text)
        co_return std::unexpected(text.error());
    auto responses = parse_multistatus(session->api_url, *text);
    if (!responses)
        co_return std::unexpected(responses.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : *responses) {
        if (!is_inside(collection_url, r.href))
            co_return std::unexpected(
                ProviderError::protocol("DAV query returned an item outside the collection"));
        const auto* tag = r.property(kDavNamespace, "getetag");
        std::string etag = tag != nullptr ? std::string(trim_dav_text(tag->text)) : "";
        if (!is_strong_etag(etag))
            co_return std::unexpected(ProviderError::protocol("Missing DAV query ETag"));
        out.emplace_back(std::move(r.href), std::move(etag));
    }
    co_return out;
}

struct FetchedResources {
    std::map<std::string, DavResource> resources;
    std::map<std::string, ProviderError> failures;
};

// Reads the listed resources in multiget batches, each answer within kMaxDavBody; a batch
// that is too large is split, a resource the batch does not hand back is read by GET.
ProviderTask<FetchedResources> fetch_listed(
    std::shared_ptr<const JmapSession> session, std::string collection_url, DavCollectionKind kind,
    std::vector<std::pair<std::string, std::string>> wanted) {
    FetchedResources out;
    std::deque<std::vector<std::pair<std::string, std::string>>> batches;
    for (std::size_t i = 0; i < wanted.size(); i += kMultigetBatch)
        batches.emplace_back(wanted.begin() + static_cast<std::ptrdiff_t>(i),
                             wanted.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(wanted.size(), i + kMultigetBatch)));
    const std::string_view data_ns =
        kind == DavCollectionKind::AddressBook ? kCardDavNamespace : kCalDavNamespace;
    const std::string_view data_name =
        kind == DavCollectionKind::AddressBook ? "address-data" : "calendar-data";

    while (!batches.empty()) {
        auto batch = std::move(batches.front());
        batches.pop_front();
        if (batch.size() == 1) {
            const std::string href = batch.front().first;
            std::optional<std::string> expected = batch.front().second;
            auto doc = co_await get_resource(session, href, std::move(expected));
            if (!doc) {
                if (!fails_alone(doc.error()))
                    co_return std::unexpected(doc.error());
                out.failures.emplace(href, doc.error());
                continue;
            }
            out.resources.emplace(href,
                                  DavResource{href, std::move(doc->etag), std::move(doc->text)});
            continue;
        }
        std::vector<std::string> paths;
        for (const auto& [href, _] : batch) {
            auto url = net::Url::parse(href);
            paths.push_back(url ? std::string(url->path()) : href);
        }
        auto body = multiget_body(kind, paths);
        auto parsed = co_await detail::report_multiget(session, collection_url, std::move(body));
        if (!parsed) {
            // Too large: halve. Anything else (a server without multiget): one by one.
            const bool split = parsed.error().kind() == ProviderError::Kind::TooLarge;
            const std::size_t part = split ? (batch.size() + 1) / 2 : 1;
            for (std::size_t i = batch.size(); i > 0;) {
                const std::size_t from = i > part ? i - part : 0;
                batches.emplace_front(batch.begin() + static_cast<std::ptrdiff_t>(from),
                                      batch.begin() + static_cast<std::ptrdiff_t>(i));
                i = from;
            }
            continue;
        }
        std::map<std::string, const DavResponse*> by_href;
        for (const auto& r : *parsed)
            by_href.emplace(r.href, &r);
        for (const auto& [href, etag] : batch) {
            auto it = by_href.find(href);
            const DavElement* tag =
                it != by_href.end() ? it->second->property(kDavNamespace, "getetag") : nullptr;
            const DavElement* data =
                it != by_href.end() ? it->second->property(data_ns, data_name) : nullptr;
            if (tag == nullptr || data == nullptr) {
                batches.push_front({{href, etag}});
                continue;
            }
            if (trim_dav_text(tag->text) != etag)
                co_return std::unexpected(ProviderError::conflict());
            out.resources.emplace(href, DavResource{href, etag, restore_line_ends(data->text)});
        }
    }
    co_return out;
}

}  // namespace

std::string resource_name(DavCollectionKind kind, std::string_view uid) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(uid)) + "." +
           std::string(kind_extension(kind));
}

ProviderTask<DavDocument> get_resource(std::shared_ptr<const JmapSession> session, std::string href,
                                       std::optional<std::string> expected_etag) {
    auto url = check_href(session->api_url, href);
    if (!url)
        co_return std::unexpected(url.error());
    std::vector<net::HttpHeader> headers;
    if (expected_etag)
        headers.push_back({"If-Match", *expected_etag});
    std::string method = "GET";
    std::string target = url->href();
    std::optional<std::string> no_body;
    auto response = co_await detail::send_dav(session, std::move(method), std::move(target),
                                              std::move(headers), std::move(no_body), kMaxDavBody);
    if (!response)
        co_return std::unexpected(response.error());
    auto etag = detail::printable_header(*response, "ETag");
    auto body = read_body_limited(*response, kMaxDavBody);
    if (!body)
        co_return std::unexpected(body.error());
    if (!etag || !is_strong_etag(*etag))
        co_return std::unexpected(ProviderError::protocol("DAV resource lacks a strong ETag"));
    if (expected_etag && *etag != *expected_etag)
        co_return std::unexpected(ProviderError::conflict());
    if (!contracts::support::valid_utf8(*body))
        co_return std::unexpected(ProviderError::protocol("DAV resource is not UTF-8"));
    co_return DavDocument{std::move(*body), std::move(*etag)};
}

ProviderTask<DavListing> list_collection(std::shared_ptr<const JmapSession> session,
                                         std::string collection_href, DavCollectionKind kind,
                                         std::optional<std::string> checkpoint) {
    auto url = check_href(session->api_url, collection_href);
    if (!url)
        co_return std::unexpected(url.error());
    if (auto path = check_collection_path(*url); !path)
        co_return std::unexpected(path.error());
    std::map<std::string, std::string> previous;
    if (checkpoint) {
        if (checkpoint->size() > kMaxCheckpointText)
            co_return std::unexpected(ProviderError::conflict());
        auto decoded = decode_checkpoint(*checkpoint);
        if (!decoded || decoded->collection != collection_href ||
            decoded->etags.size() > kMaxListedResources)
            co_return std::unexpected(ProviderError::conflict());
        previous = std::move(decoded->etags);
    }

    std::string query(kind == DavCollectionKind::AddressBook ? kAddressBookTagQuery
                                                             : kTaskListTagQuery);
    auto listed = co_await report_tags(session, url->href(), std::move(query));
    if (!listed)
        co_return std::unexpected(listed.error());
    std::map<std::string, std::string> tags;
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& [href, etag] : *listed) {
        if (!tags.emplace(href, etag).second || tags.size() > kMaxListedResources)
            co_return std::unexpected(
                ProviderError::protocol("Duplicate or excessive DAV resources"));
        auto before = previous.find(href);
        if (before == previous.end() || before->second != etag)
            wanted.emplace_back(href, etag);
    }

    auto fetched = co_await fetch_listed(session, url->href(), kind, wanted);
    if (!fetched)
        co_return std::unexpected(fetched.error());

    DavListing listing;
    Checkpoint next{collection_href, tags};
    std::uint64_t total = 0;
    for (const auto& [href, etag] : wanted) {
        if (auto failed = fetched->failures.find(href); failed != fetched->failures.end()) {
            listing.failed.push_back(DavFailedResource{href, etag, failed->second});
            next.etags.erase(href);
            continue;
        }
        auto& resource = fetched->resources.at(href);
        total += resource.text.size();
        if (total > kMaxListingBytes)
            co_return std::unexpected(
                ProviderError::protocol("DAV synchronization exceeds 64 MiB"));
        if (!previous.contains(href))
            listing.created.insert(href);
        listing.changed.push_back(std::move(resource));
    }
    for (const auto& [href, _] : previous)
        if (!tags.contains(href))
            listing.removed.push_back(href);
    auto text = encode_checkpoint(next);
    if (!text)
        co_return std::unexpected(ProviderError::protocol("Cannot serialize DAV checkpoint"));
    listing.checkpoint = std::move(*text);
    co_return listing;
}

namespace {

// The writable collection of the kind that the caller names, resolved.
ProviderResult<net::Url> writable_collection(const JmapSession& session,
                                             const std::vector<DavCollection>& collections,
                                             DavCollectionKind kind, std::string_view href) {
    bool allowed = false;
    for (const auto& c : collections)
        allowed = allowed || (c.href == href && c.writable && has_kind(c, kind));
    if (!allowed)
        return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    auto url = check_href(session.api_url, href);
    if (!url)
        return url;
    if (auto path = check_collection_path(*url); !path)
        return std::unexpected(path.error());
    return url;
}

// PUT and its status: true when the server answered 412.
ProviderTask<bool> send_put(std::shared_ptr<const JmapSession> session, DavCollectionKind kind,
                            std::string target, std::string text,
                            std::optional<std::string> if_match) {
    std::vector<net::HttpHeader> headers{{"Content-Type", std::string(kind_media_type(kind))}};
    if (if_match)
        headers.push_back({"If-Match", *if_match});
    else
        headers.push_back({"If-None-Match", "*"});
    std::string method = "PUT";
    std::optional<std::string> body = std::move(text);
    auto response = co_await detail::send_dav(session, std::move(method), std::move(target),
                                              std::move(headers), std::move(body), kMaxDavBody);
    if (!response)
        co_return std::unexpected(response.error());
    if (response->status == 412)
        co_return true;
    if (auto status = transport::check_http_status(*response, response->final_url); !status)
        co_return std::unexpected(status.error());
    co_return false;
}

}  // namespace

ProviderTask<DavResourceRef> put_resource(std::shared_ptr<const JmapSession> session,
                                          std::vector<DavCollection> collections,
                                          DavCollectionKind kind, std::string collection_href,
                                          std::string uid, std::string text,
                                          std::optional<contracts::identity::RemoteRef> existing) {
    if (text.size() > kMaxResourceText)
        co_return std::unexpected(ProviderError::too_large(kMaxResourceText));
    auto collection = writable_collection(*session, collections, kind, collection_href);
    if (!collection)
        co_return std::unexpected(collection.error());
    net::Url target;
    if (existing) {
        auto stored = check_href(session->api_url, existing->remote_id);
        if (!stored)
            co_return std::unexpected(stored.error());
        if (!is_inside(collection->href(), stored->href()))
            co_return std::unexpected(
                ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
        if (!existing->remote_rev || !is_strong_etag(*existing->remote_rev))
            co_return std::unexpected(ProviderError::conflict());
        target = std::move(*stored);
    } else {
        auto resolved = require_dav_target(net::Url::parse(resource_name(kind, uid), *collection));
        if (!resolved)
            co_return std::unexpected(resolved.error());
        target = std::move(*resolved);
    }
    std::optional<std::string> if_match;
    if (existing)
        if_match = existing->remote_rev;
    std::string sent = text;
    auto refused = co_await send_put(session, kind, target.href(), std::move(sent), if_match);
    if (!refused)
        co_return std::unexpected(refused.error());
    std::optional<std::string> no_tag;
    auto back = co_await get_resource(session, target.href(), no_tag);
    if (!back)
        co_return std::unexpected(back.error());
    if (*refused && back->text != text)
        co_return std::unexpected(ProviderError::conflict());
    co_return DavResourceRef{target.href(), std::move(back->etag)};
}

ProviderTask<void> delete_resource(std::shared_ptr<const JmapSession> session,
                                   std::vector<DavCollection> collections, DavCollectionKind kind,
                                   contracts::identity::RemoteRef resource) {
    auto url = check_href(session->api_url, resource.remote_id);
    if (!url)
        co_return std::unexpected(url.error());
    bool allowed = false;
    for (const auto& c : collections)
        allowed = allowed || (c.writable && has_kind(c, kind) && !c.href.empty() &&
                              c.href.back() == '/' && is_inside(c.href, url->href()));
    if (!allowed)
        co_return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    if (!resource.remote_rev || !is_strong_etag(*resource.remote_rev))
        co_return std::unexpected(ProviderError::conflict());
    std::vector<net::HttpHeader> headers{{"If-Match", *resource.remote_rev}};
    std::string method = "DELETE";
    std::string target = url->href();
    std::optional<std::string> no_body;
    auto response = co_await detail::send_dav(session, std::move(method), std::move(target),
                                              std::move(headers), std::move(no_body), kMaxDavBody);
    if (!response)
        co_return std::unexpected(response.error());
    if (response->status == 404)
        co_return std::expected<void, ProviderError>{};
    if (auto status = transport::check_http_status(*response, response->final_url); !status)
        co_return std::unexpected(status.error());
    co_return std::expected<void, ProviderError>{};
}

ProviderTask<DavImport> import_resource(std::shared_ptr<const JmapSession> session,
                                        std::vector<DavCollection> collections,
                                        DavCollectionKind kind, std::string collection_href,
                                        std::string uid, std::string text, UidReader read_uid) {
    if (text.size() > kMaxResourceText)
        co_return std::unexpected(ProviderError::too_large(kMaxResourceText));
    auto collection = writable_collection(*session, collections, kind, collection_href);
    if (!collection)
        co_return std::unexpected(collection.error());
    auto resolved = require_dav_target(net::Url::parse(resource_name(kind, uid), *collection));
    if (!resolved)
        co_return std::unexpected(resolved.error());
    const std::string target = resolved->href();
    auto holds_uid = [&](const std::string& stored) {
        auto stored_uid = read_uid(stored);
        return stored_uid && *stored_uid == uid;
    };

    // 1. The name this UID always gets.
    std::optional<std::string> no_tag;
    auto named = co_await get_resource(session, target, no_tag);
    if (named) {
        if (!holds_uid(named->text))
            co_return std::unexpected(ProviderError::conflict());
        co_return DavImport{DavResourceRef{target, std::move(named->etag)}, true};
    }
    if (named.error().kind() != ProviderError::Kind::NotFound)
        co_return std::unexpected(named.error());

    // 2. A copy of the UID under another name (written by another client).
    auto query = uid_query_body(kind, uid);
    auto candidates = co_await report_tags(session, collection->href(), std::move(query));
    if (!candidates)
        co_return std::unexpected(candidates.error());
    std::size_t looked = 0;
    for (const auto& [href, etag] : *candidates) {
        if (++looked > kMaxUidCandidates)
            break;
        std::optional<std::string> expected = etag;
        auto doc = co_await get_resource(session, href, std::move(expected));
        if (!doc) {
            if (fails_alone(doc.error()) || doc.error().kind() == ProviderError::Kind::NotFound)
                continue;
            co_return std::unexpected(doc.error());
        }
        if (holds_uid(doc->text))
            co_return DavImport{DavResourceRef{href, std::move(doc->etag)}, true};
    }

    // 3. Create; a refusal is an earlier write of the same UID when the read-back says so.
    std::string sent = text;
    std::optional<std::string> create_only;
    auto refused = co_await send_put(session, kind, target, std::move(sent), create_only);
    if (!refused)
        co_return std::unexpected(refused.error());
    auto back = co_await get_resource(session, target, no_tag);
    if (!back)
        co_return std::unexpected(back.error());
    if (*refused) {
        if (!holds_uid(back->text))
            co_return std::unexpected(ProviderError::conflict());
        co_return DavImport{DavResourceRef{target, std::move(back->etag)}, true};
    }
    co_return DavImport{DavResourceRef{target, std::move(back->etag)}, false};
}

}  // namespace quillmere::jmap::dav
