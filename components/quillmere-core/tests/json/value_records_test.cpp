/*
 * Pins down how JSON values are read into records and how records are written back as JSON, down
 * to the exact wording of the errors. Tables pair a JSON text with its expected outcome: the text
 * is parsed into a value, the reader under test turns that into a record or an error, and the
 * result is reduced to one string to compare. The calendar tests start from one complete event and
 * spoil or vary a single part of it, so a failure points at that part. Where a plain "read" would
 * hide a wrong value, a separate step after the table looks at the fields themselves. Tests share
 * constants and helpers but no changing state.
 */
#include "quillmere/core/json/value_records.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/core/jobs/import_file.hpp"
#include "quillmere/core/json/calendar_records.hpp"

namespace {

namespace cj = quillmere::contracts::json;
namespace json = quillmere::core::json;
using quillmere::core::jobs::ImportFile;

// A text that doesn't parse is recorded as a failure with the text itself, but the test goes on
// with a default value. A typing slip in a table row therefore shows up by its text and doesn't
// stop the rows after it.
cj::Value value(std::string_view text) {
    auto v = cj::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : cj::Value{};
}

// Builds a JSON array of `count` nines, so digest(3) gives "[9,9,9]". The comma goes before each
// element but the first, which keeps the text valid for one element and for none. The tests use
// 31, 32 and 33 to stand on both sides of the required length.
std::string digest(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? ",9" : "9");
    return out + "]";
}

// The expected outcome is either the paths read, joined by a space, or the error text. One row
// mixes the object form and the five-element array form in a single list, and both are taken. The
// object form ignores an undeclared member and lets `blob`, `received_at` and `error` be left out,
// while the array form needs all five places filled, with null where there is nothing.
TEST(ValueRecords, ImportFiles) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    const Case cases[] = {
        {R"([{"path":"/a","done":false,"extra":[1]},["/b",null,null,true,null]])", "/a /b"},
        {R"([{"path":"/a","done":true,"blob":)" + digest(32) +
             R"(,"received_at":"2024-05-01T10:00:00+02:00","error":"x"}])",
         "/a"},
        {R"([{"path":"/a"}])", "missing field `done`"},
        {R"([{"done":true,"path":7}])", "invalid type: integer `7`, expected a string"},
        {R"([{"path":"/a","done":true,"blob":)" + digest(31) + "}]",
         "invalid length 31, expected an array of length 32"},
        {R"([{"path":"/a","done":true,"blob":)" + digest(33) + "}]",
         "invalid length 33, expected fewer elements in array"},
        {R"([{"path":"/a","done":true,"received_at":"2024-05-01"}])", "premature end of input"},
        {R"([["/a",null,null]])", "invalid length 3, expected struct ImportFile with 5 elements"},
        {R"({"path":"/a"})", "invalid type: map, expected a sequence"},
        {"[]", ""},
    };
    for (const auto& c : cases) {
        auto files = ImportFile::vec_from_value(value(c.text));
        std::string got;
        // An empty list gives an empty string here, which no failure row expects, so success
        // without files and failure can't be confused.
        if (!files) {
            got = files.error().to_string();
        } else {
            for (const auto& f : *files)
                got += (got.empty() ? "" : " ") + f.path;
        }
        EXPECT_EQ(got, c.outcome) << c.text;
    }
    // The table compares paths only, so the time is looked at here. 10:00 at offset +02:00 comes
    // back as 08:00Z: the record holds the instant, and the offset it was written with is gone.
    auto timed = ImportFile::vec_from_value(
        value(R"([{"path":"/a","done":true,"received_at":"2024-05-01T10:00:00+02:00"}])"));
    // Must be an ASSERT, since the next line takes the first element and would have nothing to
    // read after a failure.
    ASSERT_TRUE(timed);
    EXPECT_EQ(cj::format_rfc3339(*(*timed)[0].received_at), "2024-05-01T08:00:00Z");
}

// IDs travel as decimal strings, while the small numbers travel as JSON integers; each reader
// refuses the other's form.
TEST(ValueRecords, IdsAndSmallNumbers) {
    // Leading zeros are accepted and dropped, so "007" is 7. The last entry is 2^63 - 1, the
    // largest value a signed 64-bit row ID can have.
    auto ids = json::local_id_vec_from_value(value(R"(["7","007","9223372036854775807"])"));
    ASSERT_TRUE(ids);
    EXPECT_EQ((*ids)[1].value(), 7);
    // The size of a number decides which error it gets. 9223372036854775808 is 2^63: it still fits
    // 64 unsigned bits and fails as a row ID, just as 0 does. 18446744073709551616 is 2^64 and no
    // longer fits, so it is out of range. A sign, a trailing letter or an empty text fails
    // earlier, as not being digits.
    const std::pair<std::string, std::string> bad[] = {
        {R"(["0"])", "ID must be a positive SQLite row ID"},
        {R"(["9223372036854775808"])", "ID must be a positive SQLite row ID"},
        {R"(["18446744073709551616"])", "ID out of range"},
        {R"([""])", "ID must contain decimal digits"},
        {R"(["+7"])", "ID must contain decimal digits"},
        {R"(["7a"])", "ID must contain decimal digits"},
        {"[7]", "invalid type: integer `7`, expected a string"},
    };
    // The error is taken without first asking whether the read failed, so a row belongs in this
    // table only if its text is refused.
    for (const auto& [text, error] : bad)
        EXPECT_EQ(json::local_id_vec_from_value(value(text)).error().to_string(), error) << text;

    // An integer outside 0 to 255 has the right type and the wrong value, so 256 and -1 are
    // InvalidValue. 1.0 is refused as a type although it is a whole number: floating point values
    // are not converted.
    EXPECT_EQ(json::u8_from_value(value("255")).value(), 255);
    EXPECT_EQ(json::u8_from_value(value("256")).error().to_string(),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json::u8_from_value(value("-1")).error().kind, cj::ErrorKind::InvalidValue);
    EXPECT_EQ(json::u8_from_value(value("1.0")).error().to_string(),
              "invalid type: floating point `1.0`, expected u8");

    // Two names are joined with "or". Longer lists take the "expected one of" form, which the
    // calendar tests below cover.
    const std::string_view names[] = {"version", "target"};
    EXPECT_EQ(json::unknown_field_error("extra", names).message,
              "unknown field `extra`, expected `version` or `target`");
    EXPECT_EQ(json::unknown_variant_error("high", names).kind, cj::ErrorKind::UnknownVariant);
    EXPECT_EQ(json::invalid_length_error(1, "struct Plan with 3 elements").message,
              "invalid length 1, expected struct Plan with 3 elements");
}

// Members go in out of order and one name goes in twice. The sorted output shows that the second
// "b" replaced the first, and that an empty optional is written as null instead of being left out.
TEST(ValueRecords, BuildersWriteSortedMembers) {
    cj::Value object = cj::Value::object();
    json::value_insert_str(object, "path", "/x\t\"");
    json::value_insert_opt_str(object, "error", std::nullopt);
    json::value_insert_digest(object, "blob", std::nullopt);
    json::value_insert_str(object, "b", "first");
    json::value_insert_str(object, "a", "");
    json::value_insert_str(object, "b", "second");
    // The calendar date is turned into a duration since the epoch and added to a default UtcTime,
    // which stands at the epoch itself. The hours, minutes and seconds then make it 06:07:08 on 5
    // March 2024.
    const cj::UtcTime at =
        cj::UtcTime{} + std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}.time_since_epoch() +
        std::chrono::hours{6} + std::chrono::minutes{7} + std::chrono::seconds{8};
    // The fraction is written in groups of three digits, and only as many groups as are needed:
    // none for a whole second, three digits for 500 ms, six for 1 µs and nine for 1 ns. Trailing
    // zeros inside a group stay, hence ".500".
    const cj::UtcTime instants[] = {at, at + std::chrono::milliseconds{500},
                                    at + std::chrono::microseconds{1},
                                    at + std::chrono::nanoseconds{1}};
    json::value_insert_text_list(object, "rdates", instants);
    EXPECT_EQ(cj::to_text(object, cj::MemberOrder::Sorted),
              R"({"a":"","b":"second","blob":null,"error":null,"path":"/x\t\"","rdates":)"
              R"(["2024-03-05T06:07:08Z","2024-03-05T06:07:08.500Z","2024-03-05T06:07:08.000001Z",)"
              R"("2024-03-05T06:07:08.000000001Z"]})");
    // Digest bytes become plain JSON numbers. Setting the last byte to 255 shows two things at
    // once: the array runs to its 32nd element, and a high byte is written as unsigned and not as
    // -1. The insert also replaces the null written under "blob" above.
    quillmere::contracts::support::Digest d{};
    d[31] = 255;
    json::value_insert_digest(object, "blob", d);
    EXPECT_EQ(object["blob"].size(), 32u);
    EXPECT_EQ(object["blob"][31], 255);
}

// One event in object form; each case changes one member of it (or of a record inside it).
constexpr std::string_view kEvent =
    R"({"id":"1","calendar_id":"2","remote":{"account_id":"3","remote_id":"r","remote_rev":null},)"
    R"("uid":"u","ical_blob_ref":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7],)"
    R"("title":"t","description":"","location":"","start":"2024-05-01T09:30:00Z",)"
    R"("end":"2024-05-01T10:00:00Z","all_day":false,"tz":null,"recurrence":null,)"
    R"("recurrence_id":null,"master_id":null,"organizer":null,"attendees":[],)"
    R"("my_partstat":null,"reminders":[],"status":"Confirmed","transparency":"Busy",)"
    R"("meet":null,"attachments":[],"etag":null,"os_index_state":null,"os_index_at":null})";

// The same event as an array of its first `n` members (26 at most, more are nulls).
cj::Value event_array(std::size_t n) {
    // The array form goes by position, so this relies on items() giving the members in the order
    // they have in kEvent. A member added to kEvent in the wrong place would shift every later
    // one.
    const auto object = value(kEvent);
    cj::Value array = cj::Value::array();
    for (const auto& [name, member] : object.items())
        if (array.size() < n)
            array.push_back(member);
    // Reached only when more members are asked for than the event has. With n = 27 it adds one
    // null, which gives the reader an array that is one too long.
    while (array.size() < n)
        array.push_back(nullptr);
    return array;
}

// Works for the result of each reader in the calendar tests, whatever record it holds. Success is
// reduced to "read", so it says nothing about the fields; tests that care about those read the
// record separately.
std::string outcome(const auto& read) {
    return read ? std::string("read") : read.error().to_string();
}

// Each row puts one value into a copy of kEvent and expects either "read" or the first error met.
// The rows go down into the nested records too, because an error there comes out of the event
// reader with its text unchanged.
TEST(CalendarRecords, Events) {
    struct Case {
        const char* name;
        std::string member;  // a JSON pointer into the event, or empty for a whole value
        // JSON text to put at the pointer, or "-" to remove the member. A lone "-" is not valid
        // JSON, so it can't be mistaken for a replacement.
        std::string replacement;
        std::string outcome;
    };
    // Some rows hold rules that are easy to break. Null is refused for a member that must have a
    // value, but a member that may be empty can be null or left out. Variant names are matched
    // with their case, and a variant may also come as an object with the name as its key, as in
    // {"Tentative":null}; that is why a null status is told "expected string or map". The number
    // rows sit on the edges: 2147483647 is the last i32 and 18446744073709551615 the last u64.
    const std::vector<Case> cases = {
        {"as given", "", "", "read"},
        {"without description", "/description", "-", "missing field `description`"},
        {"empty location", "/location", R"("")", "read"},
        {"null remote", "/remote", "null", "invalid type: null, expected struct RemoteRef"},
        {"null blob", "/ical_blob_ref", "null",
         "invalid type: null, expected an array of length 32"},
        {"start with an offset", "/start", R"("2024-05-01T11:30:00+02:00")", "read"},
        {"start as an object", "/start", R"({"Date":"2024-05-01"})",
         "invalid type: map, expected an RFC 3339 formatted date and time string"},
        {"an undeclared member", "/colour", R"("red")", "read"},
        {"os index state none", "/os_index_state", R"("none")", "read"},
        {"os index state capital", "/os_index_state", R"("None")",
         "unknown variant `None`, expected one of `none`, `indexed`, `stale`"},
        {"transparency Tentative", "/transparency", R"("Tentative")",
         "unknown variant `Tentative`, expected `Free` or `Busy`"},
        {"status Tentative", "/status", R"("Tentative")", "read"},
        {"status null", "/status", "null", "invalid type: null, expected string or map"},
        // Recurrence.
        {"recurrence of empty lists", "/recurrence", R"({"rdates":[],"exdates":[]})", "read"},
        {"recurrence with only a rule", "/recurrence", R"({"rrule":"FREQ=DAILY"})",
         "missing field `rdates`"},
        {"recurrence array", "/recurrence", "[null,[],[]]", "read"},
        {"recurrence array of two", "/recurrence", "[null,[]]",
         "invalid length 2, expected struct Recurrence with 3 elements"},
        {"recurrence rdates null", "/recurrence", R"({"rdates":null,"exdates":[]})",
         "invalid type: null, expected a sequence"},
        {"recurrence rdate not a date", "/recurrence", R"({"rdates":["soon"],"exdates":[]})",
         "input contains invalid characters"},
        // Meeting link.
        {"meet without room", "/meet", R"({"provider":"Tarvexo","url":"https://m/1"})", "read"},
        {"meet provider unknown", "/meet", R"({"provider":"Zoom","url":"https://m/1"})",
         "unknown variant `Zoom`, expected `Tarvexo` or `Other`"},
        {"meet without url", "/meet", R"({"provider":"Other"})", "missing field `url`"},
        // Attendees, reminders, attachments, addresses.
        {"attendee without rsvp", "/attendees",
         R"([{"address":{"email":"a@x"},"role":"Chair","partstat":"Accepted"}])",
         "missing field `rsvp`"},
        {"attendee rsvp as text", "/attendees",
         R"([{"address":{"email":"a@x"},"role":"Chair","partstat":"Accepted","rsvp":"yes"}])",
         "invalid type: string \"yes\", expected a boolean"},
        {"attendee null address", "/attendees",
         R"([{"address":null,"role":"Chair","partstat":"Accepted","rsvp":true}])",
         "invalid type: null, expected struct Address"},
        {"role in lower case", "/attendees",
         R"([{"address":{"email":"a@x"},"role":"chair","partstat":"Accepted","rsvp":true}])",
         "unknown variant `chair`, expected one of `Chair`, `Required`, `Optional`, "
         "`NonParticipant`"},
        {"partstat as an object", "/attendees",
         R"([{"address":{"email":"a@x"},"role":"Chair","partstat":{"Tentative":null},"rsvp":true}])",
         "read"},
        {"attendee array of three", "/attendees", R"([[{"email":"a@x"},"Chair","Accepted"]])",
         "invalid length 3, expected struct Attendee with 4 elements"},
        {"address array of three", "/organizer", R"(["n","a@x","extra"])",
         "invalid length 3, expected fewer elements in array"},
        {"address without name", "/organizer", R"({"email":"a@x"})", "read"},
        {"address without email", "/organizer", R"({"name":"n"})", "missing field `email`"},
        {"attendees null", "/attendees", "null", "invalid type: null, expected a sequence"},
        {"reminder at the upper limit", "/reminders", R"([{"minutes_before":2147483647}])", "read"},
        {"reminder at the lower limit", "/reminders", R"([{"minutes_before":-2147483648}])",
         "read"},
        {"reminder above", "/reminders", R"([{"minutes_before":2147483648}])",
         "invalid value: integer `2147483648`, expected i32"},
        {"reminder below", "/reminders", R"([{"minutes_before":-2147483649}])",
         "invalid value: integer `-2147483649`, expected i32"},
        {"reminder fraction", "/reminders", R"([{"minutes_before":15.5}])",
         "invalid type: floating point `15.5`, expected i32"},
        {"attachment of three members", "/attachments",
         R"([{"part_id":"1","mime_type":"text/plain","size":18446744073709551615}])", "read"},
        {"attachment array", "/attachments", R"([["1",null,"text/plain",4,null,null]])", "read"},
        {"attachment size fraction", "/attachments",
         R"([{"part_id":"1","mime_type":"text/plain","size":10.0}])",
         "invalid type: floating point `10.0`, expected u64"},
        {"attachment size negative", "/attachments",
         R"([{"part_id":"1","mime_type":"text/plain","size":-1}])",
         "invalid value: integer `-1`, expected u64"},
    };
    // The event is parsed afresh for each row, so a change made by one row can't reach the next.
    for (const auto& c : cases) {
        auto event = value(kEvent);
        // erase() takes a plain member name and not a pointer, so the leading slash is cut off:
        // "/description" becomes "description". Removal therefore works for members of the event
        // itself, not for nested ones. The other branch does follow a pointer, and it adds the
        // member when the event has none by that name, as with "/colour".
        if (c.replacement == "-")
            event.erase(c.member.substr(1));
        else if (!c.member.empty())
            event[cj::Value::json_pointer(c.member)] = value(c.replacement);
        EXPECT_EQ(outcome(json::event_from_value(event)), c.outcome) << c.name;
    }

    // The array form: the last two members may be left off the end, no more.
    const std::pair<std::size_t, std::string> lengths[] = {
        {23, "invalid length 23, expected struct Event with 26 elements"},
        {24, "read"},
        {25, "read"},
        {26, "read"},
        {27, "invalid length 27, expected fewer elements in array"},
    };
    // 24 is the shortest length read and 26 the longest. Too few elements are reported with the
    // full count of 26 even though 24 would do, and one too many gets a different message.
    for (const auto& [n, expected] : lengths)
        EXPECT_EQ(outcome(json::event_from_value(event_array(n))), expected) << n;
    // Index 24 is the 25th member, `os_index_state`. With 25 elements only `os_index_at` is left
    // off, so the state must be read from its place while the time comes out empty.
    auto indexed = event_array(25);
    indexed[24] = "indexed";
    auto read = json::event_from_value(indexed);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->os_index_state, quillmere::store::records::OsIndexState::Indexed);
    EXPECT_FALSE(read->os_index_at.has_value());
    // With both trailing members left off, the state is empty and not some default variant.
    auto none = json::event_from_value(event_array(24));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->os_index_state.has_value());
    // 11:30 at +02:00 is the same instant as the 09:30Z in kEvent, and the record gives it back in
    // UTC.
    auto offset = value(kEvent);
    offset["start"] = "2024-05-01T11:30:00+02:00";
    EXPECT_EQ(cj::format_rfc3339(json::event_from_value(offset)->start), "2024-05-01T09:30:00Z");
}

// A transfer item wraps a whole event, so these rows also run the event reader from inside another
// record and from inside a list.
TEST(CalendarRecords, TransferItems) {
    // The rows are built by joining text, which needs a std::string; a string_view can't be added
    // to a literal.
    const std::string event(kEvent);
    const std::string steps =
        "unknown variant `Staged`, expected one of `staged`, `imported`, `verified`, "
        "`source_deleted`, `done`, `skipped`";
    // `source`, `step` and `attempts` are required in the object form, and the array form needs
    // all five places, with `attempts` last. `attempts` ends at 4294967295, which is 2^32 - 1. In
    // the row with three items only the third is bad, yet the whole list fails with its error: no
    // partial list is returned.
    const std::pair<std::string, std::string> cases[] = {
        {"[{\"source\":" + event + R"(,"step":"staged","attempts":0}])", "read"},
        {"[[" + event + R"(,"imported",null,null,1]])", "read"},
        {"[[" + event + R"(,"imported",null,null]])",
         "invalid length 4, expected struct EventTransferItem with 5 elements"},
        {"[{\"source\":" + event + R"(,"step":"staged"}])", "missing field `attempts`"},
        {R"([{"step":"staged"}])", "missing field `source`"},
        {"[{\"source\":" + event + R"(,"step":"staged","attempts":4294967295}])", "read"},
        {"[{\"source\":" + event + R"(,"step":"staged","attempts":4294967296}])",
         "invalid value: integer `4294967296`, expected u32"},
        {"[{\"source\":" + event + R"(,"step":"staged","attempts":-1}])",
         "invalid value: integer `-1`, expected u32"},
        {"[{\"source\":" + event + R"(,"step":"staged","attempts":3.0}])",
         "invalid type: floating point `3.0`, expected u32"},
        {"[{\"source\":" + event + R"(,"step":"source_deleted","attempts":0}])", "read"},
        {"[{\"source\":" + event + R"(,"step":{"done":null},"attempts":0}])", "read"},
        {"[{\"source\":" + event + R"(,"step":"Staged","attempts":0}])", steps},
        {"[{\"source\":" + event + R"(,"step":null,"attempts":0}])",
         "invalid type: null, expected string or map"},
        {"[{\"source\":" + event + R"(,"step":"done","attempts":0,"note":[1]}])", "read"},
        {"{\"source\":" + event + R"(,"step":"staged","attempts":0})",
         "invalid type: map, expected a sequence"},
        {R"(["item"])", "invalid type: string \"item\", expected struct EventTransferItem"},
        {"[{\"source\":" + event + R"(,"step":"done","attempts":0},{"source":)" + event +
             R"(,"step":"done","attempts":0},{"source":)" + event + R"(,"step":"x","attempts":0}])",
         "unknown variant `x`, expected one of `staged`, `imported`, `verified`, "
         "`source_deleted`, `done`, `skipped`"},
        {"[]", "read"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(json::event_transfer_items_from_value(value(text))), expected) << text;
    // The optional members are left out here and must come back empty, while `attempts` must keep
    // its number. The table above would say "read" even if these were mixed up.
    auto items = json::event_transfer_items_from_value(
        value("[{\"source\":" + event + R"(,"step":"verified","attempts":2}])"));
    ASSERT_TRUE(items);
    EXPECT_FALSE((*items)[0].target.has_value());
    EXPECT_FALSE((*items)[0].error.has_value());
    EXPECT_EQ((*items)[0].attempts, 2U);

    EXPECT_EQ(json::u32_from_value(value("4294967295")).value(), 4294967295U);
    EXPECT_EQ(outcome(json::u32_from_value(value("4294967296"))),
              "invalid value: integer `4294967296`, expected u32");
    // The lowest i32 is written as a subtraction because 2147483648 alone doesn't fit an int, and
    // the minus sign is applied only after the literal has its type.
    EXPECT_EQ(json::i32_from_value(value("-2147483648")).value(), -2147483647 - 1);
}

TEST(CalendarRecords, Calendars) {
    // The object is left open on purpose: each use closes it with "}" or first adds more members.
    const std::string base = R"({"id":"4","account_id":"3","name":"Werk","colour":"#123456",)"
                             R"("remote":{"account_id":"3","remote_id":"/cal/","remote_rev":null},)"
                             R"("is_default":true,"can_write":true,"is_shared":false)";
    // A misspelt member counts as undeclared and is ignored, so "color" is reported as a missing
    // `colour`. Unlike the event, a calendar in array form can't drop its last place: nine
    // elements fail even though the tenth is only a null.
    const std::pair<std::string, std::string> cases[] = {
        {base + "}", "read"},
        {base + R"(,"sync_token":null,"owner":"o"})", "read"},
        {R"({"id":"4","account_id":"3","name":"Werk","colour":"#1","remote":null,)"
         R"("is_default":true,"can_write":true,"is_shared":false})",
         "invalid type: null, expected struct RemoteRef"},
        {R"({"id":"4","account_id":"3","name":"Werk","color":"#1",)"
         R"("remote":{"account_id":"3","remote_id":"/cal/","remote_rev":null},)"
         R"("is_default":true,"can_write":true,"is_shared":false})",
         "missing field `colour`"},
        {R"(["4","3","Werk","#1",{"account_id":"3","remote_id":"/c","remote_rev":null},null,)"
         R"(true,true,false,null])",
         "read"},
        {R"(["4","3","Werk","#1",{"account_id":"3","remote_id":"/c","remote_rev":null},null,)"
         R"(true,true,false])",
         "invalid length 9, expected struct Calendar with 10 elements"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(json::calendar_from_value(value(text))), expected) << text;
    // `sync_token` and `owner` don't appear in the base text, and a member left out must read as
    // empty.
    auto calendar = json::calendar_from_value(value(base + "}"));
    ASSERT_TRUE(calendar);
    EXPECT_FALSE(calendar->sync_token.has_value());
    EXPECT_FALSE(calendar->owner.has_value());

    // A reminder list longer than what is reserved up front is still read whole.
    auto many = value(kEvent);
    many["reminders"] = cj::Value::array();
    // The braces make an object with one member, so each step adds {"minutes_before": i}. The
    // numbers run from 0 to 39999 and all fit an i32, so only the length of the list is put to the
    // test.
    for (int i = 0; i < 40000; ++i)
        many["reminders"].push_back(cj::Value{{"minutes_before", i}});
    auto read = json::event_from_value(many);
    ASSERT_TRUE(read);
    // A reader that took the reserved size as a limit would still succeed, so the count is
    // compared as well.
    EXPECT_EQ(read->reminders.size(), 40000U);
}

}  // namespace
