#include <gtest/gtest.h>

#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/store/records/task_record.hpp"
#include "record_test_support.hpp"

namespace {
// The text a store error carries: the JSON message or the fixed text.
std::string message_of(const quillmere::store::StoreError& e) {
    if (e.is(quillmere::store::StoreErrorKind::Json))
        return e.json_error().message;
    return std::string(e.text());
}
}  // namespace

namespace {

using namespace records_test;
namespace lib = quillmere::store::lib;
namespace rec = quillmere::store::records;

std::string replace(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

const std::string kEvent =
    R"({"id":"1","calendar_id":"2","remote":)" + kRef + R"(,"uid":"u","ical_blob_ref":)" +
    digest_text(32) +
    R"(,"title":"t","description":"","location":"","start":"2024-05-01T09:30:00.250Z","end":"2024-05-01T09:00:00Z","all_day":false,"tz":null,"recurrence":null,"recurrence_id":null,"master_id":null,"organizer":null,"attendees":[],"my_partstat":null,"reminders":[],"status":"Confirmed","transparency":"Busy","meet":null,"attachments":[],"etag":null,"os_index_state":null,"os_index_at":null})";

std::string event_without_optionals() {
    std::string text = kEvent;
    for (const char* m : {R"("tz":null,)", R"("recurrence":null,)", R"("recurrence_id":null,)",
                          R"("master_id":null,)", R"("organizer":null,)", R"("my_partstat":null,)",
                          R"("meet":null,)", R"("etag":null,)", R"("os_index_state":null,)",
                          R"(,"os_index_at":null)"})
        text = replace(text, m, "");
    return text;
}

TEST(EventRecord, CanonicalText) {
    EXPECT_EQ(rewrite<rec::Event>(kEvent), kEvent);
    EXPECT_EQ(rewrite<rec::Event>(event_without_optionals()), kEvent);
    const std::string full = replace(
        replace(
            replace(
                replace(
                    kEvent, R"("recurrence":null)",
                    R"("recurrence":{"rrule":null,"rdates":[],"exdates":["2024-05-02T09:30:00Z"]})"),
                R"("attendees":[])",
                R"("attendees":[{"address":{"name":null,"email":"a@x"},"role":"Chair","partstat":"Accepted","rsvp":true}])"),
            R"("reminders":[])", R"("reminders":[{"minutes_before":-15,"description":null}])"),
        R"("meet":null)", R"("meet":{"provider":"Tarvexo","url":"https://m","room_id":null})");
    EXPECT_EQ(rewrite<rec::Event>(full), full);
    // Members in any order, undeclared ones of any shape skipped.
    const std::string shuffled = R"({"colour":{"a":[1,{"b":null}]},)" +
                                 std::string(kEvent).substr(kEvent.find(R"("status")"));
    const std::string head = kEvent.substr(1, kEvent.find(R"("status")") - 1);
    EXPECT_EQ(rewrite<rec::Event>(shuffled.substr(0, shuffled.size() - 1) + "," +
                                  head.substr(0, head.size() - 1) + "}"),
              kEvent);
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    EXPECT_EQ(rewrite<rec::Event>(replace(kEvent, R"("etag":null)", R"("etag":null,"x":)" + deep)),
              kEvent);
    for (const char* malformed : {"[1,]", R"({"a" 1})", "tru"}) {
        auto read = cj::from_json<rec::Event>(
            replace(kEvent, R"("etag":null)", std::string(R"("etag":null,"x":)") + malformed));
        ASSERT_FALSE(read) << malformed;
        EXPECT_EQ(read.error().kind, cj::ErrorKind::Syntax) << malformed;
    }
    std::string out = "x";
    cj::from_json<rec::Event>(kEvent)->to_json(out);
    EXPECT_EQ(out, "x" + kEvent);
}

TEST(EventRecord, ReadingErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {replace(kEvent, R"("attendees":[],)", ""),
         "missing field `attendees` at line 1 column 547"},
        {replace(replace(kEvent, R"("id":"1",)", ""), R"("uid":"u",)", ""),
         "missing field `id` at line 1 column 543"},
        {replace(kEvent, R"("attendees":[])", R"("attendees":null)"),
         "invalid type: null, expected a sequence at line 1 column 404"},
        {replace(kEvent, R"("title":"t")", R"("title":"t","title":"t")"),
         "duplicate field `title` at line 1 column 201"},
        {replace(kEvent, R"("tz":null)", R"("tz":null,"tz":null)"),
         "duplicate field `tz` at line 1 column 319"},
        {replace(kEvent, R"("Confirmed")", R"("Maybe")"),
         "unknown variant `Maybe`, expected one of `Tentative`, `Confirmed`, `Cancelled` at "
         "line 1 column 453"},
        {replace(kEvent, R"("Confirmed")", R"("confirmed")"),
         "unknown variant `confirmed`, expected one of `Tentative`, `Confirmed`, `Cancelled` "
         "at line 1 column 457"},
        {replace(kEvent, R"("Confirmed")", "null"), "expected value at line 1 column 447"},
        {replace(kEvent, R"("recurrence":null)", R"("recurrence":{"rrule":"FREQ=DAILY"})"),
         "missing field `rdates` at line 1 column 350"},
        {replace(kEvent, R"("meet":null)", R"("meet":{"url":"u"})"),
         "missing field `provider` at line 1 column 498"},
        {replace(
             kEvent, R"("attendees":[])",
             R"("attendees":[{"address":{"email":"a"},"role":"chair","partstat":"Accepted","rsvp":true}])"),
         "unknown variant `chair`, expected one of `Chair`, `Required`, `Optional`, "
         "`NonParticipant` at line 1 column 440"},
        {replace(kEvent, R"("reminders":[])", R"("reminders":[[15]])"),
         "invalid length 1, expected struct Reminder with 2 elements at line 1 column 439"},
        {replace(kEvent, R"("reminders":[])", R"("reminders":[{"minutes_before":2147483648}])"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 463"},
        {R"("5")", "invalid type: string \"5\", expected struct Event at line 1 column 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<rec::Event>(c.text), c.error) << c.text;

    // The array form: 26 values, one short, one too many.
    auto event = cj::from_json<rec::Event>(kEvent);
    ASSERT_TRUE(event);
    std::string array =
        R"(["1","2",)" + kRef + R"(,"u",)" + digest_text(32) +
        R"(,"t","","","2024-05-01T09:30:00.250Z","2024-05-01T09:00:00Z",false,null,null,null,null,null,[],null,[],"Confirmed","Busy",null,[])";
    EXPECT_EQ(error_of<rec::Event>(array + ",null,null]"),
              "invalid length 25, expected struct Event with 26 elements at line 1 column 271");
    EXPECT_EQ(rewrite<rec::Event>(array + ",null,null,null]"), kEvent);
    EXPECT_EQ(error_of<rec::Event>(array + ",null,null,null,null]"),
              "trailing characters at line 1 column 277");
    auto partial = cj::from_json<rec::Event>(
        replace(replace(kEvent, R"("my_partstat":null)", R"("my_partstat":{"Declined":null})"),
                R"("Busy")", R"({"Busy":null})"));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->my_partstat, rec::ParticipationStatus::Declined);
}

TEST(EventRecord, EventTime) {
    using Time = std::optional<rec::EventTime>;
    struct Case {
        std::string text;
        std::string outcome;
    };
    const Case cases[] = {
        {"null", "null"},
        {R"({"Date":"2024-05-01"})", R"({"Date":"2024-05-01"})"},
        {R"({ "Date" : "tomorrow" })", R"({"Date":"tomorrow"})"},
        {R"({"Instant":"2024-05-01T11:30:00+02:00"})", R"({"Instant":"2024-05-01T09:30:00Z"})"},
        {R"({"Date":5})", "error: invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"Date":null})", "error: invalid type: null, expected a string at line 1 column 12"},
        {R"("Date")",
         "error: invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {R"("Later")",
         "error: unknown variant `Later`, expected `Date` or `Instant` at line 1 column 7"},
        {R"({"Date":"d","Instant":"2024-05-01T09:30:00Z"})",
         "error: expected value at line 1 column 11"},
        {R"({"Date":"d")", "error: EOF while parsing an object at line 1 column 11"},
        {"5", "error: expected value at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((rewrite_as<cj::Codec<Time>, Time>(c.text)), c.outcome) << c.text;
}

const std::string kTask =
    R"({"id":"1","list_id":"2","uid":"u","remote":)" + kRef + R"(,"vtodo_blob_ref":)" +
    digest_text(32) +
    R"(,"title":"t","description":"","start":null,"due":{"Date":"2024-05-01"},"tz":null,"status":"InProgress","percent_complete":150,"priority":0,"completed_at":null})";

TEST(TaskRecord, TextsAndErrors) {
    EXPECT_EQ(rewrite<rec::Task>(kTask), kTask);
    EXPECT_EQ(rewrite<rec::Task>(replace(replace(kTask, R"("start":null,)", R"("x":[],)"),
                                         R"(,"completed_at":null)", "")),
              kTask);
    struct Case {
        std::string from;
        std::string to;
        std::string error;
    };
    const Case cases[] = {
        {R"("percent_complete":150)", R"("percent_complete":256)",
         "invalid value: integer `256`, expected u8 at line 1 column 303"},
        {R"("percent_complete":150)", R"("percent_complete":-1)",
         "invalid value: integer `-1`, expected u8 at line 1 column 302"},
        {R"("percent_complete":150)", R"("percent_complete":42.0)",
         "invalid type: floating point `42.0`, expected u8 at line 1 column 304"},
        {R"("status":"InProgress")", R"("status":"inprogress")",
         "unknown variant `inprogress`, expected one of `NeedsAction`, `InProgress`, "
         "`Completed`, `Cancelled` at line 1 column 280"},
        {R"("status":"InProgress")", R"("status":"InProgress","status":"InProgress")",
         "duplicate field `status` at line 1 column 289"},
        {R"("status":"InProgress")", R"("status":7)", "expected value at line 1 column 269"},
        {R"("title":"t")", R"("title":null)",
         "invalid type: null, expected a string at line 1 column 191"},
        {R"("remote":)" + kRef + ",", "", "missing field `remote` at line 1 column 275"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<rec::Task>(replace(kTask, c.from, c.to)), c.error) << c.to;
    auto status =
        cj::from_json<rec::Task>(replace(kTask, R"("InProgress")", R"({"Cancelled":null})"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, rec::TaskStatus::Cancelled);
    EXPECT_EQ(error_of<rec::Task>(R"(["1","2","u",)" + kRef + "," + digest_text(32) +
                                  R"(,"t","",null,null,null,"Completed",1,0])"),
              "invalid length 13, expected struct Task with 14 elements at line 1 column 170");
    EXPECT_EQ(*lib::task_status_to_json(rec::TaskStatus::InProgress), R"("InProgress")");
    EXPECT_EQ(lib::task_status_to_json(rec::TaskStatus::NeedsAction)->size(), 13u);
}

std::string plan_with(std::size_t sources, std::string_view version = "1") {
    const std::string item = R"({"source":)" + kEvent + R"(,"step":"staged","attempts":0})";
    std::string text =
        std::string(R"({"version":)") + std::string(version) +
        R"(,"target":{"id":"5","account_id":"6","name":"n","colour":"#fff","remote":)" + kRef +
        R"(,"is_default":true,"can_write":true,"is_shared":false},"sources":[)";
    for (std::size_t i = 0; i < sources; ++i)
        text += (i ? "," : "") + item;
    return text + "]}";
}

TEST(CalendarPlan, ReadsWritesAndLimits) {
    const std::string canonical_item =
        R"({"source":)" + kEvent + R"(,"step":"staged","target":null,"error":null,"attempts":0})";
    const std::string canonical =
        R"({"version":1,"target":{"id":"5","account_id":"6","name":"n","colour":"#fff","remote":)" +
        kRef +
        R"(,"sync_token":null,"is_default":true,"can_write":true,"is_shared":false,"owner":null},"sources":[)" +
        canonical_item + "]}";
    auto plan = rec::EventTransferPlan::from_stored(plan_with(1));
    ASSERT_TRUE(plan) << message_of(plan.error());
    std::string out;
    plan->to_json(out);
    EXPECT_EQ(out, canonical);
    EXPECT_EQ(rewrite<rec::EventTransferPlan>(canonical), canonical);

    struct Stored {
        std::string text;
        std::string outcome;
    };
    const Stored stored[] = {
        {"{}", "missing field `version` at line 1 column 2"},
        {plan_with(1, "2"), "Unsupported calendar transfer"},
        {plan_with(0), "Unsupported calendar transfer"},
        {plan_with(256), "read"},
        {plan_with(257), "Unsupported calendar transfer"},
        {replace(plan_with(1), R"({"version":1,)", R"({"version":1,"extra":0,)"),
         "unknown field `extra`, expected one of `version`, `target`, `sources` at line 1 column "
         "20"},
        {replace(plan_with(1), R"("attempts":0)", R"("attempts":4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 813"},
        {replace(plan_with(1), R"(,"attempts":0)", ""),
         "missing field `attempts` at line 1 column 792"},
        {replace(plan_with(1), R"("staged")", R"("Staged")"),
         "unknown variant `Staged`, expected one of `staged`, `imported`, `verified`, "
         "`source_deleted`, `done`, `skipped` at line 1 column 791"},
        {replace(plan_with(1), R"("sources":[)", R"("sources":{"a":1},"x":[)"),
         "invalid type: map, expected a sequence at line 1 column 202"},
    };
    for (const auto& s : stored) {
        auto read = rec::EventTransferPlan::from_stored(s.text);
        EXPECT_EQ(read ? std::string("read") : message_of(read.error()), s.outcome)
            << s.text.substr(0, 120);
    }
    auto extra = rec::EventTransferPlan::from_stored(
        replace(plan_with(1), R"("is_shared":false)", R"("is_shared":false,"x":1)"));
    ASSERT_TRUE(extra);
    out.clear();
    extra->to_json(out);
    EXPECT_EQ(out, canonical);

    auto max_attempts = rec::EventTransferPlan::from_json(
        replace(plan_with(1), R"("attempts":0)", R"("attempts":4294967295)"));
    ASSERT_TRUE(max_attempts);
    EXPECT_EQ(max_attempts->sources[0].attempts, 4294967295u);

    std::string step;
    lib::write_item_state(rec::EventTransferStep::SourceDeleted, step);
    EXPECT_EQ(step, R"("source_deleted")");
    EXPECT_EQ(error_of<rec::EventTransferStep>(R"("source\u005fdeleted")"), "read");
    EXPECT_EQ(error_of<rec::EventTransferStep>(R"("\"done\"")"),
              "unknown variant `\"done\"`, expected one of `staged`, `imported`, `verified`, "
              "`source_deleted`, `done`, `skipped` at line 1 column 10");
}

}  // namespace
