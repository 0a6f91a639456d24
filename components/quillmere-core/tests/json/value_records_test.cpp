#include "quillmere/core/json/value_records.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/core/jobs/import_file.hpp"

namespace {

namespace cj = quillmere::contracts::json;
namespace json = quillmere::core::json;
using quillmere::core::jobs::ImportFile;

cj::Value value(std::string_view text) {
    auto v = cj::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : cj::Value{};
}

std::string digest(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? ",9" : "9");
    return out + "]";
}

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
        if (!files) {
            got = files.error().to_string();
        } else {
            for (const auto& f : *files)
                got += (got.empty() ? "" : " ") + f.path;
        }
        EXPECT_EQ(got, c.outcome) << c.text;
    }
    auto timed = ImportFile::vec_from_value(
        value(R"([{"path":"/a","done":true,"received_at":"2024-05-01T10:00:00+02:00"}])"));
    ASSERT_TRUE(timed);
    EXPECT_EQ(cj::format_rfc3339(*(*timed)[0].received_at), "2024-05-01T08:00:00Z");
}

TEST(ValueRecords, IdsAndSmallNumbers) {
    auto ids = json::local_id_vec_from_value(value(R"(["7","007","9223372036854775807"])"));
    ASSERT_TRUE(ids);
    EXPECT_EQ((*ids)[1].value(), 7);
    const std::pair<std::string, std::string> bad[] = {
        {R"(["0"])", "ID must be a positive SQLite row ID"},
        {R"(["9223372036854775808"])", "ID must be a positive SQLite row ID"},
        {R"(["18446744073709551616"])", "ID out of range"},
        {R"([""])", "ID must contain decimal digits"},
        {R"(["+7"])", "ID must contain decimal digits"},
        {R"(["7a"])", "ID must contain decimal digits"},
        {"[7]", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& [text, error] : bad)
        EXPECT_EQ(json::local_id_vec_from_value(value(text)).error().to_string(), error) << text;

    EXPECT_EQ(json::u8_from_value(value("255")).value(), 255);
    EXPECT_EQ(json::u8_from_value(value("256")).error().to_string(),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json::u8_from_value(value("-1")).error().kind, cj::ErrorKind::InvalidValue);
    EXPECT_EQ(json::u8_from_value(value("1.0")).error().to_string(),
              "invalid type: floating point `1.0`, expected u8");

    const std::string_view names[] = {"version", "target"};
    EXPECT_EQ(json::unknown_field_error("extra", names).message,
              "unknown field `extra`, expected `version` or `target`");
    EXPECT_EQ(json::unknown_variant_error("high", names).kind, cj::ErrorKind::UnknownVariant);
    EXPECT_EQ(json::invalid_length_error(1, "struct Plan with 3 elements").message,
              "invalid length 1, expected struct Plan with 3 elements");
}

TEST(ValueRecords, BuildersWriteSortedMembers) {
    cj::Value object = cj::Value::object();
    json::value_insert_str(object, "path", "/x\t\"");
    json::value_insert_opt_str(object, "error", std::nullopt);
    json::value_insert_digest(object, "blob", std::nullopt);
    json::value_insert_str(object, "b", "first");
    json::value_insert_str(object, "a", "");
    json::value_insert_str(object, "b", "second");
    const cj::UtcTime at =
        cj::UtcTime{} + std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}.time_since_epoch() +
        std::chrono::hours{6} + std::chrono::minutes{7} + std::chrono::seconds{8};
    const cj::UtcTime instants[] = {at, at + std::chrono::milliseconds{500},
                                    at + std::chrono::microseconds{1},
                                    at + std::chrono::nanoseconds{1}};
    json::value_insert_text_list(object, "rdates", instants);
    EXPECT_EQ(cj::to_text(object, cj::MemberOrder::Sorted),
              R"({"a":"","b":"second","blob":null,"error":null,"path":"/x\t\"","rdates":)"
              R"(["2024-03-05T06:07:08Z","2024-03-05T06:07:08.500Z","2024-03-05T06:07:08.000001Z",)"
              R"("2024-03-05T06:07:08.000000001Z"]})");
    quillmere::contracts::support::Digest d{};
    d[31] = 255;
    json::value_insert_digest(object, "blob", d);
    EXPECT_EQ(object["blob"].size(), 32u);
    EXPECT_EQ(object["blob"][31], 255);
}

}  // namespace
