/*
 * Checks how an iCalendar text becomes an event row, and when a save or an import adds a row,
 * reuses one or fails. A table of cases covers the choice by UID and by the existing reference,
 * with a fresh calendar for each. The other tests look at what the row holds after parsing: the
 * fields of the master, UTC times, the recurrence rule and the time zone. They read columns
 * directly for these, and use export and listing to show that the text and the series can be found
 * again.
 */
#include <gtest/gtest.h>

#include "collections_fixture.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::provider::ProviderResult;
using contracts::provider::TimeRange;

class EventUpsertTest : public CollectionsFixture {
  protected:
    // Scheduling is fixed at false here, so a test that needs the flag must call save_event
    // itself. The receipt is always built as Created, even if the save reused a row.
    ProviderResult<ImportReceipt> save(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing = std::nullopt) {
        auto saved = run(
            local().save_event(std::move(calendar), std::move(ical), std::move(existing), false));
        if (!saved)
            return std::unexpected(saved.error());
        return ImportReceipt::created(*saved);
    }
    // The uid is what the caller expects to find in the text; a text with another UID is an error
    // and not a new event.
    ProviderResult<ImportReceipt> import(RemoteRef calendar, std::string ical, std::string uid) {
        return run(local().import_event(std::move(calendar), std::move(ical), std::move(uid)));
    }

    std::int64_t rows(std::int64_t calendar_id) {
        return query<std::int64_t>("SELECT count(*) FROM events WHERE calendar_id=?1", calendar_id);
    }
    // Only the row id is bound. The name becomes part of the statement, so it has to be a literal
    // column name from the events table.
    template <class T>
    T column(std::string_view name, const RemoteRef& event) {
        return query<T>(fmt::format("SELECT {} FROM events WHERE id=?1", name), row_id(event));
    }
};

// Each case runs in a calendar of its own that already holds the event "base".
TEST_F(EventUpsertTest, DecisionTable) {
    enum class Existing { None, Base, Elsewhere, NotARowId, NoRow };
    enum class Answer { NewRow, BaseRow };
    // The presence of uid selects an import, in which case existing and scheduling play no part.
    // The default of one row stands for the base event alone.
    struct Case {
        std::string_view name;
        std::string text;
        Existing existing = Existing::None;
        std::optional<std::string> uid{};  // an import's UID
        bool scheduling = false;
        std::variant<Answer, ProviderError> answer;
        std::int64_t rows_after = 1;
    };
    // base and base_changed have the same UID but different texts, so their blobs differ. fresh
    // takes the default times of the helper and differs from base only in its UID.
    const std::string base = one_event("base@example.org");
    const std::string base_changed =
        one_event("base@example.org", "20260302T090000Z", "20260302T100000Z", "SUMMARY:New\r\n");
    const std::string fresh = one_event("fresh@example.org");
    // The values are positional, so the false for scheduling has to be written out to get to the
    // answer. The last row joins the flag with text that cannot be parsed: its error shows which
    // of the two checks comes first.
    const Case cases[] = {
        {"save of a new UID", fresh, Existing::None, {}, false, Answer::NewRow, 2},
        {"the same VEVENT again", base, Existing::None, {}, false, Answer::BaseRow},
        {"a changed VEVENT of the UID", base_changed, Existing::None, {}, false, Answer::BaseRow},
        {"a replacement of existing", base_changed, Existing::Base, {}, false, Answer::BaseRow},
        {"existing, another UID", fresh, Existing::Base, {}, false, ProviderError::conflict()},
        {"existing in another calendar", base, Existing::Elsewhere, {}, false, kDenied},
        {"existing, not a row id",
         base,
         Existing::NotARowId,
         {},
         false,
         ProviderError::not_found()},
        {"existing, no such row", base, Existing::NoRow, {}, false, ProviderError::not_found()},
        {"import of a new UID", fresh, Existing::None, "fresh@example.org", false, Answer::NewRow,
         2},
        {"import of a present UID", base_changed, Existing::None, "base@example.org", false,
         Answer::BaseRow},
        {"import with a wrong UID", fresh, Existing::None, "base@example.org", false,
         ProviderError::protocol("Event UID mismatch")},
        {"two UIDs",
         fixture_text("two-uids.ics"),
         Existing::None,
         {},
         false,
         ProviderError::protocol("A provider item must contain one event UID")},
        {"not iCalendar",
         "BEGIN:VCARD\r\nEND:VCARD\r\n",
         Existing::None,
         {},
         false,
         ProviderError::protocol("Expected one complete VCALENDAR")},
        {"scheduling, refused before parsing",
         "not iCalendar",
         Existing::None,
         {},
         true,
         ProviderError::unsupported("Local scheduling")},
    };
    // The event in this calendar is the valid row in the wrong place for the Elsewhere case, so it
    // has to exist before the loop starts.
    add_calendar("elsewhere");
    auto elsewhere = save(ref("elsewhere"), one_event("far@example.org"));
    ASSERT_TRUE(elsewhere);
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = fmt::format("case-{}", n++);
        add_calendar(name);
        auto first = save(ref(name), base);
        ASSERT_TRUE(first);
        const RemoteRef base_ref = first->remote();
        // The blob is keyed by its hash, so comparing the digest before and after is enough to
        // tell whether the row points to another text.
        const auto base_digest = column<store::sqlite::Bytes>("ical_blob_hash", base_ref);

        std::optional<RemoteRef> existing;
        switch (c.existing) {
            case Existing::None:
                break;
            case Existing::Base:
                existing = base_ref;
                break;
            case Existing::Elsewhere:
                existing = elsewhere->remote();
                break;
            case Existing::NotARowId:
                // The first value fails as a number and the next one, 999999, as a row. Neither
                // may fall back to looking the event up by its UID, although the text carries the
                // UID of base.
                existing = ref("x1");
                break;
            case Existing::NoRow:
                existing = ref("999999");
                break;
        }
        // The lambda is called at once and passes the case's own scheduling flag, which the save
        // helper cannot do. Its explicit return type lets both the error and the receipt convert
        // to the type of the other branch.
        ProviderResult<ImportReceipt> answer =
            c.uid ? import(ref(name), c.text, *c.uid) : [&]() -> ProviderResult<ImportReceipt> {
            auto saved = run(local().save_event(ref(name), c.text, existing, c.scheduling));
            if (!saved)
                return std::unexpected(saved.error());
            return ImportReceipt::created(*saved);
        }();

        if (const auto* error = std::get_if<ProviderError>(&c.answer)) {
            EXPECT_EQ(answer, std::unexpected(*error)) << c.name;
        } else if (std::get<Answer>(c.answer) == Answer::BaseRow) {
            // An import that meets a present UID answers Existing. A save that reuses the row is
            // wrapped as Created, so there the equal reference is the real check.
            const auto kind =
                c.uid ? ImportReceipt::existing(base_ref) : ImportReceipt::created(base_ref);
            EXPECT_EQ(answer, kind) << c.name;
        } else {
            // The test stops here on an error, since the lines below read the receipt.
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
            EXPECT_EQ(answer->kind(), ImportReceipt::Kind::Created) << c.name;
            EXPECT_NE(answer->remote(), base_ref) << c.name;
            EXPECT_EQ(answer->remote().remote_id,
                      std::to_string(column<std::int64_t>("id", answer->remote())));
            EXPECT_FALSE(answer->remote().remote_rev) << c.name;
        }
        EXPECT_EQ(rows(calendar_row(name)), c.rows_after) << c.name;
        // Only a save that replaces base may touch its row.
        const bool replaced = !c.uid && std::holds_alternative<Answer>(c.answer) &&
                              std::get<Answer>(c.answer) == Answer::BaseRow && c.text != base;
        // Saving the identical text answers with the base row but keeps its digest, which is why
        // the flag also asks whether the text differs from base. An import of base_changed leaves
        // the digest alone as well.
        EXPECT_EQ(column<store::sqlite::Bytes>("ical_blob_hash", base_ref) != base_digest, replaced)
            << c.name;
    }
}

TEST_F(EventUpsertTest, ImportTwiceStoresOnceAndRewritesNothing) {
    const std::string text = fixture_text("master-override.ics");
    auto first = import(calendar(), text, "series-1@example.org");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind(), ImportReceipt::Kind::Created);
    const auto digest = column<store::sqlite::Bytes>("ical_blob_hash", first->remote());
    // The title is changed behind the provider's back. If the second import wrote the row again,
    // the title from the text would replace "marked".
    exec("UPDATE events SET title='marked'");

    auto second = import(calendar(), text, "series-1@example.org");
    EXPECT_EQ(second, ImportReceipt::existing(first->remote()));
    EXPECT_EQ(column<std::string>("title", first->remote()), "marked");
    // A count of 1 shows that the second import did not take another reference to the same blob,
    // which a later delete would leave behind.
    EXPECT_EQ(query<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1", digest), 1);
    EXPECT_EQ(rows(calendar_row()), 1);
}

TEST_F(EventUpsertTest, MasterWithOverrideIsOneRowHoldingTheWholeText) {
    const std::string text = fixture_text("master-override.ics");
    auto saved = save(calendar(), text);
    ASSERT_TRUE(saved) << saved.error().message();
    const RemoteRef master = saved->remote();
    EXPECT_EQ(rows(calendar_row()), 1);
    // The override comes first in the text; the row is the master's.
    EXPECT_EQ(column<std::string>("title", master), "Review");
    EXPECT_EQ(column<std::string>("description", master), "Weekly, with notes");
    EXPECT_EQ(column<std::string>("location", master), "Room 4");
    // An empty recurrence id marks the row as the series and not as one occurrence of it.
    EXPECT_EQ(column<std::optional<std::string>>("recurrence_id", master), std::nullopt);
    EXPECT_EQ(column<std::optional<std::string>>("rrule", master), "FREQ=WEEKLY;COUNT=4");
    // This is 2026-03-01 09:00 UTC, the start of the master. Taking the first VEVENT in the text
    // would give the override's time.
    EXPECT_EQ(column<std::int64_t>("start_utc", master), 1772355600);
    EXPECT_EQ(run(local().export_event(master)), text);

    // The override alone is its own row, its recurrence id in UTC.
    auto override_only = save(calendar(), fixture_text("override-only.ics"));
    ASSERT_TRUE(override_only) << override_only.error().message();
    const RemoteRef occurrence = override_only->remote();
    EXPECT_NE(occurrence, master);
    EXPECT_EQ(rows(calendar_row()), 2);
    // The recurrence id keeps the slot the occurrence had in the series, 09:00 UTC on 15 March,
    // while start_utc below holds the time it was moved to, 13:00 UTC on the same day.
    EXPECT_EQ(column<std::optional<std::string>>("recurrence_id", occurrence),
              "2026-03-15T09:00:00+00:00");
    EXPECT_EQ(column<std::optional<std::string>>("tz", occurrence), "Europe/Amsterdam");
    EXPECT_EQ(column<std::int64_t>("start_utc", occurrence), 1773579600);  // 13:00Z
    // The export is repeated after the second save to show that storing the occurrence did not
    // alter the text of the master.
    EXPECT_EQ(run(local().export_event(master)), text);
}

TEST_F(EventUpsertTest, TimesAsTheReaderResolvesThem) {
    struct Case {
        std::string_view name;
        std::string text;
        std::int64_t start;
        std::int64_t end;
        bool all_day;
    };
    // 1772323200 is midnight UTC on 1 March 2026. The floating event starts 32400 seconds later,
    // at 09:00, and lasts 3600 seconds. The date event ends 86400 seconds after midnight, because
    // the end date of an iCalendar event is exclusive: 1 to 2 March is one day.
    const Case cases[] = {
        {"floating time read as UTC", fixture_text("floating.ics"), 1772355600, 1772359200, false},
        {"a date", one_event("day@example.org", "20260301", "20260302"), 1772323200, 1772409600,
         true},
    };
    for (const auto& c : cases) {
        auto saved = save(calendar(), c.text);
        ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
        EXPECT_EQ(column<std::int64_t>("start_utc", saved->remote()), c.start) << c.name;
        EXPECT_EQ(column<std::int64_t>("end_utc", saved->remote()), c.end) << c.name;
        EXPECT_EQ(column<bool>("all_day", saved->remote()), c.all_day) << c.name;
    }
}

// The rule comes from the parsed VEVENT: folding joined, any letter case, parameters allowed;
// the time zone's rules are not the event's.
TEST_F(EventUpsertTest, TheRuleOfTheEventItself) {
    const std::string folded = fixture_text("folded-rrule.ics");
    const std::string rule_lines =
        "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;\r\n UNTIL=20261231T230000Z\r\n";
    // The lines must be present before they are erased: with npos as the position, erase would
    // throw std::out_of_range and hide the real cause.
    ASSERT_NE(folded.find(rule_lines), std::string::npos);
    std::string zone_rules_only = folded;
    // Only the event's own rule is cut out, across its fold, and the rest of the text stays as it
    // was. The expected rule is then none.
    zone_rules_only.erase(zone_rules_only.find(rule_lines), rule_lines.size());
    // Puts one extra line into an otherwise plain event, so that the spelling of that line is the
    // only thing under test.
    const auto with = [](std::string_view uid, std::string_view line) {
        return one_event(uid, "20260105T090000Z", "20260105T093000Z", fmt::format("{}\r\n", line));
    };
    // In the first case the line break and the one space after it vanish, so UNTIL follows the
    // semicolon directly. The parameter X-A=1 and the lowercase property name must not show in the
    // stored rule.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {folded, "FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20261231T230000Z"},
        {zone_rules_only, std::nullopt},
        {with("plain@example.org", "RRULE:FREQ=WEEKLY"), "FREQ=WEEKLY"},
        {with("param@example.org", "RRULE;X-A=1:FREQ=DAILY"), "FREQ=DAILY"},
        {with("lower@example.org", "rrule:FREQ=DAILY"), "FREQ=DAILY"},
        {one_event("none@example.org"), std::nullopt},
    };
    for (const auto& [text, rule] : cases) {
        // The first two texts carry the same UID, so without this the second save would replace
        // the first row instead of starting from an empty table.
        exec("DELETE FROM events");
        auto saved = save(calendar(), text);
        ASSERT_TRUE(saved) << text << saved.error().message();
        EXPECT_EQ(column<std::optional<std::string>>("rrule", saved->remote()), rule) << text;
    }

    // A series whose first instance lies before the window still shows in it.
    exec("DELETE FROM events");
    auto series = save(calendar(), folded);
    ASSERT_TRUE(series);
    EXPECT_EQ(column<std::optional<std::string>>("tz", series->remote()), "Europe/Amsterdam");
    // The rule runs on Mondays, Wednesdays and Fridays until the end of December, so it falls on
    // 1, 3 and 6 July within this window. The listing still returns one item, the stored series,
    // and not one for each instance.
    const TimeRange july{std::chrono::sys_days{std::chrono::year{2026} / 7 / 1},
                         std::chrono::sys_days{std::chrono::year{2026} / 7 / 8}};
    auto listed = run(local().list_events(calendar(), std::nullopt, july));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->changed.size(), 1U);
    EXPECT_EQ(listed->changed[0].remote, series->remote());
}

TEST_F(EventUpsertTest, CalendarsThatCannotTakeTheEvent) {
    add_calendar("read-only", false);
    const std::string text = one_event("a@example.org");
    // The same read-only calendar is tried by both paths, since a save and an import must each be
    // refused.
    EXPECT_EQ(save(ref("read-only"), text).error(), kDenied);
    EXPECT_EQ(import(ref("read-only"), text, "a@example.org").error(), kDenied);
    // The calendar is looked up within the own account and is not found. In the next two calls one
    // reference names another account, and that is denied whether it is the calendar or the
    // existing event.
    EXPECT_EQ(save(ref("missing"), text).error(), ProviderError::not_found());
    EXPECT_EQ(save(foreign("calendar"), text).error(), kDenied);
    EXPECT_EQ(save(calendar(), text, foreign("1")).error(), kDenied);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM events"), 0);
    // Counting referenced blobs as well as events shows that no refused call stored the text and
    // then failed on the row.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM blobs WHERE refcount>0"), 0);
}

}  // namespace
}  // namespace quillmere::local::testing
