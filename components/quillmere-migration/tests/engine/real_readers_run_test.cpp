// Calendar and task collections moved between fake accounts with the real iCalendar readers
// deciding whether each copy is faithful.
#include <gtest/gtest.h>

#include <map>

#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/task.hpp"
#include "run_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

// The calendar and task readers of the formats library; cards and messages as in FakeFormats.
class IcalFormats final : public verify::ContentFormats {
  public:
    std::expected<void, ProviderError> parse_card(std::string_view text) const override {
        return fake_.parse_card(text);
    }
    std::expected<std::string, ProviderError> parse_task(std::string_view text) const override {
        // A refusal is handed on with the library's own error, whose text ends up as the item's
        // failure reason; on success only the UID is passed on.
        auto task = ical::transfer::parse_task(text);
        if (!task)
            return std::unexpected(std::move(task.error()));
        return std::move(task->uid);
    }
    std::expected<bool, ProviderError> event_model_from_resource(
        std::string_view source, std::string_view destination) const override {
        return ical::transfer::event_model_from_resource(source, destination);
    }
    std::expected<std::size_t, ProviderError> count_attachments(
        std::span<const std::uint8_t> raw, const contracts::identity::RemoteRef& folder,
        const contracts::model::MessageMeta& meta) const override {
        return fake_.count_attachments(raw, folder, meta);
    }

  private:
    FakeFormats fake_;
};

// A weekly series of ten from Monday 3 March 2025 at 10:00. The third date, 17 March, is excluded
// and the fourth, 24 March, is moved to 11:00. The start uses a Windows zone name while the
// exceptions use Europe/Berlin, so they match dates of the series only if the reader takes both as
// the same zone. The caret pairs in CN are the parameter encoding of double quotes.
const std::string kSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:ev-3\r\n"
    "DTSTART;TZID=\"W. Europe Standard Time\":20250303T100000\r\nDURATION:PT1H\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20250317T100000\r\n"
    "ATTENDEE;CN=\"Piet ^'P^'\";PARTSTAT=ACCEPTED:mailto:piet@example.test\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nX-COLOUR:teal\r\n"
    "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:ev-3\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250324T100000\r\n"
    "DTSTART;TZID=Europe/Berlin:20250324T110000\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Partly done, with a due time under the Windows zone name and no start.
const std::string kDueTask =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:tk-3\r\nSTATUS:IN-PROCESS\r\n"
    "PERCENT-COMPLETE:40\r\nDUE;TZID=\"W. Europe Standard Time\":20250301T120000\r\n"
    "END:VTODO\r\nEND:VCALENDAR\r\n";

class RealReadersRunTest : public RunFixture {};

TEST_F(RealReadersRunTest, CalendarAndTaskCollectionsEndVerified) {
    // Replaces the readers before the run starts, so that every event and task in it, the
    // fixture's own included, is judged by the iCalendar library.
    formats = std::make_shared<IcalFormats>();
    source->add_event("cal", "ev-3", kSeries);
    source->add_task("todo", kDueTask);
    auto run = start();
    ASSERT_EQ(run_to_rest(run), "completed");
    auto view = view_of(run);
    EXPECT_EQ(view.counts.total, kItems + 2);
    EXPECT_EQ(view.counts.verified, kItems + 2);
    EXPECT_EQ(view.counts.failed, 0u);
    const auto content = destination_content();
    // Looks for folder, UID and the complete text, so the copy has to be the source text
    // unchanged. add_task was given no UID: the "tk-3" in the second line comes from the task
    // itself.
    EXPECT_NE(std::find(content.begin(), content.end(), "d-cal ev-3 " + kSeries), content.end());
    EXPECT_NE(std::find(content.begin(), content.end(), "d-todo tk-3 " + kDueTask), content.end());
}

TEST_F(RealReadersRunTest, AnEventTheReaderRefusesFailsOnlyThatItem) {
    formats = std::make_shared<IcalFormats>();
    // DTEND is the same moment as DTSTART, whereas iCalendar requires an end later than the start.
    source->add_event("cal", "ev-4",
                      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev-4\r\nDTSTART:20250301T090000Z\r\n"
                      "DTEND:20250301T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    auto run = start();
    ASSERT_EQ(run_to_rest(run), "completed_with_errors");
    auto view = view_of(run);
    EXPECT_EQ(view.counts.failed, 1u);
    // Every other item still has to be verified, so one refused event neither stops the run nor
    // spoils its neighbours.
    EXPECT_EQ(view.counts.verified, view.counts.total - 1);
}

// What a source could not read or convert it lists as unreadable, with its reason; a task text
// the reader refuses fails with the reader's reason. Each fails alone.
TEST_F(RealReadersRunTest, ItemsThatCannotBeConvertedFailAloneWithTheirReasons) {
    formats = std::make_shared<IcalFormats>();
    // The returned source ids are kept because the failures are matched to their reasons by id
    // below.
    const auto card = source->add_unreadable("book", "Contact UID cannot change");
    const auto series = source->add_unreadable("cal", "Missing exception of a series");
    const auto dated = source->add_unreadable("todo", "Invalid Google task date");
    const auto nameless = source->add_task(
        "todo", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    auto run = start();
    ASSERT_EQ(run_to_rest(run), "completed_with_errors");
    auto view = view_of(run);
    EXPECT_EQ(view.counts.total, kItems + 4);
    EXPECT_EQ(view.counts.verified, kItems);
    EXPECT_EQ(view.counts.failed, 4u);
    // Keyed by source id, so the order in which the journal lists the failures does not matter.
    std::map<std::string, std::string> reasons;
    for (const auto& failure : ok(journal().failures(run)))
        reasons[failure.source_id] = failure.reason;
    // The whole map is compared, so a fifth failure would show as well. Reasons given by the
    // source come through word for word, while the reader's carries the prefix of its error kind.
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {card, "Contact UID cannot change"},
                           {series, "Missing exception of a series"},
                           {dated, "Invalid Google task date"},
                           {nameless, "Invalid data or provider response: Task UID is required"}}));
    // Nothing of the four failed items may reach the destination; a partial copy would raise the
    // count.
    EXPECT_EQ(destination_content().size(), expected_content().size());
}

}  // namespace
}  // namespace quillmere::migration::testing
