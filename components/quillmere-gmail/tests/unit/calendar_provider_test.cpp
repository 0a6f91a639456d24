// Google calendars against the scripted Calendar service: the calendar list, listings grouped
// by series with their checkpoints, single reads, the guarded writes and invitation replies.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::testing {
namespace calendar_cases {

using namespace calendar;

// Runs the calendar provider against scripted answers and compares three things: the value a call
// returns, the requests in the log and the entries left in state_. A test loads its scenario
// before the provider calls that depend on it. A later scenario replaces the scripted answers but
// leaves state_ as it was, which is how checkpoints and receipts from an earlier step stay
// readable within one test. The address here serves both as the id of the main seeded calendar and
// as the reader's own address among organizers and attendees.
const std::string kPrimary = "reader@example.net";

// Takes the parsed value without a check of its own, so callers must pass text that is valid JSON.
Json parse(std::string_view text) {
    return contracts::json::parse_value(text).value();
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". An empty pattern matches at every position including the end, which gives 4 for
// "abc".
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Adds calendar references, the seeded calendar and a log filter to the Gmail fixture. The
// references it builds belong to the fixture's account, so a test of another account has to build
// its RemoteRef by hand.
class CalendarTest : public GmailTest {
  protected:
    // The id is passed on untouched, which lets tests hand in a bare calendar id, a formatted
    // event reference or a malformed one. Without a second argument the reference carries no
    // revision.
    RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) {
        return RemoteRef{account(), std::move(id), std::move(rev)};
    }
    // An event is addressed by calendar and event id packed into one string, calendar first. Tests
    // that need a revision as well fill in a RemoteRef themselves or reuse one returned by a save.
    RemoteRef event_ref(std::string calendar, std::string event) {
        return ref(lib::format_resource_reference(calendar, event));
    }
    // The seed key is set last, so it wins over the same key in the extra settings, while their
    // other keys add to the standard calendar.
    void seed(Json extra = Json::object()) {
        Json s = std::move(extra);
        s["calendar_seed"] = "standard";
        scenario(s);
    }
    // The requests of the log whose method and path (before the query) match.
    std::vector<Json> requests(std::string_view method, std::string_view path_part) {
        // This is a substring search over the whole target, so a part may reach into the query, as
        // "/events?sendUpdates=all" does, and "/events" also matches "/events/import". The matches
        // are copied out, so a result does not grow with later requests and must be fetched again
        // after each step.
        std::vector<Json> out;
        for (const Json& r : log())
            if (r["method"] == method &&
                r["target"].get<std::string>().find(path_part) != std::string::npos)
                out.push_back(r);
        return out;
    }
    // The extra text is pasted in just before END:VEVENT, so it must consist of whole lines that
    // each end in CRLF. Equal arguments give equal text, which lets a test compare a stored source
    // with a second call.
    std::string ics(std::string_view uid, std::string_view extra = "") {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:" +
               std::string(uid) +
               "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240601T090000Z\r\n"
               "DTEND:20240601T100000Z\r\nSUMMARY:New\r\n" +
               std::string(extra) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    }
};

TEST_F(CalendarTest, CalendarListKeepsReadableCalendarsAndStoresTheirDefaults) {
    seed();
    auto p = provider();
    auto listed = run(p->list_calendars());
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> ids;
    for (const auto& c : *listed)
        ids.push_back(c.remote.remote_id);
    // Hidden calendars are asked for; the free/busy-only one and the deleted one are not kept.
    EXPECT_EQ(ids, (std::vector<std::string>{kPrimary, "team@group.calendar.google.com",
                                             "hidden@group.calendar.google.com"}));
    // The positions used from here on are settled by the exact id comparison above, which also
    // fixes the order of the list.
    const auto& primary = listed->at(0);
    EXPECT_EQ(primary.name, kPrimary) << "a blank summaryOverride falls back to summary";
    EXPECT_EQ(primary.colour, "#9fe1e7");
    EXPECT_EQ(primary.owner, kPrimary);
    EXPECT_TRUE(primary.is_default && primary.can_write && !primary.is_shared);
    EXPECT_FALSE(primary.remote.remote_rev.value_or("").empty());
    const auto& team = listed->at(1);
    EXPECT_EQ(team.colour, "#4285F4");
    EXPECT_EQ(team.owner, "team@example.org");
    EXPECT_TRUE(!team.can_write && team.is_shared && !team.is_default);
    EXPECT_TRUE(listed->at(2).can_write && listed->at(2).is_shared);
    // Listing the calendars has a side effect: each kept calendar's default reminders go into
    // state_ under its id. Here that is a popup half an hour before and an email a day (1440
    // minutes) before.
    EXPECT_EQ(state_->values().at("calendar-defaults:" + kPrimary),
              parse(R"([{"method":"popup","minutes":30},{"method":"email","minutes":1440}])"));
    // A calendar with no defaults still gets an entry, an empty array, so "no reminders" can be
    // told from "never listed".
    EXPECT_EQ(state_->values().at("calendar-defaults:team@group.calendar.google.com"),
              Json::array());
    const auto asked = requests("GET", "/calendar/v3/users/me/calendarList");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0]["target"].get<std::string>().find("?maxResults=250&showHidden=true"),
              std::string::npos);
}

TEST_F(CalendarTest, CalendarListEntriesAsGoogleMayWriteThem) {
    // Each entry is one case. The bare number, the deleted "a", "d" without an access role and "e"
    // with the role "none" are skipped quietly, while the last entry, which has a role but no id,
    // fails the whole listing. The summary of "b" is a no-break space: the raw string leaves the
    // escape to the JSON parser, so blankness must cover more than the ordinary space.
    const Json answer = parse(R"({"items": [
        7,
        {"id": "a", "accessRole": "owner", "deleted": true},
        {"id": "b", "accessRole": "owner", "deleted": false, "summaryOverride": " ",
         "summary": "\u00a0", "backgroundColor": ""},
        {"id": "c", "accessRole": "writerWithoutPrivateAccess", "summaryOverride": "Mine"},
        {"id": "d"},
        {"id": "e", "accessRole": "none"},
        {"accessRole": "reader"}]})");
    Json s = Json::object();
    s["script"] =
        Json::array({Json{{"path", "/calendar/v3/users/me/calendarList"}, {"json", answer}}});
    scenario(s);
    auto p = provider();
    auto listed = run(p->list_calendars());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), ProviderError::protocol(lib::kIncompleteResponse));
    // The entries before the one without id kept their reminders.
    EXPECT_TRUE(state_->values().contains("calendar-defaults:b"));
    EXPECT_TRUE(state_->values().contains("calendar-defaults:c"));
    EXPECT_FALSE(state_->values().contains("calendar-defaults:a"));

    // Index 6 is the entry without an id, counting the bare number as 0. With it gone the same
    // answer succeeds and yields just "b" and "c".
    s["script"][0]["json"]["items"].erase(6);
    scenario(s);
    listed = run(p->list_calendars());
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).name, "b") << "blank names fall back to the id";
    EXPECT_EQ(listed->at(0).colour, "");
    // The answer holds no revision for this entry, and that comes out as a present but empty
    // string, not as nullopt.
    EXPECT_EQ(listed->at(0).remote.remote_rev, std::optional<std::string>(""));
    EXPECT_EQ(listed->at(1).name, "Mine");
    // The role "writerWithoutPrivateAccess" counts as read-only here, although its name speaks of
    // writing.
    EXPECT_TRUE(!listed->at(1).can_write && listed->at(1).is_shared);
}

TEST_F(CalendarTest, ListingGroupsSeriesAndReportsDeletions) {
    seed();
    auto p = provider();
    // The calendars are listed first so that their default reminders are in state_ when the events
    // are converted; the 30-minute trigger checked below comes from there.
    ASSERT_TRUE(run(p->list_calendars()));
    auto first = run(p->list_events(ref(kPrimary), std::nullopt, cp::all_time()));
    ASSERT_TRUE(first) << first.error().message();
    // Items are looked up by UID for the content checks, while the ids are kept in the order
    // received to show that the listing is sorted by remote id.
    std::map<std::string, EventItem> by_uid;
    std::vector<std::string> ids;
    for (const auto& item : first->changed) {
        by_uid.emplace(item.uid, item);
        ids.push_back(item.remote.remote_id);
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_TRUE(first->removed.empty());
    EXPECT_TRUE(first->more_changed.empty());
    EXPECT_FALSE(by_uid.contains("gone@google.test")) << "a cancelled single event is no item";
    ASSERT_TRUE(by_uid.contains("weekly@google.test"));
    const EventItem& weekly = by_uid.at("weekly@google.test");
    EXPECT_EQ(weekly.remote.remote_id, lib::format_resource_reference(kPrimary, "weekly"));
    // The master, the moved occurrence and the cancelled one share a single item, each as its own
    // VEVENT under the same UID.
    EXPECT_EQ(count(weekly.ical, "BEGIN:VEVENT\r\n"), 3u);
    EXPECT_EQ(count(weekly.ical, "UID:weekly@google.test\r\n"), 3u);
    // RECURRENCE-ID names the slot the rule produced and DTSTART the time it now has: the
    // occurrence of 15 January moved from 09:00 to 11:00. Writing the new time in both would
    // detach the exception from its series.
    EXPECT_NE(weekly.ical.find("RECURRENCE-ID;TZID=Europe/Amsterdam:20240115T090000\r\n"),
              std::string::npos);
    EXPECT_NE(weekly.ical.find("DTSTART;TZID=Europe/Amsterdam:20240115T110000\r\n"),
              std::string::npos);
    // A cancelled occurrence stays in the text as a VEVENT with STATUS:CANCELLED, tied to its slot
    // of 22 January. Dropping it would let the rule bring that occurrence back.
    EXPECT_NE(weekly.ical.find("STATUS:CANCELLED\r\nTRANSP:OPAQUE\r\nRECURRENCE-ID;TZID="
                               "Europe/Amsterdam:20240122T090000\r\nEND:VEVENT"),
              std::string::npos);
    // The moved occurrence uses the calendar's defaults: a 30-minute popup, not the email.
    EXPECT_EQ(count(weekly.ical, "TRIGGER:-PT30M"), 1u);
    EXPECT_TRUE(weekly.ical.starts_with(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Google//EN\r\n"));
    EXPECT_TRUE(weekly.ical.ends_with("END:VEVENT\r\nEND:VCALENDAR\r\n"));
    EXPECT_NE(by_uid.at("course@google.test").ical.find("RRULE:FREQ=WEEKLY;UNTIL=20240325\r\n"),
              std::string::npos)
        << "the all-day UNTIL is the last day in the calendar's zone";
    // Names of the Etc/GMT family carry the sign reversed, so Etc/GMT-5 is five hours ahead of
    // UTC, which is Karachi's offset.
    EXPECT_NE(by_uid.at("karachi@google.test").ical.find("DTSTART;TZID=Etc/GMT-5:"),
              std::string::npos);

    // A listing from a checkpoint returns the full set in "changed" again, not a difference, and
    // reports as removed what has gone since that checkpoint. Callers therefore cannot read
    // "changed" as a list of edits.
    auto again = run(p->list_events(ref(kPrimary), first->checkpoint, cp::all_time()));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->changed, first->changed);
    EXPECT_TRUE(again->removed.empty());

    // The deletion falls between two checkpoints, so the next listing names the event as removed
    // and holds one item fewer.
    ASSERT_TRUE(run(p->delete_event(event_ref(kPrimary, "daily"), false)));
    auto after = run(p->list_events(ref(kPrimary), again->checkpoint, cp::all_time()));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->removed,
              std::vector<std::string>{lib::format_resource_reference(kPrimary, "daily")});
    EXPECT_EQ(after->changed.size(), first->changed.size() - 1);

    const auto listed = requests("GET", "/events?");
    ASSERT_FALSE(listed.empty());
    // With singleEvents=false Google sends masters and their exceptions in place of every expanded
    // occurrence, and showDeleted=true is what makes cancelled occurrences arrive at all. The
    // grouping above needs both.
    EXPECT_NE(listed[0]["target"].get<std::string>().find(
                  "?maxResults=2500&singleEvents=false&showDeleted=true"),
              std::string::npos);
}

TEST_F(CalendarTest, ListingRefusesLostStateAndAChangingZone) {
    seed();
    auto p = provider();
    auto first = run(p->list_events(ref(kPrimary), std::nullopt, cp::all_time()));
    ASSERT_TRUE(first);
    // Another calendar's token names no state of this one.
    auto other = run(
        p->list_events(ref("team@group.calendar.google.com"), first->checkpoint, cp::all_time()));
    // A checkpoint belongs to the calendar it was made for. Used with another one it is an error,
    // not a silent fresh start, which would lose the deletions in between.
    EXPECT_EQ(other.error(), ProviderError::protocol(lib::kCheckpointMissing));

    // Two events to a page force several requests, and the calendar's zone changes after the
    // first. The listing is given up, since its pages would otherwise be converted under different
    // zones.
    seed(Json{{"events_page_size", 2}, {"zone_change_after", 1}});
    auto changed = run(p->list_events(ref(kPrimary), first->checkpoint, cp::all_time()));
    EXPECT_EQ(changed.error(), ProviderError::protocol(transport::kContextChanged));
    // A failed listing saved nothing: the old token still reads.
    seed(Json{{"events_page_size", 2}});
    auto paged = run(p->list_events(ref(kPrimary), first->checkpoint, cp::all_time()));
    ASSERT_TRUE(paged) << paged.error().message();
    EXPECT_EQ(paged->changed, first->changed);

    // The calendar id is valid, but row 8 is a different local account, and the reference is
    // refused for that alone.
    auto foreign = run(p->list_events(RemoteRef{LocalId::from_row_id(8).value(), kPrimary, {}},
                                      std::nullopt, cp::all_time()));
    EXPECT_EQ(foreign.error(), ProviderError::protocol(lib::kInvalidReference));
}

// Pages are read as they arrive: an instance listed before its master, a master listed again
// under another UID and a cancelled copy of a live event read the same on any page size.
TEST_F(CalendarTest, SeriesReadAlikeOnEveryPageSize) {
    // The six entries put the awkward orders in one list: "s_1" comes before its master, the
    // master "s" comes twice with a new UID and title the second time, and "t" is cancelled after
    // it was listed live. The later live master replaces the earlier one, while the cancelled copy
    // of "t" does not take the event away.
    const Json calendars = parse(R"([{"id": "c1", "summary": "C", "accessRole": "owner",
        "timeZone": "Europe/Amsterdam", "events": [
          {"id": "s_1", "iCalUID": "s@x", "recurringEventId": "s",
           "originalStartTime": {"dateTime": "2024-01-08T09:00:00+01:00"},
           "start": {"dateTime": "2024-01-08T11:00:00+01:00"},
           "end": {"dateTime": "2024-01-08T12:00:00+01:00"}},
          {"id": "s", "iCalUID": "old@x", "summary": "Old",
           "start": {"dateTime": "2024-01-01T09:00:00+01:00", "timeZone": "Europe/Amsterdam"},
           "end": {"dateTime": "2024-01-01T10:00:00+01:00", "timeZone": "Europe/Amsterdam"},
           "recurrence": ["RRULE:FREQ=WEEKLY;COUNT=5"]},
          {"id": "t", "iCalUID": "t@x", "start": {"dateTime": "2024-02-01T09:00:00Z"},
           "end": {"dateTime": "2024-02-01T10:00:00Z"}},
          {"id": "s_2", "iCalUID": "s@x", "recurringEventId": "s", "status": "cancelled",
           "originalStartTime": {"dateTime": "2024-01-15T09:00:00+01:00"}},
          {"id": "s", "iCalUID": "s@x", "summary": "New",
           "start": {"dateTime": "2024-01-01T09:00:00+01:00", "timeZone": "Europe/Amsterdam"},
           "end": {"dateTime": "2024-01-01T10:00:00+01:00", "timeZone": "Europe/Amsterdam"},
           "recurrence": ["RRULE:FREQ=WEEKLY;COUNT=5"]},
          {"id": "t", "iCalUID": "t@x", "status": "cancelled"}]}])");
    std::optional<std::vector<EventItem>> whole;
    // The size 2500 comes first and reads everything on one page, which makes it the reference for
    // the others. Size 1 needs six pages, and size 3 puts the two versions of "s" and of "t" on
    // different pages.
    for (const int size : {2500, 1, 2, 3, 4}) {
        Json s = Json::object();
        s["calendars"] = calendars;
        s["events_page_size"] = size;
        scenario(s);
        // Passing no checkpoint makes each round a first listing, so state left by the previous
        // page size has no part in the result.
        auto page = run(provider()->list_events(ref("c1"), std::nullopt, cp::all_time()));
        ASSERT_TRUE(page) << size << ": " << page.error().message();
        if (!whole) {
            whole = page->changed;
            continue;
        }
        EXPECT_EQ(page->changed, *whole) << "page size " << size;
    }
    ASSERT_EQ(whole->size(), 2u);
    // Items are ordered by remote id, so the series "s" comes before "t".
    const EventItem& series = (*whole)[0];
    EXPECT_EQ(series.uid, "s@x");
    EXPECT_EQ(count(series.ical, "BEGIN:VEVENT\r\n"), 3u);
    EXPECT_EQ(count(series.ical, "UID:s@x\r\n"), 3u);
    // The master's title, and the cancelled instance's (Google lists it untitled).
    EXPECT_EQ(count(series.ical, "SUMMARY:New\r\n"), 2u);
    // Both titles were accounted for by the check above, so a total of two proves that the moved
    // instance did not inherit one from the master.
    EXPECT_EQ(count(series.ical, "SUMMARY:"), 2u) << "the moved instance has none of its own";
    // The UID of the replaced master must not survive anywhere, or the series would split into two
    // for a reader of the text.
    EXPECT_EQ(count(series.ical, "old@x"), 0u);
    EXPECT_EQ((*whole)[1].uid, "t@x");
}

TEST_F(CalendarTest, OneUnconvertibleSeriesFailsOnlyItself) {
    Json s = Json::object();
    // The event "bad" repeats in a zone that does not exist, so its rule cannot be converted;
    // "good" is an ordinary event beside it.
    s["calendars"] = parse(R"([{"id": "c1", "summary": "C", "accessRole": "owner",
        "timeZone": "UTC", "events": [
          {"id": "bad", "iCalUID": "bad@x", "start": {"dateTime": "2024-01-01T10:00:00Z",
           "timeZone": "Nowhere/Else"}, "recurrence": ["RRULE:FREQ=DAILY"]},
          {"id": "good", "iCalUID": "good@x", "start": {"dateTime": "2024-01-01T10:00:00Z"},
           "end": {"dateTime": "2024-01-01T11:00:00Z"}}]}])");
    scenario(s);
    auto p = provider();
    auto page = run(p->list_events(ref("c1"), std::nullopt, cp::all_time()));
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->changed.size(), 2u);
    // The failed series still yields an item with its remote id, while UID and text stay empty and
    // the reason goes into "unreadable". A caller must look at that field before using the text.
    EXPECT_EQ(page->changed[0].remote.remote_id, lib::format_resource_reference("c1", "bad"));
    EXPECT_EQ(page->changed[0].uid, "");
    EXPECT_EQ(page->changed[0].ical, "");
    EXPECT_EQ(page->changed[0].unreadable,
              ProviderError::unsupported(kUnknownSeriesZone).message());
    EXPECT_EQ(page->changed[1].uid, "good@x");
    EXPECT_EQ(page->changed[1].unreadable, std::nullopt);
}

TEST_F(CalendarTest, SingleReadsNameTheMasterOnly) {
    seed();
    auto p = provider();
    auto weekly = run(p->get_event(event_ref(kPrimary, "weekly")));
    ASSERT_TRUE(weekly) << weekly.error().message();
    EXPECT_EQ(count(*weekly, "BEGIN:VEVENT"), 3u);
    EXPECT_EQ(run(p->export_event(event_ref(kPrimary, "weekly"))).value(), *weekly);
    // The id of a single occurrence is not accepted as an event of its own, although its series is
    // looked up before the refusal.
    EXPECT_EQ(run(p->get_event(event_ref(kPrimary, "weekly_20240115T080000Z"))).error(),
              ProviderError::not_found());
    const auto before = log().size();
    EXPECT_EQ(run(p->get_event(event_ref(kPrimary, "gone"))).error(), ProviderError::not_found());
    EXPECT_EQ(log().size(), before + 1) << "a cancelled event is not listed";
    // A reference has two parts, calendar and event. One with three is rejected, not cut down to
    // the first two.
    EXPECT_EQ(run(p->get_event(ref("[\"c\", \"e\", \"x\"]"))).error(),
              ProviderError::protocol(lib::kInvalidReference));
    // Each read lists the series by its iCalUID, the instance's read too.
    EXPECT_EQ(requests("GET", "iCalUID=weekly%40google.test").size(), 3u);
}

TEST_F(CalendarTest, CreationsNeverMakeASecondEvent) {
    seed(Json{{"drop_created", 1}});
    auto p = provider();
    const RemoteRef primary = ref(kPrimary);
    // A live event of that UID is returned, nothing written.
    auto existing =
        run(p->import_event(primary, ics("holiday@google.test"), "holiday@google.test"));
    ASSERT_TRUE(existing) << existing.error().message();
    EXPECT_EQ(existing->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(existing->remote().remote_id, lib::format_resource_reference(kPrimary, "holiday"));
    EXPECT_TRUE(requests("POST", "/events").empty());

    // The UID argument must match the text exactly, and letter case counts: "NEW@test" is not
    // "new@test".
    EXPECT_EQ(run(p->import_event(primary, ics("new@test"), "NEW@test")).error(),
              ProviderError::protocol(kUidMismatch));

    // The first create's answer is lost after Google stored it; the retry finds the event.
    auto dropped = run(p->import_event(primary, ics("new@test"), "new@test"));
    ASSERT_FALSE(dropped);
    // The receipt is written before the request goes out, so it survives a lost answer and records
    // that an event may exist.
    EXPECT_EQ(state_->values().at(import_receipt_key(kPrimary, "new@test")),
              parse(R"({"pending": true})"));
    auto retried = run(p->import_event(primary, ics("new@test"), "new@test"));
    ASSERT_TRUE(retried) << retried.error().message();
    // The lookup by UID comes before the receipt is held against the caller, so the stored event
    // is returned as Existing and no second request is made.
    EXPECT_EQ(retried->kind(), cp::ImportReceipt::Kind::Existing);
    // One import in all shows that neither the mismatched UID nor the retry wrote anything.
    EXPECT_EQ(requests("POST", "/events/import").size(), 1u);

    // A receipt without a listed event: an earlier creation may be on its way.
    ASSERT_TRUE(run(p->delete_event(retried->remote(), false)));
    // The receipt outlives the successful retry and the deletion. With a receipt but no event to
    // be found, the provider cannot rule out a creation still under way, so it reports a conflict.
    EXPECT_EQ(run(p->import_event(primary, ics("new@test"), "new@test")).error(),
              ProviderError::conflict());

    // A cancelled event or an instance of that UID counts as none: created, receipt first.
    auto made = run(p->save_event(primary, ics("gone@google.test"), std::nullopt, true));
    ASSERT_TRUE(made) << made.error().message();
    const auto inserts = requests("POST", "/events?sendUpdates=all");
    ASSERT_EQ(inserts.size(), 1u);
    const Json body = parse(inserts[0]["body"].get<std::string>());
    // A save without an original reference is a plain insert. It keeps the UID of the text but
    // sends no organizer, unlike an import.
    EXPECT_EQ(body["iCalUID"], "gone@google.test");
    EXPECT_FALSE(body.contains("organizer"));
    // The text as given is kept in state_ under the new event's reference, byte for byte.
    EXPECT_EQ(state_->values().at("calendar-source:" + made->remote_id)["ical"],
              ics("gone@google.test"));
    EXPECT_FALSE(made->remote_rev.value_or("").empty());
}

TEST_F(CalendarTest, ARefusedCreationLeavesNoReceiptAnUnknownOneKeepsIt) {
    // The scripted failure answers one POST and is then used up, after which the seeded calendar
    // takes over. That is why the second import after the 400 succeeds without a new scenario, and
    // why the conflict after the 503 cannot come from the script.
    auto import_answered = [&](int status) {
        Json s = Json::object();
        s["calendar_seed"] = "standard";
        s["script"] = Json::array({Json{{"path", "/calendar/v3/calendars/"},
                                        {"method", "POST"},
                                        {"status", status},
                                        {"reason", "badRequest"}}});
        scenario(s);
    };
    auto p = provider();
    const RemoteRef primary = ref(kPrimary);
    const std::string key = import_receipt_key(kPrimary, "refused@test");
    import_answered(400);
    EXPECT_EQ(run(p->import_event(primary, ics("refused@test"), "refused@test")).error(),
              ProviderError::protocol("Google rejected this operation (HTTP 400, badRequest)"));
    // A 400 means that nothing was stored, so the receipt is taken back. If it stayed, the next
    // attempt would end in a conflict, as it does after the 503 below.
    EXPECT_FALSE(state_->values().contains(key));
    auto later = run(p->import_event(primary, ics("refused@test"), "refused@test"));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(later->kind(), cp::ImportReceipt::Kind::Created);

    // A 503 may have stored the event: the receipt stays and a retry that does not find it
    // refuses to write again.
    import_answered(503);
    EXPECT_EQ(run(p->import_event(primary, ics("unknown@test"), "unknown@test")).error().kind(),
              ProviderError::Kind::Throttled);
    EXPECT_TRUE(state_->values().contains(import_receipt_key(kPrimary, "unknown@test")));
    EXPECT_EQ(run(p->import_event(primary, ics("unknown@test"), "unknown@test")).error(),
              ProviderError::conflict());
}

TEST_F(CalendarTest, ImportsKeepTheOrganizerAndRefuseMeetingLinks) {
    seed();
    auto p = provider();
    auto made = run(p->import_event(
        ref(kPrimary), ics("org@test", "ORGANIZER;CN=Boss:mailto:boss@example.org\r\n"),
        "org@test"));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->kind(), cp::ImportReceipt::Kind::Created);
    const auto imports = requests("POST", "/events/import");
    ASSERT_EQ(imports.size(), 1u);
    const Json body = parse(imports[0]["body"].get<std::string>());
    // The address loses its "mailto:" prefix and the CN parameter becomes the display name.
    EXPECT_EQ(body["organizer"], parse(R"({"email":"boss@example.org","displayName":"Boss"})"));
    // An import carries no sendUpdates parameter, whereas inserts and patches state whether guests
    // are told.
    EXPECT_EQ(imports[0]["target"].get<std::string>().find("sendUpdates"), std::string::npos);

    auto linked = run(p->import_event(
        ref(kPrimary), ics("meet@test", "CONFERENCE;VALUE=URI:https://video.test/r\r\n"),
        "meet@test"));
    // CONFERENCE has no Google member: the property check refuses it before the link check.
    EXPECT_EQ(linked.error(), ProviderError::unsupported(kUnsafeProperty));
}

TEST_F(CalendarTest, UpdatesMergeWhatTheTextCannotCarry) {
    seed();
    auto p = provider();
    ASSERT_TRUE(run(p->list_calendars()));
    const RemoteRef weekly = event_ref(kPrimary, "weekly");
    // The text repeats the event's 10-minute popup and names the reader in capitals. The first
    // save thus tests unchanged reminders, and the attendee has to be matched without regard to
    // case.
    const std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\n"
        "UID:weekly@google.test\r\nDTSTART;TZID=Europe/Amsterdam:20240108T090000\r\n"
        "DTEND;TZID=Europe/Amsterdam:20240108T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=10\r\n"
        "SUMMARY:Weekoverleg\r\nORGANIZER:mailto:reader@example.net\r\n"
        "ATTENDEE;PARTSTAT=DECLINED:mailto:READER@example.net\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:r\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    auto same = run(p->save_event(ref(kPrimary), text, weekly, false));
    ASSERT_TRUE(same) << same.error().message();
    auto patches = requests("PATCH", "/events/weekly");
    ASSERT_EQ(patches.size(), 1u);
    Json body = parse(patches[0]["body"].get<std::string>());
    EXPECT_FALSE(body.contains("reminders")) << "the same popups leave Google's reminders alone";
    EXPECT_FALSE(body.contains("organizer"));
    EXPECT_FALSE(body.contains("iCalUID"));
    // A patch replaces the attendee array as a whole, so what the text cannot express has to be
    // merged back in. The reader's own note survives, the answer comes from PARTSTAT, and the
    // display name is null because the text gives no CN.
    EXPECT_EQ(body["attendees"][0],
              parse(R"({"email":"READER@example.net","self":true,"responseStatus":"declined",
                        "comment":"own note","displayName":null,"optional":false})"));
    EXPECT_NE(patches[0]["target"].get<std::string>().find("sendUpdates=none"), std::string::npos);

    std::string changed = text;
    // Only the trigger changes; "-PT10M" is six characters long, and the replacement has the same
    // length.
    changed.replace(changed.find("-PT10M"), 6, "-PT20M");
    auto moved = run(p->save_event(ref(kPrimary), changed, *same, false));
    ASSERT_TRUE(moved) << moved.error().message();
    patches = requests("PATCH", "/events/weekly");
    ASSERT_EQ(patches.size(), 2u);
    body = parse(patches[1]["body"].get<std::string>());
    // Once the popups differ, the full override list is sent. The text decides the popups, and the
    // 60-minute email is carried over because a display alarm cannot stand for it.
    EXPECT_EQ(body["reminders"],
              parse(R"({"useDefault":false,"overrides":[{"method":"popup","minutes":20},
                        {"method":"email","minutes":60}]})"));
    // The revision returned by the first save guards the second, which uses it up: the save after
    // this one repeats it and is refused.
    EXPECT_EQ(patches[1]["headers"]["If-Match"], same->remote_rev.value());

    // The revision is stale now: Google refuses with 412.
    EXPECT_EQ(run(p->save_event(ref(kPrimary), text, *same, false)).error(),
              ProviderError::conflict());
    // Never moved between calendars.
    const auto before = log().size();
    EXPECT_EQ(
        run(p->save_event(ref("team@group.calendar.google.com"), text, weekly, false)).error(),
        ProviderError::conflict());
    // The mismatch of calendars is seen from the references alone, so no request is made.
    EXPECT_EQ(log().size(), before);
    // Another UID in the text than the event's.
    EXPECT_EQ(
        run(p->save_event(ref(kPrimary), ics("other@test"), event_ref(kPrimary, "daily"), false))
            .error(),
        ProviderError::conflict());
}

TEST_F(CalendarTest, MergedRemindersStayWithinGooglesFive) {
    Json s = Json::object();
    // The event already has five reminders, four emails and one popup, so any extra popup pushes
    // the merged list over the limit.
    s["calendars"] = parse(R"([{"id": "c1", "summary": "C", "accessRole": "owner",
        "timeZone": "UTC", "events": [{"id": "e", "iCalUID": "e1@test",
          "start": {"dateTime": "2024-06-01T09:00:00Z"}, "end": {"dateTime": "2024-06-01T10:00:00Z"},
          "reminders": {"useDefault": false, "overrides": [
            {"method": "email", "minutes": 1}, {"method": "email", "minutes": 2},
            {"method": "popup", "minutes": 3}, {"method": "email", "minutes": 4},
            {"method": "email", "minutes": 5}]}}]}])");
    scenario(s);
    auto p = provider();
    std::string alarms;
    for (const int minutes : {10, 20})
        alarms += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:r\r\nTRIGGER:-PT" +
                  std::to_string(minutes) + "M\r\nEND:VALARM\r\n";
    const std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:e1@test\r\n"
        "DTSTART:20240601T090000Z\r\nDTEND:20240601T100000Z\r\n" +
        alarms + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    // The text's popups at 10 and 20 minutes replace the old one at 3. With the four emails that
    // makes six, so the last email, at 5 minutes, falls away.
    ASSERT_TRUE(run(p->save_event(ref("c1"), text, event_ref("c1", "e"), false)));
    const auto patches = requests("PATCH", "/events/e");
    ASSERT_EQ(patches.size(), 1u);
    // Google refuses more than five: the text's popups first, then the kept emails in order.
    EXPECT_EQ(parse(patches[0]["body"].get<std::string>())["reminders"]["overrides"],
              parse(R"([{"method":"popup","minutes":10},{"method":"popup","minutes":20},
                        {"method":"email","minutes":1},{"method":"email","minutes":2},
                        {"method":"email","minutes":4}])"));
}

TEST_F(CalendarTest, DeletesAndReplies) {
    seed();
    auto p = provider();
    // Deleting an event that does not exist succeeds, so a deletion can be repeated without an
    // error.
    EXPECT_TRUE(run(p->delete_event(event_ref(kPrimary, "nothing-here"), false)));
    EXPECT_TRUE(run(p->delete_event(event_ref(kPrimary, "gone"), false))) << "410 is done too";
    // With a revision the deletion is conditional, and a stale one is a conflict. The event stays,
    // as the reply to it further down relies on.
    EXPECT_EQ(
        run(p->delete_event(RemoteRef{account(), lib::format_resource_reference(kPrimary, "daily"),
                                      "\"stale\""},
                            true))
            .error(),
        ProviderError::conflict());

    const RemoteRef weekly = event_ref(kPrimary, "weekly");
    ASSERT_TRUE(
        run(p->reply_to_invitation(weekly, cp::ParticipationStatus::Tentative, std::nullopt)));
    auto patches = requests("PATCH", "/events/weekly?sendUpdates=all");
    ASSERT_EQ(patches.size(), 1u);
    // Only the reader's own entry is sent, and attendeesOmitted tells Google that the list is
    // partial; without it the patch would read as the complete guest list. No comment given
    // becomes null.
    EXPECT_EQ(parse(patches[0]["body"].get<std::string>()),
              parse(R"({"attendeesOmitted":true,"attendees":[{"email":"reader@example.net",
                        "responseStatus":"tentative","comment":null}]})"));
    // The reference came without a revision, so the guard is taken from the event as read just
    // before the patch.
    EXPECT_FALSE(patches[0]["headers"]["If-Match"].get<std::string>().empty());

    // Delegation is refused once the event was read.
    const auto before = requests("GET", "/events/weekly").size();
    EXPECT_EQ(run(p->reply_to_invitation(weekly, cp::ParticipationStatus::Delegated, "x")).error(),
              ProviderError::unsupported(kDelegated));
    EXPECT_EQ(requests("GET", "/events/weekly").size(), before + 1);
    // No attendee marked self: the owner is only the organizer there.
    EXPECT_EQ(run(p->reply_to_invitation(event_ref(kPrimary, "daily"),
                                         cp::ParticipationStatus::Accepted, std::nullopt))
                  .error(),
              ProviderError::auth(cp::AuthKind::PermissionDenied));
    EXPECT_EQ(run(p->free_busy({"a@example.org"}, {})).error(),
              ProviderError::unsupported(kNoFreeBusy));
}

TEST_F(CalendarTest, RateLimitsAreThrottling) {
    // Google reports exceeded limits as 429 or as 403. The second must not be mistaken for a
    // refusal of permission, which would be an error of another kind.
    for (const int status : {429, 403}) {
        // A rate of zero per second puts the very first request over the limit.
        seed(Json{{"calendar_rate", {{"per_second", 0}, {"status", status}}}});
        auto p = provider();
        auto listed = run(p->list_calendars());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ProviderError::Kind::Throttled) << status;
    }
}

}  // namespace calendar_cases
}  // namespace quillmere::gmail::testing
