// Records, lists, enumerations and tagged variants read from text and from value trees.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
namespace {

// The main record of these tests, with one required and one optional member. The equality operator
// lets whole values be compared.
struct Address {
    std::string street;
    std::optional<std::string> city;
    friend bool operator==(const Address&, const Address&) = default;
};

// Has the same members as Address, so a difference in behaviour comes from its strict codec alone.
struct StrictAddress {
    std::string street;
    std::optional<std::string> city;
};

// Three members bring out the "expected one of" wording for undeclared names; two names are joined
// by "or".
struct Triple {
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    std::uint8_t c = 0;
};

// With a single member the message names it without "or" or "one of".
struct Single {
    std::string only;
};

// One member for each integer width. The order matters to the array form, where values are
// assigned by position.
struct Numbers {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
};

enum class Priority : std::uint8_t { Low, High };

// Holds a record, a list and an enumeration, so a failure or depth count can be followed through
// nested codecs. It has no equality operator, so the tests compare members.
struct Person {
    std::string name;
    Address address;
    std::vector<std::string> tags;
    Priority priority;
};

// Carries no data, so as a variant case it is written as a bare name.
struct All {};
struct Days {
    std::uint32_t days = 0;
};
using Window = std::variant<All, Days>;

}  // namespace

// The codecs stand outside the unnamed namespace because a template can only be specialised in a
// namespace that encloses it. Each must also come before the first use that would instantiate it.
template <>
struct Codec<Address> {
    // The quoted name is what errors show as "struct Address". The order of the members sets both
    // the written order and the positions in the array form.
    static constexpr auto record = json::record<Address>(
        "Address", member("street", &Address::street), member("city", &Address::city));
};
template <>
struct Codec<StrictAddress> {
    // A strict record refuses undeclared names and lists the declared ones in this order.
    static constexpr auto record = json::strict_record<StrictAddress>(
        "StrictAddress", member("street", &StrictAddress::street),
        member("city", &StrictAddress::city));
};
template <>
struct Codec<Triple> {
    static constexpr auto record = json::strict_record<Triple>(
        "Triple", member("a", &Triple::a), member("b", &Triple::b), member("c", &Triple::c));
};
template <>
struct Codec<Single> {
    static constexpr auto record =
        json::strict_record<Single>("Single", member("only", &Single::only));
};
template <>
struct Codec<Numbers> {
    static constexpr auto record = json::record<Numbers>(
        "Numbers", member("u8", &Numbers::u8), member("u16", &Numbers::u16),
        member("u32", &Numbers::u32), member("u64", &Numbers::u64), member("i64", &Numbers::i64));
};
template <>
struct Codec<Priority> {
    // These strings are the JSON spelling and are matched exactly, so high is not High.
    static constexpr auto enumeration = json::enumeration<Priority>(
        "Priority", variant("Low", Priority::Low), variant("High", Priority::High));
};
template <>
struct Codec<Person> {
    // kDefaulted lets tags be missing and leaves the list empty; without it a missing list would
    // be an error.
    static constexpr auto record = json::record<Person>(
        "Person", member("name", &Person::name), member("address", &Person::address),
        member("tags", &Person::tags, kDefaulted), member("priority", &Person::priority));
};
template <>
struct Codec<Days> {
    static constexpr auto record = json::record<Days>("Days", member("days", &Days::days));
};
template <>
struct Codec<Window> {
    // A unit case is written as its name alone, a data case as an object with one member whose
    // value is read by the codec of the payload, here Days.
    static constexpr auto tagged =
        json::tagged<Window>("Window", unit_case<All>("All"), data_case<Days>("Days"));
};

namespace {

struct Failing {
    const char* name;
    std::string text;
    // Compared with the whole display text, so a change of wording or of column fails the row.
    std::string message;  // with its position
};

// Gives the error text of a refused input. An accepted input yields "(read)", so the caller sees
// an ordinary mismatch and error() is not called on a result that holds a value.
template <class T>
std::string failure_of(std::string_view text) {
    auto value = from_json<T>(text);
    if (value)
        return "(read)";
    return value.error().to_string();
}

// --- the address record, lenient and strict, in both forms ---

TEST(RecordRead, ObjectAndArrayFormsGiveTheSameRecord) {
    const Address expected{"Main 1", std::nullopt};
    // Covers a missing city, an explicit null, reversed members with spaces, the array form, and
    // undeclared members whose nested values must be skipped whole.
    for (std::string_view text :
         {R"({"street":"Main 1"})", R"({"street":"Main 1","city":null})",
          R"( { "city" : null , "street" : "Main 1" } )", R"(["Main 1",null])",
          "{\"street\":\"Main 1\",\"extra\":[1,{\"deep\":[[[]]]},\"x\"],\"more\":null}"}) {
        auto value = from_json<Address>(text);
        ASSERT_TRUE(value.has_value()) << text << ": " << value.error().to_string();
        EXPECT_EQ(*value, expected) << text;
    }
    // The second array element lands in city because city is declared second.
    EXPECT_EQ(from_json<Address>(R"(["a","b"])")->city, "b");
}

class AddressFailure : public ::testing::TestWithParam<Failing> {};
TEST_P(AddressFailure, Message) {
    EXPECT_EQ(failure_of<Address>(GetParam().text), GetParam().message) << GetParam().text;
}
// Columns follow the reader. Scalars are consumed before their type is judged, so null is reported
// at column 4; a container is refused before its bracket is taken, so the inner array in
// [["x"],null] is reported at column 1. A city that was null still counts as seen, so a second one
// is a duplicate. A comma before the closing bracket is "trailing comma" in a record's array form
// but "expected value" inside a skipped value.
INSTANTIATE_TEST_SUITE_P(
    Lenient, AddressFailure,
    ::testing::Values(
        Failing{"MissingRequired", R"({"city":"c"})", "missing field `street` at line 1 column 12"},
        Failing{"MissingInEmpty", "{}", "missing field `street` at line 1 column 2"},
        Failing{"Duplicate", R"({"street":"a","street":"b"})",
                "duplicate field `street` at line 1 column 22"},
        Failing{"DuplicateOptional", R"({"street":"a","city":null,"city":"b"})",
                "duplicate field `city` at line 1 column 32"},
        Failing{"ArrayTooShort", R"(["s"])",
                "invalid length 1, expected struct Address with 2 elements at line 1 column 5"},
        Failing{"EmptyArray", "[]",
                "invalid length 0, expected struct Address with 2 elements at line 1 column 2"},
        Failing{"ArrayTooLong", R"(["s",null,1])", "trailing characters at line 1 column 11"},
        Failing{"ArrayTrailingComma", R"(["s",null,])", "trailing comma at line 1 column 11"},
        Failing{"NotARecordString", R"("x")",
                "invalid type: string \"x\", expected struct Address at line 1 column 3"},
        Failing{"NotARecordNumber", "5",
                "invalid type: integer `5`, expected struct Address at line 1 column 1"},
        Failing{"NotARecordNull", "null",
                "invalid type: null, expected struct Address at line 1 column 4"},
        Failing{"NotARecordBool", " true",
                "invalid type: boolean `true`, expected struct Address at line 1 column 5"},
        Failing{"WrongMemberKind", R"({"street":5})",
                "invalid type: integer `5`, expected a string at line 1 column 11"},
        Failing{"WrongMemberKindInArray", R"([["x"],null])",
                "invalid type: sequence, expected a string at line 1 column 1"},
        Failing{"NullForRequired", R"({"street":null})",
                "invalid type: null, expected a string at line 1 column 14"},
        Failing{"MisspeltNull", R"({"street":"a","city":nul})",
                "expected ident at line 1 column 25"},
        Failing{"TrailingText", R"({"street":"a"} x)", "trailing characters at line 1 column 16"},
        Failing{"SecondRecord", R"({"street":"a"}{"street":"b"})",
                "trailing characters at line 1 column 15"},
        Failing{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        Failing{"Unfinished", R"({"street":"a",)", "EOF while parsing a value at line 1 column 14"},
        Failing{"BadSkippedValue", R"({"street":"a","x":[1,]})",
                "expected value at line 1 column 22"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordRead, StrictRecordsRefuseUndeclaredMembers) {
    // The error stands at the end of the name, column 19, before its value is looked at.
    EXPECT_EQ(failure_of<StrictAddress>(R"({"street":"a","zip":1})"),
              "unknown field `zip`, expected `street` or `city` at line 1 column 19");
    // Spaces after the name are passed over first, so the position is just before the colon: the
    // name ends at column 6 and the error is at 8.
    EXPECT_EQ(failure_of<StrictAddress>("{\"zip\"  :1}"),
              "unknown field `zip`, expected `street` or `city` at line 1 column 8");
    EXPECT_EQ(failure_of<Triple>(R"({"a":1,"d":2})"),
              "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 10");
    EXPECT_EQ(failure_of<Single>(R"({"solo":"x"})"),
              "unknown field `solo`, expected `only` at line 1 column 7");
    // The lenient twin reads the same text.
    EXPECT_TRUE(from_json<Address>(R"({"street":"a","zip":1})").has_value());
}

TEST(RecordRead, StrictRecordReadsDeclaredMembers) {
    // Strict concerns undeclared names only; declared ones may still come in any order.
    auto value = from_json<StrictAddress>(R"({"city":"c","street":"s"})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->street, "s");
    EXPECT_EQ(value->city, "c");
}

TEST(RecordRead, SkippedValuesMayNestBeyondTheBudget) {
    // 200 levels is well over the limit of 127, but an undeclared value is skipped without being
    // counted against it.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(from_json<Address>(R"({"street":"a","deep":)" + deep + "}").has_value());
}

// Opens `Depth` arrays, reads a Person inside the innermost and closes them again.
template <int Depth>
struct InArrays {
    // Calls the reader step by step, in the order it needs: begin_array, then next_element before
    // the element itself. Each step can fail, and the first error is returned unchanged.
    static std::expected<Person, Error> read(Reader& reader) {
        for (int i = 0; i < Depth; ++i) {
            if (auto e = reader.begin_array(); !e)
                return std::unexpected(e.error());
            if (auto more = reader.next_element(); !more)
                return std::unexpected(more.error());
        }
        // Reads at the depth already reached, so the person and its address add to the arrays
        // opened above.
        auto person = json::read<Person>(reader);
        if (!person)
            return person;
        // Each level asks for a next element before closing, which moves the reader on to the
        // closing bracket. Only a failure of that call is looked at, as the text has a single
        // element per array.
        for (int i = 0; i < Depth; ++i) {
            if (auto more = reader.next_element(); !more)
                return std::unexpected(more.error());
            if (auto e = reader.end_array(); !e)
                return std::unexpected(e.error());
        }
        return person;
    }
};

TEST(RecordRead, NestingIsCountedFromTheOutermostValue) {
    // The depth given here must equal the template argument of InArrays, which opens and closes
    // exactly that many arrays.
    auto wrapped = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               R"({"name":"n","address":{"street":"s"},"priority":"Low"})" +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    // 125 arrays, the person and its address: 127 levels.
    EXPECT_TRUE((from_json_as<InArrays<125>, Person>(wrapped(125)).has_value()));
    // One more array makes the address the 128th level.
    auto too_deep = from_json_as<InArrays<126>, Person>(wrapped(126));
    ASSERT_FALSE(too_deep.has_value());
    // The column is the address's opening brace: 126 brackets plus the 23 characters of the person
    // up to and including that brace.
    EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 149");
}

TEST(RecordRead, DefaultedMemberMayBeLeftOut) {
    // tags is missing and the address is in array form inside an object, so a default and a change
    // of form are read together.
    auto value = from_json<Person>(R"({"name":"n","address":["s",null],"priority":"High"})");
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_TRUE(value->tags.empty());
    EXPECT_EQ(value->priority, Priority::High);
    // In the array form an element is needed for every member but the defaulted ones.
    EXPECT_EQ(failure_of<Person>(R"(["n",["s",null]])"),
              "invalid length 3, expected struct Person with 4 elements at line 1 column 16");
}

// --- integer kinds ---

TEST(IntegerRead, RangesAndFloatingPoint) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The message depends on how the number was stored before it met its type. 256 is an integer
    // outside u8, hence an invalid value; 1.0 and 1e0 are floats, hence an invalid type even
    // though they are whole. 9223372036854775808 still fits an unsigned integer and so is an
    // invalid value for i64, while -9223372036854775809 fits no 64-bit integer, becomes a double
    // and is an invalid type.
    const Case cases[] = {
        {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"u8":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 8"},
        {R"({"u8":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 9"},
        {R"({"u8":1e0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 9"},
        {R"({"u8":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 9"},
        {R"({"u8":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 8"},
        {R"({"u8":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 9"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
        {R"({"u32":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"u64":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"i64":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27"},
        {R"({"i64":true})", "invalid type: boolean `true`, expected i64 at line 1 column 11"},
    };
    for (const Case& c : cases) {
        // The rows give one member each; its fault ends the read before the missing others could
        // be reported.
        EXPECT_EQ(failure_of<Numbers>(c.text), c.message) << c.text;
    }
    // Uses the array form, in declaration order, with the largest value of each unsigned type and
    // the smallest i64.
    auto edges =
        from_json<Numbers>(R"([255,65535,4294967295,18446744073709551615,-9223372036854775808])");
    ASSERT_TRUE(edges.has_value()) << edges.error().to_string();
    EXPECT_EQ(edges->u8, 255);
    EXPECT_EQ(edges->u16, 65535);
    EXPECT_EQ(edges->u32, 4294967295u);
    EXPECT_EQ(edges->u64, UINT64_MAX);
    EXPECT_EQ(edges->i64, INT64_MIN);
}

// --- enumerations and tagged variants ---

TEST(EnumerationRead, NamesAndObjectForm) {
    EXPECT_EQ(from_json<Priority>(R"("High")"), Priority::High);
    // The object form names the variant as its single member, and null stands for the missing
    // payload.
    EXPECT_EQ(from_json<Priority>(R"({"High":null})"), Priority::High);
    EXPECT_EQ(from_json<Priority>(R"( { "Low" : null } )"), Priority::Low);
    struct Case {
        std::string text;
        std::string message;
    };
    // The object form takes exactly one member. With two, reading stops after the first null at
    // column 12, where a closing brace was needed; with none, it stops at column 2.
    const Case cases[] = {
        {R"("high")", "unknown variant `high`, expected `Low` or `High` at line 1 column 6"},
        {R"({"High":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {"{}", "expected value at line 1 column 2"},
        {R"({"High":null,"Low":null})", "expected value at line 1 column 12"},
        {"5", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of<Priority>(c.text), c.message) << c.text;
    }
}

TEST(EnumerationRead, FromTree) {
    // Turns a result into text so that successes and errors compare alike. A text that does not
    // parse gives "bad test text", which separates a mistake in the test from a refusal by the
    // codec.
    auto read = [](std::string_view text) -> std::string {
        auto tree = parse_value(text);
        if (!tree)
            return "bad test text";
        auto value = from_value<Priority>(*tree);
        return value ? std::string(value == Priority::High ? "High" : "Low")
                     : value.error().to_string();
    };
    EXPECT_EQ(read(R"({"High":null})"), "High");
    // A tree knows its member count before reading begins, so none and two give the same message,
    // unlike the text form, which finds out as it goes.
    EXPECT_EQ(read("{}"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read(R"({"High":null,"Low":null})"),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(read(R"({"High":1})"), "invalid type: integer `1`, expected unit");
    // Here the message names the accepted kinds, where the text reader says only "expected value".
    EXPECT_EQ(read("5"), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(read(R"("high")"), "unknown variant `high`, expected `Low` or `High`");
}

TEST(TaggedRead, UnitAndDataCases) {
    EXPECT_EQ(to_json(Window{All{}}), R"("All")");
    EXPECT_EQ(to_json(Window{Days{30}}), R"({"Days":{"days":30}})");
    auto all = from_json<Window>(R"({"All":null})");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->index(), 0u);
    // The payload is an ordinary record, so it may use its array form inside the tagged object.
    auto days = from_json<Window>(R"({"Days":[7]})");
    ASSERT_TRUE(days.has_value()) << days.error().to_string();
    EXPECT_EQ(std::get<Days>(*days).days, 7u);
    // A bare name is enough for a unit case only. Days needs data, and the name itself is known,
    // so this is a type error and not an unknown variant.
    EXPECT_EQ(failure_of<Window>(R"("Days")"),
              "invalid type: unit variant, expected newtype variant at line 1 column 6");
    EXPECT_EQ(failure_of<Window>(R"({"Weeks":1})"),
              "unknown variant `Weeks`, expected `All` or `Days` at line 1 column 8");
    // An error inside the payload passes through unchanged, with its position in the whole text.
    EXPECT_EQ(failure_of<Window>(R"({"Days":{"days":-1}})"),
              "invalid value: integer `-1`, expected u32 at line 1 column 18");
}

// --- lists and trees ---

TEST(ListRead, ElementsInOrderAndFirstFaultWins) {
    EXPECT_EQ(from_json<std::vector<std::string>>("[]")->size(), 0u);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(from_json<std::vector<std::string>>(R"(["a","b"])"),
              (std::vector<std::string>{"a", "b"}));
    // Reading stops at 300, which ends at column 8; 400 is not reached.
    EXPECT_EQ(failure_of<std::vector<std::uint8_t>>("[1,2,300,400]"),
              "invalid value: integer `300`, expected u8 at line 1 column 8");
    // The brace is only looked at, not taken, so nothing has been read yet and the column is 0.
    EXPECT_EQ(failure_of<std::vector<std::string>>(R"({"a":1})"),
              "invalid type: map, expected a sequence at line 1 column 0");
    using Digest = std::array<std::uint8_t, 32>;
    // Left without a closing bracket so that each check below can finish the list its own way.
    std::string digits31 = "[";
    for (int i = 0; i < 31; ++i)
        digits31 += i == 0 ? "1" : ",1";
    // The opening bracket, 31 digits, 30 commas and the closing bracket make 63 characters.
    EXPECT_EQ(failure_of<Digest>(digits31 + "]"),
              "invalid length 31, expected an array of length 32 at line 1 column 63");
    // The 32nd element is at column 64, and the surplus one is met at column 66.
    EXPECT_EQ(failure_of<Digest>(digits31 + ",1,1]"), "trailing characters at line 1 column 66");
    EXPECT_TRUE(from_json<Digest>(digits31 + ",255]").has_value());
}

TEST(TreeRead, MembersInNameOrderWithoutPositions) {
    auto tree = parse_value(R"({"u8":300,"u16":70000,"zzz":1})");
    ASSERT_TRUE(tree.has_value());
    // Text order meets u8 first; the tree visits u16 first.
    EXPECT_EQ(failure_of<Numbers>(R"({"u8":300,"u16":70000})"),
              "invalid value: integer `300`, expected u8 at line 1 column 9");
    // Two members are out of range, so the one reported reveals the order of the visit: u16 sorts
    // before u8 because names are compared as text and 1 comes before 8.
    auto from_tree = from_value<Numbers>(*tree);
    ASSERT_FALSE(from_tree.has_value());
    EXPECT_FALSE(from_tree.error().has_position());
    EXPECT_EQ(from_tree.error().to_string(), "invalid value: integer `70000`, expected u16");
}

TEST(TreeRead, RecordsAndErrorsOfTheTreeForm) {
    // Joins street and city with a slash, writing a dash for an absent city, so that one string
    // shows both members or the error.
    auto read = [](std::string_view text) -> std::string {
        auto tree = parse_value(text);
        if (!tree)
            return "bad test text";
        auto value = from_value<Address>(*tree);
        return value ? value->street + "/" + value->city.value_or("-") : value.error().to_string();
    };
    EXPECT_EQ(read(R"({"street":"s","city":"c","x":[1]})"), "s/c");
    EXPECT_EQ(read(R"(["s",null])"), "s/-");
    EXPECT_EQ(read(R"(["s"])"), "invalid length 1, expected struct Address with 2 elements");
    // The length of a tree array is known, so a surplus gives the full count of 4 and not the
    // "trailing characters" of the text form.
    EXPECT_EQ(read(R"(["s",null,1,2])"), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(read(R"({"city":"c"})"), "missing field `street`");
    EXPECT_EQ(read("7"), "invalid type: integer `7`, expected struct Address");
    auto strict = from_value<StrictAddress>(*parse_value(R"({"street":"s","extra":1})"));
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message, "unknown field `extra`, expected `street` or `city`");
    // Undeclared members have a kind of their own, so callers can tell them from other refusals
    // without parsing the message.
    EXPECT_EQ(strict.error().kind, ErrorKind::UnknownField);
}

// --- writing ---

TEST(RecordWrite, DeclarationOrderNullsAndLayouts) {
    // The quote in the name needs escaping and the city is absent, so the compact and the indented
    // text cover both.
    const Person person{"n\"1", Address{"s", std::nullopt}, {"a", "b"}, Priority::High};
    EXPECT_EQ(
        to_json(person),
        R"({"name":"n\"1","address":{"street":"s","city":null},"tags":["a","b"],"priority":"High"})");
    EXPECT_EQ(
        to_json(person, Layout::Indented),
        "{\n  \"name\": \"n\\\"1\",\n  \"address\": {\n    \"street\": \"s\",\n    \"city\": "
        "null\n  },\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n  \"priority\": \"High\"\n}");
    // An empty city is present and is written as "", not null. The empty tags list stays on one
    // line as [], even in the indented layout.
    const Person bare{"", Address{"", ""}, {}, Priority::Low};
    EXPECT_EQ(to_json(bare, Layout::Indented),
              "{\n  \"name\": \"\",\n  \"address\": {\n    \"street\": \"\",\n    \"city\": \"\"\n"
              "  },\n  \"tags\": [],\n  \"priority\": \"Low\"\n}");
    auto back = from_json<Person>(to_json(person, Layout::Indented));
    ASSERT_TRUE(back.has_value());
    // Only the address is compared, as Person has no equality operator.
    EXPECT_EQ(back->address, person.address);
}

// Both members may vanish from the text, which allows an object with no members at all.
struct Sparse {
    std::optional<std::string> note;
    std::vector<std::string> ids;
};

}  // namespace

template <>
struct Codec<Sparse> {
    // An optional member may be missing on reading anyway, so note needs only the omit option. A
    // list may not, so ids also needs the default; otherwise the writer could leave out a member
    // the reader insists on.
    static constexpr auto record =
        json::record<Sparse>("Sparse", member("note", &Sparse::note, kOmitWhenAbsent),
                             member("ids", &Sparse::ids, kDefaultedOmitWhenAbsent));
};

namespace {

TEST(RecordWrite, MembersLeftOutWhenAbsent) {
    // The absent note and the empty ids list are both left out, where a plain record would write
    // null and [].
    EXPECT_EQ(to_json(Sparse{}), "{}");
    EXPECT_EQ(to_json(Sparse{"x", {"1"}}), R"({"note":"x","ids":["1"]})");
    // Reads back what was written for the empty record, so leaving members out loses nothing.
    auto back = from_json<Sparse>("{}");
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->note.has_value());
}

}  // namespace
}  // namespace quillmere::contracts::json
