#include "caldav/caldav.hpp"
#include "quillmere/dav/caldav_provider.hpp"

namespace quillmere::dav {

namespace cp = contracts::provider;
using cp::AuthKind;
using cp::ProviderError;

namespace {

std::unexpected<ProviderError> permission_denied() {
    return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
}

std::unexpected<ProviderError> protocol(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// A listed tag as the checkpoint keeps it: a strong tag as is, a plain token quoted.
std::optional<std::string> usable_etag(std::string_view tag) {
    if (lib::is_strong_etag(tag))
        return std::string(tag);
    if (tag.empty() || tag.size() > 128)
        return std::nullopt;
    for (char c : tag) {
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!word)
            return std::nullopt;
    }
    return "\"" + std::string(tag) + "\"";
}

// (resource URL, normalised tag) of every response of the event REPORT, in answer order.
ProviderTask<std::vector<std::pair<std::string, std::string>>> report_event_tags(
    lib::ConnectionHandle connection, net::Url collection) {
    const std::string collection_url = collection.href();
    lib::DavRequest request;
    request.method = "REPORT";
    request.url = std::move(collection);
    request.headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}};
    request.body = lib::calendar_query_body();
    request.redirects = connection->profile->request_redirects;
    auto response = co_await lib::send(connection, std::move(request));
    if (!response)
        co_return std::unexpected(response.error());
    auto body = lib::read_response(*connection, *response);
    if (!body)
        co_return std::unexpected(body.error());
    auto responses = lib::parse_multistatus(*connection, *body);
    if (!responses)
        co_return std::unexpected(responses.error());

    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    for (auto& r : *responses) {
        if (!lib::is_inside(collection_url, r.href))
            co_return protocol("CalDAV resource is outside its collection");
        const auto* tag = r.property(lib::kDavNamespace, "getetag");
        if (tag == nullptr)
            co_return protocol("CalDAV resource lacks ETag");
        auto etag = usable_etag(lib::trim_dav_text(tag->text));
        if (!etag)
            co_return protocol("CalDAV resource lacks a usable ETag");
        if (!seen.insert(r.href).second || seen.size() > lib::kMaxListedResources)
            co_return protocol("Duplicate or excessive CalDAV resources");
        out.emplace_back(std::move(r.href), std::move(*etag));
    }
    co_return out;
}

}  // namespace

ProviderTask<ItemChanges<RemoteEvent>> CalDavProvider::list_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange) {
    auto connection = current_connection();
    if (!connection)
        co_return std::unexpected(connection.error());
    auto url = lib::remote_ref_url(account_id_, **connection, calendar);
    if (!url)
        co_return std::unexpected(url.error());
    if (url->path().empty() || url->path().back() != '/')
        co_return std::unexpected(ProviderError::not_found());
    const std::string collection = url->href();
    auto calendars = co_await lib::discover_calendars(*connection);
    if (!calendars)
        co_return std::unexpected(calendars.error());
    bool listed = false;
    for (const auto& c : *calendars)
        listed = listed || c.href == collection;
    if (!listed)
        co_return std::unexpected(ProviderError::not_found());

    std::map<std::string, std::string> previous;
    if (checkpoint) {
        if (checkpoint->size() > lib::kMaxCheckpointText)
            co_return std::unexpected(ProviderError::conflict());
        auto decoded = caldav::decode_checkpoint(*checkpoint);
        if (!decoded || decoded->calendar != collection ||
            decoded->etags.size() > lib::kMaxListedResources)
            co_return std::unexpected(ProviderError::conflict());
        previous = std::move(decoded->etags);
    }

    auto tags = co_await report_event_tags(*connection, *url);
    if (!tags)
        co_return std::unexpected(tags.error());

    ItemChanges<RemoteEvent> out;
    caldav::Checkpoint next{collection, {}};
    for (auto& [href, etag] : *tags) {
        auto before = previous.find(href);
        if (before != previous.end() && before->second == etag) {
            next.etags.emplace(href, etag);
            continue;
        }
        auto read = co_await lib::read_listed(*connection, href, etag);
        if (!read)
            co_return std::unexpected(read.error());
        // Removed since the REPORT: not listed, and gone from the checkpoint.
        if (!read->document && !read->failure)
            continue;
        const std::string tag = read->document ? read->document->etag : etag;
        RemoteEvent event{lib::make_remote_ref(account_id_, href, tag), {}, {}};
        if (read->document) {
            event.ical = std::move(read->document->text);
            // An unreadable resource stays an item of its own with an empty UID, so that its
            // import fails with the reader's text and the rest of the calendar moves.
            if (auto uid = lib::validate_resource(event.ical)) {
                event.uid = std::move(*uid);
                next.etags.emplace(href, tag);
            }
        }
        auto& list = before != previous.end() ? out.more_changed : out.changed;
        list.push_back(std::move(event));
    }
    std::set<std::string> now;
    for (const auto& [href, _] : *tags)
        now.insert(href);
    for (const auto& [href, _] : previous)
        if (!now.contains(href))
            out.removed.push_back(href);
    auto text = caldav::encode_checkpoint(next);
    if (!text)
        co_return protocol("Could not encode CalDAV checkpoint");
    out.checkpoint = std::move(*text);
    co_return out;
}

ProviderTask<std::string> CalDavProvider::get_event(RemoteRef event) {
    auto connection = current_connection();
    if (!connection)
        co_return std::unexpected(connection.error());
    auto url = lib::remote_ref_url(account_id_, **connection, event);
    if (!url)
        co_return std::unexpected(url.error());
    // A tag from the journal goes into If-Match only when it is a strong tag (Conflict before
    // any request otherwise).
    auto doc = co_await lib::get_resource(*connection, url->href(), event.remote_rev);
    if (!doc)
        co_return std::unexpected(doc.error());
    co_return std::move(doc->text);
}

ProviderTask<std::string> CalDavProvider::export_event(RemoteRef event) {
    return get_event(std::move(event));
}

ProviderTask<RemoteRef> CalDavProvider::save_event(RemoteRef calendar, std::string ical,
                                                   std::optional<RemoteRef> existing,
                                                   bool send_scheduling_messages) {
    if (send_scheduling_messages)
        co_return std::unexpected(
            ProviderError::unsupported("CalDAV scheduling has not been verified"));
    auto connection = current_connection();
    if (!connection)
        co_return std::unexpected(connection.error());
    auto collection = co_await lib::resolve_resource_url(account_id_, *connection, calendar);
    if (!collection)
        co_return std::unexpected(collection.error());
    auto uid = lib::validate_resource(ical);
    if (!uid)
        co_return std::unexpected(uid.error());
    if (existing) {
        auto target = lib::remote_ref_url(account_id_, **connection, *existing);
        if (!target)
            co_return std::unexpected(target.error());
        if (!lib::is_inside(collection->href(), target->href()))
            co_return permission_denied();
        if (!existing->remote_rev || !lib::is_strong_etag(*existing->remote_rev))
            co_return std::unexpected(ProviderError::conflict());
    }
    // The collection was found writable just now.
    std::vector<lib::DavCollection> writable{lib::DavCollection{.href = collection->href(),
                                                                .display_name = {},
                                                                .writable = true,
                                                                .is_event_calendar = true}};
    lib::ReadBackCheck same = &lib::same_events;
    auto written = co_await lib::put_resource(
        *connection, std::move(writable), lib::ResourceKind::EventCalendar, collection->href(),
        std::move(*uid), std::move(ical), std::move(existing), std::move(same));
    if (!written)
        co_return std::unexpected(written.error());
    co_return lib::make_remote_ref(account_id_, std::move(written->href), std::move(written->etag));
}

ProviderTask<void> CalDavProvider::delete_event(RemoteRef event, bool send_scheduling_messages) {
    if (send_scheduling_messages)
        co_return std::unexpected(
            ProviderError::unsupported("CalDAV scheduling has not been verified"));
    auto connection = current_connection();
    if (!connection)
        co_return std::unexpected(connection.error());
    auto url = lib::remote_ref_url(account_id_, **connection, event);
    if (!url)
        co_return std::unexpected(url.error());
    if (!event.remote_rev || !lib::is_strong_etag(*event.remote_rev))
        co_return std::unexpected(ProviderError::conflict());
    auto calendars = co_await lib::discover_calendars(*connection);
    if (!calendars)
        co_return std::unexpected(calendars.error());
    auto collections = lib::as_collections(*calendars);
    co_return co_await lib::delete_resource(*connection, std::move(collections),
                                            lib::ResourceKind::EventCalendar, std::move(event));
}

ProviderTask<cp::ImportReceipt> CalDavProvider::import_event(RemoteRef calendar, std::string ical,
                                                             std::string uid) {
    auto checked = lib::validate_resource(ical);
    if (!checked)
        co_return std::unexpected(checked.error());
    if (*checked != uid)
        co_return protocol("Calendar UID mismatch");
    auto connection = current_connection();
    if (!connection)
        co_return std::unexpected(connection.error());
    auto collection = co_await lib::resolve_resource_url(account_id_, *connection, calendar);
    if (!collection)
        co_return std::unexpected(collection.error());
    auto target = lib::require_target(
        net::Url::parse(lib::resource_name(lib::ResourceKind::EventCalendar, uid), *collection));
    if (!target)
        co_return protocol("Invalid calendar resource path");

    std::optional<std::string> no_tag;
    auto present = co_await lib::get_resource(*connection, target->href(), no_tag);
    if (present) {
        if (!lib::same_events(ical, present->text))
            co_return std::unexpected(ProviderError::conflict());
        co_return cp::ImportReceipt::existing(
            lib::make_remote_ref(account_id_, target->href(), std::move(present->etag)));
    }
    if (present.error().kind() != ProviderError::Kind::NotFound)
        co_return std::unexpected(present.error());
    auto saved = co_await save_event(std::move(calendar), std::move(ical), std::nullopt, false);
    if (!saved)
        co_return std::unexpected(saved.error());
    co_return cp::ImportReceipt::created(std::move(*saved));
}

}  // namespace quillmere::dav
