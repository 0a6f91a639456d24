// Event writing, deletion, replies and import on the scripted service: what a write may carry,
// the request bodies, the creation marker and a lost or refused answer, the change-key guards,
// and an import that finds its earlier copy.

#include "graph_write_support.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/desktop.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;
using cp::ProviderError;

// The extra text is pasted unchanged just before END:VEVENT, so it must consist of complete lines
// that each end in CRLF; an empty one adds nothing. The event runs from 09:00 to 10:00 UTC on 1
// May 2024, the same hours and subject as existing_event, so an update built from it differs only
// in what extra and summary bring.
std::string vevent(const std::string& uid, const std::string& extra = "",
                   const std::string& summary = "Overleg") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Test//EN\r\nBEGIN:VEVENT\r\nUID:" +
           uid +
           "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240501T090000Z\r\n"
           "DTEND:20240501T100000Z\r\nSUMMARY:" +
           summary + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Returns a complete VALARM block, ready to be passed as the extra text of vevent. The trigger is
// a signed duration relative to the start: "-PT5M" is five minutes before it and "PT5M" five
// minutes after. Two blocks can be joined to give one event two reminders.
std::string alarm(const std::string& trigger) {
    return "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:" + trigger + "\r\nEND:VALARM\r\n";
}

// The extra object is applied as a JSON merge patch: a member replaces the one of that name, an
// array is replaced whole, and null removes the member. So {"isOrganizer": null} yields an event
// that lacks the field, which is a different case from one where it is false.
Value existing_event(const std::string& id, Value extra = Value::object()) {
    Value event = parse_json(R"({
      "changeKey": "EZold", "iCalUId": "040000008200E00074C5B7101A82E008-x",
      "start": {"dateTime": "2024-05-01T09:00:00.0000000", "timeZone": "UTC"},
      "end": {"dateTime": "2024-05-01T10:00:00.0000000", "timeZone": "UTC"},
      "isAllDay": false, "subject": "Overleg", "type": "singleInstance", "isOrganizer": true,
      "body": {"contentType": "html", "content": "<html><body><p>Agenda</p></body></html>"},
      "location": {"displayName": "Kamer 4", "locationType": "conferenceRoom"}})");
    event["id"] = id;
    event.merge_patch(extra);
    return event;
}

// The scripted service holds the state the helpers share. calendars() loads the events, script()
// sets the coming answers and starts a new request log but leaves the events in place, and
// writes() and events() read the result back. A count from writes() therefore covers everything
// sent since the last script() or calendars() call.
class CalendarWritingTest : public GraphTest {
  protected:
    LocalId account() const { return LocalId::from_row_id(7).value(); }
    // Without a revision the reference carries no expected change key, so the change-key guard has
    // nothing to compare. With one, as in ref("E-1", "EZstale"), the tests expect Conflict when
    // the event's current key differs.
    RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) const {
        return RemoteRef{account(), std::move(id), std::move(rev)};
    }
    // Every scenario has the single calendar C-team, so a test passes only the events it should
    // contain at the start.
    void calendars(Value events = Value::array()) {
        Value list = Value::array({Value{{"id", "C-team"}, {"name", "Team"}, {"events", events}}});
        fixture_->scenario(rt_, Value{{"calendars", list}}.dump());
    }
    // The answers are a JSON array of rules such as {"method": "POST", "drop": true}. The default
    // empty array scripts no special answer, and tests also call it that way just to begin a fresh
    // log before counting.
    void script(const std::string& answers = "[]") { fixture_->control(rt_, "/_script", answers); }
    // The store is handed in by the caller so that a test can inspect its records afterwards or
    // make its writes fail.
    std::shared_ptr<GraphProvider> full(std::shared_ptr<MemoryStore> store) {
        auto p = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
        return GraphProvider::with_state_store(p, std::move(store));
    }
    // Counts requests by method, not by outcome: a POST whose answer was dropped or refused still
    // counts as one. This lets a test tell a retry that sent nothing from one that sent the write
    // again.
    std::size_t writes() {
        std::size_t n = 0;
        for (const auto& entry : fixture_->log(rt_))
            n += entry["method"] != "GET";
        return n;
    }
    // Reads the service's own state instead of a provider answer, so it shows whether an event was
    // really made or removed even when the answer was lost.
    std::size_t events() {
        auto state = parse_json(fixture_->control(rt_, "/_state"));
        return state["calendars"]["events"].size();
    }
    // Passing no existing reference is what makes save_event a creation; the updates below pass
    // one.
    cp::ProviderResult<RemoteRef> create(GraphProvider& p, const std::string& text,
                                         bool notify = false) {
        return rt_.block_on(p.save_event(ref("C-team"), text, std::nullopt, notify));
    }
};

TEST_F(CalendarWritingTest, WhatAWriteMayCarry) {
    auto p = full(std::make_shared<MemoryStore>());
    calendars();
    // These three errors are shared by several rows. The property error covers content lines that
    // a write does not carry, the second covers an event with more than one reminder, and the
    // third a reminder at an interval that is not accepted.
    const auto property = ProviderError::unsupported("Microsoft event property");
    const auto shapes =
        ProviderError::unsupported("Microsoft recurrence, attachment or online meeting changes");
    const auto interval = ProviderError::unsupported("Microsoft reminder interval");
    // The error is dereferenced without a check in the loop, so every row has to supply one.
    struct Case {
        const char* name;
        std::string text;
        std::optional<ProviderError> error;
    };
    // Nearly all rows add one thing to the same valid event, so the refusal can only come from
    // that addition. RRULE is refused as a property, not as a recurrence change. The reminder
    // limit is 28 days: 28 * 24 * 60 = 40320 minutes is accepted in CreationBodiesAndMarker, and
    // 40321 is refused here.
    const std::vector<Case> cases{
        {"CLASS", vevent("u-1", "CLASS:PUBLIC\r\n"), property},
        {"RRULE", vevent("u-1", "RRULE:FREQ=DAILY\r\n"), property},
        {"EXDATE", vevent("u-1", "EXDATE:20240502T090000Z\r\n"), property},
        {"RECURRENCE-ID", vevent("u-1", "RECURRENCE-ID:20240501T090000Z\r\n"), property},
        {"DURATION", vevent("u-1", "DURATION:PT1H\r\n"), property},
        {"TZID", vevent("u-1", "TZID:Europe/Amsterdam\r\n"), property},
        {"blank line", vevent("u-1", "\r\n"), property},
        {"lower-case name", vevent("u-1", "location:Kamer\r\n"), property},
        {"rich text", vevent("u-1", "X-ALT-DESC;FMTTYPE=text/html:<b>x</b>\r\n"),
         ProviderError::unsupported("Microsoft rich-text calendar import")},
        {"occurrence copy", vevent("u-1", "X-QUILLMERE-GRAPH-OCCURRENCE:TRUE\r\n"),
         ProviderError::unsupported("Microsoft recurring occurrence copy")},
        {"two events",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//T//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
         "DTSTAMP:20240101T000000Z\r\nDTSTART:20240501T090000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
         "UID:b\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240501T090000Z\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n",
         ProviderError::unsupported("Microsoft multi-event write")},
        {"cancelled", vevent("u-1", "STATUS:CANCELLED\r\n"),
         ProviderError::unsupported("Use cancellation to remove a Microsoft appointment")},
        {"two reminders", vevent("u-1", alarm("-PT5M") + alarm("-PT10M")), shapes},
        {"reminder of 40321 minutes", vevent("u-1", alarm("-PT40321M")), interval},
        {"reminder after the start", vevent("u-1", alarm("PT5M")), interval},
        {"attendee without notice", vevent("u-1", "ATTENDEE;CN=Bo:mailto:bo@example.test\r\n"),
         ProviderError::unsupported("Microsoft cannot suppress invitations on a meeting write")},
        {"another organizer", vevent("u-1", "ORGANIZER:mailto:bob@contoso.example\r\n"),
         ProviderError::unsupported("Microsoft cannot preserve a different event organizer")},
    };
    // Each refusal must come before anything is sent, hence the zero count after every row. The
    // ASSERT must precede written.error(), which is meaningful only for a failed result, and it
    // ends the test at the first row that succeeds.
    for (const auto& c : cases) {
        script();
        auto written = create(*p, c.text);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), *c.error) << c.name;
        EXPECT_EQ(writes(), 0u) << c.name;
    }
    // A line folded with a space or a tab is judged once unfolded.
    script();
    // Unfolding removes the CRLF and exactly one space or tab. "lange", CRLF, two spaces, "tekst"
    // keeps the second space and becomes "lange tekst"; "LOCA", CRLF, tab, "TION" becomes
    // LOCATION. Checked line by line, "TION" would look like an unknown property and be refused.
    EXPECT_TRUE(
        create(*p, vevent("u-fold", "DESCRIPTION:lange\r\n  tekst\r\nLOCA\r\n\tTION:Kamer\r\n")));
    EXPECT_EQ(writes(), 1u);
    // The log stores a request body as a string, so it is parsed a second time. Taking the last
    // entry relies on the creation being the final request of the call.
    auto body = parse_json(fixture_->log(rt_).back()["body"].get<std::string>());
    EXPECT_EQ(body["body"]["content"], "lange tekst");
    EXPECT_EQ(body["location"]["displayName"], "Kamer");
}

TEST_F(CalendarWritingTest, CreationBodiesAndMarker) {
    auto store = std::make_shared<MemoryStore>();
    auto p = full(store);
    calendars();
    std::string rendered;
    struct Case {
        const char* name;
        std::string text;
        bool notify;
    };
    // The all-day row ends on 2 March because DTEND is exclusive: it covers 1 March only. The two
    // reminder rows sit on the accepted limits, 40320 and 0 minutes. The meeting row gives each
    // attendee a different role, or none, and must ask for notification, since attendees without
    // notice are refused.
    const std::vector<Case> cases{
        {"plain", vevent("u-plain", "DESCRIPTION:Agenda\\, kort\r\nLOCATION:Kamer 4\r\n"), false},
        {"all-day",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//T//EN\r\nBEGIN:VEVENT\r\nUID:u-day\r\n"
         "DTSTAMP:20240101T000000Z\r\nDTSTART;VALUE=DATE:20240301\r\n"
         "DTEND;VALUE=DATE:20240302\r\nSUMMARY:Vrij\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n",
         false},
        {"tentative with reminder of 40320 minutes",
         vevent("u-tent", "STATUS:TENTATIVE\r\n" + alarm("-PT40320M")), false},
        {"reminder of 0 minutes", vevent("u-zero", alarm("-PT0M")), false},
        {"meeting",
         vevent("u-meet",
                "ORGANIZER;CN=Ann:mailto:ANN@contoso.example\r\n"
                "ATTENDEE:mailto:bo@example.test\r\n"
                "ATTENDEE;CN=Cy;ROLE=CHAIR:mailto:cy@example.test\r\n"
                "ATTENDEE;CN=Di;ROLE=OPT-PARTICIPANT:mailto:di@example.test\r\n"
                "ATTENDEE;CN=Ed;ROLE=NON-PARTICIPANT:mailto:ed@example.test\r\n"),
         true},
    };
    // The fresh log for each row keeps earlier requests out of its section. The sections are
    // joined in row order, so adding, renaming or reordering rows also changes the text compared
    // with event_creation.http.
    for (const auto& c : cases) {
        script();
        auto written = create(*p, c.text, c.notify);
        ASSERT_TRUE(written) << c.name << ": " << written.error().message();
        EXPECT_TRUE(written->remote_rev) << c.name;
        rendered += std::string("## ") + c.name + "\n" + render_writes(fixture_->log(rt_));
    }
    expect_file("event_creation.http", rendered);

    // The records of a confirmed creation.
    const std::string text = cases[0].text;
    // The creation record's key joins a fixed prefix, the hex SHA-256 of the calendar id and the
    // plain UID. The same UID in another calendar therefore gets a record of its own.
    const std::string key =
        "calendar-create:" +
        contracts::support::hex_encode_digest(contracts::support::sha256(std::string("C-team"))) +
        ":u-plain";
    // The hash covers the complete iCalendar text, so any changed byte, even in the summary alone,
    // makes a later creation with this UID count as a different event.
    const std::string hash =
        contracts::support::hex_encode_digest(contracts::support::sha256(text));
    auto values = store->values();
    // The stored JSON is compared as text, so the order of its members matters as well as their
    // values.
    EXPECT_EQ(values.at(key),
              R"({"hash":")" + hash + R"(","id":"AAMkAGI2-evt-new01_=","revision":"EZnew01"})");
    // A second record leads back from the service's event id to the UID. Its value is a JSON
    // string, which is why the quotes are part of it.
    EXPECT_EQ(values.at("calendar-uid:AAMkAGI2-evt-new01_="), "\"u-plain\"");

    // The same event again: the recorded reference, nothing sent; another text: Conflict.
    script();
    // The recorded hash decides between the two calls: an equal one returns the stored id and
    // revision, a different one gives Conflict. Neither needs the service, so the request count
    // stays at zero, reads included.
    EXPECT_EQ(create(*p, text).value(), ref("AAMkAGI2-evt-new01_=", "EZnew01"));
    EXPECT_EQ(create(*p, vevent("u-plain", "", "Anders")).error(), ProviderError::conflict());
    EXPECT_EQ(fixture_->requests(rt_), 0u);

    // Without a state store nothing is created.
    auto bare = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
    // This provider is built with the same arguments as in full() but gets no store, so the
    // missing store is the only reason for the refusal.
    EXPECT_EQ(rt_.block_on(bare->save_event(ref("C-team"), vevent("u-bare"), std::nullopt, false))
                  .error(),
              lib::invalid_response_error());
    EXPECT_EQ(writes(), 0u);
}

// A creation leaves a marker in the store before its POST, and what follows depends on how that
// POST ended. An unclear end keeps the marker, so a retry looks for the event instead of sending
// again; a definite refusal removes it, so a retry may send. The parts share one scenario, and the
// event counts build up.
TEST_F(CalendarWritingTest, LostAndRefusedCreations) {
    auto store = std::make_shared<MemoryStore>();
    auto p = full(store);
    calendars();
    const auto unconfirmed = ProviderError::protocol(
        "Microsoft appointment creation was not confirmed. Check your calendar before retrying");

    // The answer is lost after the event was made: the retry finds it by its UID property.
    script(R"([{"method": "POST", "drop": true}])");
    EXPECT_EQ(create(*p, vevent("u-lost")).error(),
              ProviderError::protocol(desktop::kChangeUnconfirmed));
    auto found = create(*p, vevent("u-lost"));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->remote_id, "AAMkAGI2-evt-new01_=");
    // No script() call separates the two attempts, so one write in total proves that the retry
    // only read.
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(events(), 1u);
    EXPECT_EQ(create(*p, vevent("u-lost")).value(), *found);

    // A server failure that made nothing: the retry finds nothing and refuses, unsent.
    script(R"([{"method": "POST", "status": 503}])");
    EXPECT_FALSE(create(*p, vevent("u-503")));
    // A 503 does not tell whether the event was made. The retry finds no event but still has the
    // marker, so it asks the user to check instead of risking a duplicate. The single write
    // counted below is the first attempt's POST.
    EXPECT_EQ(create(*p, vevent("u-503")).error(), unconfirmed);
    EXPECT_EQ(writes(), 1u);

    // A definite refusal clears the marker: the retry creates the event once.
    script(R"([{"method": "POST", "status": 400, "json": {"error": {"code": "ErrorInvalidRequest",
               "message": "m"}}}])");
    EXPECT_EQ(create(*p, vevent("u-400")).error(),
              ProviderError::protocol(desktop::kChangeRejected));
    EXPECT_TRUE(create(*p, vevent("u-400")));
    // Two POSTs were sent, the refused one and the retry. The two events are those of u-lost and
    // u-400, since u-503 made none.
    EXPECT_EQ(writes(), 2u);
    EXPECT_EQ(events(), 2u);

    // Two provider objects, one store: the one that finds the key taken stops.
    auto store_failing = std::make_shared<MemoryStore>();
    // A store that fails on writing stops the creation with the store's own error and before the
    // POST. Were the request sent without a marker, a lost answer could not be recognised on the
    // next attempt.
    store_failing->fail_writes = true;
    auto q = full(store_failing);
    script();
    EXPECT_EQ(create(*q, vevent("u-store")).error(), ProviderError::network("store down"));
    EXPECT_EQ(writes(), 0u);
}

TEST_F(CalendarWritingTest, Updates) {
    auto p = full(std::make_shared<MemoryStore>());
    // Each event departs from the plain one in a single respect, so each refusal below has one
    // cause. E-nokey has no isOrganizer member at all, because the null removes it.
    Value list = Value::array(
        {existing_event("E-1"), existing_event("E-other", parse_json(R"({"isOrganizer": false})")),
         existing_event("E-nokey", parse_json(R"({"isOrganizer": null})")),
         existing_event("E-series", parse_json(R"({"type": "seriesMaster"})")),
         existing_event("E-meeting", parse_json(R"({"attendees": [{"emailAddress":
             {"address": "bo@example.test"}}]})"))});
    calendars(list);
    std::string rendered;
    // The description equals the rich body's rendering and the location its name: both kept.
    auto kept = rt_.block_on(
        p->save_event(ref("C-team"), vevent("u-1", "DESCRIPTION:Agenda\r\nLOCATION:Kamer 4\r\n"),
                      ref("E-1"), false));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->remote_id, "E-1");
    // The returned reference must carry the change key from after the write; with the old one, the
    // caller's next guarded write would end in Conflict.
    EXPECT_NE(kept->remote_rev, std::optional<std::string>("EZold"));
    // The log has to be rendered before the next script() call, which starts a new one.
    rendered += "## unchanged description\n" + render_writes(fixture_->log(rt_));
    // A changed one replaces them with plain text; the occurrence marker may stay on an update.
    script();
    auto changed = rt_.block_on(p->save_event(
        ref("C-team"),
        vevent("u-1",
               "DESCRIPTION:Nieuw\r\nLOCATION:Zaal\r\nX-QUILLMERE-GRAPH-OCCURRENCE:TRUE\r\n"),
        ref("E-1"), false));
    ASSERT_TRUE(changed) << changed.error().message();
    rendered += "## changed description\n" + render_writes(fixture_->log(rt_));
    expect_file("event_update.http", rendered);

    struct Case {
        const char* name;
        RemoteRef existing;
        bool notify;
        ProviderError error;
    };
    // E-nokey holds the key EZold, so EZstale fails the comparison after the fetch. E-gone is
    // absent from the scenario, and unlike a deletion an update of a missing event is an error.
    // All rows are settled without a PATCH.
    const std::vector<Case> cases{
        {"attendee-owned", ref("E-other"), false,
         ProviderError::unsupported("Microsoft series or attendee-owned event editing")},
        {"series", ref("E-series"), false,
         ProviderError::unsupported("Microsoft series or attendee-owned event editing")},
        {"meeting without notice", ref("E-meeting"), false,
         ProviderError::unsupported("Microsoft cannot suppress meeting updates")},
        {"another revision", ref("E-nokey", "EZstale"), false, ProviderError::conflict()},
        {"gone", ref("E-gone"), false, ProviderError::not_found()},
    };
    for (const auto& c : cases) {
        script();
        auto written =
            rt_.block_on(p->save_event(ref("C-team"), vevent("u-1"), c.existing, c.notify));
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), c.error) << c.name;
        EXPECT_EQ(writes(), 0u) << c.name;
    }
    // A missing "isOrganizer" is no refusal; a change made meanwhile answers 412.
    script(R"([{"method": "PATCH", "status": 412, "json": {"error": {"code":
               "ErrorIrresolvableConflict", "message": "m"}}}])");
    // EZold matches the fetched key, so the provider's own check passes and the PATCH goes out, as
    // the count of one shows. The 412 is the second guard, for a change made between the fetch and
    // the write, and gives the same Conflict as the first.
    EXPECT_EQ(
        rt_.block_on(p->save_event(ref("C-team"), vevent("u-1"), ref("E-nokey", "EZold"), false))
            .error(),
        ProviderError::conflict());
    EXPECT_EQ(writes(), 1u);
    script();
    EXPECT_TRUE(rt_.block_on(p->save_event(ref("C-team"), vevent("u-1"), ref("E-nokey"), false)));
}

// Deletions fetch the event first, to check its revision and attendees, while replies go out
// directly. The refused deletions come first and must leave the events in place for the successful
// ones.
TEST_F(CalendarWritingTest, DeletionAndReplies) {
    auto p = full(std::make_shared<MemoryStore>());
    Value meeting_attendees =
        parse_json(R"({"attendees": [{"emailAddress": {"address": "bo@example.test"}}]})");
    // E-empty has an attendee list with nobody in it. It must count as an ordinary appointment,
    // deletable without notice, unlike E-meet.
    calendars(Value::array({existing_event("E-1"), existing_event("E-2"),
                            existing_event("E-meet", meeting_attendees),
                            existing_event("E-empty", parse_json(R"({"attendees": []})"))}));
    std::string rendered;
    // Gone already: success after the fetch, no DELETE.
    EXPECT_TRUE(rt_.block_on(p->delete_event(ref("E-gone"), false)));
    EXPECT_EQ(writes(), 0u);
    // Another revision: Conflict, no DELETE.
    EXPECT_EQ(rt_.block_on(p->delete_event(ref("E-1", "EZstale"), false)).error(),
              ProviderError::conflict());
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(rt_.block_on(p->delete_event(ref("E-meet"), false)).error(),
              ProviderError::unsupported("Microsoft cannot suppress meeting cancellation"));
    EXPECT_EQ(writes(), 0u);
    // Leaves the reads of the refused attempts behind, so the rendered section starts with the
    // four deletions that succeed.
    script();
    EXPECT_TRUE(rt_.block_on(p->delete_event(ref("E-1", "EZold"), false)));
    EXPECT_TRUE(rt_.block_on(p->delete_event(ref("E-2"), false)));
    EXPECT_TRUE(rt_.block_on(p->delete_event(ref("E-empty"), false)));
    EXPECT_TRUE(rt_.block_on(p->delete_event(ref("E-meet"), true)));
    EXPECT_EQ(events(), 0u);
    rendered += "## deletions\n" + render_writes(fixture_->log(rt_));

    // The deletions removed E-1, so the scenario is loaded again. This also starts a new log,
    // without which the check for no reads below would see the fetches made by the deletions.
    calendars(Value::array({existing_event("E-1")}));
    EXPECT_TRUE(rt_.block_on(
        p->reply_to_invitation(ref("E-1"), cp::ParticipationStatus::Accepted, std::nullopt)));
    // The three replies cover the forms a comment can take: none, one with quotes that must be
    // escaped in the JSON body, and an empty string.
    EXPECT_TRUE(rt_.block_on(
        p->reply_to_invitation(ref("E-1"), cp::ParticipationStatus::Declined, "Helaas \"niet\"")));
    EXPECT_TRUE(
        rt_.block_on(p->reply_to_invitation(ref("E-1"), cp::ParticipationStatus::Tentative, "")));
    // Never fetched first: an unknown event fails with the answer to the reply itself.
    EXPECT_EQ(rt_.block_on(p->reply_to_invitation(ref("E-gone"), cp::ParticipationStatus::Accepted,
                                                  std::nullopt))
                  .error(),
              ProviderError::not_found());
    EXPECT_TRUE(read_targets(fixture_->log(rt_)).empty());
    rendered += "## replies\n" + render_writes(fixture_->log(rt_));
    script();
    // These two statuses are not answers that can be sent, so they are refused locally. The zero
    // request count below covers them and the empty event id together.
    for (auto status : {cp::ParticipationStatus::NeedsAction, cp::ParticipationStatus::Delegated})
        EXPECT_EQ(rt_.block_on(p->reply_to_invitation(ref("E-1"), status, std::nullopt)).error(),
                  ProviderError::unsupported("Microsoft participation status"));
    EXPECT_EQ(rt_.block_on(p->reply_to_invitation(ref(""), cp::ParticipationStatus::Accepted,
                                                  std::nullopt))
                  .error(),
              lib::invalid_response_error());
    EXPECT_EQ(fixture_->requests(rt_), 0u);
    expect_file("event_delete_reply.http", rendered);
}

// An import first looks on the service for an event with the same UID and falls back on the
// creation record only if none is found. That order explains the receipt kinds: Existing for an
// event found, Created for a new one or one answered from the record.
TEST_F(CalendarWritingTest, Imports) {
    auto store = std::make_shared<MemoryStore>();
    auto p = full(store);
    calendars();
    // The apostrophe in the UID is deliberate: the lookup places the UID in a quoted filter
    // string, where an apostrophe must be doubled.
    const std::string text = vevent("it's-1", "DESCRIPTION:Geïmporteerd\r\n");
    auto first = rt_.block_on(p->import_event(ref("C-team"), text, "it's-1"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind(), cp::ImportReceipt::Kind::Created);
    const auto targets = read_targets(fixture_->log(rt_));
    ASSERT_EQ(targets.size(), 1u);
    // Decoded, the filter ends in ep/value eq 'it''s-1', which appears here as %27it%27%27s-1%27.
    // With a single apostrophe the string would end after "it" and the filter would be malformed.
    EXPECT_EQ(targets[0],
              "/v1.0/me/calendars/C-team/events?%24filter=singleValueExtendedProperties%2FAny%28ep%"
              "3A+ep%2Fid+eq+%27String+%7Bbf1f8742-cb4b-4b2b-b350-55902e4712b9%7D+Name+"
              "QuillmereCalendarUid%27+and+ep%2Fvalue+eq+%27it%27%27s-1%27%29&%24select=id%"
              "2CchangeKey");
    std::string rendered = "## first import\n" + render_writes(fixture_->log(rt_));
    expect_file("event_import.http", rendered);

    // Imported before: the event found, nothing written.
    script();
    auto again = rt_.block_on(p->import_event(ref("C-team"), text, "it's-1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(again->remote(), first->remote());
    EXPECT_EQ(writes(), 0u);

    // The user deleted it: the creation record answers, nothing is created again; a changed
    // text for that UID is a conflict.
    ASSERT_TRUE(rt_.block_on(p->delete_event(first->remote(), false)));
    script();
    // The lookup finds nothing now, so the record with its matching hash supplies the first
    // reference. Created here does not mean that the event still exists: the event count below is
    // zero.
    auto after_delete = rt_.block_on(p->import_event(ref("C-team"), text, "it's-1"));
    ASSERT_TRUE(after_delete);
    EXPECT_EQ(after_delete->kind(), cp::ImportReceipt::Kind::Created);
    EXPECT_EQ(after_delete->remote(), first->remote());
    EXPECT_EQ(rt_.block_on(p->import_event(ref("C-team"), vevent("it's-1", "", "Anders"), "it's-1"))
                  .error(),
              ProviderError::conflict());
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(events(), 0u);

    // Refused before any request.
    script();
    // The UID passed beside the text must equal the one inside it, including case.
    EXPECT_EQ(rt_.block_on(p->import_event(ref("C-team"), text, "IT'S-1")).error(),
              lib::invalid_response_error());
    // import_event takes no notify argument, so a meeting cannot be imported on the condition that
    // invitations are sent, and attendees are refused outright.
    EXPECT_EQ(
        rt_.block_on(p->import_event(ref("C-team"),
                                     vevent("u-m", "ATTENDEE:mailto:bo@example.test\r\n"), "u-m"))
            .error(),
        ProviderError::unsupported("Microsoft calendar import cannot suppress invitations"));
    EXPECT_EQ(fixture_->requests(rt_), 0u);

    // The answer to an import's creation is lost: the next import finds the event it made.
    calendars();
    script(R"([{"method": "POST", "drop": true}])");
    const std::string lost = vevent("u-lost-import");
    EXPECT_EQ(rt_.block_on(p->import_event(ref("C-team"), lost, "u-lost-import")).error(),
              ProviderError::protocol(desktop::kChangeUnconfirmed));
    auto found = rt_.block_on(p->import_event(ref("C-team"), lost, "u-lost-import"));
    ASSERT_TRUE(found) << found.error().message();
    // The kind is Existing although the first import made the event, because the lookup answers
    // before the marker is considered. One write over both imports shows that nothing was sent
    // twice.
    EXPECT_EQ(found->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(found->remote().remote_id, "AAMkAGI2-evt-new01_=");
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(events(), 1u);

    // Two events carry the UID: Conflict.
    Value twins = Value::array();
    // Both events store the same UID in the extended property that the lookup filters on. With two
    // matches there is no telling which is the earlier copy, so the import must not pick one.
    for (const char* id : {"E-a", "E-b"})
        twins.push_back(existing_event(
            id,
            Value{{"singleValueExtendedProperties",
                   Value::array({Value{{"id", calendar::kUidProperty}, {"value", "u-twin"}}})}}));
    calendars(twins);
    EXPECT_EQ(rt_.block_on(p->import_event(ref("C-team"), vevent("u-twin"), "u-twin")).error(),
              ProviderError::conflict());
    // One without a usable id.
    script(R"([{"path": "/v1.0/me/calendars/C-team/events", "json": {"value": [{"id": ""}]}}])");
    // The scripted lookup answer contains a match whose id is empty. It must be an error: treating
    // it as no match would create a second copy, and returning it would give a reference to
    // nothing.
    EXPECT_EQ(rt_.block_on(p->import_event(ref("C-team"), vevent("u-x"), "u-x")).error(),
              lib::invalid_response_error());
}

}  // namespace
}  // namespace quillmere::graph::testing
