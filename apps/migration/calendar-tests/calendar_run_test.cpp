// Calendars of a scripted source account migrated through the migration service into a JMAP
// calendars server (the scripted one: the real server at hand speaks another dialect). The
// destination is checked on the server's own stored objects, not through the provider.

#include <fstream>

#include "jmap_calendars.hpp"
#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/migration/verify/validate_plan.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

namespace cp = contracts::provider;
using migration::model::DataKind;
using migration::model::Selection;
using Value = jmap::testing::JmapCalendarsServer::Value;

// The scripted source for its own id, the real JMAP provider for every other account.
class MixedFactory final : public core::accounts::ProviderFactory {
  public:
    // The account id alone decides; the kind is ignored. Each request for the source's id gets the
    // same shared FakeAccount, so its calendar survives reconnects and later runs. Until
    // set_source has been called source_ is null, and every id gets a JMAP provider.
    std::expected<cp::ProviderHandle, CoreError> build_provider(
        LocalId id, core::accounts::SharedSettings settings, AccountKind) override {
        std::lock_guard lock(mutex_);
        if (source_ && id == source_->account())
            return source_;
        return jmap::make_jmap_provider(id, std::move(settings));
    }
    void set_source(std::shared_ptr<FakeAccount> source) {
        std::lock_guard lock(mutex_);
        source_ = std::move(source);
    }

  private:
    // Guards source_, which the test replaces through set_source while the service holds this same
    // factory and may be asking it for providers.
    std::mutex mutex_;
    std::shared_ptr<FakeAccount> source_;
};

// Wraps components into a whole iCalendar object. The body must be made of complete lines ending
// in CRLF, or END:VCALENDAR would be glued to its last line.
std::string calendar_text(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Old server//EN\r\n" + std::string(body) +
           "END:VCALENDAR\r\n";
}

// uid and title repeat what text already says, because the tests compare them with the server's
// objects without parsing iCalendar. A change to UID or SUMMARY in the text must be made here too.
struct SourceEvent {
    std::string uid;
    std::string title;
    std::string text;
};

// Three different shapes: a timed event in a named zone, a recurring one, and an all-day one with
// attendees and an alarm. The recurring event starts on Monday 5 January 2026 and repeats weekly;
// 12 January is moved from 08:00 to 09:00 UTC and 19 January is left out. Those two exceptions are
// what the first test counts as overrides.
std::vector<SourceEvent> source_events() {
    return {
        {"plain@old.test", "Dentist",
         calendar_text("BEGIN:VEVENT\r\nUID:plain@old.test\r\nDTSTAMP:20260101T000000Z\r\n"
                       "DTSTART;TZID=Europe/Berlin:20260302T090000\r\n"
                       "DTEND;TZID=Europe/Berlin:20260302T093000\r\nSUMMARY:Dentist\r\n"
                       "LOCATION:Main street 4\r\nEND:VEVENT\r\n")},
        {"weekly@old.test", "Stand-up",
         calendar_text("BEGIN:VEVENT\r\nUID:weekly@old.test\r\nDTSTAMP:20260101T000000Z\r\n"
                       "DTSTART:20260105T080000Z\r\nDURATION:PT15M\r\nSUMMARY:Stand-up\r\n"
                       "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO\r\nEXDATE:20260119T080000Z\r\n"
                       "X-OLD-SERVER-COLOUR:teal\r\nEND:VEVENT\r\n"
                       "BEGIN:VEVENT\r\nUID:weekly@old.test\r\nDTSTAMP:20260101T000000Z\r\n"
                       "RECURRENCE-ID:20260112T080000Z\r\nDTSTART:20260112T090000Z\r\n"
                       "DURATION:PT15M\r\nSUMMARY:Stand-up (late)\r\nEND:VEVENT\r\n")},
        {"meeting@old.test", "Planning",
         calendar_text("BEGIN:VEVENT\r\nUID:meeting@old.test\r\nDTSTAMP:20260101T000000Z\r\n"
                       "DTSTART;VALUE=DATE:20260410\r\nDTEND;VALUE=DATE:20260411\r\n"
                       "SUMMARY:Planning\r\nORGANIZER;CN=Ann:mailto:ann@old.test\r\n"
                       "ATTENDEE;CN=Bo;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bo@old.test\r\n"
                       "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Planning\r\n"
                       "TRIGGER:-PT30M\r\nEND:VALARM\r\nEND:VEVENT\r\n")},
    };
}

// Counts requests, not objects: one call creating three events counts once. A call that carries
// both create and update is counted under either member.
std::size_t count_calls(const Value& requests, std::string_view method, std::string_view member) {
    std::size_t n = 0;
    for (const auto& r : requests)
        if (r["method"] == method && r["arguments"].contains(member))
            ++n;
    return n;
}

class CalendarRunTest : public ServiceTest {
  protected:
    void SetUp() override {
        // The reset comes before the seeding, so calendar_id_ belongs to a calendar made on the
        // server in its fresh state.
        server_.reset();
        calendar_id_ = server_.seed_calendar(
            {{"name", "Work"}, {"myRights", {{"mayReadItems", true}, {"mayWriteAll", true}}}});
        // The fixture's usual options are kept except for the provider factory and the content
        // formats. The factory has no source yet when the service starts; accounts() adds it later
        // through the shared pointer.
        auto o = options();
        o.provider_factory = factory_;
        o.formats = formats::make_content_formats();
        auto started = runtime_.block_on(MigrationService::start(runtime_, std::move(o)));
        // ASSERT leaves SetUp here on failure, so the move from *started below never touches an
        // empty result.
        ASSERT_TRUE(started.has_value()) << started.error().message;
        service_ = std::move(*started);
    }

    // The scripted source with the calendar of `events`, and the destination on the server.
    std::pair<LocalId, LocalId> accounts(const std::vector<SourceEvent>& events) {
        const auto source_id =
            store_account(AccountKind::Imap, "old@old.test", "old", "old-secret");
        // The fake must carry the id that the store gave out, because MixedFactory compares
        // exactly that id. Another id would send the source account to the JMAP provider.
        auto source = std::make_shared<FakeAccount>(source_id, AccountKind::Imap);
        factory_->set_source(source);
        source->add_calendar("work", "Work");
        for (const auto& e : events)
            source->add_event("work", e.uid, e.text);
        const auto target =
            store_account(AccountKind::Tarvexo, "new@new.test", server_.kUser, server_.kPassword,
                          {{"jmap_session_url", server_.session_url()}});
        return {source_id, target};
    }

    // One run of the source calendar into the server's calendar, to its end.
    std::optional<migration::model::RunView> run_once(LocalId source, LocalId target) {
        // The checks in this function are EXPECT, not ASSERT, because googletest's fatal
        // assertions can only be used in functions returning void. An empty return value tells the
        // caller that no finished run is there to examine.
        auto catalog = await(service_->catalog(source, target));
        EXPECT_TRUE(catalog.has_value()) << (catalog ? "" : catalog.error().message);
        // The source calendar is matched by name and the destination by the server's id, so a
        // second destination calendar that is also called Work could not be picked by mistake.
        std::optional<Selection> selection;
        if (catalog)
            for (const auto& c : catalog->collections)
                if (c.kind == DataKind::Calendar && c.name == "Work")
                    for (const auto& d : catalog->destinations)
                        if (d.kind == DataKind::Calendar && d.remote.remote_id == calendar_id_)
                            selection = Selection{c.key, d.remote};
        EXPECT_TRUE(selection.has_value()) << "no calendar pair in the catalog";
        if (!selection)
            return std::nullopt;
        // The plan is built from the stored accounts and the catalog just read, and passes through
        // validate_plan before the journal accepts it as a run.
        auto source_account = await(service_->load_account(source));
        auto target_account = await(service_->load_account(target));
        auto plan = migration::verify::validate_plan(*source_account, *target_account, *catalog,
                                                     {*selection});
        EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().fmt());
        auto run = await(service_->journal().create_run(*plan));
        EXPECT_TRUE(run.has_value());
        ensure_task(*run);
        // This limit is real time, measured with the steady clock. The retry times below are
        // compared with clock_ instead, so moving clock_ forward uses up none of the 90 seconds.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::optional<migration::model::RunView> view;
        std::string last;
        // The loop follows the run through the journal only, looking every 20 ms. A failed read of
        // the view is not fatal; the next pass tries again.
        while (std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto current = await(service_->journal().run_view(*run));
            // The view is kept only once the run has stopped working, so a timeout leaves it
            // empty. Waiting has to count as working, or a run held for a retry would be taken as
            // ended here.
            if (current && !contracts::migration::is_working(current->state)) {
                view = *current;
                break;
            }
            if (!current)
                continue;
            // Kept only for the timeout message, so that a stuck run shows its last state and
            // detail.
            last = std::string(contracts::migration::state_name(current->state)) + ": " +
                   current->detail.value_or("");
            // A run held after a failure goes on once its retry time has come.
            if (current->state == contracts::migration::RunState::Waiting && current->retry_at)
                clock_->set_now(std::max(clock_->now_seconds(), *current->retry_at));
        }
        EXPECT_TRUE(view.has_value()) << "the run did not end; last " << last;
        // The journal can show the end of a run before its task has left the registry. Waiting for
        // an empty registry keeps a following run_once from overlapping this one.
        EXPECT_TRUE(wait_until([&] { return registry().empty(); }));
        // A count alone says little, so each failed item is reported with its recorded reason.
        if (view && view->counts.failed > 0) {
            auto failures = await(service_->journal().failures(*run));
            if (failures)
                for (const auto& f : *failures)
                    ADD_FAILURE() << f.reason;
        }
        return view;
    }

    jmap::testing::JmapCalendarsServer server_;
    std::string calendar_id_;
    // Shared with the service, which gets it in SetUp, so a source set later through this pointer
    // is seen by the running service.
    std::shared_ptr<MixedFactory> factory_ = std::make_shared<MixedFactory>();
};

TEST_F(CalendarRunTest, EveryEventArrivesOnceAndASecondRunWritesNothing) {
    const auto events = source_events();
    const auto [source_id, target] = accounts(events);

    auto first = run_once(source_id, target);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->state, contracts::migration::RunState::Completed);
    EXPECT_EQ(first->counts.total, events.size());
    EXPECT_EQ(first->counts.verified, events.size());
    EXPECT_EQ(first->counts.failed, 0u);

    // The server's own objects: one per UID, in the calendar, with its title; the recurring one
    // with its moved occurrence, the source's private property kept.
    const Value stored = server_.events();
    ASSERT_EQ(stored.size(), events.size()) << stored.dump();
    for (const auto& e : events) {
        std::size_t found = 0;
        for (const auto& [id, object] : stored.items()) {
            if (object.value("uid", "") != e.uid)
                continue;
            ++found;
            EXPECT_EQ(object.value("title", ""), e.title) << id;
            EXPECT_EQ(object["calendarIds"], Value({{calendar_id_, true}})) << id;
            if (e.uid == "weekly@old.test") {
                // Two entries are expected: the occurrence moved on 12 January and the one
                // excluded on 19 January.
                EXPECT_EQ(object["recurrenceOverrides"].size(), 2u) << object.dump();
                // The whole object is searched as text, so the test demands that the private
                // property survives without fixing where it is stored.
                EXPECT_NE(object.dump().find("X-OLD-SERVER-COLOUR"), std::string::npos);
            }
        }
        EXPECT_EQ(found, 1u) << e.uid;
    }
    // With three events this must be three, which also means that each create travels in a call of
    // its own.
    const auto creates = count_calls(server_.requests(), "CalendarEvent/set", "create");
    EXPECT_EQ(creates, events.size());

    // The second run is a new one in the journal with a catalog read afresh. It still counts all
    // three events, so the lack of further writes comes from finding them at the destination and
    // not from an empty selection.
    auto second = run_once(source_id, target);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->state, contracts::migration::RunState::Completed);
    EXPECT_EQ(second->counts.total, events.size());
    EXPECT_EQ(second->counts.failed, 0u);
    const Value after = server_.requests();
    // The server's request log goes on growing across both runs, so an unchanged total of three
    // means that the second run sent no create.
    EXPECT_EQ(count_calls(after, "CalendarEvent/set", "create"), creates);
    EXPECT_EQ(count_calls(after, "CalendarEvent/set", "update"), 0u);
    EXPECT_EQ(server_.events().size(), events.size());
}

TEST_F(CalendarRunTest, LostAnswersAfterWritesNeverDuplicate) {
    const auto events = source_events();
    const auto [source_id, target] = accounts(events);
    // The first create is stored but its answer is cut off; the second one's answer is a bare
    // 500 after it was stored.
    server_.script(Value::array({{{"method", "CalendarEvent/set"}, {"lose", "close"}},
                                 {{"method", "CalendarEvent/set"}, {"lose", "500"}}}));

    // run_once moves the test clock past each retry time, so the run can recover from both lost
    // answers without real waiting.
    auto run = run_once(source_id, target);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->state, contracts::migration::RunState::Completed);
    EXPECT_EQ(run->counts.total, events.size());
    EXPECT_EQ(run->counts.failed, 0u);
    const Value stored = server_.events();
    EXPECT_EQ(stored.size(), events.size()) << stored.dump();
    // The number of objects alone would also fit one event stored twice and another missing. Three
    // distinct UIDs among three objects exclude that.
    std::set<std::string> uids;
    for (const auto& [id, object] : stored.items())
        uids.insert(object.value("uid", ""));
    EXPECT_EQ(uids.size(), events.size());
    const Value requests = server_.requests();
    // The two events whose answers were lost must not be sent again: three create calls for three
    // events, not five.
    EXPECT_EQ(count_calls(requests, "CalendarEvent/set", "create"), events.size());
    // Each lost answer cost at least one more look for the UID, which found the stored event.
    std::size_t uid_queries = 0;
    for (const auto& r : requests)
        if (r["method"] == "CalendarEvent/query" && r["arguments"]["filter"].contains("uid"))
            ++uid_queries;
    // The lower bound is 3 + 2 = 5: one look for each event and one more for each lost answer. It
    // is not an exact number, because further looks do no harm.
    EXPECT_GE(uid_queries, events.size() + 2);
}

}  // namespace
}  // namespace quillmere::app::testing
