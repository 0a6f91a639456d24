/*
 * Feeds small inline cards, messages, tasks and events to the object that make_content_formats
 * returns, and pins both its results and the exact ProviderError texts it gives for bad input.
 * Each test builds its own instance; they share only the constant folder reference and the
 * byte-view helper, so their order does not matter.
 */
#include "quillmere/app/formats/content_formats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::app::formats {
namespace {

using contracts::provider::ProviderError;
const contracts::identity::RemoteRef kFolder{contracts::identity::LocalId::from_row_id(1).value(),
                                             "INBOX"};

// The span borrows the string's storage. A string temporary made from a literal in the argument
// list lasts until the end of that full expression, which covers the call that reads it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ContentFormats, CardsAreReadByTheCardReader) {
    const auto formats = make_content_formats();
    EXPECT_TRUE(formats->parse_card("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n"));
    const auto old = formats->parse_card("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\nEND:VCARD\r\n");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), ProviderError::protocol("Only vCard 3.0 and 4.0 are supported"));
}

TEST(ContentFormats, AttachmentsAreCountedFromTheMessage) {
    const auto formats = make_content_formats();
    const std::string mail =
        "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n"
        "--b\r\nContent-Type: image/png\r\nContent-Disposition: attachment\r\n\r\nx\r\n--b--\r\n";
    const auto count = formats->count_attachments(bytes(mail), kFolder, {});
    ASSERT_TRUE(count);
    // The mail has three parts and two count: the plain text body does not, the PDF does although
    // it has no Content-Disposition, and the PNG is marked as an attachment.
    EXPECT_EQ(*count, 2u);
    const auto bad = formats->count_attachments(bytes("no header here\r\n"), kFolder, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), ProviderError::protocol("Not a valid MIME message"));
}

TEST(ContentFormats, CalendarsAndTasksAreReadByTheCalendarReaders) {
    const auto formats = make_content_formats();
    const std::string task =
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t-1\r\nSTATUS:COMPLETED\r\nEND:VTODO\r\n"
        "END:VCALENDAR\r\n";
    EXPECT_EQ(formats->parse_task(task).value(), "t-1");
    EXPECT_EQ(
        formats->parse_task("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR\r\n")
            .error(),
        ProviderError::protocol("Task UID is required"));

    const std::string event =
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e-1\r\nDTSTART:20250301T090000Z\r\n"
        "X-KEEP:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string restamped =
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTAMP:20250301T000000Z\r\nUID:e-1\r\n"
        "X-KEEP:1\r\nDTSTART;TZID=Europe/Berlin:20250301T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // 09:00 UTC and 10:00 in Berlin on 1 March 2025 are the same instant, yet the answer is false:
    // the zone form of DTSTART matters, not just the moment.
    EXPECT_FALSE(formats->event_model_from_resource(event, restamped).value());
    const std::string same_zone =
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTAMP:20250301T000000Z\r\nUID:e-1\r\n"
        "X-KEEP:1\r\nDTSTART:20250301T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // An added DTSTAMP and a different property order do not count as a difference.
    EXPECT_TRUE(formats->event_model_from_resource(event, same_zone).value());
    EXPECT_EQ(formats->event_model_from_resource("BEGIN:VCALENDAR", event).error(),
              ProviderError::protocol("Expected one complete VCALENDAR"));
}

}  // namespace
}  // namespace quillmere::app::formats
