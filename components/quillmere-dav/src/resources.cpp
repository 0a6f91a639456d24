/*
 * Lists, reads, writes, deletes and imports vCard and iCalendar resources of a collection. A
 * listing collects (href, tag) pairs, compares them with the tags of the previous checkpoint,
 * reads only what is new or changed, and returns a new checkpoint. Writes go out under a
 * condition, so that they replace a known version or create a new resource, and are then read
 * back. Strong ETags tie these steps together: a tag from a listing or a read is the precondition
 * of the next write or delete.
 */
#include "quillmere/dav/resources.hpp"

#include <deque>
#include <map>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/dav/checkpoint.hpp"
#include "quillmere/net/page_follower.hpp"

namespace quillmere::dav::lib {

namespace {

using contracts::provider::AuthKind;

// Bounds the reads one import spends on looking for a UID under other names.
constexpr std::size_t kMaxUidCandidates = 50;

std::string_view kind_extension(ResourceKind kind) {
    return kind == ResourceKind::AddressBook ? "vcf" : "ics";
}
std::string_view kind_media_type(ResourceKind kind) {
    return kind == ResourceKind::AddressBook ? "text/vcard; charset=utf-8"
                                             : "text/calendar; charset=utf-8";
}
// An address book would get "VEVENT" here, so callers handle address books before they ask.
std::string_view kind_component(ResourceKind kind) {
    return kind == ResourceKind::TaskList ? "VTODO" : "VEVENT";
}
bool has_kind(const DavCollection& c, ResourceKind kind) {
    switch (kind) {
        case ResourceKind::AddressBook:
            return c.is_address_book;
        case ResourceKind::TaskList:
            return c.is_task_list;
        case ResourceKind::EventCalendar:
            return c.is_event_calendar;
    }
    // Reached only with a value outside the enumeration.
    return false;
}

// Goes through the text once, so an ampersand it has just written is not escaped again. The double
// quote is covered and the single quote is not: the result fits element text and attributes in
// double quotes.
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

std::string multiget_body(ResourceKind kind, const std::vector<std::string>& paths) {
    std::string body;
    if (kind == ResourceKind::AddressBook)
        // Cards in the version they are written in: a server's 3.0 form may lose what 4.0
        // holds (Cyrus cuts an inline photo's data URI down to its media type).
        body = R"(<a:addressbook-multiget xmlns:d="DAV:" xmlns:a="urn:ietf:params:xml:ns:carddav">)"
               R"(<d:prop><d:getetag/><a:address-data content-type="text/vcard" version="4.0"/>)"
               R"(</d:prop>)";
    else
        body = R"(<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
               R"(<d:prop><d:getetag/><c:calendar-data/></d:prop>)";
    // The paths come from server hrefs, where an ampersand is legal, so they need escaping as much
    // as user text does.
    for (const auto& p : paths)
        body += "<d:href>" + xml_escaped(p) + "</d:href>";
    body +=
        kind == ResourceKind::AddressBook ? "</a:addressbook-multiget>" : "</c:calendar-multiget>";
    return body;
}

// The address book form asks for an exact match. CalDAV's text-match finds substrings, so a search
// for "ab1" may also return a resource with the UID "xab12"; import_resource therefore reads the
// UID of each candidate itself.
std::string uid_query_body(ResourceKind kind, std::string_view uid) {
    const auto value = xml_escaped(uid);
    if (kind == ResourceKind::AddressBook)
        return R"(<a:addressbook-query xmlns:d="DAV:" xmlns:a="urn:ietf:params:xml:ns:carddav">)"
               R"(<d:prop><d:getetag/></d:prop><a:filter><a:prop-filter name="UID">)"
               R"(<a:text-match collation="i;octet" match-type="equals">)" +
               value + "</a:text-match></a:prop-filter></a:filter></a:addressbook-query>";
    return R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
           R"(<d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
           R"(<c:comp-filter name=")" +
           std::string(kind_component(kind)) +
           R"("><c:prop-filter name="UID">)"
           R"(<c:text-match collation="i;octet">)" +
           value +
           "</c:text-match></c:prop-filter></c:comp-filter></c:comp-filter></c:filter>"
           "</c:calendar-query>";
}

// XML reading turns CR LF into LF; vCard and iCalendar lines end in CR LF.
std::string restore_line_ends(std::string text) {
    // A text that still has a CR is returned as it is, since adding more would double the existing
    // ones. Otherwise "A\nB" becomes "A\r\nB".
    if (text.find('\r') != std::string::npos)
        return text;
    std::string out;
    // Leaves room for one added CR per 32 characters; shorter lines only cost a reallocation.
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Failures of one resource that leave the rest of a listing readable.
bool fails_alone(const DavProfile& profile, const ProviderError& error) {
    if (error.kind() == ProviderError::Kind::TooLarge)
        return true;
    // Protocol errors cover many causes, so the profile's texts tell them apart. The refused text
    // is compared by its start, which also accepts a message that goes on after it.
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text == profile.resource_not_utf8 ||
               p->text == profile.resource_lacks_strong_etag ||
               p->text.starts_with(profile.service.refused);
    return false;
}

// A multiget REPORT on a collection, its answer read.
ProviderTask<std::vector<DavResponse>> report_multiget(ConnectionHandle connection,
                                                       net::Url collection, std::string body) {
    DavRequest request;
    request.method = "REPORT";
    request.url = std::move(collection);
    request.headers = {{"Depth", "1"},
                       {"Content-Type", std::string(connection->profile->xml_content_type)}};
    request.body = std::move(body);
    request.redirects = connection->profile->request_redirects;
    auto response = co_await send(connection, std::move(request));
    if (!response)
        co_return std::unexpected(response.error());
    auto text = read_response(*connection, *response);
    if (!text)
        co_return std::unexpected(text.error());
    // The strict reading: one href that validate_url refuses fails the whole report.
    co_return parse_multistatus(*connection, *text);
}

// One REPORT on a collection: (href, tag) pairs of the responses, in document order.
ProviderTask<std::vector<std::pair<std::string, std::string>>> report_tags(
    ConnectionHandle connection, net::Url collection, std::string body) {
    // Taken before collection is moved into the request below.
    const std::string collection_url = collection.href();
    auto responses = co_await report_multiget(connection, std::move(collection), std::move(body));
    if (!responses)
        co_return std::unexpected(responses.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : *responses) {
        // One stray item fails the whole report, because its href would later be read and stored
        // as a member of this collection. The collection's own href fails too, as is_inside wants
        // a longer one.
        if (!is_inside(collection_url, r.href))
            co_return std::unexpected(
                ProviderError::protocol("DAV query returned an item outside the collection"));
        const auto* tag = r.property(kDavNamespace, "getetag");
        if (tag == nullptr)
            co_return std::unexpected(ProviderError::protocol("Missing DAV query ETag"));
        std::string etag(trim_dav_text(tag->text));
        // A weak tag could not serve in If-Match later, so it is refused already at the listing.
        if (!is_strong_etag(etag))
            co_return std::unexpected(
                ProviderError::protocol("DAV query ETag is not a strong entity tag"));
        out.emplace_back(std::move(r.href), std::move(etag));
    }
    co_return out;
}

// An empty token asks for the full state of the collection, a later one for what follows the page
// that returned it. The level 1 keeps the answer to direct members.
std::string sync_body(std::string_view token) {
    return R"(<d:sync-collection xmlns:d="DAV:"><d:sync-token>)" + xml_escaped(token) +
           R"(</d:sync-token><d:sync-level>1</d:sync-level><d:limit><d:nresults>)" +
           std::to_string(kSyncPage) +
           R"(</d:nresults></d:limit><d:prop><d:getetag/></d:prop></d:sync-collection>)";
}

// A server may answer fewer than the asked resources a page: pages are bounded by what they
// bring, and a listing of ever new resources reaches the resource bound, whose own text then
// speaks.
constexpr net::PageBounds kSyncBounds{.elements = 10 * kMaxPagedResources};

// The (href, tag) pairs of a collection read in sync-collection pages from an empty token, in
// href order. None when the server does not page: an error status, or a truncated page without
// a new token. Pages in a row that bring nothing new (under a token asked before, or naming
// only resources named before) or the bounds end the listing as one that does not end.
ProviderTask<std::optional<std::vector<std::pair<std::string, std::string>>>> sync_tags(
    ConnectionHandle connection, net::Url collection) {
    const std::string collection_url = collection.href();
    // A map, so a resource named again on a later page gets its newer tag instead of a second
    // entry, and the result comes out in href order.
    std::map<std::string, std::string> tags;
    // Resources changed during the listing may be named again.
    net::PageTrail trail(kSyncBounds, net::Repeats::MayComeAgain);
    std::string token;
    while (true) {
        // Asked before each request, so a listing that is out of bounds ends without another round
        // trip.
        if (!trail.ask(token))
            co_return std::unexpected(net::listing_did_not_end());
        DavRequest request;
        request.method = "REPORT";
        request.url = collection;
        request.headers = {{"Depth", "0"},
                           {"Content-Type", std::string(connection->profile->xml_content_type)}};
        request.body = sync_body(token);
        request.redirects = connection->profile->request_redirects;
        auto response = co_await send(connection, std::move(request));
        if (!response)
            co_return std::unexpected(response.error());
        // Looked at before read_response, which would make an error of it. None tells
        // list_collection that it has to do with the result of its plain query.
        if (response->status < 200 || response->status > 299)
            co_return std::nullopt;
        auto text = read_response(*connection, *response);
        if (!text)
            co_return std::unexpected(text.error());
        auto answer = read_multistatus(*connection, *text, ForeignHrefs::Refuse);
        if (!answer)
            co_return std::unexpected(answer.error());
        bool truncated = false;
        std::vector<std::string> named;
        for (auto& r : answer->responses) {
            // A cut page carries an entry for the collection itself with status 507. Any other
            // entry of the collection is no member and is passed over.
            if (r.href == collection_url) {
                truncated = truncated || r.status == "507";
                continue;
            }
            // Copied before r.href is moved into the map below. Removed members count as named
            // too, so a page of removals is seen by the trail.
            named.push_back(r.href);
            if (!is_inside(collection_url, r.href))
                co_return std::unexpected(
                    ProviderError::protocol("DAV query returned an item outside the collection"));
            // The resource was removed, perhaps after an earlier page had named it, so a tag
            // already gathered must go as well.
            if (r.status == "404") {
                tags.erase(r.href);
                continue;
            }
            const auto* tag = r.property(kDavNamespace, "getetag");
            if (tag == nullptr)
                co_return std::unexpected(ProviderError::protocol("Missing DAV query ETag"));
            std::string etag(trim_dav_text(tag->text));
            if (!is_strong_etag(etag))
                co_return std::unexpected(
                    ProviderError::protocol("DAV query ETag is not a strong entity tag"));
            tags[std::move(r.href)] = std::move(etag);
            // Counts distinct resources still present, not entries: one named on three pages
            // counts once.
            if (tags.size() > kMaxPagedResources)
                co_return std::unexpected(
                    ProviderError::protocol("DAV collection holds more than 100,000 resources"));
        }
        if (!truncated) {
            std::vector<std::pair<std::string, std::string>> out(tags.begin(), tags.end());
            co_return std::optional(std::move(out));
        }
        // Without a new token the next request would bring the same page again, so the server
        // counts as one that does not page.
        if (!answer->sync_token || answer->sync_token->empty() || *answer->sync_token == token)
            co_return std::nullopt;
        if (!trail.take(named.size(), named, true))
            co_return std::unexpected(net::listing_did_not_end());
        token = std::move(*answer->sync_token);
    }
}

// What fetch_listed learned about each wanted resource. When it succeeds, each wanted href stands
// in exactly one of the three groups, and list_collection depends on that when it looks into
// resources last.
struct FetchedResources {
    // Under the tag they were read with, which may be newer than the listing's.
    std::map<std::string, DavResource> resources;
    std::map<std::string, ProviderError> failures;
    // Removed between the listing and the read.
    std::set<std::string> gone;
};

// Sorts one GET into the three groups. out belongs to the awaiting coroutine, so the task must be
// awaited while that object lives. An error is returned only when the whole listing has to stop.
ProviderTask<void> fetch_one(ConnectionHandle connection, std::string href, std::string etag,
                             FetchedResources& out) {
    auto read = co_await read_listed(connection, href, std::move(etag));
    if (!read)
        co_return std::unexpected(read.error());
    // The order matters: a failed read has no document either and would otherwise be taken for a
    // removed resource.
    if (read->failure)
        out.failures.emplace(href, std::move(*read->failure));
    else if (!read->document)
        out.gone.insert(href);
    else
        out.resources.emplace(href, DavResource{href, std::move(read->document->etag),
                                                std::move(read->document->text)});
    co_return std::expected<void, ProviderError>{};
}

// Reads the listed resources in multiget batches, each answer within kMaxDavBody; a batch
// that is too large is split, a resource the batch does not hand back is read by GET.
ProviderTask<FetchedResources> fetch_listed(
    ConnectionHandle connection, net::Url collection, ResourceKind kind,
    std::vector<std::pair<std::string, std::string>> wanted) {
    FetchedResources out;
    std::deque<std::vector<std::pair<std::string, std::string>>> batches;
    // Cuts the list into runs of kMultigetBatch with a shorter last one; five entries in runs of
    // two would give 0 to 2, 2 to 4 and 4 to 5.
    for (std::size_t i = 0; i < wanted.size(); i += kMultigetBatch)
        batches.emplace_back(wanted.begin() + static_cast<std::ptrdiff_t>(i),
                             wanted.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(wanted.size(), i + kMultigetBatch)));
    const std::string_view data_ns =
        kind == ResourceKind::AddressBook ? kCardDavNamespace : kCalDavNamespace;
    const std::string_view data_name =
        kind == ResourceKind::AddressBook ? "address-data" : "calendar-data";

    while (!batches.empty()) {
        auto batch = std::move(batches.front());
        batches.pop_front();
        // A single resource goes by GET and not by another REPORT. This is what ends the loop,
        // since refused batches come back smaller until they reach this size.
        if (batch.size() == 1) {
            auto fetched =
                co_await fetch_one(connection, batch.front().first, batch.front().second, out);
            if (!fetched)
                co_return std::unexpected(fetched.error());
            continue;
        }
        std::vector<std::string> paths;
        // The listing holds absolute hrefs, while the request names resources by path. An href
        // that cannot be parsed is sent unchanged.
        for (const auto& [href, _] : batch) {
            auto url = net::Url::parse(href);
            paths.push_back(url ? std::string(url->path()) : href);
        }
        auto body = multiget_body(kind, paths);
        auto parsed = co_await report_multiget(connection, collection, std::move(body));
        if (!parsed) {
            // Too large: halve. Anything else (a server without multiget): one by one.
            const bool split = parsed.error().kind() == ProviderError::Kind::TooLarge;
            const std::size_t part = split ? (batch.size() + 1) / 2 : 1;
            // Runs from the end to the front, so that pushing to the front keeps the original
            // order. A batch of five that is too large has part 3: entries 2 to 5 are pushed
            // first, then 0 to 2 before them. With part 1 each entry becomes a batch of its own.
            for (std::size_t i = batch.size(); i > 0;) {
                const std::size_t from = i > part ? i - part : 0;
                batches.emplace_front(batch.begin() + static_cast<std::ptrdiff_t>(from),
                                      batch.begin() + static_cast<std::ptrdiff_t>(i));
                i = from;
            }
            continue;
        }
        // Holds pointers into parsed, which stays alive and unchanged for the rest of this turn.
        // If an href is answered twice, the first answer is used.
        std::map<std::string, const DavResponse*> by_href;
        for (const auto& r : *parsed)
            by_href.emplace(r.href, &r);
        for (const auto& [href, etag] : batch) {
            auto it = by_href.find(href);
            const DavElement* tag =
                it != by_href.end() ? it->second->property(kDavNamespace, "getetag") : nullptr;
            const DavElement* data =
                it != by_href.end() ? it->second->property(data_ns, data_name) : nullptr;
            // Not handed back, or changed since the listing: read by itself.
            if (tag == nullptr || data == nullptr || trim_dav_text(tag->text) != etag) {
                batches.push_front({{href, etag}});
                continue;
            }
            // Only multiget texts need their line ends restored; a GET body has not been through
            // an XML reader.
            out.resources.emplace(href, DavResource{href, etag, restore_line_ends(data->text)});
        }
    }
    co_return out;
}

}  // namespace

// The name is the UID's SHA-256 in 64 hex digits plus ".vcf" or ".ics". The same UID thus always
// leads to the same address, which import_resource uses to find an earlier write, and characters
// of the UID that mean something in a path never get into one. Changing the scheme would hide
// resources already stored from that lookup.
std::string resource_name(ResourceKind kind, std::string_view uid) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(uid)) + "." +
           std::string(kind_extension(kind));
}

// Asks for tags only, without content. The calendar form filters by component, so a collection
// that holds both tasks and events lists just the wanted kind; an address book needs no filter.
std::string tag_query_body(ResourceKind kind) {
    if (kind == ResourceKind::AddressBook)
        return R"(<a:addressbook-query xmlns:d="DAV:" xmlns:a="urn:ietf:params:xml:ns:carddav">)"
               R"(<d:prop><d:getetag/></d:prop></a:addressbook-query>)";
    return R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
           R"(<d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
           R"(<c:comp-filter name=")" +
           std::string(kind_component(kind)) +
           R"("/></c:comp-filter></c:filter></c:calendar-query>)";
}

// Reads one resource with its tag. With expected_etag set, any other version is a conflict;
// without it, whatever is stored is returned. A document is only handed out with a strong tag and
// valid UTF-8, so callers can use both without checking again.
ProviderTask<DavDocument> get_resource(ConnectionHandle connection, std::string href,
                                       std::optional<std::string> expected_etag,
                                       std::string_view card_version) {
    const auto& profile = *connection->profile;
    auto url = validate_url(profile, connection->base_url, href);
    if (!url)
        co_return std::unexpected(url.error());
    // A stored tag comes from a journal: only a strong tag goes into a header.
    if (expected_etag && !is_strong_etag(*expected_etag))
        co_return std::unexpected(ProviderError::conflict());
    DavRequest request;
    request.method = "GET";
    request.url = std::move(*url);
    // A card in the version asked (a server's 3.0 form may lose what 4.0 holds); anything else
    // as the server keeps it.
    request.headers.push_back({"Accept", "text/vcard; version=" + std::string(card_version) +
                                             ", text/calendar, */*;q=0.5"});
    if (expected_etag)
        request.headers.push_back({"If-Match", *expected_etag});
    request.redirects = profile.request_redirects;
    auto response = co_await send(connection, std::move(request));
    if (!response)
        co_return std::unexpected(response.error());
    // Read early but judged only after the status, so that a refused request is reported as
    // refused and not as lacking a tag.
    auto etag = printable_header(*response, "ETag");
    auto body = read_response(*connection, *response, kMaxDavBody, RequestScope::Item);
    if (!body)
        co_return std::unexpected(body.error());
    if (!etag || !is_strong_etag(*etag))
        co_return std::unexpected(ProviderError::protocol(profile.resource_lacks_strong_etag));
    // Covers a server that ignores If-Match on a GET and answers with a newer version.
    if (expected_etag && *etag != *expected_etag)
        co_return std::unexpected(ProviderError::conflict());
    if (!contracts::support::valid_utf8(*body))
        co_return std::unexpected(ProviderError::protocol(profile.resource_not_utf8));
    co_return DavDocument{std::move(*body), std::move(*etag)};
}

// Separates what concerns one resource from what stops the listing. The result holds a document,
// or a failure of this resource alone, or neither when the resource is gone; everything else is
// returned as an error.
ProviderTask<ListedRead> read_listed(ConnectionHandle connection, std::string href,
                                     std::string etag) {
    std::optional<std::string> expected = std::move(etag);
    auto doc = co_await get_resource(connection, href, std::move(expected));
    // The resource changed after it was listed. One more read without a condition takes the
    // present version, and its own newer tag comes back with it.
    if (!doc && doc.error().kind() == ProviderError::Kind::Conflict) {
        std::optional<std::string> any;
        doc = co_await get_resource(connection, href, std::move(any));
    }
    if (doc)
        co_return ListedRead{std::move(*doc), std::nullopt};
    if (doc.error().kind() == ProviderError::Kind::NotFound)
        co_return ListedRead{};
    if (fails_alone(*connection->profile, doc.error()))
        co_return ListedRead{std::nullopt, std::move(doc.error())};
    co_return std::unexpected(std::move(doc.error()));
}

// Compares the collection with the checkpoint. With a and b known under tags 1 and 2, and a server
// that lists a under 1, b under 3 and c under 4, only b and c are read: both are in changed, and c
// is in created too. Without a checkpoint everything counts as created.
ProviderTask<DavListing> list_collection(ConnectionHandle connection, std::string collection_href,
                                         ResourceKind kind, std::optional<std::string> checkpoint) {
    auto url = validate_url(*connection->profile, connection->base_url, collection_href);
    if (!url)
        co_return std::unexpected(url.error());
    if (auto path = check_collection_path(*url); !path)
        co_return std::unexpected(path.error());
    // Only an address book is listed in sync-collection pages: every member of one is a vCard,
    // while a page of a calendar would mix VTODOs and VEVENTs.
    const bool pages = kind == ResourceKind::AddressBook;
    std::map<std::string, std::string> previous;
    if (checkpoint) {
        // The size is tested before the text is decoded. A checkpoint that is too large,
        // unreadable, or made for another collection or spelling of its href gives a conflict; it
        // is not quietly treated as absent.
        if (checkpoint->size() > (pages ? kMaxPagedCheckpointText : kMaxCheckpointText))
            co_return std::unexpected(ProviderError::conflict());
        auto decoded = decode_checkpoint(*checkpoint);
        if (!decoded || decoded->collection != collection_href ||
            decoded->etags.size() > (pages ? kMaxPagedResources : kMaxListedResources))
            co_return std::unexpected(ProviderError::conflict());
        previous = std::move(decoded->etags);
    }

    auto listed = co_await report_tags(connection, *url, tag_query_body(kind));
    std::size_t bound = kMaxListedResources;
    // Two signs of the same thing: more than 10,000 entries, or an answer too large to be read at
    // all.
    const bool beyond = listed ? listed->size() > kMaxListedResources
                               : listed.error().kind() == ProviderError::Kind::TooLarge;
    if (pages && beyond) {
        auto paged = co_await sync_tags(connection, *url);
        if (!paged)
            co_return std::unexpected(paged.error());
        // When the server does not page, listed stays as it was, and the checks below report its
        // error or its excess of entries.
        if (*paged) {
            listed = std::move(**paged);
            // The higher bound goes only with a listing that came in pages.
            bound = kMaxPagedResources;
        }
    }
    if (!listed)
        co_return std::unexpected(listed.error());
    std::map<std::string, std::string> tags;
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& [href, etag] : *listed) {
        // Two entries for one href could carry different tags, and nothing tells which one is
        // current.
        if (!tags.emplace(href, etag).second)
            co_return std::unexpected(
                ProviderError::protocol("DAV listing names one resource twice"));
        if (tags.size() > bound)
            co_return std::unexpected(ProviderError::protocol(
                bound == kMaxListedResources ? "DAV collection holds more than 10,000 resources"
                                             : "DAV collection holds more than 100,000 resources"));
        auto before = previous.find(href);
        // An unchanged tag means unchanged content, so the resource is not read again.
        if (before == previous.end() || before->second != etag)
            wanted.emplace_back(href, etag);
    }

    auto fetched = co_await fetch_listed(connection, *url, kind, wanted);
    if (!fetched)
        co_return std::unexpected(fetched.error());

    DavListing listing;
    // Starts from the listed tags and is corrected below by what the reads really found.
    Checkpoint next{collection_href, tags};
    std::uint64_t total = 0;
    for (const auto& [href, etag] : wanted) {
        if (auto failed = fetched->failures.find(href); failed != fetched->failures.end()) {
            listing.failed.push_back(DavFailedResource{href, etag, failed->second});
            // Without an entry in the checkpoint the next listing finds no earlier tag and reads
            // the resource again, even if its tag is still the same.
            next.etags.erase(href);
            continue;
        }
        if (fetched->gone.contains(href)) {
            // If the previous checkpoint knew the resource, the last loop reports it as removed;
            // if not, it leaves no trace.
            next.etags.erase(href);
            continue;
        }
        // at() throws for an unknown href, so it relies on fetch_listed having put every wanted
        // resource in one of its groups.
        auto& resource = fetched->resources.at(href);
        total += resource.text.size();
        if (total > kMaxListingBytes)
            co_return std::unexpected(ProviderError::protocol("DAV listing exceeds 1 GiB"));
        // The tag that was read with the text, which may be newer than the listed one. Storing the
        // listed tag would make the next listing read the same version again.
        next.etags[href] = resource.etag;
        if (!previous.contains(href))
            listing.created.insert(href);
        listing.changed.push_back(std::move(resource));
    }
    for (const auto& [href, _] : previous)
        if (!next.etags.contains(href))
            listing.removed.push_back(href);
    auto text = encode_checkpoint(next);
    if (!text)
        co_return std::unexpected(text.error());
    listing.checkpoint = std::move(*text);
    co_return listing;
}

namespace {

// The writable collection of the kind that the caller names, resolved.
ProviderResult<net::Url> writable_collection(const DavConnection& connection,
                                             const std::vector<DavCollection>& collections,
                                             ResourceKind kind, std::string_view href) {
    // The href must equal that of a known collection exactly, and that collection must be writable
    // and of this kind. Anything else is refused as a missing permission before a request goes
    // out.
    bool allowed = false;
    for (const auto& c : collections)
        allowed = allowed || (c.href == href && c.writable && has_kind(c, kind));
    if (!allowed)
        return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    auto url = validate_url(*connection.profile, connection.base_url, href);
    if (!url)
        return url;
    if (auto path = check_collection_path(*url); !path)
        return std::unexpected(path.error());
    return url;
}

// PUT and its status: true when the server answered 412.
ProviderTask<bool> send_put(ConnectionHandle connection, ResourceKind kind, net::Url target,
                            std::string text, std::optional<std::string> if_match) {
    DavRequest request;
    request.method = "PUT";
    request.url = std::move(target);
    request.headers = {{"Content-Type", std::string(kind_media_type(kind))}};
    // With a tag the server replaces that version only; with If-None-Match and a star it only
    // creates. No PUT goes out without one of the two conditions.
    if (if_match)
        request.headers.push_back({"If-Match", *if_match});
    else
        request.headers.push_back({"If-None-Match", "*"});
    request.body = std::move(text);
    request.redirects = connection->profile->request_redirects;
    auto response = co_await send(connection, std::move(request));
    if (!response)
        co_return std::unexpected(response.error());
    // Not an error yet: the caller reads the resource back and decides whether the refusal comes
    // from an earlier write of its own or from someone else's change.
    if (response->status == 412)
        co_return true;
    if (auto status = check_status(*connection, *response, RequestScope::Item); !status)
        co_return std::unexpected(status.error());
    co_return false;
}

}  // namespace

std::string_view written_card_version(std::string_view text) {
    // The line feed in front ties the match to the start of a line, after LF as well as after CR
    // LF. "VERSION:3.0" gives "3.0"; any other value, or no such line, gives "4.0".
    constexpr std::string_view kVersion = "\nVERSION:";
    const auto at = text.find(kVersion);
    if (at == std::string_view::npos)
        return "4.0";
    const auto value = text.substr(at + kVersion.size(), 3);
    return value == "3.0" ? "3.0" : "4.0";
}

// Replaces the resource named by existing, or creates one under the name made from uid, and
// returns its address with the tag found on reading it back. Size, collection, address and tag are
// all checked before the PUT, so those refusals leave the server untouched.
ProviderTask<DavResourceRef> put_resource(ConnectionHandle connection,
                                          std::vector<DavCollection> collections, ResourceKind kind,
                                          std::string collection_href, std::string uid,
                                          std::string text,
                                          std::optional<contracts::identity::RemoteRef> existing,
                                          ReadBackCheck same_text) {
    if (text.size() > kMaxResourceText)
        co_return std::unexpected(ProviderError::too_large(kMaxResourceText));
    auto collection = writable_collection(*connection, collections, kind, collection_href);
    if (!collection)
        co_return std::unexpected(collection.error());
    net::Url target;
    if (existing) {
        auto stored = validate_url(*connection->profile, connection->base_url, existing->remote_id);
        if (!stored)
            co_return std::unexpected(stored.error());
        // A stored reference may point into another collection, for which the caller's permission
        // was not looked up.
        if (!is_inside(collection->href(), stored->href()))
            co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        if (!existing->remote_rev || !is_strong_etag(*existing->remote_rev))
            co_return std::unexpected(ProviderError::conflict());
        target = std::move(*stored);
    } else {
        // Resolved against the collection, whose final slash has been checked, so the name lands
        // directly inside it.
        auto resolved = require_target(net::Url::parse(resource_name(kind, uid), *collection));
        if (!resolved)
            co_return std::unexpected(resolved.error());
        target = std::move(*resolved);
    }
    std::optional<std::string> if_match;
    if (existing)
        if_match = existing->remote_rev;
    // A copy goes out, because text is needed again for the comparison after the read-back.
    std::string sent = text;
    auto refused = co_await send_put(connection, kind, target, std::move(sent), if_match);
    if (!refused)
        co_return std::unexpected(refused.error());
    std::optional<std::string> no_tag;
    // Read without a condition, since the new tag is not known yet, and in the card version that
    // was written, so that the comparison is not upset by a conversion.
    auto back =
        co_await get_resource(connection, target.href(), no_tag, written_card_version(text));
    if (!back)
        co_return std::unexpected(back.error());
    // A given check decides in both cases. Without one, an accepted PUT is not compared, while a
    // refused one passes only if the stored text is identical, as it is when an earlier attempt
    // arrived but its answer was lost.
    if (same_text ? !same_text(text, back->text) : (*refused && back->text != text))
        co_return std::unexpected(ProviderError::conflict());
    co_return DavResourceRef{target.href(), std::move(back->etag)};
}

ProviderTask<void> delete_resource(ConnectionHandle connection,
                                   std::vector<DavCollection> collections, ResourceKind kind,
                                   contracts::identity::RemoteRef resource) {
    auto url = validate_url(*connection->profile, connection->base_url, resource.remote_id);
    if (!url)
        co_return std::unexpected(url.error());
    bool allowed = false;
    // The final slash is tested here because is_inside needs it and these hrefs have not been
    // through check_collection_path; the empty test must stand before back().
    for (const auto& c : collections)
        allowed = allowed || (c.writable && has_kind(c, kind) && !c.href.empty() &&
                              c.href.back() == '/' && is_inside(c.href, url->href()));
    if (!allowed)
        co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    // Without a strong tag the delete could not be tied to the version the caller knows.
    if (!resource.remote_rev || !is_strong_etag(*resource.remote_rev))
        co_return std::unexpected(ProviderError::conflict());
    DavRequest request;
    request.method = "DELETE";
    request.url = std::move(*url);
    request.headers = {{"If-Match", *resource.remote_rev}};
    request.redirects = connection->profile->request_redirects;
    auto response = co_await send(connection, std::move(request));
    if (!response)
        co_return std::unexpected(response.error());
    // Already gone is the wanted outcome, so repeating a delete whose answer was lost succeeds.
    if (response->status == 404)
        co_return std::expected<void, ProviderError>{};
    if (auto status = check_status(*connection, *response, RequestScope::Item); !status)
        co_return std::unexpected(status.error());
    co_return std::expected<void, ProviderError>{};
}

// Stores a text unless the collection already holds its UID, and never replaces anything. The flag
// in the result is true when the UID was found there and false when this call created the
// resource. The steps go from the cheapest lookup to the write, and a repeated import ends at the
// first of them.
ProviderTask<DavImport> import_resource(ConnectionHandle connection,
                                        std::vector<DavCollection> collections, ResourceKind kind,
                                        std::string collection_href, std::string uid,
                                        std::string text, UidReader read_uid) {
    if (text.size() > kMaxResourceText)
        co_return std::unexpected(ProviderError::too_large(kMaxResourceText));
    auto collection = writable_collection(*connection, collections, kind, collection_href);
    if (!collection)
        co_return std::unexpected(collection.error());
    auto resolved = require_target(net::Url::parse(resource_name(kind, uid), *collection));
    if (!resolved)
        co_return std::unexpected(resolved.error());
    const net::Url target = *resolved;
    // A stored text from which no UID can be read counts as not holding it.
    auto holds_uid = [&](const std::string& stored) {
        auto stored_uid = read_uid(stored);
        return stored_uid && *stored_uid == uid;
    };

    // 1. The name this UID always gets.
    std::optional<std::string> no_tag;
    auto named = co_await get_resource(connection, target.href(), no_tag);
    if (named) {
        // The name is taken by a resource with another UID or none that can be read; it is left
        // alone and reported as a conflict.
        if (!holds_uid(named->text))
            co_return std::unexpected(ProviderError::conflict());
        co_return DavImport{DavResourceRef{target.href(), std::move(named->etag)}, true};
    }
    // Only a missing resource lets the import go on; after any other error it is unknown whether
    // the UID is stored.
    if (named.error().kind() != ProviderError::Kind::NotFound)
        co_return std::unexpected(named.error());

    // 2. A copy of the UID under another name (written by another client).
    auto query = uid_query_body(kind, uid);
    auto candidates = co_await report_tags(connection, *collection, std::move(query));
    if (!candidates)
        co_return std::unexpected(candidates.error());
    std::size_t looked = 0;
    for (const auto& [href, etag] : *candidates) {
        // The fiftieth candidate is still read and the next one ends the search, after which the
        // import goes on to create.
        if (++looked > kMaxUidCandidates)
            break;
        std::optional<std::string> expected = etag;
        auto doc = co_await get_resource(connection, href, std::move(expected));
        if (!doc) {
            // A candidate that is gone or cannot be read by itself does not stop the search; other
            // errors do.
            if (fails_alone(*connection->profile, doc.error()) ||
                doc.error().kind() == ProviderError::Kind::NotFound)
                continue;
            co_return std::unexpected(doc.error());
        }
        if (holds_uid(doc->text))
            co_return DavImport{DavResourceRef{href, std::move(doc->etag)}, true};
    }

    // 3. Create; a refusal is an earlier write of the same UID when the read-back says so.
    std::string sent = text;
    // Left empty, so that send_put asks for creation only and a resource that appeared since step
    // 1 is not overwritten.
    std::optional<std::string> create_only;
    auto refused = co_await send_put(connection, kind, target, std::move(sent), create_only);
    if (!refused)
        co_return std::unexpected(refused.error());
    // Needed in both cases: it supplies the tag for the result and, after a refusal, the text
    // whose UID is compared.
    auto back = co_await get_resource(connection, target.href(), no_tag);
    if (!back)
        co_return std::unexpected(back.error());
    if (*refused) {
        if (!holds_uid(back->text))
            co_return std::unexpected(ProviderError::conflict());
        co_return DavImport{DavResourceRef{target.href(), std::move(back->etag)}, true};
    }
    co_return DavImport{DavResourceRef{target.href(), std::move(back->etag)}, false};
}

}  // namespace quillmere::dav::lib
