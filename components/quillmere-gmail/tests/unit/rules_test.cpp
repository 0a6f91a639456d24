// The pure rules of the Google code: addresses, quota costs, Retry-After, RFC 3339 texts,
// resource references, member readers, escaping, JSON equality and the raw-message decoding.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"

namespace quillmere::gmail::testing {
namespace {

using transport::GoogleApi;

const transport::GoogleOrigins kOrigins{"https://gmail.example", "https://cal.example",
                                        "https://people.example", "https://tasks.example"};

ProviderError protocol(std::string_view text) {
    return ProviderError::protocol(text);
}

TEST(GoogleAddresses, SegmentsAndQueryPairsAreEncodedOneByOne) {
    struct Case {
        GoogleApi api;
        std::vector<std::string> path;
        transport::QueryPairs query;
        std::string url;
    };
    const std::string long_segment(4096, 'x');
    const std::vector<Case> cases = {
        {GoogleApi::Gmail,
         {"labels", "Label_12"},
         {},
         "https://gmail.example/gmail/v1/users/me/labels/Label_12?"},
        {GoogleApi::Gmail,
         {"messages", "a/b"},
         {},
         "https://gmail.example/gmail/v1/users/me/messages/a%2Fb?"},
        {GoogleApi::Calendar,
         {"calendars", "a b%c?d#e"},
         {{"q", "x y&z=1"}},
         "https://cal.example/calendar/v3/calendars/a%20b%25c%3Fd%23e?q=x+y%26z%3D1"},
        {GoogleApi::Tasks,
         {"lists"},
         {{"maxResults", "250"}, {"showHidden", "true"}},
         "https://tasks.example/tasks/v1/lists?maxResults=250&showHidden=true"},
        {GoogleApi::People,
         {"people", "c:@+-._~&="},
         {{"personFields", "names,emailAddresses"}},
         "https://people.example/v1/people/c:@+-._~&=?personFields=names%2CemailAddresses"},
        {GoogleApi::Gmail,
         {"messages", "\xC3\xA9\t\n"},
         {{"k", "\xC3\xA9*"}},
         "https://gmail.example/gmail/v1/users/me/messages/%C3%A9?k=%C3%A9*"},
        {GoogleApi::Gmail,
         {"x", long_segment},
         {},
         "https://gmail.example/gmail/v1/users/me/x/" + long_segment + "?"},
        {GoogleApi::Gmail, {}, {}, "https://gmail.example/gmail/v1/users/me?"},
    };
    for (const Case& c : cases) {
        auto url = transport::build_url(kOrigins, c.api, c.path, c.query);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(*url, c.url);
    }
}

TEST(GoogleAddresses, RefusesSegmentsThatWouldMoveTheRequestAndBadBases) {
    const ProviderError identifier = protocol(transport::kInvalidIdentifier);
    for (const std::string& segment :
         {std::string("."), std::string(".."), std::string(), std::string(4097, 'x')})
        EXPECT_EQ(
            transport::build_url(kOrigins, GoogleApi::Gmail, {"messages", segment}, {}).error(),
            identifier)
            << segment.size();
    transport::GoogleOrigins broken = kOrigins;
    broken.people = "not a url";
    EXPECT_EQ(transport::build_url(broken, GoogleApi::People, {"people"}, {}).error(),
              protocol(transport::kInvalidApiAddress));
}

TEST(GoogleQuota, CostsRowByRow) {
    struct Case {
        std::string method;
        std::vector<std::string> path;
        std::uint32_t units;
    };
    const std::vector<Case> cases = {
        {"GET", {}, 100},
        {"POST", {}, 100},
        {"GET", {"labels"}, 1},
        {"GET", {"profile"}, 1},
        {"GET", {"history"}, 2},
        {"GET", {"messages"}, 5},
        {"GET", {"drafts"}, 5},
        {"GET", {"labels", "Label_1"}, 1},
        {"GET", {"messages", "m1"}, 20},
        {"GET", {"messages", "m1", "attachments", "a1"}, 20},
        {"GET", {"drafts", "d1"}, 20},
        {"POST", {"drafts"}, 10},
        {"POST", {"drafts", "send"}, 100},
        {"POST", {"messages", "send"}, 100},
        {"POST", {"messages", "import"}, 25},
        {"POST", {"messages", "insert"}, 25},
        {"POST", {"messages"}, 25},
        {"POST", {"messages", "batchModify"}, 50},
        {"POST", {"messages", "batchDelete"}, 50},
        {"POST", {"messages", "m1", "untrash"}, 5},
        {"POST", {"messages", "m1", "modify"}, 5},
        {"POST", {"messages", "m1", "trash"}, 20},
        {"PUT", {"drafts", "d1"}, 15},
        {"DELETE", {"drafts", "d1"}, 5},
        {"DELETE", {"messages", "m1"}, 10},
        {"POST", {"labels"}, 5},
        {"PATCH", {"labels", "Label_1"}, 5},
        {"DELETE", {"labels", "Label_1"}, 5},
        {"GET", {"labels", "Label_1", "x"}, 5},
        {"GET", {"threads"}, 100},
        {"POST", {"drafts", "d1"}, 100},
        {"GET", {"Messages"}, 100},
        {"PATCH", {"messages", "m1"}, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transport::quota_units(c.method, c.path), c.units)
            << c.method << " " << (c.path.empty() ? "" : c.path[0]) << " " << c.path.size();
}

TEST(GoogleThrottling, RetryAfterValues) {
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {"0", 1},
        {"7200", 3600},
        {"3600", 3600},
        {"3599", 3599},
        {"+5", 5},
        {"120", 120},
        {"5 ", 30},
        {"-5", 30},
        {"+", 30},
        {"", 30},
        {std::nullopt, 30},
        {"Wed, 21 Oct 2026 07:28:00 GMT", 120},
        {"Wed, 21 Oct 2026 09:28:00 GMT", 3600},
        {"Wed, 21 Oct 2026 07:25:00 GMT", 1},
        {"Wed, 32 Oct 2026 07:28:00 GMT", 30},
        {"1\x01", 30},
        // All digits, beyond any integer: more than the bound, so the bound.
        {"99999999999999999999999", 3600},
        {"1.5", 30},
    };
    for (const auto& [value, seconds] : cases) {
        std::optional<std::string_view> view;
        if (value)
            view = *value;
        // A date counts from the moment of the answer, two minutes before the first one.
        const auto now = std::chrono::sys_days(std::chrono::year(2026) / 10 / 21) +
                         std::chrono::hours(7) + std::chrono::minutes(26);
        EXPECT_EQ(transport::retry_after_delay(view, now), std::chrono::seconds(seconds))
            << value.value_or("(none)");
    }
}

TEST(GoogleTimes, Rfc3339WithFractionsOnlyWhenThereIsOne) {
    using namespace std::chrono;
    const sys_days day = year{2024} / 3 / 5;
    const auto base = sys_time<nanoseconds>(day) + hours(7) + minutes(8) + seconds(9);
    const std::vector<std::pair<sys_time<nanoseconds>, std::string>> cases = {
        {base + milliseconds(500), "2024-03-05T07:08:09.500+00:00"},
        {base + nanoseconds(123'000'000), "2024-03-05T07:08:09.123+00:00"},
        {base + nanoseconds(123'456'000), "2024-03-05T07:08:09.123456+00:00"},
        {base + nanoseconds(1), "2024-03-05T07:08:09.000000001+00:00"},
        {base, "2024-03-05T07:08:09+00:00"},
        {sys_time<nanoseconds>(sys_days(year{1969} / 12 / 31)), "1969-12-31T00:00:00+00:00"},
    };
    for (const auto& [instant, text] : cases)
        EXPECT_EQ(lib::format_rfc3339(instant), text);
}

TEST(GoogleReferences, FormatAndParseBothWays) {
    EXPECT_EQ(lib::format_resource_reference("primary", "abc123"), R"(["primary","abc123"])");
    EXPECT_EQ(lib::format_resource_reference("primary", "abc123").size(), 20u);
    const std::string quoted = lib::format_resource_reference("a\"b", "x");
    EXPECT_EQ(quoted, R"(["a\"b","x"])");
    EXPECT_EQ(lib::format_resource_reference("a\\b/\xC3\xA9", std::string("\b\t\n\f\r\x01", 6)),
              "[\"a\\\\b/\xC3\xA9\",\"\\b\\t\\n\\f\\r\\u0001\"]");
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"a\"b", "x"}, {"", ""}, {std::string("\x01\x1f", 2), "\\"}, {"\xC3\xA9", "/"}}) {
        auto parsed = lib::parse_resource_reference(lib::format_resource_reference(a, b));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first, a);
        EXPECT_EQ(parsed->second, b);
    }
    auto spaced = lib::parse_resource_reference(" [ \"c\" , \"i\\u0041\" ] \n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->second, "iA");
    for (const std::string_view bad : {R"(["a"])", R"(["a","b","c"])", R"(["a",1])", R"({"a":"b"})",
                                       R"(["a","b"]x)", "", "[\"a\",\"b\""}) {
        EXPECT_EQ(lib::parse_resource_reference(bad).error(), protocol(lib::kInvalidReference))
            << bad;
    }
}

TEST(GoogleFields, LenientAndRequiredMembers) {
    const Json value =
        contracts::json::parse_value(R"({"s":"text","n":5,"e":"","a":[1,"x"],"o":{"k":1}})")
            .value();
    EXPECT_EQ(lib::string_field(value, "s"), "text");
    EXPECT_EQ(lib::string_field(value, "n"), "");
    EXPECT_EQ(lib::string_field(value, "missing"), "");
    EXPECT_EQ(lib::string_field(Json::array({"s"}), "s"), "");
    EXPECT_EQ(lib::required_string_field(value, "s").value(), "text");
    for (const char* name : {"e", "n", "missing"})
        EXPECT_EQ(lib::required_string_field(value, name).error(),
                  protocol(lib::kIncompleteResponse))
            << name;
    EXPECT_EQ(lib::array_field(value, "a").size(), 2u);
    EXPECT_TRUE(lib::array_field(value, "o").empty());
    EXPECT_TRUE(lib::array_field(Json("x"), "a").empty());
}

TEST(GoogleText, EscapingForCalendarAndCardValues) {
    EXPECT_EQ(lib::escape_text("a;b,c\r\nd\\e"), "a\\;b\\,c\\nd\\\\e");
    EXPECT_EQ(lib::escape_text("plain text"), "plain text");
    EXPECT_EQ(lib::escape_text("a\rb"), "ab");
    EXPECT_EQ(lib::escape_text("\\n"), "\\\\n");
}

TEST(GoogleJson, EqualityKeepsNumberFormsApart) {
    auto j = [](std::string_view text) { return contracts::json::parse_value(text).value(); };
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
        {"1", "1.0", false},
        {"1.0", "1.0", true},
        {"1e0", "1.0", true},
        {"-1", "-1", true},
        {"-1", "-1.0", false},
        {"18446744073709551615", "18446744073709551615", true},
        {R"("a")", R"("a")", true},
        {R"("a")", R"("A")", false},
        {"[1,2]", "[2,1]", false},
        {"[1]", "[1,1]", false},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1})", R"({"b":1})", false},
        {"null", "false", false},
        {"[]", "{}", false},
    };
    for (const auto& [a, b, equal] : cases) {
        EXPECT_EQ(lib::json_value_eq(j(a), j(b)), equal) << a << " vs " << b;
        EXPECT_EQ(lib::json_value_eq(j(b), j(a)), equal) << b << " vs " << a;
    }
    // Built in code: a non-negative signed integer is the same form as an unsigned one.
    EXPECT_TRUE(lib::json_value_eq(Json(std::int64_t{5}), Json(std::uint64_t{5})));
}

TEST(GoogleJson, MemberTests) {
    auto j = [](std::string_view text) { return contracts::json::parse_value(text).value(); };
    const std::vector<Json> reminders = {j(R"({"method":"popup","minutes":10})"),
                                         j(R"({"method":"email","minutes":30})"),
                                         Json(5),
                                         j(R"({"method":"Popup"})"),
                                         j(R"({"method":7})"),
                                         j(R"({"minutes":1})")};
    const std::vector<Json> kept = calendar::drop_popup_reminders(reminders);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0], reminders[1]);
    EXPECT_EQ(kept[1], reminders[2]);
    EXPECT_EQ(kept[2], reminders[3]);

    const std::vector<std::pair<std::string, bool>> entries = {
        {R"({"key":"quillmere.uid","value":"u"})", false},
        {R"({"key":"quillmere.vcard","value":"v"})", false},
        {R"({"key":"quillmere.uid2"})", true},
        {R"({"key":""})", true},
        {R"({"value":"x"})", true},
        {R"({"key":5})", true},
        {R"("quillmere.uid")", true},
        {R"({"key":"other.app"})", true},
    };
    for (const auto& [entry, foreign] : entries)
        EXPECT_EQ(contacts::is_foreign_client_data(j(entry)), foreign) << entry;

    EXPECT_TRUE(lib::starts_with_any("abcdef", {"x", "abc"}));
    EXPECT_TRUE(lib::starts_with_any("abc", {""}));
    EXPECT_FALSE(lib::starts_with_any("ab", {"abc"}));
    EXPECT_FALSE(lib::starts_with_any("abc", {}));
}

TEST(GoogleJson, StoredRowIds) {
    EXPECT_EQ(lib::read_local_id(Json("42")).value().value(), 42);
    EXPECT_EQ(lib::read_local_id(Json(42)).error().kind, contracts::json::ErrorKind::InvalidType);
    const std::vector<std::pair<std::string, std::string_view>> refused = {
        {"+42", contracts::identity::kIdNotDecimal},
        {"", contracts::identity::kIdNotDecimal},
        {"0", contracts::identity::kIdNotPositive},
        {"9223372036854775808", contracts::identity::kIdNotPositive},
        {"18446744073709551616", contracts::identity::kIdOutOfRange},
    };
    for (const auto& [text, message] : refused)
        EXPECT_EQ(lib::read_local_id(Json(text)).error().message, message) << text;
}

TEST(GmailRawMessages, StrictBase64Url) {
    const std::string plain = "Subject: x\r\n\r\n\xff\xfe body";
    // Encoded by hand-checked rules: URL alphabet, no padding.
    auto encode = [](std::string_view bytes) {
        static const char* alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        std::uint32_t bits = 0;
        int held = 0;
        for (const char c : bytes) {
            bits = (bits << 8) | static_cast<unsigned char>(c);
            held += 8;
            while (held >= 6) {
                held -= 6;
                out.push_back(alphabet[(bits >> held) & 63]);
            }
        }
        if (held > 0)
            out.push_back(alphabet[(bits << (6 - held)) & 63]);
        return out;
    };
    const std::string encoded = encode(plain);
    const support::Bytes expected(plain.begin(), plain.end());
    EXPECT_EQ(mail::decode_raw(encoded).value(), expected);
    EXPECT_EQ(mail::decode_raw(encoded + "==").value(), expected);
    EXPECT_EQ(mail::decode_raw("").value(), support::Bytes{});
    const ProviderError bad = protocol(mail::kInvalidMimeEncoding);
    for (const std::string& text : {std::string("ab+c"), std::string("ab/c"), std::string("ab=c"),
                                    std::string("a"), std::string("QR"), std::string("ab c")})
        EXPECT_EQ(mail::decode_raw(text).error(), bad) << text;
    // "QQ" is "A"; "QR" leaves a stray bit in its last character.
    EXPECT_EQ(mail::decode_raw("QQ").value(), support::Bytes{'A'});
}

}  // namespace
}  // namespace quillmere::gmail::testing
