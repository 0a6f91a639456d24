#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "pim/pages.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::gmail::calendar {

namespace reading_detail {

using transport::GoogleApi;

ProviderError incomplete_answer() {
    return ProviderError::protocol(lib::kIncompleteResponse);
}

// Whether anything but Unicode white space is left.
bool non_blank(const std::string& text) {
    std::string_view rest(text);
    while (!rest.empty()) {
        if (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
            rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v') {
            rest.remove_prefix(1);
            continue;
        }
        static constexpr std::string_view kSpaces[] = {
            "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
            "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
            "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
        bool space = false;
        for (auto s : kSpaces)
            if (rest.starts_with(s)) {
                rest.remove_prefix(s.size());
                space = true;
                break;
            }
        if (!space)
            return true;
    }
    return false;
}

std::string calendar_name(const Json& entry, const std::string& id) {
    for (const auto* member : {"summaryOverride", "summary"}) {
        const auto found = entry.find(member);
        if (found != entry.end() && found->is_string() &&
            non_blank(found->get_ref<const std::string&>()))
            return found->get<std::string>();
    }
    return id;
}

transport::QueryPairs events_query(std::optional<std::string> ical_uid) {
    transport::QueryPairs query{
        {"maxResults", "2500"}, {"singleEvents", "false"}, {"showDeleted", "true"}};
    if (ical_uid)
        query.emplace_back("iCalUID", std::move(*ical_uid));
    return query;
}

// The calendar's zone as the listing gave it; none when no page named it.
ProviderResult<std::optional<std::string>> listed_zone(const std::optional<Json>& context) {
    if (!context)
        return std::optional<std::string>();
    if (!context->is_string())
        return std::unexpected(ProviderError::protocol(kInvalidCalendarZone));
    return context->get<std::string>();
}

ProviderTask<std::vector<Json>> default_reminders(const GmailProvider& provider,
                                                  std::string calendar_id) {
    auto stored = co_await provider.state_store().load("calendar-defaults:" + calendar_id);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    std::vector<Json> out;
    if (*stored && (*stored)->is_array())
        out.assign((*stored)->begin(), (*stored)->end());
    co_return out;
}

// The listing grouped into series (the last live master of each id, its instances in listing
// order) and each series' text. Each series belongs to one of kParts parts, and the parts are
// taken apart, at once on different threads where the caller wants. Resources wait until the
// calendar's zone is known; a take converts what waits for its part and sets it aside, then
// assembles and checks the series it touched. Fed page by page, this work overlaps the wait for
// the next page, and a series that a later page touches again is only assembled and checked
// anew.
class SeriesReader {
  public:
    static constexpr std::size_t kParts = pim::kConversionThreads;

    explicit SeriesReader(std::vector<Json> defaults) : defaults_(std::move(defaults)) {}

    // Sorts one page's resources into the parts; answers whether they can be taken now, that
    // is whether a page so far named the zone (the same on every page that names it). See
    // take_rest. The listing's first malformed resource ends what is sorted.
    bool queue(std::span<Json> items, const std::optional<Json>& context) {
        for (Json& item : items) {
            if (error_)
                break;
            sort_in(item);
        }
        if (context && context->is_string())
            zone_ = context->get<std::string>();
        return zone_.has_value();
    }

    // Converts, groups and sets aside what waits for `part`, then builds the series it touched.
    // Different parts may be taken at once.
    void take(std::size_t part) {
        if (error_)
            return;
        Part& own = parts_[part];
        std::vector<Series*> touched;
        for (Waiting& waiting : own.waiting) {
            const Json& resource = waiting.resource;
            Series& series = own.series[std::move(waiting.series)];
            if (waiting.instance)
                series.instances.push_back(Instance{
                    body_of(resource), lib::string_field(resource, "status") == "cancelled" &&
                                           lib::string_field(resource, "summary").empty()});
            else
                series.master = Master{lib::required_string_field(resource, "iCalUID"),
                                       lib::string_field(resource, "etag"), body_of(resource)};
            if (!series.touched) {
                series.touched = true;
                touched.push_back(&series);
            }
            // Freed by whoever takes it out (see take_spent), not here.
            own.spent.push_back(std::move(waiting.resource));
        }
        own.waiting.clear();
        for (Series* series : touched) {
            series->touched = false;
            if (series->master)
                series->text = series_text(*series->master, series->instances);
        }
    }

    // The resources that the takes so far have converted. Not to be called while a take runs.
    std::vector<Json> take_spent() {
        std::vector<Json> out;
        for (Part& part : parts_) {
            std::ranges::move(part.spent, std::back_inserter(out));
            part.spent.clear();
        }
        return out;
    }

    // Takes whatever waits, under the listing's final zone.
    void take_rest(const std::optional<std::string>& zone) {
        zone_ = zone;
        for (std::size_t part = 0; part < kParts; ++part)
            take(part);
    }

    // One item per series in byte order of the master's id; see read_events.
    ProviderResult<std::vector<EventItem>> finish(const GmailProvider& provider,
                                                  const std::string& calendar_id,
                                                  std::vector<EventFailure>* failures) {
        if (error_)
            return std::unexpected(std::move(*error_));
        // Each part's series are already in order: the parts are merged.
        std::vector<std::pair<const std::string, Series>*> all;
        for (Part& part : parts_) {
            const auto merged = static_cast<std::ptrdiff_t>(all.size());
            for (auto& entry : part.series)
                if (entry.second.master)
                    all.push_back(&entry);
            std::ranges::inplace_merge(
                all, all.begin() + merged, {},
                [](const auto* entry) -> const std::string& { return entry->first; });
        }
        std::vector<EventItem> items;
        items.reserve(all.size());
        for (auto* entry : all) {
            Series& series = entry->second;
            std::string remote_id = lib::format_resource_reference(calendar_id, entry->first);
            ProviderResult<std::string>& text = *series.text;
            if (!text) {
                if (failures == nullptr)
                    return std::unexpected(std::move(text.error()));
                failures->push_back(EventFailure{std::move(remote_id), std::move(text.error())});
                continue;
            }
            RemoteRef remote{provider.account_id(), std::move(remote_id),
                             std::move(series.master->etag)};
            items.push_back(
                EventItem{std::move(remote), std::move(*series.master->uid), std::move(*text)});
        }
        return items;
    }

  private:
    struct Master {
        ProviderResult<std::string> uid;
        std::string etag;
        ProviderResult<std::string> body;
    };
    struct Instance {
        ProviderResult<std::string> body;
        // Google lists a cancelled instance by its id and start alone; it takes the series'
        // title, which a client shows for it.
        bool untitled = false;
    };
    struct Series {
        std::optional<Master> master;
        std::vector<Instance> instances;
        // Built from the members above by the take that last touched them.
        std::optional<ProviderResult<std::string>> text;
        bool touched = false;
    };
    // A resource sorted into its part, not yet converted.
    struct Waiting {
        bool instance = false;
        std::string series;  // the master's id, or the instance's recurringEventId
        Json resource;
    };
    struct Part {
        std::map<std::string, Series> series;
        std::vector<Waiting> waiting;
        std::vector<Json> spent;
    };

    void sort_in(Json& resource) {
        if (!resource.is_object()) {
            error_ = incomplete_answer();
            return;
        }
        Waiting waiting;
        const auto parent = resource.find("recurringEventId");
        if (parent != resource.end() && parent->is_string()) {
            waiting.instance = true;
            waiting.series = parent->get<std::string>();
        } else {
            if (lib::string_field(resource, "status") == "cancelled")
                return;
            auto id = lib::required_string_field(resource, "id");
            if (!id) {
                error_ = std::move(id.error());
                return;
            }
            waiting.series = std::move(*id);
        }
        waiting.resource = std::move(resource);
        Part& part = parts_[std::hash<std::string_view>{}(waiting.series) % kParts];
        part.waiting.push_back(std::move(waiting));
    }

    // An event's lines after its UID's, each ended by CRLF.
    ProviderResult<std::string> body_of(const Json& event) const {
        auto lines = google_event_body(event, defaults_, zone_);
        if (!lines)
            return std::unexpected(std::move(lines.error()));
        std::size_t size = 0;
        for (const auto& line : *lines)
            size += line.size() + 2;
        std::string body;
        body.reserve(size);
        for (const auto& line : *lines) {
            body += line;
            body += "\r\n";
        }
        return body;
    }

    // The text of one series: the master's VEVENT, then one per instance, each with the
    // master's UID; read back before it is answered.
    static ProviderResult<std::string> series_text(const Master& master,
                                                   const std::vector<Instance>& instances) {
        if (!master.uid)
            return std::unexpected(master.uid.error());
        if (!master.body)
            return std::unexpected(master.body.error());
        const std::string uid_line = "UID:" + lib::escape_text(*master.uid) + "\r\n";
        // The master's own SUMMARY line (the event's, never an alarm's: those have none).
        std::string summary_line;
        if (const auto at = master.body->find("\r\nSUMMARY:"); at != std::string::npos)
            summary_line = master.body->substr(at + 2, master.body->find("\r\n", at + 2) - at);
        constexpr std::string_view kEnd = "END:VEVENT\r\nEND:VCALENDAR\r\n";
        std::string text = lib::wrap_vcalendar({}, "VEVENT");
        std::size_t size = text.size() + uid_line.size() + master.body->size();
        for (const auto& instance : instances) {
            if (!instance.body)
                return std::unexpected(instance.body.error());
            size += instance.body->size() + uid_line.size() + summary_line.size() +
                    26;  // BEGIN and END
        }
        text.reserve(size);
        text.resize(text.size() - kEnd.size());
        text += uid_line;
        text += *master.body;
        text += "END:VEVENT\r\n";
        for (const auto& instance : instances) {
            text += "BEGIN:VEVENT\r\n";
            text += uid_line;
            if (instance.untitled)
                text += summary_line;
            text += *instance.body;
            text += "END:VEVENT\r\n";
        }
        text += "END:VCALENDAR\r\n";
        auto checked = ical::transfer::parse_event_calendar(text, ical::utc_zone());
        if (!checked)
            return std::unexpected(std::move(checked.error()));
        return text;
    }

    const std::vector<Json> defaults_;
    std::array<Part, kParts> parts_;
    std::optional<std::string> zone_;
    // The listing's first malformed resource; nothing is sorted in after it.
    std::optional<ProviderError> error_;
};

}  // namespace reading_detail

using namespace reading_detail;

std::string import_receipt_key(std::string_view calendar_id, std::string_view uid) {
    return "event-import:" + std::string(calendar_id) + ":" +
           contracts::support::hex_encode_digest(contracts::support::sha256(uid));
}

// Runs step(part) for every part at once, one part per thread of the conversion pool.
ProviderTask<void> in_parts(std::function<void(std::size_t)> step) {
    using namespace boost::asio::experimental::awaitable_operators;
    static_assert(SeriesReader::kParts == 2);
    // Named jobs: GCC 12 destroys a capturing lambda temporary of an awaited call twice.
    auto first = [step] { step(0); };
    auto second = [step] { step(1); };
    auto [one, two] = co_await (runtime::spawn_blocking(pim::conversion_pool(), std::move(first)) &&
                                runtime::spawn_blocking(pim::conversion_pool(), std::move(second)));
    if (!one || !two)
        co_return std::unexpected(ProviderError::protocol(pim::kConversionStopped));
    co_return ProviderResult<void>{};
}

// One page of a calendar's listing, converted on the conversion pool so that the listing's
// worker stays free for the next page's request; only the sorting into parts, which is short,
// runs on that worker. The jobs share the reader: a listing abandoned while they run leaves
// them to finish on their own.
ProviderTask<void> read_series_page(std::shared_ptr<SeriesReader> reader, Json items,
                                    std::optional<Json> context) {
    if (!reader || !items.is_array() || !reader->queue(items.get_ref<Json::array_t&>(), context))
        co_return ProviderResult<void>{};
    // Named, for GCC 12 as in in_parts.
    std::function<void(std::size_t)> take = [reader](std::size_t part) { reader->take(part); };
    auto taken = co_await in_parts(std::move(take));
    pim::dispose(reader->take_spent());
    co_return taken;
}

ProviderTask<ListedEvents> list_events_page(const GmailProvider& provider, std::string calendar_id,
                                            std::optional<std::string> ical_uid) {
    std::vector<std::string> path{"calendars", std::move(calendar_id), "events"};
    auto pages = co_await transport::fetch_all_pages(
        provider.transport(), GoogleApi::Calendar, std::move(path),
        events_query(std::move(ical_uid)), "items", std::string("timeZone"));
    if (!pages)
        co_return std::unexpected(std::move(pages.error()));
    auto zone = listed_zone(pages->context);
    if (!zone)
        co_return std::unexpected(std::move(zone.error()));
    co_return ListedEvents{std::move(pages->items), std::move(*zone)};
}

ProviderTask<std::vector<EventItem>> read_events(const GmailProvider& provider,
                                                 std::string calendar_id, std::vector<Json> listed,
                                                 std::optional<std::string> time_zone,
                                                 std::vector<EventFailure>* failures) {
    auto defaults = co_await default_reminders(provider, calendar_id);
    if (!defaults)
        co_return std::unexpected(std::move(defaults.error()));
    SeriesReader reader(std::move(*defaults));
    reader.queue(listed, std::nullopt);
    reader.take_rest(time_zone);
    co_return reader.finish(provider, calendar_id, failures);
}

}  // namespace quillmere::gmail::calendar

namespace quillmere::gmail {

using calendar::EventPage;

ProviderTask<std::vector<cp::RemoteCalendar>> GmailProvider::list_calendars() {
    std::vector<std::string> path{"users", "me", "calendarList"};
    transport::QueryPairs query{{"maxResults", "250"}, {"showHidden", "true"}};
    auto entries = co_await transport::list_collection(*transport_, transport::GoogleApi::Calendar,
                                                       std::move(path), std::move(query), "items");
    if (!entries)
        co_return std::unexpected(std::move(entries.error()));
    std::vector<cp::RemoteCalendar> out;
    for (const Json& entry : *entries) {
        if (!entry.is_object())
            continue;
        const auto role_member = entry.find("accessRole");
        if (role_member == entry.end() || !role_member->is_string())
            continue;
        const auto deleted = entry.find("deleted");
        if (deleted != entry.end() && deleted->is_boolean() && deleted->get<bool>())
            continue;
        const std::string role = role_member->get<std::string>();
        if (role != "owner" && role != "writer" && role != "reader" &&
            role != "writerWithoutPrivateAccess")
            continue;
        auto id = lib::required_string_field(entry, "id");
        if (!id)
            co_return std::unexpected(std::move(id.error()));

        cp::RemoteCalendar calendar{
            .remote = RemoteRef{account_id_, *id, lib::string_field(entry, "etag")}};
        calendar.name = calendar::reading_detail::calendar_name(entry, *id);
        const auto colour = entry.find("backgroundColor");
        calendar.colour = colour != entry.end() && colour->is_string() ? colour->get<std::string>()
                                                                       : std::string("#4285F4");
        const auto owner = entry.find("dataOwner");
        calendar.owner =
            owner != entry.end() && owner->is_string() ? owner->get<std::string>() : *id;
        const auto primary = entry.find("primary");
        calendar.is_default =
            primary != entry.end() && primary->is_boolean() && primary->get<bool>();
        calendar.can_write = role == "owner" || role == "writer";
        calendar.is_shared = role != "owner";

        Json reminders = Json::array();
        for (const Json& reminder : lib::array_field(entry, "defaultReminders"))
            reminders.push_back(reminder);
        auto stored =
            co_await state_store_->store("calendar-defaults:" + *id, std::move(reminders));
        if (!stored)
            co_return std::unexpected(std::move(stored.error()));
        out.push_back(std::move(calendar));
    }
    co_return out;
}

ProviderTask<cp::ItemChanges<cp::RemoteEvent>> GmailProvider::list_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange) {
    auto checked = lib::check_resource_reference(*this, calendar);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    const std::string& calendar_id = calendar.remote_id;
    const std::string scope = "calendar:" + calendar_id;
    auto loaded = co_await lib::load_checkpoint(*this, scope, checkpoint);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    std::set<std::string> previous;
    if (*loaded) {
        if (!(*loaded)->is_array())
            co_return std::unexpected(ProviderError::protocol(lib::kInvalidCheckpoint));
        for (const Json& id : **loaded) {
            if (!id.is_string())
                co_return std::unexpected(ProviderError::protocol(lib::kInvalidCheckpoint));
            previous.insert(id.get<std::string>());
        }
    }

    // Each page is read while the next one is fetched, once the calendar's zone is known (a
    // zone, once given, is the same on every page). A listing that fails still answers its own
    // error first.
    using calendar::reading_detail::SeriesReader;
    auto defaults = co_await calendar::reading_detail::default_reminders(*this, calendar_id);
    auto reader = defaults ? std::make_shared<SeriesReader>(std::move(*defaults)) : nullptr;
    std::vector<std::string> path{"calendars", calendar_id, "events"};
    // A named taker: GCC 12 destroys a capturing lambda temporary of an awaited call twice.
    transport::PageTaker take = [reader](Json items, std::optional<Json> context) {
        return calendar::read_series_page(reader, std::move(items), std::move(context));
    };
    auto listed =
        co_await transport::take_pages(*transport_, transport::GoogleApi::Calendar, std::move(path),
                                       calendar::reading_detail::events_query(std::nullopt),
                                       "items", std::string("timeZone"), std::move(take));
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    auto zone = calendar::reading_detail::listed_zone(*listed);
    if (!zone)
        co_return std::unexpected(std::move(zone.error()));
    if (!defaults)
        co_return std::unexpected(std::move(defaults.error()));
    reader->take_rest(*zone);
    std::vector<calendar::EventFailure> failures;
    auto items = reader->finish(*this, calendar_id, &failures);
    if (!items)
        co_return std::unexpected(std::move(items.error()));

    EventPage page;
    page.changed = std::move(*items);
    // A series that cannot be converted stays an item of its own, unreadable with the
    // converter's text, so its import fails and the rest of the calendar moves.
    for (auto& failure : failures) {
        RemoteRef remote{account_id_, std::move(failure.remote_id), std::string()};
        page.changed.push_back(contracts::provider::unreadable_item<calendar::EventItem>(
            std::move(remote), failure.error.message()));
    }
    // Listed in order of the masters' ids, the references are in order too, unless an id needs
    // an escape in its reference or a failed series was added.
    const auto by_reference = [](const calendar::EventItem& item) -> const std::string& {
        return item.remote.remote_id;
    };
    if (!std::ranges::is_sorted(page.changed, {}, by_reference))
        std::ranges::sort(page.changed, {}, by_reference);
    const auto listed_now = [&](const std::string& id) {
        return std::ranges::binary_search(page.changed, id, {}, by_reference);
    };
    if (checkpoint)
        for (const auto& id : previous)
            if (!listed_now(id))
                page.removed.push_back(id);
    // One item per master id, so the references are distinct.
    Json state = Json::array();
    state.get_ref<Json::array_t&>().reserve(page.changed.size());
    for (const auto& item : page.changed)
        state.push_back(item.remote.remote_id);
    auto token = co_await lib::save_checkpoint(*this, scope, std::move(state), checkpoint);
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    page.checkpoint = std::move(*token);
    co_return page;
}

ProviderTask<std::string> GmailProvider::get_event(RemoteRef event) {
    auto checked = lib::check_resource_reference(*this, event);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto ids = lib::parse_resource_reference(event.remote_id);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
    transport::QueryPairs no_query;
    auto answer = co_await transport::send_request(*transport_, transport::GoogleApi::Calendar,
                                                   "GET", std::move(path), std::move(no_query));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    if (lib::string_field(*answer, "status") == "cancelled")
        co_return std::unexpected(ProviderError::not_found());
    auto uid = lib::required_string_field(*answer, "iCalUID");
    if (!uid)
        co_return std::unexpected(std::move(uid.error()));
    auto listed = co_await calendar::list_events_page(*this, ids->first, std::move(*uid));
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    auto items = co_await calendar::read_events(*this, ids->first, std::move(listed->items),
                                                std::move(listed->time_zone));
    if (!items)
        co_return std::unexpected(std::move(items.error()));
    for (auto& item : *items)
        if (item.remote.remote_id == event.remote_id)
            co_return std::move(item.ical);
    co_return std::unexpected(ProviderError::not_found());
}

ProviderTask<std::string> GmailProvider::export_event(RemoteRef event) {
    co_return co_await get_event(std::move(event));
}

}  // namespace quillmere::gmail
