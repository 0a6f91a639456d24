/*
 * Checks the iCalendar value helpers against tables of literal cases: date-times, TZID parameters,
 * durations, event ends, and the mapping between Windows and IANA zone names. Where a call can
 * fail, the loop turns its result into one text, the rendered value or the described error, so a
 * single outcome column covers both and error wording is part of what is tested. The last test has
 * no table and asks for the same zones over and over from two threads.
 */
#include "quillmere/ical/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ical_test_support.hpp"
#include "quillmere/ical/embedded_zones.hpp"

namespace quillmere::ical {
namespace {

using namespace test_support;
namespace json = contracts::json;

// The value comes first and parameters default to none, so a table row shows just what varies.
content::Property prop(std::string value, std::vector<content::Parameter> params = {}) {
    return {"DTSTART", std::move(params), std::move(value), 0};
}

// The lookup is dereferenced unchecked, so the zone database must know Europe/Berlin.
Zone berlin() {
    return *find_zone("Europe/Berlin");
}

TEST(IcalValues, DateTimeValues) {
    // A trailing Z wins over TZID, so even No/Such is harmless there, while a local time with an
    // unknown zone is refused. A bare date is midnight in its zone: 1 March in Berlin, at +01:00,
    // is 23:00Z on 28 February. In the gap, 02:30 on 30 March at the earlier +01:00 gives 01:30Z;
    // on 26 October the first 02:30, at +02:00, gives 00:30Z.
    const struct {
        content::Property property;
        std::string outcome;
    } cases[] = {
        {prop("20250301"), "2025-03-01T00:00:00Z"},
        {prop("20250301", {{"TZID", "Europe/Berlin"}}), "2025-02-28T23:00:00Z"},
        {prop("20250301T090000Z", {{"TZID", "No/Such"}}), "2025-03-01T09:00:00Z"},
        {prop("20250301T090000", {{"TZID", "\"W. Europe Standard Time\""}}),
         "2025-03-01T08:00:00Z"},
        {prop("20250301T090000", {{"TZID", "No/Such"}}),
         "Protocol: Unsupported iCalendar timezone"},
        {prop("20250301T090000", {{"TZID", "../../../etc/passwd"}}),
         "Protocol: Unsupported iCalendar timezone"},
        {prop("20250301T090000", {{"TZID", "/usr/share/zoneinfo/UTC"}}),
         "Protocol: Unsupported iCalendar timezone"},
        {prop("2025-03-01"), "Protocol: Invalid iCalendar date or timestamp"},
        {prop("20250301T0900"), "Protocol: Invalid iCalendar date or timestamp"},
        {prop("20250301T090000X"), "Protocol: Invalid iCalendar date or timestamp"},
        {prop("2025030\xC3\xA9"), "Protocol: Invalid iCalendar date or timestamp"},
        {prop("20250230"), "Protocol: Invalid iCalendar date"},
        {prop("20250301T250000"), "Protocol: Invalid iCalendar timestamp"},
        {prop("20250301X090000Z"), "Protocol: Invalid iCalendar timestamp"},
        // A skipped local time takes the offset before the gap; a repeated one the earlier
        // instant.
        {prop("20250330T023000", {{"TZID", "Europe/Berlin"}}), "2025-03-30T01:30:00Z"},
        {prop("20251026T023000", {{"TZID", "Europe/Berlin"}}), "2025-10-26T00:30:00Z"},
        // Past the last transition the zone files list, the zone's rule goes on.
        {prop("20400701T120000", {{"TZID", "Europe/Berlin"}}), "2040-07-01T10:00:00Z"},
        {prop("20991215T120000", {{"TZID", "America/New_York"}}), "2099-12-15T17:00:00Z"},
    };
    for (const auto& c : cases) {
        // UTC is passed as the zone, and the bare date without a TZID comes out as midnight UTC.
        // It does not stand in for a TZID that cannot be resolved.
        auto t = transfer::parse_date_time(c.property, utc_zone());
        EXPECT_EQ(t ? json::format_rfc3339(*t) : describe(t.error()), c.outcome)
            << c.property.value;
    }
}

TEST(IcalValues, LocalTimeTexts) {
    using std::chrono::seconds;
    // Builds a wall-clock time from a date and the seconds since its midnight, for example 32,707
    // for 09:05:07. Inside this test it hides the `at` that EventEnds calls with a text.
    const auto at = [](int y, unsigned m, unsigned d, int seconds_of_day) {
        const std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(m) /
                                        std::chrono::day(d)};
        // The day count moves into local time as it is, with no offset applied.
        return LocalSeconds(seconds(day.time_since_epoch()) + seconds(seconds_of_day));
    };
    // The Z of DateTimeUtc is only appended; the clock is not shifted. The 1969 row lies 82,800
    // seconds before the epoch, so the day must be rounded down: cutting towards zero would give 1
    // January 1970. Years are padded to four places, sign included, and 10000 simply takes five.
    const struct {
        LocalSeconds local;
        Layout layout;
        std::string text;
    } cases[] = {
        {at(2025, 3, 1, 9 * 3600 + 5 * 60 + 7), Layout::DateTime, "20250301T090507"},
        {at(2025, 3, 1, 9 * 3600 + 5 * 60 + 7), Layout::DateTimeUtc, "20250301T090507Z"},
        {at(2025, 12, 31, 86399), Layout::Date, "20251231"},
        {at(2025, 12, 31, 86399), Layout::DateTime, "20251231T235959"},
        {at(1969, 12, 31, 3600), Layout::DateTimeUtc, "19691231T010000Z"},
        {at(0, 1, 1, 0), Layout::DateTime, "00000101T000000"},
        {at(9999, 12, 31, 86399), Layout::DateTimeUtc, "99991231T235959Z"},
        {at(10000, 1, 1, 60), Layout::DateTime, "100000101T000100"},
        {at(-1, 1, 1, 0), Layout::Date, "-0010101"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_local(c.local, c.layout), c.text) << c.text;
}

TEST(IcalValues, TzidParameter) {
    using P = std::vector<content::Parameter>;
    // The quotes are taken off before the Windows name is mapped.
    EXPECT_EQ(transfer::tzid_parameter(P{{"TZID", "\"W. Europe Standard Time\""}}),
              "Europe/Berlin");
    // A TZID without a value is passed over, and the next one counts.
    EXPECT_EQ(transfer::tzid_parameter(P{{"TZID", std::nullopt}, {"TZID", "Asia/Tokyo"}}),
              "Asia/Tokyo");
    // Windows names match by exact case. An unmatched name is handed back unchanged, not dropped,
    // so it is left to the zone lookup to refuse it.
    EXPECT_EQ(transfer::tzid_parameter(P{{"TZID", "w. europe standard time"}}),
              "w. europe standard time");
    // The parameter name is compared by exact case too, so this counts as no TZID.
    EXPECT_EQ(transfer::tzid_parameter(P{{"tzid", "Asia/Tokyo"}}), std::nullopt);
}

// Days and seconds stay apart in the text because a nominal day need not last 86,400 seconds. The
// zone of the length is not shown, so the table does not check it.
std::string length_text(const std::expected<NominalLength, ProviderError>& l) {
    if (!l)
        return describe(l.error());
    return std::to_string(l->days) + "d " + std::to_string(l->seconds) + "s";
}

TEST(IcalValues, Durations) {
    // Hours, minutes and seconds add up: 2H3M4S is 7,200 + 180 + 4 = 7,384. A bare "P" reads as
    // zero and is refused as not positive, whereas "PT" is malformed. Overflow can arise in the
    // digits themselves, as with the twenty nines, or only in the conversion:
    // 2,000,000,000,000,000,000 weeks fit 64 bits, but seven times as many days exceed the signed
    // range.
    const struct {
        const char* text;
        // With this set, a length in whole days passes and one with a time part is refused.
        bool date_only;
        std::string outcome;
    } cases[] = {
        {"PT1H30M", false, "0d 5400s"},
        {"P1W", false, "7d 0s"},
        {"P1D", false, "1d 0s"},
        {"+P1D", false, "1d 0s"},
        {"P1DT2H3M4S", false, "1d 7384s"},
        {"P1D", true, "1d 0s"},
        {"PT1H", true, "Protocol: Invalid event duration"},
        {"-PT15M", false, "Protocol: Invalid event duration"},
        {"P1W1D", false, "Protocol: Invalid event duration"},
        {"PT", false, "Protocol: Invalid event duration"},
        {"P1DT", false, "Protocol: Invalid event duration"},
        {"PT1S2M", false, "Protocol: Invalid event duration"},
        {"P1H", false, "Protocol: Invalid event duration"},
        {"PT1D", false, "Protocol: Invalid event duration"},
        {"PTH", false, "Protocol: Invalid event duration"},
        {"P1", false, "Protocol: Invalid event duration"},
        {"+", false, "Protocol: Invalid event duration"},
        {"PT1H1H", false, "Protocol: Invalid event duration"},
        {"P", false, "Protocol: Event duration must be positive"},
        {"P0D", false, "Protocol: Event duration must be positive"},
        {"PT0S", false, "Protocol: Event duration must be positive"},
        {"P0W", false, "Protocol: Event duration must be positive"},
        {"P99999999999999999999D", false, "Protocol: Event duration overflow"},
        {"PT9223372036854775807H", false, "Protocol: Event duration overflow"},
        {"P2000000000000000000W", false, "Protocol: Event duration overflow"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(length_text(duration::parse_duration(c.text, utc_zone(), c.date_only)), c.outcome)
            << c.text;
}

TEST(IcalValues, EventEnds) {
    const auto midnight = at("2025-03-29T23:00:00Z");  // 00:00 on 30 March in Berlin
    // Nominal days move the wall clock and then convert back, while exact lengths add elapsed
    // time. On 26 October Berlin's midnight is 22:00Z the evening before at +02:00, and the next
    // midnight is 23:00Z at +01:00, hence 25 hours. Both kinds refuse an end after year 9999.
    const struct {
        const char* why;
        UtcTime start;
        EventLength length;
        std::string outcome;
    } cases[] = {
        {"a nominal day over the change is 23 hours", midnight, NominalLength{berlin(), 1, 0},
         "2025-03-30T22:00:00Z"},
        {"an exact day is 24 hours", midnight, ExactLength{86'400, 0}, "2025-03-30T23:00:00Z"},
        {"a nominal day back is 25 hours", at("2025-10-25T22:00:00Z"),
         NominalLength{berlin(), 1, 0}, "2025-10-26T23:00:00Z"},
        {"a day ending in the gap takes the offset before it", at("2025-03-29T01:30:00Z"),
         NominalLength{berlin(), 1, 0}, "2025-03-30T01:30:00Z"},
        {"nanoseconds carry", at("2025-03-01T09:00:00Z"), ExactLength{1, 500'000'000},
         "2025-03-01T09:00:01.500Z"},
        {"too many days", midnight, NominalLength{berlin(), 2'147'483'648, 0},
         "Protocol: Event date overflow"},
        {"past year 9999", at("9999-12-31T00:00:00Z"), NominalLength{utc_zone(), 2, 0},
         "Protocol: Event date overflow"},
        {"seconds out of range", midnight, NominalLength{utc_zone(), 0, 9'223'372'036'854'776},
         "Protocol: Event duration overflow"},
        {"an exact end past year 9999", at("9999-12-31T23:00:00Z"), ExactLength{7200, 0},
         "Protocol: Event date overflow"},
    };
    for (const auto& c : cases) {
        auto end = duration::add_event_length(c.start, c.length);
        EXPECT_EQ(end ? json::format_rfc3339(*end) : describe(end.error()), c.outcome) << c.why;
    }
}

TEST(IcalZones, WindowsAndIanaNames) {
    using embedded_zones::iana_zone_for_windows;
    using embedded_zones::windows_zone_for_iana;
    // Names without an entry come back unchanged. Etc names carry the opposite sign, so UTC-11 is
    // Etc/GMT+11.
    const struct {
        const char* windows;
        const char* iana;
    } to_iana[] = {
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"UTC", "Etc/UTC"},
        {"Coordinated Universal Time", "Etc/UTC"},
        {"tzone://Microsoft/Utc", "Etc/UTC"},
        {"UTC-11", "Etc/GMT+11"},
        {"UTC+13", "Etc/GMT-13"},
        {"w. europe standard time", "w. europe standard time"},
        {"Europe/Berlin", "Europe/Berlin"},
    };
    for (const auto& c : to_iana)
        EXPECT_EQ(iana_zone_for_windows(c.windows), c.iana) << c.windows;
    // Several IANA names share one Windows name, so a round trip can change the zone: Europe/Rome
    // becomes W. Europe Standard Time, which maps to Europe/Berlin. Unlike the other direction, an
    // unknown name yields nothing.
    const struct {
        const char* iana;
        std::optional<std::string_view> windows;
    } to_windows[] = {
        {"Europe/Berlin", "W. Europe Standard Time"},
        {"Europe/Rome", "W. Europe Standard Time"},
        {"Etc/UTC", "UTC"},
        {"Etc/GMT", "UTC"},
        {"UTC", "UTC"},
        {"Europe/Prague", "Central European Standard Time"},
        {"w. europe standard time", std::nullopt},
        {"Mars/Olympus", std::nullopt},
    };
    for (const auto& c : to_windows)
        EXPECT_EQ(windows_zone_for_iana(c.iana), c.windows) << c.iana;
    // Every IANA name of the table is a zone of the database.
    for (const char* name : {"Asia/Kabul", "America/Godthab", "Asia/Calcutta", "Etc/GMT+12",
                             "America/Whitehorse", "Europe/Kiev", "Asia/Rangoon"})
        EXPECT_TRUE(find_zone(name).has_value()) << name;
}

// Lookups remember recent zones per thread: more names than are remembered, in turn and on two
// threads at once, must each still answer their own zone.
TEST(IcalZones, RepeatedLookupsAnswerTheirOwnZone) {
    // Keep this list longer than the number of zones remembered per thread, or no lookup will have
    // to replace an earlier one.
    const std::vector<std::string> names = {"Europe/Berlin",    "America/New_York", "Asia/Tokyo",
                                            "Australia/Sydney", "Europe/Amsterdam", "Africa/Cairo"};
    const auto look_up = [&names](std::vector<std::string>& wrong) {
        for (int round = 0; round < 50; ++round)
            for (const auto& name : names) {
                const auto zone = find_zone(name);
                // A failed lookup counts as wrong as well, and a name is listed once for each
                // round it fails in.
                if (!zone || zone->name() != name)
                    wrong.push_back(name);
            }
    };
    // Each thread writes to a list of its own, so no lock is needed; the names are only read.
    std::vector<std::string> here, there;
    std::thread other([&] { look_up(there); });
    look_up(here);
    // The join must come before `there` is read, and a thread still joinable at its destruction
    // would end the program.
    other.join();
    EXPECT_EQ(here, std::vector<std::string>{});
    EXPECT_EQ(there, std::vector<std::string>{});
    EXPECT_FALSE(find_zone("Mars/Olympus"));
    // Asked again on purpose: a name that was not found must still be not found the second time.
    EXPECT_FALSE(find_zone("Mars/Olympus"));
}

}  // namespace
}  // namespace quillmere::ical
