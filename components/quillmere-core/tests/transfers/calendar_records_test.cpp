#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/calendar_transfers/records.hpp"

namespace {

namespace ct = quillmere::core::calendar_transfers;
namespace cj = quillmere::contracts::json;

std::string fixture(std::string_view name) {
    std::ifstream in(std::filesystem::path(QUILLMERE_CORE_FIXTURE_DIR) / "calendar_transfers" /
                         std::string(name),
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

// `text` with the first `from` replaced by `to`; the fixture must hold `from`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The lines of `block` (CRLF-separated, `block` included once) moved behind `after`.
std::string moved_after(std::string text, std::string_view block, std::string_view after) {
    text = replaced(std::move(text), block, "");
    const auto at = text.find(after);
    EXPECT_NE(at, std::string::npos) << after;
    text.insert(at + after.size(), block);
    return text;
}

ct::ParsedCalendar parse(std::string_view text) {
    auto parsed = ct::check_resource_size(text);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message) << "\n" << text;
    return parsed ? std::move(*parsed) : ct::ParsedCalendar{};
}

std::string verdict(const std::expected<void, quillmere::core::CoreError>& compared) {
    return compared ? "faithful"
                    : std::string(quillmere::contracts::ipc::code_name(compared.error().code)) +
                          ": " + compared.error().message;
}

TEST(CalendarCopyComparison, FaithfulOrTheFirstDifference) {
    const auto series = fixture("series.ics");
    const auto single = fixture("single.ics");
    const std::string master_end = "END:VALARM\r\nEND:VEVENT\r\n";
    const std::string first_alarm =
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:First\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    const std::string override_block =
        series.substr(series.rfind("BEGIN:VEVENT\r\n"),
                      series.rfind("END:VCALENDAR") - series.rfind("BEGIN:VEVENT\r\n"));
    const std::string lost = std::string("Protocol: ") + std::string(ct::kNotPreserved);
    const std::vector<std::string> own = {"me@example.org", "Second@Example.org"};
    const std::string organizer_added = replaced(
        single, "SUMMARY:Dentist\r\n", "SUMMARY:Dentist\r\nORGANIZER:mailto:ME@Example.ORG\r\n");
    struct Case {
        const char* name;
        std::string source;
        std::string copy;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"the same text", series, series, "faithful"},
        {"attendees reordered", series,
         moved_after(series,
                     "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bob@"
                     "example.org\r\n",
                     "mailto:cas@example.org\r\n"),
         "faithful"},
        {"rule parts reordered", series,
         replaced(series, "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=10",
                  "RRULE:BYDAY=MO;COUNT=10;FREQ=WEEKLY"),
         "faithful"},
        {"exception dates reordered", series,
         replaced(series, "20240513T100000,20240520T100000", "20240520T100000,20240513T100000"),
         "faithful"},
        {"appointments reordered", series,
         replaced(replaced(series, override_block, ""), "BEGIN:VEVENT\r\n",
                  override_block + "BEGIN:VEVENT\r\n"),
         "faithful"},
        {"trailing line breaks in the description", series,
         replaced(series, "DESCRIPTION:Agenda\\nNotes", "DESCRIPTION:Agenda\\nNotes\\n\\n"),
         "faithful"},
        {"inner line break removed", series,
         replaced(series, "DESCRIPTION:Agenda\\nNotes", "DESCRIPTION:Agenda Notes"), lost},
        {"title in another case", series,
         replaced(series, "SUMMARY:Weekly review\r\n", "SUMMARY:weekly review\r\n"), lost},
        {"reminders reordered", series,
         moved_after(series, first_alarm, "TRIGGER:-PT5M\r\nEND:VALARM\r\n"), lost},
        {"attachments reordered", series,
         moved_after(series,
                     "ATTACH;FMTTYPE=text/plain;FILENAME=a.txt:https://example.org/a.txt\r\n",
                     "https://example.org/b.txt\r\n"),
         lost},
        {"attachment content replaced", series,
         replaced(series, "https://example.org/a.txt", "https://example.org/other.txt"), lost},
        {"end in another zone, same instant", series,
         replaced(series, "DTEND;TZID=Europe/Amsterdam:20240506T110000", "DTEND:20240506T090000Z"),
         "faithful"},
        {"start moved from its zone to UTC", series,
         replaced(series, "DTSTART;TZID=Europe/Amsterdam:20240506T100000",
                  "DTSTART:20240506T080000Z"),
         lost},
        {"stamps and sequence changed", series,
         replaced(
             replaced(
                 replaced(replaced(series, "DTSTAMP:20240401T080000Z", "DTSTAMP:20240601T120000Z"),
                          "LAST-MODIFIED:20240401T080000Z", "LAST-MODIFIED:20240601T120000Z"),
                 "SEQUENCE:0", "SEQUENCE:3"),
             "CREATED:20240401T080000Z", "CREATED:20240601T120000Z"),
         "faithful"},
        {"a property of the destination's own", series,
         replaced(series, "CATEGORIES:Work\r\n", "CATEGORIES:Work\r\nX-DEST-ONLY:1\r\n"),
         "faithful"},
        {"an X- property dropped", series, replaced(series, "X-QUILLMERE-COLOUR:blue\r\n", ""),
         lost},
        {"categories dropped", series, replaced(series, "CATEGORIES:Work\r\n", ""), lost},
        {"own address added as organizer", single, organizer_added, "faithful"},
        {"own address in other letters", single,
         replaced(single, "SUMMARY:Dentist\r\n",
                  "SUMMARY:Dentist\r\nORGANIZER:mailto:second@EXAMPLE.ORG\r\n"),
         "faithful"},
        {"another address added as organizer", single,
         replaced(single, "SUMMARY:Dentist\r\n",
                  "SUMMARY:Dentist\r\nORGANIZER:mailto:them@example.org\r\n"),
         lost},
        {"own organizer with an attendee", single,
         replaced(organizer_added, "SUMMARY:Dentist\r\n",
                  "SUMMARY:Dentist\r\nATTENDEE:mailto:bob@example.org\r\n"),
         lost},
        {"one extra override", series,
         replaced(series, "END:VCALENDAR",
                  replaced(replaced(replaced(override_block, "20240527T100000", "20240603T100000"),
                                    "20240527T120000", "20240603T120000"),
                           "20240527T130000", "20240603T130000") +
                      "END:VCALENDAR"),
         lost},
        {"override dropped", series, replaced(series, override_block, ""), lost},
    };
    (void)master_end;
    for (const auto& c : cases) {
        const auto source = parse(c.source);
        const auto copy = parse(c.copy);
        EXPECT_EQ(verdict(ct::compare_copy(source, copy, own)), c.verdict) << c.name;
    }
    // Without own addresses the organizer rule is off.
    EXPECT_EQ(verdict(ct::compare_copy(parse(single), parse(organizer_added), {})), lost);
}

TEST(CalendarCopyComparison, ComparisonTexts) {
    const auto parsed = parse(fixture("single.ics"));
    auto texts = ct::event_to_value(parsed.events);
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->size(), 1U);
    EXPECT_EQ((*texts)[0],
              R"(["single-1@example.org","Dentist","","","2024-06-10T09:00:00Z",)"
              R"("2024-06-10T10:00:00Z",false,null,false,null,[],[],"Confirmed","Busy",null,[],)"
              R"(null,null])");

    quillmere::contracts::model::Attendee attendee;
    attendee.address.email = "a@x";
    attendee.role = quillmere::contracts::model::AttendeeRole::Chair;
    attendee.rsvp = true;
    EXPECT_EQ(ct::write_attendee_json(attendee),
              R"({"address":{"name":null,"email":"a@x"},"role":"Chair","partstat":"NeedsAction",)"
              R"("rsvp":true})");

    using namespace std::chrono;
    const auto at = ct::UtcTime{sys_days{year{2024} / 3 / 5}.time_since_epoch()} + hours{6};
    const std::pair<ct::UtcTime, std::string> times[] = {
        {at, "2024-03-05T06:00:00Z"},
        {at + milliseconds{500}, "2024-03-05T06:00:00.500Z"},
        {at + microseconds{1}, "2024-03-05T06:00:00.000001Z"},
        {at + nanoseconds{1}, "2024-03-05T06:00:00.000000001Z"},
        {ct::UtcTime{sys_days{year{-1} / 1 / 1}.time_since_epoch()}, "-0001-01-01T00:00:00Z"},
    };
    for (const auto& [instant, text] : times) {
        std::string sink = ">";
        ct::write_rfc3339_utc(instant, sink);
        EXPECT_EQ(sink, ">" + text);
    }
}

TEST(CalendarResources, SizeAndAppointment) {
    const auto single = fixture("single.ics");
    const std::string pad_line = "X-PAD:" + std::string(64, 'p') + "\r\n";
    // Padding lines before END:VEVENT up to exactly `size` bytes.
    auto padded = [&](std::size_t size) {
        std::string body = single;
        const auto at = body.find("END:VEVENT");
        std::string pad;
        while (body.size() + pad.size() + pad_line.size() <= size)
            pad += pad_line;
        const std::size_t rest = size - body.size() - pad.size();
        EXPECT_GE(rest, 8U);
        pad += "X-P:" + std::string(rest - 6, 'q') + "\r\n";
        body.insert(at, pad);
        EXPECT_EQ(body.size(), size);
        return body;
    };
    const std::string limit = "Protocol: Calendar resource exceeds the transfer limit";
    auto outcome = [](std::string_view text) {
        auto parsed = ct::check_resource_size(text);
        return parsed ? std::string("read")
                      : std::string(quillmere::contracts::ipc::code_name(parsed.error().code)) +
                            ": " + parsed.error().message;
    };
    EXPECT_EQ(outcome(padded(ct::kMaxResourceBytes)), "read");
    EXPECT_EQ(outcome(padded(ct::kMaxResourceBytes + 1)), limit);
    EXPECT_EQ(outcome(""), limit);
    EXPECT_EQ(outcome("BEGIN:VCARD\r\nEND:VCARD\r\n").substr(0, 9), "Protocol:");

    const auto series = fixture("series.ics");
    const auto override_at = series.rfind("BEGIN:VEVENT\r\n");
    const std::string override_block =
        series.substr(override_at, series.rfind("END:VCALENDAR") - override_at);
    const std::string header = series.substr(0, series.find("BEGIN:VEVENT\r\n"));
    const std::string master = series.substr(series.find("BEGIN:VEVENT\r\n"),
                                             override_at - series.find("BEGIN:VEVENT\r\n"));
    const std::string other_uid = replaced(
        replaced(single, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//EN\r\n", ""),
        "END:VCALENDAR\r\n", "");
    struct Case {
        const char* name;
        std::string text;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"master first", series, "Weekly review"},
        {"master after its override", header + override_block + master + "END:VCALENDAR\r\n",
         "Weekly review"},
        {"overrides only", header + override_block + "END:VCALENDAR\r\n", "Weekly review (moved)"},
        {"two appointments", header + other_uid + master + "END:VCALENDAR\r\n", "Dentist"},
    };
    for (const auto& c : cases) {
        auto summary = ct::single_appointment(parse(c.text));
        ASSERT_TRUE(summary) << c.name << ": " << summary.error().message;
        EXPECT_EQ(summary->title, c.title) << c.name;
    }
    auto master_summary = ct::single_appointment(parse(series));
    ASSERT_TRUE(master_summary);
    EXPECT_EQ(master_summary->uid, "series-1@example.org");
    EXPECT_EQ(master_summary->tz, "Europe/Amsterdam");
    EXPECT_EQ(master_summary->rrule, "FREQ=WEEKLY;BYDAY=MO;COUNT=10");
    EXPECT_FALSE(master_summary->recurrence_id_text.has_value());
    auto moved = ct::single_appointment(parse(header + override_block + "END:VCALENDAR\r\n"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->recurrence_id_text, "2024-05-27T08:00:00+00:00");
    EXPECT_FALSE(moved->rrule.has_value());

    auto empty = ct::single_appointment(ct::ParsedCalendar{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Calendar resource has no appointment");

    EXPECT_EQ(ct::calendar_text({0x41, 0xFF}).error().message, "Calendar data is not UTF-8");
    EXPECT_EQ(ct::calendar_text({}).value(), "");
}

TEST(CalendarTransferPlans, ReadFromTheJobOptions) {
    const std::string calendar =
        R"({"id":"4","account_id":"3","name":"Werk","colour":"#1","remote":{"account_id":"3",)"
        R"("remote_id":"/cal/","remote_rev":null},"is_default":true,"can_write":true,)"
        R"("is_shared":false,"extra":1})";
    const std::string invalid(ct::kInvalidPlan);
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version":1,"target":)" + calendar + R"(,"sources":[]})", "read"},
        {"[1," + calendar + ",[]]", "read"},
        {"[1," + calendar + "]", invalid},
        {"[1," + calendar + ",[],4]", invalid},
        {R"({"version":1,"target":)" + calendar + R"(,"sources":[],"note":true})", invalid},
        {R"({"version":1,"target":)" + calendar + "}", invalid},
        {R"({"version":256,"target":)" + calendar + R"(,"sources":[]})", invalid},
        {R"({"version":9,"target":)" + calendar + R"(,"sources":[]})", "read"},
        {R"({"version":1,"target":{"id":"4"},"sources":[]})", invalid},
        {R"({"version":1,"target":)" + calendar + R"(,"sources":[{"step":"done"}]})", invalid},
        {R"("plan")", invalid},
        {"null", invalid},
    };
    for (const auto& [text, expected] : cases) {
        auto options = cj::parse_value(text);
        ASSERT_TRUE(options) << text;
        auto plan = ct::plan_from_value(*options);
        EXPECT_EQ(plan ? std::string("read") : plan.error().message, expected) << text;
        if (!plan) {
            EXPECT_EQ(plan.error().code, quillmere::contracts::ipc::ErrorCode::Protocol);
            EXPECT_FALSE(plan.error().retryable);
        }
    }
}

}  // namespace
