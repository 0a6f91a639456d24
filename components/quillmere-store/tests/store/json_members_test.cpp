/*
 * Pins the exact text that the JSON field writers emit, and the values or error messages that the
 * readers give for small inputs. The last test builds an object value out of order and checks that
 * its keys come out sorted.
 */
#include "quillmere/store/json_members.hpp"

#include <gtest/gtest.h>

namespace lib = quillmere::store::lib;
namespace cj = quillmere::contracts::json;

namespace {

TEST(JsonMembers, WritersProduceTheCompactForm) {
    lib::ObjectWriter w;
    w.begin();
    lib::write_string_field(w, "t", "q\"b\\\t\x01\xC3\xA9/");
    lib::write_string_or_null_field(w, "o", std::nullopt);
    lib::write_optional_bool_field(w, "b", std::nullopt);
    lib::write_small_uint_field(w, "v", 255);
    lib::write_not_before_field(w, -5);
    lib::write_keyword_limit_field(w, std::nullopt);
    lib::write_optional_local_id_field(w, "id", *lib::LocalId::parse("7"));
    using namespace std::chrono;
    const auto at = cj::UtcTime(sys_days{2024y / 3 / 5} + 7h + 8min + 9s + 120ms);
    lib::write_optional_datetime_field(w, "at", at);
    lib::write_blob_ref_field(w, std::nullopt);
    lib::write_remote_ref_field(w, "remote",
                                lib::RemoteRef{*lib::LocalId::parse("3"), "r", std::nullopt});
    // Endpoints go in as z, a and come out as a, z. The outer fields keep the order of the calls
    // instead, so moving a call changes the expected text.
    lib::write_endpoints_field(w, {{"z", "1"}, {"a", "2"}});
    w.end();
    EXPECT_EQ(
        w.take(),
        "{\"t\":\"q\\\"b\\\\\\t\\u0001\xC3\xA9/"
        "\",\"o\":null,\"b\":null,\"v\":255,\"not_before\":-5,"
        "\"keyword_limit\":null,\"id\":\"7\",\"at\":\"2024-03-05T07:08:09.120Z\",\"blob_ref\":null,"
        "\"remote\":{\"account_id\":\"3\",\"remote_id\":\"r\",\"remote_rev\":null},\"endpoints\":{"
        "\"a\":\"2\","
        "\"z\":\"1\"}}");
}

TEST(JsonMembers, Readers) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    // Leading zeros are accepted, so "007" reads as 7, but a plus sign is not. 9223372036854775808
    // is one above the signed 64-bit maximum and gets the row ID message; 18446744073709551616 no
    // longer fits 64 unsigned bits either and gets the range message. A bare number is refused by
    // type.
    const Case ids[] = {
        {"\"007\"", nullptr},
        {"\"\"", "ID must contain decimal digits"},
        {"\"+7\"", "ID must contain decimal digits"},
        {"\"0\"", "ID must be a positive SQLite row ID"},
        {"\"9223372036854775808\"", "ID must be a positive SQLite row ID"},
        {"\"18446744073709551616\"", "ID out of range"},
        {"7", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& k : ids) {
        cj::Reader r(k.text);
        auto v = lib::parse_local_id(r);
        if (!k.error) {
            ASSERT_TRUE(v) << k.text;
            EXPECT_EQ(v->value(), 7);
        } else {
            ASSERT_FALSE(v) << k.text;
            EXPECT_EQ(v.error().message, k.error) << k.text;
        }
    }
    // 256 and -1 are integers with a bad value, while 1.0 is refused by type although it is whole.
    const Case u8s[] = {{"255", nullptr},
                        {"256", "invalid value: integer `256`, expected u8"},
                        {"-1", "invalid value: integer `-1`, expected u8"},
                        {"1.0", "invalid type: floating point `1.0`, expected u8"},
                        {"\"1\"", "invalid type: string \"1\", expected u8"}};
    for (const auto& k : u8s) {
        cj::Reader r(k.text);
        auto v = lib::read_u8(r);
        // Success maps to an empty string on both sides, so one comparison covers accepted and
        // refused input.
        EXPECT_EQ(v ? std::string() : v.error().message, k.error ? k.error : "") << k.text;
    }
    {
        cj::Reader r("9223372036854775807");
        EXPECT_EQ(*lib::read_i64(r), 9223372036854775807);
        cj::Reader big("9223372036854775808");
        EXPECT_FALSE(lib::read_i64(big));
    }
    {
        std::string digest = "[";
        // Writes 0 to 30 with a comma after each number but the last. Closing the bracket there
        // gives 31 elements; adding 31 first gives the required 32.
        for (int i = 0; i < 31; ++i)
            digest += std::to_string(i) + (i < 30 ? "," : "");
        const std::string short_text = digest + "]", ok_text = digest + ",31]";
        cj::Reader short_digest(short_text);
        EXPECT_EQ(lib::read_blob_ref(short_digest).error().message,
                  "invalid length 31, expected an array of length 32");
        cj::Reader ok(ok_text);
        EXPECT_EQ((*lib::read_blob_ref(ok))[31], 31);
    }
    {
        // A space separator and a lower-case z are accepted, and 09:08:09 at +02:00 is the same
        // instant as 07:08:09 UTC. A time without an offset is refused.
        cj::Reader r("[\"2024-03-05 07:08:09z\",\"2024-03-05T09:08:09+02:00\"]");
        auto list = lib::read_datetime_list(r);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0], (*list)[1]);
        cj::Reader bad("[\"2024-03-05T07:08:09\"]");
        EXPECT_FALSE(lib::read_datetime_list(bad));
    }
}

TEST(JsonMembers, ValueBuildersSortWhenWritten) {
    lib::JsonValue o = lib::JsonValue::object();
    lib::value_insert_string(o, "version", "1");
    lib::value_insert_bool(o, "item", true);
    lib::value_insert_local_id(o, "tasks", *lib::LocalId::parse("12"));
    lib::value_insert_blob(o, lib::Digest{});
    lib::value_insert_existing(o, std::nullopt);
    const auto text = lib::value_to_json_text(o);
    // The first nine characters are enough to show that blob, inserted fourth, is written first;
    // the digest's own numbers stay out of the test.
    EXPECT_EQ(text.substr(0, 9), "{\"blob\":[");
    EXPECT_NE(text.find("],\"existing\":null,\"item\":true,\"tasks\":\"12\",\"version\":\"1\"}"),
              std::string::npos);
}

}  // namespace
