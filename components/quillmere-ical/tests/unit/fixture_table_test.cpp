// Every fixture of tests/fixtures with what the readers make of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ical_test_support.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::ical::transfer {
namespace {

using namespace test_support;
namespace json = contracts::json;

// "uid start end tzid" plus the flags that are set.
std::string brief(const ParsedEvent& e) {
    // Both times print as UTC instants, so an expected row shows the zone conversion already done:
    // the Berlin series stands at 09:00Z on 3 March and its April occurrence at 08:00Z, both 10:00
    // local. A missing tzid becomes "-", which keeps the four leading fields in place.
    std::string s = e.uid + " " + json::format_rfc3339(e.start) + " " +
                    json::format_rfc3339(e.end) + " " + e.tzid.value_or("-");
    if (e.all_day)
        s += " all-day";
    // This is the slot the override replaces, not its new time. In series-override-exdate.ics the
    // occurrence of 24 March starts at 10:00Z but carries rid=09:00Z, so a moved event shows both
    // instants.
    if (e.recurrence_id)
        s += " rid=" + json::format_rfc3339(*e.recurrence_id);
    if (e.series)
        s += " series";
    if (e.cancelled)
        s += " cancelled";
    // One flag covers two cases: exrule.ics sets it on the series event itself,
    // range-thisandfuture.ics on the override. The flags are appended in a fixed order and rows
    // are compared as whole strings, so changing the order or the spacing here breaks the table.
    if (e.range_or_exrule)
        s += " range-or-exrule";
    return s;
}

// Rows fill these members by position and leave out trailing ones, which then keep their defaults.
// A row that pins only a summary must still write {} and "" for the texts and the comparison
// refusal before it. Since several members are strings, a new member put in the middle would shift
// values without a compile error; add it at the end.
struct FixtureCase {
    const char* file = "";
    // Expected refusal of the reader ("" when it reads).
    std::string error{};
    // One brief() line per event, in the order the parser returns them. Rows with a refusal leave
    // it empty, and the test doesn't look at it for them.
    std::vector<std::string> events{};
    // Expected comparison texts, when the row pins them; or the refusal of the comparison.
    std::vector<std::string> texts{};
    // Empty means the comparison must succeed and find the resource equivalent to itself. This is
    // separate from the reader's refusal: exrule.ics parses, and only the comparison refuses it.
    std::string comparison_error{};
    // Expected summary and description of the first event, when the row pins them.
    std::string summary{};
    // An empty string here or in the summary means "not checked", so a row can't use it to demand
    // an empty value.
    std::string description{};
};

const std::vector<FixtureCase>& fixture_cases() {
    // Adjacent literals join into one string, and only a comma starts a new event. The first row
    // has five literals but three events, and the space before the closing quote of "Europe/Berlin
    // " is what separates the zone from "rid=". A comma lost between two events would merge them.
    static const std::vector<FixtureCase> cases = {
        {"series-override-exdate.ics",
         "",
         {"series-1 2025-03-03T09:00:00Z 2025-03-03T10:00:00Z Europe/Berlin series",
          "series-1 2025-03-24T10:00:00Z 2025-03-24T11:00:00Z Europe/Berlin "
          "rid=2025-03-24T09:00:00Z",
          "series-1 2025-04-07T08:00:00Z 2025-04-07T09:00:00Z Europe/Berlin "
          "rid=2025-04-07T08:00:00Z cancelled"}},
        {"floating-utc-tzid.ics",
         "",
         {"floating-1 2025-03-01T09:00:00Z 2025-03-01T09:30:00Z -",
          "utc-1 2025-03-01T09:00:00Z 2025-03-01T09:45:00Z -",
          "tzid-1 2025-03-01T14:00:00Z 2025-03-01T15:00:00Z America/New_York"}},
        {"tzid-quoted-windows.ics",
         "",
         {"windows-1 2025-03-01T08:00:00Z 2025-03-01T09:00:00Z Europe/Berlin"}},
        {"vtimezone-display-name.ics",
         "",
         {"display-1 2025-06-01T07:00:00Z 2025-06-01T08:00:00Z Europe/Berlin"}},
        {"vtimezone-custom-utc.ics",
         "",
         {"custom-utc-1 2025-03-01T09:00:00Z 2025-03-01T10:00:00Z Etc/UTC"}},
        {"vtimezone-london-rule.ics",
         "",
         {"london-1 2025-07-01T08:00:00Z 2025-07-01T09:00:00Z Europe/London"}},
        {"vtimezone-unsupported.ics", "Protocol: Unsupported iCalendar timezone"},
        {"vtimezone-duplicate.ics", "Protocol: Duplicate embedded calendar timezone"},
        // 02:30 does not exist that night: read with the offset before the gap.
        {"dst-gap-berlin.ics",
         "",
         {"gap-1 2025-03-30T01:30:00Z 2025-03-30T02:30:00Z Europe/Berlin"}},
        // 02:30 occurs twice: the earlier instant.
        {"dst-overlap-berlin.ics",
         "",
         {"overlap-1 2025-10-26T00:30:00Z 2025-10-26T01:30:00Z Europe/Berlin"}},
        {"fold-tab.ics",
         "",
         {"fold-tab-1 2025-03-01T09:00:00Z 2025-03-01T09:00:00Z -"},
         {},
         "",
         "Gevouwen met een tab",
         "abcdef"},
        {"fold-mid-utf8.ics",
         "",
         {"fold-utf8-1 2025-03-01T09:00:00Z 2025-03-01T09:00:00Z -"},
         {},
         "",
         "Caf\xC3\xA9 na\xC3\xAF\xE2\x82\xAC"},
        {"mixed-line-endings.ics",
         "",
         {"mixed-1 2025-03-01T09:00:00Z 2025-03-01T10:00:00Z -"},
         {},
         "",
         "Gemengde regeleinden"},
        {"attendees-rfc6868.ics",
         "",
         {"attendees-1 2025-03-01T09:00:00Z 2025-03-01T10:00:00Z -"},
         {R"(["attendees-1","Deelnemers","","","2025-03-01T09:00:00Z","2025-03-01T10:00:00Z",)"
          R"(false,null,false,{"email":"Anna@Example.test","name":"Anna de Vries"},)"
          R"(["{\"address\":{\"name\":\"Jan; met: tekens\",\"email\":\"jan@example.test\"},)"
          R"(\"role\":\"Optional\",\"partstat\":\"Tentative\",\"rsvp\":false}",)"
          R"("{\"address\":{\"name\":\"Piet \\\"de Baas\\\" ^1\\nBV\",)"
          R"(\"email\":\"piet@example.test\"},\"role\":\"Chair\",\"partstat\":\"Accepted\",)"
          R"(\"rsvp\":true}",)"
          R"("{\"address\":{\"name\":null,\"email\":\"zonder@example.test\"},)"
          R"(\"role\":\"Required\",\"partstat\":\"NeedsAction\",\"rsvp\":false}"],)"
          R"([],"Confirmed","Busy",null,[],null,null,[]])"}},
        {"alarms.ics",
         "",
         {"alarms-1 2025-03-01T09:00:00Z 2025-03-01T10:00:00Z -"},
         {R"(["alarms-1","Herinneringen","","","2025-03-01T09:00:00Z","2025-03-01T10:00:00Z",)"
          R"(false,null,false,null,[],)"
          R"([{"description":"Kwartier van tevoren","minutes_before":15},)"
          R"({"description":null,"minutes_before":-15},{"description":"Nu","minutes_before":0},)"
          R"({"description":null,"minutes_before":90}],"Confirmed","Busy",null,[],null,null,[]])"}},
        {"meeting-lines.ics",
         "",
         {"meeting-1 2025-03-01T09:00:00Z 2025-03-01T10:00:00Z -"},
         {R"(["meeting-1","Online overleg","","","2025-03-01T09:00:00Z","2025-03-01T10:00:00Z",)"
          R"(false,null,false,null,[],[],"Confirmed","Busy",)"
          R"({"provider":"Tarvexo","room_id":"abc-def","url":"https://meet.example.test/r/abc-def"},)"
          R"([],null,null,[]])"}},
        {"attach-inline.ics",
         "",
         {"attach-1 2025-03-01T09:00:00Z 2025-03-01T10:00:00Z -"},
         {R"(["attach-1","Bijlagen","","","2025-03-01T09:00:00Z","2025-03-01T10:00:00Z",)"
          R"(false,null,false,null,[],[],"Confirmed","Busy",null,)"
          R"([{"blob_ref":null,"content_id":null,"filename":"notitie.txt","mime_type":"text/plain",)"
          R"("part_id":"ical-attachment-0","size":0},)"
          R"({"blob_ref":null,"content_id":null,"filename":null,)"
          R"("mime_type":"application/octet-stream","part_id":"ical-attachment-1","size":0},)"
          R"({"blob_ref":null,"content_id":null,"filename":"notulen.pdf",)"
          R"("mime_type":"application/pdf","part_id":"ical-attachment-2","size":0}],null,null,)"
          R"(["d248585523ba205f85d98dde493c404efa9d4691cb4fd4a8d4c2265d0d724267",)"
          R"("2a489f76f1bf866c353038c30148ba5a7ad29af727bcd3f503ca0c835135ddde",)"
          R"("bfe14a62ceed70e99037a0a6007e4e7f24000b8eef5e4ac557d183b325890561"]])"}},
        {"exrule.ics",
         "",
         {"exrule-1 2025-03-03T09:00:00Z 2025-03-03T10:00:00Z - series range-or-exrule"},
         {},
         "Unsupported: Transferring this recurrence rule"},
        {"range-thisandfuture.ics",
         "",
         {"range-1 2025-03-03T09:00:00Z 2025-03-03T10:00:00Z - series",
          "range-1 2025-03-07T14:00:00Z 2025-03-07T15:00:00Z - rid=2025-03-07T09:00:00Z "
          "range-or-exrule"},
         {},
         "Unsupported: Transferring this recurrence rule"},
        {"all-day-multi.ics",
         "",
         {"all-day-1 2025-03-01T00:00:00Z 2025-03-03T00:00:00Z - all-day",
          "all-day-2 2025-03-10T00:00:00Z 2025-03-11T00:00:00Z - all-day",
          "all-day-3 2025-03-29T00:00:00Z 2025-03-31T00:00:00Z - all-day"}},
    };
    return cases;
}

TEST(IcalFixtures, EachFixtureGivesItsEventsOrRefusal) {
    for (const auto& c : fixture_cases()) {
        // All rows share one test, so the trace is what names the fixture in a failure message. A
        // failed ASSERT leaves the whole test and the later rows don't run; a failed EXPECT goes
        // on.
        SCOPED_TRACE(c.file);
        const std::string text = fixture(c.file);
        auto parsed = parse_event_calendar(text, utc_zone());
        if (!c.error.empty()) {
            // This must stop the test on failure, because calling error() on a result that holds a
            // value is undefined.
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(describe(parsed.error()), c.error);
            // A refused calendar has no value, so the checks below, which dereference it, must not
            // be reached.
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << describe(parsed.error());
        // The result keeps its input byte for byte, with folds and line endings as they were read.
        EXPECT_EQ(parsed->text, text);
        std::vector<std::string> events;
        for (const auto& e : parsed->events)
            events.push_back(brief(e));
        // Comparing whole vectors also catches a missing, extra or reordered event.
        EXPECT_EQ(events, c.events);
        if (!c.summary.empty()) {
            EXPECT_EQ(parsed->events[0].summary, c.summary);
        }
        if (!c.description.empty()) {
            EXPECT_EQ(parsed->events[0].description, c.description);
        }
        if (!c.texts.empty()) {
            auto texts = write_event_json(parsed->events);
            ASSERT_TRUE(texts.has_value()) << describe(texts.error());
            // The JSON is compared as text, so key order, spacing and explicit nulls count as well
            // as the values.
            EXPECT_EQ(*texts, c.texts);
        }
        // A resource compared with itself is equivalent, or refused for its series.
        auto same = event_model_from_resource(text, text);
        if (c.comparison_error.empty()) {
            ASSERT_TRUE(same.has_value()) << describe(same.error());
            // has_value() only says that a comparison was made; the verdict is the bool inside,
            // hence the dereference.
            EXPECT_TRUE(*same);
        } else {
            // A row with a comparison refusal expects no verdict at all, so even an answer of "not
            // equivalent" fails here.
            ASSERT_FALSE(same.has_value());
            EXPECT_EQ(describe(same.error()), c.comparison_error);
        }
    }
}

}  // namespace
}  // namespace quillmere::ical::transfer
