/*
 * Lists, reads and writes the events of a CalDAV calendar. A listing first collects the tag of
 * every event resource, splitting the calendar into time windows when one answer is too large,
 * then reads the texts whose tags differ from the checkpoint and builds the next checkpoint.
 * Writes take the current connection, check the reference, the iCalendar text and the tag, and
 * hand over to the shared put and delete functions. An import looks for the event under a name
 * made from its UID before it saves. Each public method fetches the connection once and keeps that
 * handle across its own requests.
 */
#include <algorithm>
#include <set>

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
    // Some servers send the tag without quotes: abc-1 becomes "abc-1" with them. Any other
    // character, such as a slash, a space or a stray quote, gives nullopt, as do an empty tag and
    // an unquoted one over 128 characters; report_event_tags then fails the listing.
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

using Tags = std::vector<std::pair<std::string, std::string>>;

// What one event REPORT told: the (resource URL, normalised tag) pairs in answer order when they
// are at most one part, else how many it named (none when the answer was too large to read).
struct WindowAnswer {
    // Three states matter to list_event_tags: tags present means the window is done, only a count
    // means split it and compare counts, and neither means split it without a count.
    std::optional<Tags> tags;
    std::optional<std::size_t> named;
};

// An answer beyond what one read takes: the body limit or the XML reader's element limit.
bool beyond_one_answer(const ProviderError& error) {
    if (error.kind() == ProviderError::Kind::TooLarge)
        return true;
    const auto* p = error.get_if<ProviderError::Protocol>();
    // The text is compared exactly, so it must stay equal to the message of the XML reader. If the
    // two differ, a large calendar fails with a protocol error instead of being split into
    // windows.
    return p != nullptr && p->text == "DAV XML exceeds limits";
}

// Sends one calendar-query and reduces its answer to tags. Size errors at any of the three stages,
// sending, reading or parsing, become an empty WindowAnswer so that the caller can narrow the
// window; other errors are passed on.
ProviderTask<WindowAnswer> report_event_tags(lib::ConnectionHandle connection, net::Url collection,
                                             std::optional<lib::TimeWindow> window,
                                             std::size_t part) {
    // Kept as text before the URL is moved into the request, since the check on each href below
    // still needs it.
    const std::string collection_url = collection.href();
    lib::DavRequest request;
    request.method = "REPORT";
    request.url = std::move(collection);
    request.headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}};
    request.body = lib::calendar_query_body(window);
    request.redirects = connection->profile->request_redirects;
    auto response = co_await lib::send(connection, std::move(request));
    if (!response && beyond_one_answer(response.error()))
        co_return WindowAnswer{};
    if (!response)
        co_return std::unexpected(response.error());
    auto body = lib::read_response(*connection, *response);
    if (!body && beyond_one_answer(body.error()))
        co_return WindowAnswer{};
    if (!body)
        co_return std::unexpected(body.error());
    auto responses = lib::parse_multistatus(*connection, *body);
    // The text is dropped before the tags are gathered, to lower the peak for large answers. This
    // works only while the parsed responses own their strings instead of pointing into the body.
    body->clear();
    if (!responses && beyond_one_answer(responses.error()))
        co_return WindowAnswer{};
    if (!responses)
        co_return std::unexpected(responses.error());

    Tags out;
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
        // Within one answer a repeated href is an error; repeats across windows are expected and
        // are merged by list_event_tags. The insert copies the href, so it has to come before the
        // move below.
        if (!seen.insert(r.href).second)
            co_return protocol("Duplicate or excessive CalDAV resources");
        out.emplace_back(std::move(r.href), std::move(*etag));
    }
    const std::size_t named = out.size();
    // Exactly part events still fit. With one more, the tags are discarded and the count alone
    // goes back, because the narrower windows will list these events again.
    if (named > part)
        co_return WindowAnswer{std::nullopt, named};
    co_return WindowAnswer{std::move(out), named};
}

// "10,000"
std::string grouped(std::size_t n) {
    // Appended left to right: inserting the commas draws GCC 12's -Wrestrict in Release.
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for 10000 that is at
        // index 2, with three digits to go.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// These two mark the open ends of the time line. They are compared in window_of and not sent, so
// utc_stamp is not asked for the year 10000.
constexpr std::int64_t kFirstSecond = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kEndSecond = 253'402'300'800;    // 10000-01-01T00:00:00Z
// 2100-01-01T00:00:00Z, the upper edge of the middle window in the first split.
constexpr std::int64_t kYear2100 = 4'102'444'800;

// A half-open stretch of seconds: start belongs to it, end belongs to the next one. Neighbouring
// spans therefore meet without a gap.
struct Span {
    std::int64_t start;
    std::int64_t end;
    // Events its own REPORT named, when that answer could be read.
    std::optional<std::size_t> named;
};

// An end that touches the limit is left out, so the outermost windows also catch events beyond the
// years that can be written. The full span would give a window with no bounds, but list_event_tags
// splits it before asking.
std::optional<lib::TimeWindow> window_of(const Span& span) {
    lib::TimeWindow window;
    if (span.start != kFirstSecond)
        window.start = span.start;
    if (span.end != kEndSecond)
        window.end = span.end;
    return window;
}

// The tags of every event resource of the collection, each once: one REPORT while it names at
// most `part` events, else REPORTs of time windows halved until each answer is one part. An
// event that touches several windows is listed by each of them and kept once. Only the tags of
// one answer and the merged list are held; the texts are read afterwards one by one.
ProviderTask<Tags> list_event_tags(lib::ConnectionHandle connection, const net::Url& collection,
                                   std::size_t part, std::size_t max_events) {
    auto whole = co_await report_event_tags(connection, collection, std::nullopt, part);
    if (!whole)
        co_return std::unexpected(whole.error());
    if (whole->tags)
        co_return std::move(*whole->tags);

    const std::string crowded =
        "CalDAV calendar holds more than " + grouped(part) + " events at one time";
    const std::string too_many =
        "CalDAV calendar holds more than " + grouped(max_events) + " events";
    // Each part costs a few halvings of its window; beyond that the server does not narrow.
    const std::size_t max_reports = 64 * (max_events / std::max<std::size_t>(part, 1) + 1);
    // Starts at 1 because the REPORT for the whole collection has been sent.
    std::size_t reports = 1;
    Tags out;
    std::set<std::string> seen;
    // Holds the spans known to exceed one part, used as a stack. The whole collection goes in
    // first with the count it reported, if that answer could be read.
    std::vector<Span> todo{{kFirstSecond, kEndSecond, whole->named}};
    while (!todo.empty()) {
        const Span span = todo.back();
        todo.pop_back();
        std::vector<Span> halves;
        if (span.start == kFirstSecond && span.end == kEndSecond) {
            // Most calendars lie between these; the open ends take the rest.
            halves = {{kFirstSecond, 0, {}}, {0, kYear2100, {}}, {kYear2100, kEndSecond, {}}};
        } else if (span.end - span.start < 2) {
            co_return protocol(crowded);
        } else {
            // Halving the width and adding it to start keeps the rounding the same for times
            // before 1970. The span from 0 to 4102444800 splits at 2051222400, the start of 2035.
            // At most 32 halvings bring it down to one second.
            const std::int64_t middle = span.start + (span.end - span.start) / 2;
            halves = {{span.start, middle, {}}, {middle, span.end, {}}};
        }
        std::vector<Span> beyond;
        bool narrower = false;
        for (auto& half : halves) {
            if (++reports > max_reports)
                co_return protocol(crowded);
            auto answer = co_await report_event_tags(connection, collection, window_of(half), part);
            if (!answer)
                co_return std::unexpected(answer.error());
            if (answer->tags) {
                narrower = true;
                for (auto& tag : *answer->tags) {
                    // The first window to list an event supplies its tag. If the event changes
                    // between two REPORTs, the later tag is ignored here.
                    if (!seen.insert(tag.first).second)
                        continue;
                    // Tested after the insert, so exactly max_events distinct events are accepted
                    // and one more ends the listing.
                    if (seen.size() > max_events)
                        co_return protocol(too_many);
                    out.push_back(std::move(tag));
                }
                continue;
            }
            half.named = answer->named;
            // Progress means that a half fits in one part, that a count is unknown, or that a half
            // names fewer events than the span. With part 10000, a span of 12000 whose halves name
            // 12000 and 11000 goes on; 12000 and 12000 stops, as further halving would gain
            // nothing.
            narrower = narrower || !span.named || !half.named || *half.named < *span.named;
            beyond.push_back(half);
        }
        // Every half named every event of the span: they all touch each half.
        if (!narrower)
            co_return protocol(crowded);
        // Pushed in reverse so that the earliest window is popped first. Each window is finished
        // before its later neighbour is opened, which keeps the stack short.
        for (auto it = beyond.rbegin(); it != beyond.rend(); ++it)
            todo.push_back(*it);
    }
    co_return out;
}

}  // namespace

// Compares the listing with the checkpoint and reads just the events that are new or changed. The
// time range is unnamed and unused: the result covers the whole calendar, whatever range the
// caller passes.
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
    // Being listed is enough here, so a read-only calendar can be read; resolve_resource_url also
    // asks for write access.
    bool listed = false;
    for (const auto& c : *calendars)
        listed = listed || c.href == collection;
    if (!listed)
        co_return std::unexpected(ProviderError::not_found());

    std::map<std::string, std::string> previous;
    if (checkpoint) {
        // The size is tested before the JSON is parsed. Text that is too long or undecodable,
        // belongs to another calendar or holds too many entries gives Conflict, before any REPORT
        // is sent.
        if (checkpoint->size() > lib::kMaxPagedCheckpointText)
            co_return std::unexpected(ProviderError::conflict());
        auto decoded = caldav::decode_checkpoint(*checkpoint);
        if (!decoded || decoded->calendar != collection ||
            decoded->etags.size() > options_.max_events)
            co_return std::unexpected(ProviderError::conflict());
        previous = std::move(decoded->etags);
    }

    auto tags =
        co_await list_event_tags(*connection, *url, options_.listing_part, options_.max_events);
    if (!tags)
        co_return std::unexpected(tags.error());

    ItemChanges<RemoteEvent> out;
    caldav::Checkpoint next{collection, {}};
    for (auto& [href, etag] : *tags) {
        auto before = previous.find(href);
        // An equal tag means the text known to the caller still stands, so the entry is carried
        // over without a read and the event does not appear in the result.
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
        // The tag that came with the text is the one to keep. If the event changed after the
        // REPORT, storing the listed tag would pair the new text with an old version.
        const std::string tag = read->document ? read->document->etag : etag;
        // A resource that cannot be fetched or read stays an item of its own, unreadable with the
        // reason, so that it fails alone and the rest of the calendar moves.
        auto ref = lib::make_remote_ref(account_id_, href, tag);
        auto event = [&]() -> RemoteEvent {
            if (!read->document) {
                const auto* p = read->failure->get_if<ProviderError::Protocol>();
                return cp::unreadable_item<RemoteEvent>(
                    std::move(ref), p != nullptr ? p->text : read->failure->message());
            }
            auto uid = lib::validate_resource(read->document->text);
            if (!uid)
                return cp::unreadable_item<RemoteEvent>(std::move(ref), uid.error().message());
            // Recorded only once the text has validated. An unreadable event stays out of the
            // checkpoint, so the next listing finds no earlier tag for it and reads it again.
            next.etags.emplace(href, tag);
            return RemoteEvent{std::move(ref), std::move(*uid), std::move(read->document->text)};
        }();
        // An event whose href the old checkpoint holds goes to more_changed; one it lacks, whether
        // new or unreadable last time, goes to changed. Without a checkpoint everything lands in
        // changed.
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

// A CalDAV resource is already iCalendar text, so exporting needs no conversion.
ProviderTask<std::string> CalDavProvider::export_event(RemoteRef event) {
    return get_event(std::move(event));
}

// Creates an event, or replaces the one given in existing. The calendar is resolved and the text
// validated before put_resource is called, so a read-only calendar or an invalid text leaves the
// server unchanged.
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
        // The event to replace must lie in the calendar named by the caller; a reference into
        // another calendar is refused rather than moved.
        if (!lib::is_inside(collection->href(), target->href()))
            co_return permission_denied();
        // A conditional write needs a strong tag, because If-Match does not match weak ones.
        // Without one the result is Conflict, so a change made elsewhere is not overwritten
        // unnoticed.
        if (!existing->remote_rev || !lib::is_strong_etag(*existing->remote_rev))
            co_return std::unexpected(ProviderError::conflict());
    }
    // The collection was found writable just now.
    std::vector<lib::DavCollection> writable{lib::DavCollection{.href = collection->href(),
                                                                .display_name = {},
                                                                .writable = true,
                                                                .is_event_calendar = true}};
    // A server may rewrite the text it stores, so bytes alone cannot decide whether a write
    // succeeded. same_events accepts a different text with the same UID and an equal event model.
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
    // Tested before discovery, so a reference without a usable tag costs no request.
    if (!event.remote_rev || !lib::is_strong_etag(*event.remote_rev))
        co_return std::unexpected(ProviderError::conflict());
    auto calendars = co_await lib::discover_calendars(*connection);
    if (!calendars)
        co_return std::unexpected(calendars.error());
    auto collections = lib::as_collections(*calendars);
    co_return co_await lib::delete_resource(*connection, std::move(collections),
                                            lib::ResourceKind::EventCalendar, std::move(event));
}

// Importing the same event again gives an existing receipt instead of a second copy. If the name
// is taken by an event that differs, the result is Conflict and the stored one is kept.
ProviderTask<cp::ImportReceipt> CalDavProvider::import_event(RemoteRef calendar, std::string ical,
                                                             std::string uid) {
    auto checked = lib::validate_resource(ical);
    if (!checked)
        co_return std::unexpected(checked.error());
    // The resource name below is made from uid, so a text with another UID would be looked up
    // under the wrong name.
    if (*checked != uid)
        co_return protocol("Calendar UID mismatch");
    auto connection = current_connection();
    if (!connection)
        co_return std::unexpected(connection.error());
    auto collection = co_await lib::resolve_resource_url(account_id_, *connection, calendar);
    if (!collection)
        co_return std::unexpected(collection.error());
    // The name is resolved relative to the collection, whose path resolve_resource_url has checked
    // for a final slash. With /cal/work/ the name lands inside work; without the slash it would
    // replace that last segment.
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
    // NotFound is the one error that leads to saving. After any other failure it is unknown
    // whether the event exists, so the import stops.
    if (present.error().kind() != ProviderError::Kind::NotFound)
        co_return std::unexpected(present.error());
    auto saved = co_await save_event(std::move(calendar), std::move(ical), std::nullopt, false);
    if (!saved)
        co_return std::unexpected(saved.error());
    co_return cp::ImportReceipt::created(std::move(*saved));
}

}  // namespace quillmere::dav
