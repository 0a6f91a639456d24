/*
 * Pins down how stored JSON is read and written, down to the error texts with their line and
 * column. Most tests feed a short text to a reader, or build a value and compare what is written,
 * with no state shared between them. Two go through an in-memory SQLite database, to show that the
 * texts work as bound parameters and as column values. The expected strings are exact, so a change
 * in wording or in the position at which a reader stops shows up here.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "quillmere/store/configuration.hpp"
#include "quillmere/store/json_members.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/records/job_records.hpp"
#include "quillmere/store/sqlite.hpp"
#include "record_test_support.hpp"

namespace {

using namespace records_test;
namespace lib = quillmere::store::lib;
namespace sq = quillmere::store::sqlite;
using quillmere::contracts::identity::LocalId;

TEST(StoredRecordConventions, LocalIdTexts) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // Leading zeros are dropped. 9223372036854775807 is the largest SQLite row id; one more still
    // fits an unsigned 64-bit number and fails the row id check, while 18446744073709551616 does
    // not fit and is out of range. Errors in the value of a string point at its closing quote,
    // such as column 21 for 19 digits and two quotes.
    const Case cases[] = {
        {R"("42")", "42"},
        {R"("0042")", "42"},
        {R"("9223372036854775807")", "9223372036854775807"},
        {R"("0")", "ID must be a positive SQLite row ID at line 1 column 3"},
        {R"("9223372036854775808")", "ID must be a positive SQLite row ID at line 1 column 21"},
        {R"("18446744073709551616")", "ID out of range at line 1 column 22"},
        {R"("")", "ID must contain decimal digits at line 1 column 2"},
        {R"(" 42")", "ID must contain decimal digits at line 1 column 5"},
        {R"("+42")", "ID must contain decimal digits at line 1 column 5"},
        {"42", "invalid type: integer `42`, expected a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        // One column of expectations serves both results: the id as rewritten, or the error text.
        auto id = cj::from_json<LocalId>(c.text);
        EXPECT_EQ(id ? id->to_string() : id.error().to_string(), c.outcome) << c.text;
    }
}

TEST(StoredRecordConventions, DigestsNumbersAndTimes) {
    using Digest = std::array<std::uint8_t, 32>;
    // 31 one-digit numbers, 30 commas and two brackets make 63 characters, so the shortage is
    // noticed at the closing bracket.
    EXPECT_EQ(error_of<Digest>(digest_text(31)),
              "invalid length 31, expected an array of length 32 at line 1 column 63");
    // The reader stops after 32 elements and takes what follows for trailing text; the 33rd number
    // stands in column 66.
    EXPECT_EQ(error_of<Digest>(digest_text(33)), "trailing characters at line 1 column 66");
    // Puts 256 in front of 31 good elements. The total is the required 32, so the range of the
    // first element is all that can fail.
    EXPECT_EQ(error_of<Digest>("[256" + digest_text(31).substr(1).insert(0, ",")),
              "invalid value: integer `256`, expected u8 at line 1 column 4");
    EXPECT_EQ(error_of<Digest>("[1.5]"),
              "invalid type: floating point `1.5`, expected u8 at line 1 column 4");

    // error_of gives "read" when there was no error. 4294967295 is the largest value a u32 can
    // hold.
    EXPECT_EQ(error_of<std::uint32_t>("4294967295"), "read");
    EXPECT_EQ(error_of<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");

    struct Time {
        std::string text;
        std::string written;
    };
    // Times are rewritten in UTC, so 11:30 at +02:00 becomes 09:30Z. A space is accepted in place
    // of the T, and fractions are written with three, six or nine digits, which turns .5 into
    // .500. A time without a zone is refused.
    const Time times[] = {
        {R"("2024-05-01T11:30:00+02:00")", R"("2024-05-01T09:30:00Z")"},
        {R"("2024-05-01 09:30:00.5Z")", R"("2024-05-01T09:30:00.500Z")"},
        {R"("2024-05-01T09:30:00.000001Z")", R"("2024-05-01T09:30:00.000001Z")"},
        {R"("2024-05-01T09:30:00.123456789Z")", R"("2024-05-01T09:30:00.123456789Z")"},
        {R"("2024-05-01T09:30:00")", "error: premature end of input at line 1 column 21"},
    };
    for (const auto& t : times) {
        // The inner parentheses keep the macro from splitting its arguments at the comma between
        // the template arguments.
        EXPECT_EQ((rewrite_as<cj::Rfc3339, cj::UtcTime>(t.text)), t.written) << t.text;
    }
}

TEST(StoredRecordConventions, OptionalReadersTakeNullAsAbsent) {
    cj::Reader nulls("[null,null,null,null,null,null,null]");
    ASSERT_TRUE(nulls.begin_array());
    // Has to run before each read, as it steps over the comma. An error counts as no element, so
    // the assertion around it fails as well.
    auto next = [&] { return nulls.next_element().value_or(false); };
    ASSERT_TRUE(next());
    EXPECT_EQ(lib::read_optional_string(nulls).value(), std::nullopt);
    ASSERT_TRUE(next());
    EXPECT_EQ(lib::read_optional_u32(nulls).value(), std::nullopt);
    ASSERT_TRUE(next());
    EXPECT_EQ(lib::read_optional_u64(nulls).value(), std::nullopt);
    ASSERT_TRUE(next());
    EXPECT_EQ(lib::read_optional_i64(nulls).value(), std::nullopt);
    ASSERT_TRUE(next());
    EXPECT_EQ(lib::read_optional_bool(nulls).value(), std::nullopt);
    ASSERT_TRUE(next());
    EXPECT_EQ(lib::read_optional_datetime(nulls).value(), std::nullopt);
    ASSERT_TRUE(next());
    EXPECT_EQ(lib::read_optional_blob_ref(nulls).value(), std::nullopt);

    cj::Reader values(R"(["x",7,-7,true,"2024-05-01T09:30:00Z",nul])");
    ASSERT_TRUE(values.begin_array());
    ASSERT_TRUE(values.next_element().value());
    EXPECT_EQ(lib::read_optional_string(values).value(), "x");
    ASSERT_TRUE(values.next_element().value());
    EXPECT_EQ(lib::read_optional_u32(values).value(), 7u);
    ASSERT_TRUE(values.next_element().value());
    // Unlike null, a value that does not fit is an error and not an absent one. The reader has
    // moved past -7 by then, so the next elements can still be read.
    EXPECT_EQ(lib::read_optional_u64(values).error().kind, cj::ErrorKind::InvalidValue);
    ASSERT_TRUE(values.next_element().value());
    EXPECT_EQ(lib::read_optional_bool(values).value(), true);
    ASSERT_TRUE(values.next_element().value());
    EXPECT_TRUE(lib::read_optional_datetime(values).value().has_value());
    ASSERT_TRUE(values.next_element().value());
    // "nul" starts like null but breaks off at the bracket in column 42. It stands last because
    // nothing can be read after broken syntax.
    EXPECT_EQ(lib::read_optional_i64(values).error().to_string(),
              "expected ident at line 1 column 42");
}

TEST(StoredRecordConventions, NestingAndTrailingText) {
    // The 128th opening bracket is the one refused, which leaves 127 as the deepest nesting that
    // reads.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(error_of<cj::Value>(deep), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(error_of<std::vector<std::string>>(R"(["a"] ["b"])"),
              "trailing characters at line 1 column 7");
    EXPECT_EQ(error_of<std::vector<std::string>>(" \n\t"),
              "EOF while parsing a value at line 2 column 1");
}

TEST(StoredRecordConventions, WritesStringsWithTheStoreEscapes) {
    std::string out;
    lib::write_string_array(out, std::vector<std::string>{"a\"\\\t\x01/é\x7f"});
    EXPECT_EQ(out, "[\"a\\\"\\\\\\t\\u0001/é\x7f\"]");
}

TEST(StoredRecordConventions, IdArraysAndSkipping) {
    std::string out;
    const std::vector<LocalId> ids = {*LocalId::parse("7"), *LocalId::parse("0012")};
    lib::write_local_id_array(out, ids);
    EXPECT_EQ(out, R"(["7","12"])");
    cj::Reader reader(R"({"x" : [[{"y":[]}]], "z":1})");
    // The value of x is skipped with all its nesting, so the next key found is z and not the inner
    // y.
    ASSERT_TRUE(reader.begin_object());
    ASSERT_EQ(reader.next_key().value(), "x");
    ASSERT_TRUE(lib::skip_value(reader));
    ASSERT_EQ(reader.next_key().value(), "z");
    EXPECT_EQ(lib::skip_value(reader).has_value(), true);
    cj::Reader missing_colon(R"({"x" 1})");
    ASSERT_TRUE(missing_colon.begin_object());
    ASSERT_TRUE(missing_colon.next_key());
    // The colon is read together with the value, not with the key, which is why next_key succeeds
    // here and the skip reports it.
    EXPECT_EQ(lib::skip_value(missing_colon).error().to_string(),
              "expected `:` at line 1 column 6");
}

TEST(StoredRecordConventions, UuidCheck) {
    const std::string good = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    struct Case {
        std::vector<std::string> ids;
        bool any_non_uuid;
    };
    // One bad id is enough to make the result true, and an empty list has none. Refused in turn
    // are uppercase digits, a version digit of 3 where the good id has 4, a fourth group starting
    // with c, and an id one character short.
    const Case cases[] = {
        {{}, false},
        {{good}, false},
        {{good, "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}, true},
        {{"0f1e2d3c-4b5a-3978-8695-a4b3c2d1e0f9"}, true},
        {{"0f1e2d3c-4b5a-4978-c695-a4b3c2d1e0f9"}, true},
        {{good.substr(0, 35)}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib::any_non_uuid(c.ids), c.any_non_uuid) << testing::PrintToString(c.ids);
}

// Each call opens a separate database that lives as long as its connection. EXPECT is used since
// ASSERT cannot return from a function with a result.
sq::Connection conventions_memory() {
    auto c = sq::Connection::open(":memory:");
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

TEST(StoredRecordConventions, StringListBindsAsJsonEachParameter) {
    auto db = conventions_memory();
    const std::vector<std::string> ids = {"a\"b", "é", "c,d"};
    auto text = lib::string_list_to_json(ids);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"(["a\"b","é","c,d"])");
    // A list of any length travels as one text parameter, which json_each unpacks into rows.
    // Ordering by key restores the order of the array.
    auto st = db.prepare("SELECT value FROM json_each(?1) ORDER BY key");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, *text));
    std::vector<std::string> back;
    // An error ends the loop just like the last row does; the comparison after it would then find
    // ids missing.
    while (st->step().value_or(false))
        back.push_back(*st->column_text(0));
    EXPECT_EQ(back, ids);
    EXPECT_EQ(*lib::string_list_to_json({}), "[]");
}

TEST(StoredRecordConventions, JobColumnThatDoesNotReadIsAColumnConversionFailure) {
    auto db = conventions_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE jobs(options_json TEXT)"));
    // The bracket is never closed, and the brace in column 10 is where the parser notices. The
    // column takes any text, so the fault appears only on reading.
    ASSERT_TRUE(db.execute("INSERT INTO jobs VALUES(?1)", std::string(R"({"a":[1,2}})")));
    ASSERT_TRUE(db.execute("INSERT INTO jobs VALUES(?1)", std::string(R"({"b":{"c":null}})")));
    auto st = db.prepare("SELECT options_json FROM jobs ORDER BY rowid");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    auto bad = lib::value_from_json_text(*st->column_text(0));
    ASSERT_FALSE(bad);
    // Broken JSON is reported as a failed column conversion, with the parser's message and
    // position kept as its text.
    EXPECT_EQ(bad.error().condition, sq::Condition::Conversion);
    EXPECT_EQ(bad.error().a, 0);
    EXPECT_EQ(bad.error().b, SQLITE_TEXT);
    EXPECT_EQ(bad.error().text(), "expected `,` or `]` at line 1 column 10");
    ASSERT_TRUE(*st->step());
    auto good = lib::value_from_json_text(*st->column_text(0));
    ASSERT_TRUE(good);
    EXPECT_TRUE((*good)["b"]["c"].is_null());
}

TEST(StoredRecordConventions, ValueBuildersWriteSortedWhateverTheOrder) {
    lib::JsonValue object = lib::JsonValue::object();
    lib::value_insert_string(object, "version", "x");
    lib::value_insert_local_id(object, "item", *LocalId::parse("7"));
    lib::value_insert_bool(object, "tasks", true);
    lib::value_insert_blob(object, lib::Digest{});
    // A second insert under the same key replaces the first, so tasks appears once, as false.
    lib::value_insert_bool(object, "tasks", false);
    const std::string text = lib::value_to_json_text(object);
    EXPECT_EQ(text.substr(0, 8), R"({"blob":)");
    // Starts after the array of the digest, so the check covers the order of the other keys
    // without spelling out 32 numbers.
    EXPECT_EQ(text.substr(text.find("]") + 1), R"(,"item":"7","tasks":false,"version":"x"})");
}

TEST(StoredRecordConventions, StringMapAndLists) {
    cj::Reader map(R"({"b":"2","a":"1"})");
    auto m = lib::read_string_map(map);
    ASSERT_TRUE(m);
    // The map is sorted by key, whatever the order in the text.
    EXPECT_EQ(m->begin()->first, "a");
    cj::Reader ids(R"(["7","0"])");
    EXPECT_EQ(lib::read_id_list(ids).error().to_string(),
              "ID must be a positive SQLite row ID at line 1 column 8");
    cj::Reader empty("[]");
    EXPECT_TRUE(lib::read_remote_ref_list(empty).value().empty());
    cj::Reader none("null");
    // The list readers do not take null for an empty list, in contrast to the optional readers
    // above.
    EXPECT_EQ(lib::read_string_list(none).error().to_string(),
              "invalid type: null, expected a sequence at line 1 column 4");
}

TEST(StoredRecordConventions, ValueToList) {
    namespace cfg = quillmere::store::configuration;
    auto list = cfg::value_to_list(*cj::parse_value(R"(["b","a","b"])"));
    ASSERT_TRUE(list);
    // Order and duplicates are kept; the list is not treated as a set.
    EXPECT_EQ(*list, (std::vector<std::string>{"b", "a", "b"}));
    // These errors carry no line or column, because the value has already been parsed and no
    // longer knows its place in the text.
    EXPECT_EQ(cfg::value_to_list(*cj::parse_value(R"({"a":1})")).error().to_string(),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(cfg::value_to_list(*cj::parse_value(R"(["a",1])")).error().to_string(),
              "invalid type: integer `1`, expected a string");
}

}  // namespace
