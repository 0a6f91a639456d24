// Calendars and event reading on the scripted service: the calendar listing and the default
// calendar it remembers, the window listing in chunks with its cursor, the delta road, and
// single events.

#include "graph_write_support.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/graph/calendar.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;
using cp::ProviderError;

// Builds one event for the scripted service. Start and end are given to the second, without a
// zone, and get seven zero fraction digits. The uid property "uid-" + id differs from iCalUId, so
// a test can see which of the two became the UID. Members of extra are merged last and win over
// the ones set here.
Value graph_event(const std::string& id, const std::string& start, const std::string& end,
                  Value extra = Value::object()) {
    Value event = Value::object();
    event["id"] = id;
    event["iCalUId"] = "040000008200E00074C5B7101A82E008-" + id;
    event["start"] = Value{{"dateTime", start + ".0000000"}, {"timeZone", "UTC"}};
    event["end"] = Value{{"dateTime", end + ".0000000"}, {"timeZone", "UTC"}};
    event["isAllDay"] = false;
    event["subject"] = "Afspraak " + id;
    event["showAs"] = "busy";
    event["type"] = "singleInstance";
    // A brace list whose entries are all pairs led by a string becomes a JSON object; Value::array
    // makes sure the outer level is a list.
    event["singleValueExtendedProperties"] =
        Value::array({Value{{"id", calendar::kUidProperty}, {"value", "uid-" + id}}});
    event.merge_patch(extra);
    return event;
}

// Bad text makes value() throw, which fails the test at once; a fraction of a second is cut off.
std::chrono::sys_seconds at(const char* text) {
    return std::chrono::floor<std::chrono::seconds>(contracts::json::parse_rfc3339(text).value());
}

class CalendarReadingTest : public GraphTest {
  protected:
    // The expected cursors name this row as "account":"7". A reference under another row is
    // refused, as WindowBoundsAndReferences shows with row 8.
    LocalId account() const { return LocalId::from_row_id(7).value(); }
    RemoteRef ref(std::string id) const {
        return RemoteRef{account(), std::move(id), std::nullopt};
    }
    std::shared_ptr<GraphProvider> full() {
        return provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
    }
    // Loads the list as the service's calendars. Other settings, such as page_size, come in extra,
    // whose own calendars member would be overwritten.
    void calendars(Value list, Value extra = Value::object()) {
        extra["calendars"] = std::move(list);
        fixture_->scenario(rt_, extra.dump());
    }
    // Scripted answers take the place of the normal ones for a matching path. Called without
    // arguments it also starts the log and the request count again, which is why tests call it
    // just before reading log entry 0 or counting requests.
    void script(const std::string& answers = "[]") { fixture_->control(rt_, "/_script", answers); }

    // A default calendar with three events and a team calendar whose event crosses the first
    // chunk boundary of a window from 2019-01-01 (2019-01-01 + 1825 days = 2023-12-31).
    Value standard() {
        // Tests reach into this list by position: [0] is C-main and [1] is C-team. The team's
        // events are stored out of id order, so the ascending ids the tests expect do not simply
        // mirror it.
        return Value::array(
            {Value{{"id", "C-main"},
                   {"name", "Agenda"},
                   {"hexColor", "#ff8800"},
                   {"isDefaultCalendar", true},
                   {"canEdit", true},
                   {"owner", Value{{"name", "Ann"}, {"address", "ann@contoso.example"}}},
                   {"events",
                    Value::array(
                        {graph_event("E-1", "2024-05-01T09:00:00", "2024-05-01T10:00:00"),
                         graph_event("E-2", "2024-05-02T09:00:00", "2024-05-02T10:00:00"),
                         graph_event("E-3", "2024-05-03T09:00:00", "2024-05-03T10:00:00")})}},
             Value{{"id", "C-team"},
                   {"name", "Team"},
                   {"hexColor", ""},
                   {"events",
                    Value::array(
                        {graph_event("T-b", "2023-12-30T09:00:00", "2024-01-02T10:00:00"),
                         graph_event("T-a", "2020-02-02T09:00:00", "2020-02-02T10:00:00"),
                         graph_event("T-c", "2028-06-01T09:00:00", "2028-06-01T10:00:00")})}}});
    }
};

// Reads calendars with complete, odd and missing members, then follows the remembered default
// through a failed listing and through one that names no default.
TEST_F(CalendarReadingTest, CalendarsAndTheDefault) {
    auto p = full();
    // C-2 has canEdit as text and an empty owner address, C-3 a number as colour and an owner
    // without an address, C-4 an empty colour. None of these fails the listing.
    calendars(parse_json(R"([
      {"id": "C-1", "name": "Agenda", "hexColor": "#aabbcc", "isDefaultCalendar": true,
       "canEdit": true, "owner": {"name": "Ann", "address": "ann@contoso.example"}},
      {"id": "C-2", "name": "Tweede", "isDefaultCalendar": true, "canEdit": "yes",
       "owner": {"address": ""}},
      {"id": "C-3", "name": "Derde", "hexColor": 5, "owner": {"name": "X"}},
      {"id": "C-4", "name": "Vierde", "hexColor": ""}])"));
    auto listed = rt_.block_on(p->list_calendars());
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 4u);
    const auto& c = *listed;
    EXPECT_EQ(c[0].colour, "#aabbcc");
    EXPECT_TRUE(c[0].is_default && c[0].can_write && !c[0].is_shared);
    EXPECT_EQ(c[0].owner, std::optional<std::string>("ann@contoso.example"));
    EXPECT_TRUE(c[1].is_default);
    // The text "yes" is not the boolean true, so it grants no right to write.
    EXPECT_FALSE(c[1].can_write);
    // An empty address is kept as an empty owner; only a missing one, as in C-3, gives no owner at
    // all.
    EXPECT_EQ(c[1].owner, std::optional<std::string>(""));
    // A colour that is not text falls back to this fixed one, and so does the empty colour of C-4.
    EXPECT_EQ(c[2].colour, "#0865b9");
    EXPECT_EQ(c[2].owner, std::nullopt);
    EXPECT_EQ(c[3].colour, "#0865b9");
    EXPECT_EQ(c[3].remote, ref("C-4"));
    // The first of two defaults is remembered.
    EXPECT_EQ(p->default_calendar(), std::optional<std::string>("C-1"));
    EXPECT_EQ(read_targets(fixture_->log(rt_)), std::vector<std::string>{"/v1.0/me/calendars"});

    // A failed listing changes nothing; one without a default forgets it.
    calendars(parse_json(R"([{"id": "C-1", "name": "Agenda"}, {"id": "C-5", "name": ""}])"));
    // The empty name of C-5 fails the whole listing, although C-1 beside it is good.
    EXPECT_EQ(rt_.block_on(p->list_calendars()).error(), lib::invalid_response_error());
    EXPECT_EQ(p->default_calendar(), std::optional<std::string>("C-1"));
    calendars(parse_json(R"([{"id": "C-1", "name": "Agenda", "isDefaultCalendar": false}])"));
    EXPECT_TRUE(rt_.block_on(p->list_calendars()));
    EXPECT_EQ(p->default_calendar(), std::nullopt);
    // So the calendar that was the default is read by window now.
    script();
    // A calendar known as the default would go to /v1.0/me/calendarView/delta instead, as
    // DeltaRoadOfTheDefaultCalendar shows.
    EXPECT_TRUE(rt_.block_on(p->list_events(
        ref("C-1"), std::nullopt, {at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")})));
    EXPECT_NE(read_targets(fixture_->log(rt_)).at(0).find("/v1.0/me/calendars/C-1/calendarView?"),
              std::string::npos);
}

// Follows a ten-year window through its chunks, continues it from its cursor, and then tries
// cursors and answers that must be refused.
TEST_F(CalendarReadingTest, WindowListingInChunks) {
    auto p = full();
    calendars(standard());
    // These are 3653 days in chunks of 1825: up to 2023-12-31, up to 2028-12-29, and three days up
    // to 2029-01-01. Hence the three requests checked below.
    const cp::TimeRange window{at("2019-01-01T00:00:00Z"), at("2029-01-01T00:00:00Z")};
    auto first = rt_.block_on(p->list_events(ref("C-team"), std::nullopt, window));
    ASSERT_TRUE(first) << first.error().message();
    std::vector<std::string> ids;
    for (const auto& e : first->changed)
        ids.push_back(e.remote.remote_id);
    // Ascending ids; the event across the boundary once.
    EXPECT_EQ(ids, (std::vector<std::string>{"T-a", "T-b", "T-c"}));
    EXPECT_TRUE(first->more_changed.empty() && first->removed.empty());
    EXPECT_EQ(first->changed[1].uid, "uid-T-b");
    // The cursor holds the account, user, calendar, ids and window. It is compared as exact text,
    // so the order of its members counts as well.
    EXPECT_EQ(first->checkpoint,
              R"({"account":"7","user":"0f5d2a6e-7c1b-4d3e-9a8f-1b2c3d4e5f60","calendar":"C-team",)"
              R"("ids":["T-a","T-b","T-c"],"from":"2019-01-01T00:00:00+00:00",)"
              R"("to":"2029-01-01T00:00:00+00:00"})");
    const auto targets = read_targets(fixture_->log(rt_));
    ASSERT_EQ(targets.size(), 3u);
    // Graph returns extended properties only when $expand asks for them; without that part the uid
    // "uid-T-b" above could not have been read. The "+" of the offset must be sent as %2B, since a
    // bare one in a query can be read as a space.
    EXPECT_EQ(targets[0],
              "/v1.0/me/calendars/C-team/calendarView?startDateTime=2019-01-01T00%3A00%3A00%2B00%"
              "3A00&endDateTime=2023-12-31T00%3A00%3A00%2B00%3A00&%24top=200&%24expand="
              "singleValueExtendedProperties%28%24filter%3Did+eq+%27String+%7Bbf1f8742-cb4b-4b2b-"
              "b350-55902e4712b9%7D+Name+QuillmereCalendarUid%27%29");
    // The last chunk ends at the window's end instead of running its full 1825 days.
    EXPECT_NE(targets[2].find("startDateTime=2028-12-29T00%3A00%3A00%2B00%3A00&endDateTime=2029-01-"
                              "01T00%3A00%3A00%2B00%3A00"),
              std::string::npos);

    // An event gone since the cursor is reported removed and left out of the next cursor.
    Value fewer = standard();
    // Index 1 in the team's events is T-a, the second one stored.
    fewer[1]["events"].erase(1);
    calendars(fewer);
    auto second = rt_.block_on(p->list_events(ref("C-team"), first->checkpoint, window));
    ASSERT_TRUE(second) << second.error().message();
    // Removed is what the cursor knew and the new listing lacks: T-a, T-b and T-c without T-b and
    // T-c leaves T-a. The two that remain are listed as changed again, although nothing in them
    // changed.
    EXPECT_EQ(second->removed, std::vector<std::string>{"T-a"});
    EXPECT_EQ(second->changed.size(), 2u);
    EXPECT_EQ(second->checkpoint.find("T-a"), std::string::npos);

    // A cursor of another window, calendar or shape; a listing the chunks disagree on.
    const cp::TimeRange other{at("2019-01-01T00:00:00Z"), at("2029-01-02T00:00:00Z")};
    // Starts the request count again, so the zero below proves that all three cursors are refused
    // before anything is sent.
    script();
    // Another window is a conflict, while a cursor of another calendar or with an unknown member
    // is an invalid response.
    EXPECT_EQ(rt_.block_on(p->list_events(ref("C-team"), first->checkpoint, other)).error(),
              ProviderError::conflict());
    EXPECT_EQ(rt_.block_on(p->list_events(ref("C-main"), first->checkpoint, window)).error(),
              lib::invalid_response_error());
    std::string extra_member = first->checkpoint;
    // Inserting just before the closing brace keeps the cursor valid JSON, so it is the extra
    // member that gets it refused.
    extra_member.insert(extra_member.size() - 1, R"(,"url":"x")");
    EXPECT_EQ(rt_.block_on(p->list_events(ref("C-team"), extra_member, window)).error(),
              lib::invalid_response_error());
    EXPECT_EQ(fixture_->requests(rt_), 0u);

    Value changed = graph_event("T-b", "2023-12-30T09:00:00", "2024-01-02T10:00:00",
                                parse_json(R"({"subject": "Anders"})"));
    // The match limits this answer to the second chunk. The first still returns T-b with the
    // subject "Afspraak T-b", so one listing sees two versions of the same event.
    Value answer = Value::array({Value{{"path", "/v1.0/me/calendars/C-team/calendarView"},
                                       {"match", "startDateTime=2023-12-31"},
                                       {"json", Value{{"value", Value::array({changed})}}}}});
    script(answer.dump());
    // Neither version can be preferred, so the listing ends in conflict.
    EXPECT_EQ(rt_.block_on(p->list_events(ref("C-team"), std::nullopt, window)).error(),
              ProviderError::conflict());
    // Without a match this answers whichever chunk is asked for. Two equal copies are fine across
    // chunks, but the same id twice within one answer is invalid.
    Value twice =
        Value::array({Value{{"path", "/v1.0/me/calendars/C-team/calendarView"},
                            {"json", Value{{"value", Value::array({changed, changed})}}}}});
    script(twice.dump());
    EXPECT_EQ(rt_.block_on(p->list_events(ref("C-team"), std::nullopt, window)).error(),
              lib::invalid_response_error());
}

TEST_F(CalendarReadingTest, WindowBoundsAndReferences) {
    auto p = full();
    calendars(standard());
    const auto from = contracts::json::parse_rfc3339("2024-05-01T09:30:00Z").value();
    // A window that ends where it starts is empty and is refused without a request.
    EXPECT_EQ(
        rt_.block_on(calendar::list_window(*p, ref("C-team"), std::nullopt, from, from)).error(),
        lib::invalid_response_error());
    EXPECT_EQ(fixture_->requests(rt_), 0u);
    // One nanosecond is the smallest window that passes. It takes a single request, and its start
    // goes out with all nine fraction digits.
    auto tiny = rt_.block_on(calendar::list_window(*p, ref("C-main"), std::nullopt,
                                                   from - std::chrono::nanoseconds(1), from));
    ASSERT_TRUE(tiny) << tiny.error().message();
    const auto targets = read_targets(fixture_->log(rt_));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_NE(targets[0].find("startDateTime=2024-05-01T09%3A29%3A59.999999999%2B00%3A00"),
              std::string::npos);

    // 4,096 bytes pass the check (the service does not know the calendar); 4,097 do not.
    script();
    const cp::TimeRange window{at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")};
    // The not-found answer comes from the service, so this id did pass the length check; the count
    // of one request confirms it.
    EXPECT_EQ(
        rt_.block_on(p->list_events(ref(std::string(4096, 'c')), std::nullopt, window)).error(),
        ProviderError::not_found());
    EXPECT_EQ(fixture_->requests(rt_), 1u);
    EXPECT_EQ(
        rt_.block_on(p->list_events(ref(std::string(4097, 'c')), std::nullopt, window)).error(),
        lib::invalid_response_error());
    RemoteRef foreign{LocalId::from_row_id(8).value(), "C-team", std::nullopt};
    EXPECT_EQ(rt_.block_on(p->list_events(foreign, std::nullopt, window)).error(),
              lib::invalid_response_error());
    // Still one: neither the id that is too long nor the reference of another account reached the
    // service.
    EXPECT_EQ(fixture_->requests(rt_), 1u);
}

// Reads and exports events one by one. get_event accepts a single occurrence where export_event
// refuses it, and a series master is refused by both.
TEST_F(CalendarReadingTest, SingleEvents) {
    auto p = full();
    Value list = standard();
    // The additions must be made before calendars(list) hands the list to the service.
    list[0]["events"].push_back(graph_event("E-occ", "2024-06-01T09:00:00", "2024-06-01T10:00:00",
                                            parse_json(R"({"type": "occurrence"})")));
    list[0]["events"].push_back(graph_event("E-series", "2024-06-01T09:00:00",
                                            "2024-06-01T10:00:00",
                                            parse_json(R"({"type": "seriesMaster"})")));
    list[0]["events"].push_back(graph_event("E-att", "2024-06-02T09:00:00", "2024-06-02T10:00:00",
                                            parse_json(R"({"hasAttachments": true})")));
    calendars(list);
    auto occurrence = rt_.block_on(p->get_event(ref("E-occ")));
    ASSERT_TRUE(occurrence) << occurrence.error().message();
    // The occurrence is marked in the text itself, so a reader can tell it from an event that
    // stands alone.
    EXPECT_NE(occurrence->find("X-QUILLMERE-GRAPH-OCCURRENCE:TRUE\r\n"), std::string::npos);
    EXPECT_NE(occurrence->find("UID:uid-E-occ\r\n"), std::string::npos);
    EXPECT_EQ(rt_.block_on(p->export_event(ref("E-occ"))).error(),
              ProviderError::unsupported("Export the complete recurring series in Outlook"));
    EXPECT_EQ(rt_.block_on(p->get_event(ref("E-series"))).error(),
              ProviderError::unsupported("Microsoft recurring series export"));
    // Export uses one error for a series and for an event with attachments, while get_event has
    // its own text for a series.
    const auto series =
        ProviderError::unsupported("Microsoft event attachment or recurring series export");
    EXPECT_EQ(rt_.block_on(p->export_event(ref("E-series"))).error(), series);
    EXPECT_EQ(rt_.block_on(p->export_event(ref("E-att"))).error(), series);
    auto plain = rt_.block_on(p->export_event(ref("E-1")));
    ASSERT_TRUE(plain) << plain.error().message();
    // For a plain event both ways give the same text, byte for byte.
    EXPECT_EQ(*plain, rt_.block_on(p->get_event(ref("E-1"))).value());
    EXPECT_EQ(rt_.block_on(p->get_event(ref("E-gone"))).error(), ProviderError::not_found());
    EXPECT_EQ(rt_.block_on(p->free_busy({"ann@contoso.example"}, {})).error(),
              ProviderError::unsupported("Microsoft free/busy"));
    // The answer must be the event asked for.
    script(R"([{"path": "/v1.0/me/events/E-1", "json": {"id": "E-2"}}])");
    EXPECT_EQ(rt_.block_on(p->get_event(ref("E-1"))).error(), lib::invalid_response_error());
}

// Reads the default calendar by delta, changes it, and continues from the stored cursor with a
// second provider.
TEST_F(CalendarReadingTest, DeltaRoadOfTheDefaultCalendar) {
    auto p = full();
    // Pages of two make the three events span two requests; the second is the $skiptoken request
    // checked below.
    calendars(standard(), parse_json(R"({"page_size": 2})"));
    // This listing is what tells the provider that C-main is the default. Without it, the same
    // call would take the window road.
    ASSERT_TRUE(rt_.block_on(p->list_calendars()));
    script();
    const cp::TimeRange window{at("2024-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z")};
    auto first = rt_.block_on(p->list_events(ref("C-main"), std::nullopt, window));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->changed.size(), 3u);
    // Delta answers carry no extended properties: the UID comes from reading each event.
    EXPECT_EQ(first->changed[0].uid, "uid-E-1");
    EXPECT_TRUE(first->removed.empty());
    auto log = fixture_->log(rt_);
    EXPECT_EQ(log[0]["target"],
              "/v1.0/me/calendarView/delta?startDateTime=2024-01-01T00%3A00%3A00%2B00%3A00&"
              "endDateTime=2025-01-01T00%3A00%3A00%2B00%3A00");
    // The page size goes into the Prefer header here, where the window listing puts $top into the
    // address.
    EXPECT_NE(log[0]["headers"]["Prefer"].get<std::string>().find("odata.maxpagesize=200"),
              std::string::npos);
    EXPECT_NE(log[1]["target"].get<std::string>().find("$skiptoken="), std::string::npos);
    // The stored cursor keeps the service's $deltatoken link together with the known ids, so the
    // next read can carry on from both.
    auto cursor = calendar::read_delta_cursor(first->checkpoint);
    ASSERT_TRUE(cursor);
    EXPECT_NE(cursor->url.find("$deltatoken="), std::string::npos);
    EXPECT_EQ(cursor->ids, (std::vector<std::string>{"E-1", "E-2", "E-3"}));

    // Changes since: one event deleted, one answered.
    ASSERT_TRUE(rt_.block_on(p->delete_event(ref("E-2"), false)));
    ASSERT_TRUE(rt_.block_on(
        p->reply_to_invitation(ref("E-3"), cp::ParticipationStatus::Accepted, std::nullopt)));
    // A new provider object has listed no calendars, and still continues the cursor by delta.
    auto q = full();
    script();
    // The cursor itself selects the delta road, so nothing has to be remembered between provider
    // objects.
    auto second = rt_.block_on(q->list_events(ref("C-main"), first->checkpoint, window));
    ASSERT_TRUE(second) << second.error().message();
    // Unlike a window listing, delta leaves out what did not change: E-1 is neither changed nor
    // removed.
    ASSERT_EQ(second->changed.size(), 1u);
    EXPECT_EQ(second->changed[0].remote.remote_id, "E-3");
    EXPECT_EQ(second->removed, std::vector<std::string>{"E-2"});
    EXPECT_NE(fixture_->log(rt_)[0]["target"].get<std::string>().find("$deltatoken="),
              std::string::npos);
    // E-1 must stay in the cursor although this answer did not mention it; only the deleted E-2
    // drops out.
    EXPECT_EQ(calendar::read_delta_cursor(second->checkpoint)->ids,
              (std::vector<std::string>{"E-1", "E-3"}));
    // Without a cursor that object reads the default calendar by window.
    script();
    EXPECT_TRUE(rt_.block_on(q->list_events(ref("C-main"), std::nullopt, window)));
    EXPECT_NE(read_targets(fixture_->log(rt_)).at(0).find("/C-main/calendarView?"),
              std::string::npos);
    // A delta cursor of another window.
    const cp::TimeRange other{at("2024-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")};
    // The window is held to the cursor here as it is for window listings.
    EXPECT_EQ(rt_.block_on(p->list_events(ref("C-main"), second->checkpoint, other)).error(),
              ProviderError::conflict());
}

// Each operation must give the same read-only error without asking the service anything.
TEST_F(CalendarReadingTest, ReadOnlyProviderRefusesEveryCalendarOperation) {
    fixture_->scenario(rt_, "{}");
    // The access argument is left out, which makes this provider read-only.
    auto p = provider(std::make_shared<CountingTokens>());
    const auto refused = ProviderError::unsupported(kReadOnlySource);
    const cp::TimeRange window{at("2024-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z")};
    EXPECT_EQ(rt_.block_on(p->list_calendars()).error(), refused);
    EXPECT_EQ(rt_.block_on(p->list_events(ref("C"), std::nullopt, window)).error(), refused);
    EXPECT_EQ(rt_.block_on(p->get_event(ref("E"))).error(), refused);
    EXPECT_EQ(rt_.block_on(p->export_event(ref("E"))).error(), refused);
    // "x" is no calendar text, yet the error is still the read-only one, so access is checked
    // before the content.
    EXPECT_EQ(rt_.block_on(p->save_event(ref("C"), "x", std::nullopt, false)).error(), refused);
    EXPECT_EQ(rt_.block_on(p->delete_event(ref("E"), true)).error(), refused);
    EXPECT_EQ(rt_.block_on(p->reply_to_invitation(ref("E"), cp::ParticipationStatus::Accepted,
                                                  std::nullopt))
                  .error(),
              refused);
    EXPECT_EQ(rt_.block_on(p->import_event(ref("C"), "x", "u")).error(), refused);
    // Called directly rather than through list_events, this function has to refuse on its own.
    EXPECT_EQ(
        rt_.block_on(calendar::sync_calendar_view(std::nullopt, {}, {}, *p, ref("C"))).error(),
        refused);
    EXPECT_EQ(fixture_->requests(rt_), 0u);
    auto full_provider = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
    // With full access the provider itself is the calendar interface, not a separate object.
    EXPECT_EQ(full_provider->as_calendar(),
              static_cast<cp::CalendarProvider*>(full_provider.get()));
}

}  // namespace
}  // namespace quillmere::graph::testing
