/*
 * Checks how single command arguments are read out of a JSON payload and what text a failed read
 * produces. A test turns a literal into a Payload, hands it to one of the arg_ readers with a
 * command name and a key, then compares the value or the error text, which has the form "invalid
 * args `key` for command `command`: reason". Later tests follow the error into argument_failure,
 * which turns the text into a JSON string, and the reader's own errors into safe_complaint, which
 * leaves out the value that was sent. The tests share helpers but no state.
 */
#include "quillmere/contracts/ipc/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::contracts::ipc {
namespace {

// Text that does not parse becomes a raw payload, which the readers refuse for a reason of its
// own. The check here shows a typo in a test literal as such, instead of as a puzzling reader
// failure. It has to be EXPECT, because the ASSERT macros return without a value and this function
// returns one.
Payload payload(std::string_view text) {
    Payload p = Payload::from_text(text);
    EXPECT_FALSE(p.is_raw()) << text;
    return p;
}

// A successful read gives the marker "<read>", so a comparison with an expected failure text fails
// visibly and error() is not called on a result that holds a value.
template <class T>
std::string failure_text(const ArgResult<T>& result) {
    return result ? std::string("<read>") : result.error().text();
}

TEST(IpcArguments, RequiredText) {
    struct Row {
        const char* payload;
        std::string result;  // the value, or the failure text
    };
    // Key lookup is exact: `attempt_id` and `AttemptId` both count as missing, and so does a
    // payload that is an array. A key that is present with null is a type failure instead, while
    // an empty string is a valid value.
    const std::vector<Row> rows = {
        {R"({"attemptId":""})", ""},
        {R"({"attemptId":"attempt-0001","other":5})", "attempt-0001"},
        {R"({"attemptId":null})",
         "invalid args `attemptId` for command `account_cancel_setup`: invalid type, expected a "
         "string"},
        {R"({})",
         "invalid args `attemptId` for command `account_cancel_setup`: missing required key"},
        {R"({"attempt_id":"attempt-0001"})",
         "invalid args `attemptId` for command `account_cancel_setup`: missing required key"},
        {R"({"AttemptId":"attempt-0001"})",
         "invalid args `attemptId` for command `account_cancel_setup`: missing required key"},
        {R"(["attempt-0001"])",
         "invalid args `attemptId` for command `account_cancel_setup`: missing required key"},
        {R"({"attemptId":7})",
         "invalid args `attemptId` for command `account_cancel_setup`: invalid type, expected a "
         "string"},
        {R"({"attemptId":["a"]})",
         "invalid args `attemptId` for command `account_cancel_setup`: invalid type, expected a "
         "string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        auto value = arg_string("account_cancel_setup", "attemptId", payload(row.payload));
        EXPECT_EQ(value ? *value : value.error().text(), row.result);
    }
}

TEST(IpcArguments, OptionalText) {
    // The optional reader treats a missing key, null and a differently spelled key alike, and also
    // accepts parsed JSON that is not an object. Those last two inputs must not be confused with a
    // raw payload, which the optional readers refuse.
    for (const char* absent :
         {R"({})", R"({"attemptId":null})", R"({"attempt_id":"a-1"})", R"([1,2])", R"("text")"}) {
        auto value = arg_optional_string("account_add", "attemptId", payload(absent));
        // Two layers are checked: the outer result says whether the read succeeded, the inner
        // optional whether a value was there. The outer one must hold before it is dereferenced.
        ASSERT_TRUE(value) << absent;
        EXPECT_FALSE(value->has_value()) << absent;
    }
    // An empty string is present, so it must not collapse into "absent". A value of the wrong type
    // still fails, although the argument is optional.
    auto present = arg_optional_string("account_add", "attemptId", payload(R"({"attemptId":""})"));
    ASSERT_TRUE(present);
    EXPECT_EQ(present->value(), "");
    EXPECT_EQ(failure_text(arg_optional_string("account_add", "attemptId",
                                               payload(R"({"attemptId":false})"))),
              "invalid args `attemptId` for command `account_add`: invalid type, expected a "
              "string");
}

TEST(IpcArguments, BooleanIsOnlyTheJsonLiteral) {
    auto yes = arg_bool("account_add", "destination", payload(R"({"destination":true})"));
    auto no = arg_bool("account_add", "destination", payload(R"({"destination":false})"));
    ASSERT_TRUE(yes && no);
    EXPECT_TRUE(*yes);
    EXPECT_FALSE(*no);
    // Neither text nor a number is converted, and a missing or null flag has no default: it is
    // refused rather than read as false.
    for (const char* refused : {R"({"destination":"true"})", R"({"destination":1})",
                                R"({"destination":null})", R"({})"}) {
        EXPECT_FALSE(arg_bool("account_add", "destination", payload(refused))) << refused;
    }
    EXPECT_EQ(
        failure_text(arg_bool("account_add", "destination", payload(R"({"destination":"true"})"))),
        "invalid args `destination` for command `account_add`: invalid type, expected a "
        "boolean");
}

TEST(IpcArguments, LocalIdIsDecimalText) {
    struct Row {
        const char* payload;
        std::string result;  // the id, "none", or the failure text
    };
    // IDs travel as decimal text, so the JSON number 5 is refused, and "007" comes back as 7. The
    // limits are traced by three rows: 9223372036854775807 is 2^63-1 and the largest accepted; one
    // more still parses as digits but is no valid row ID, like 0; 18446744073709551616 is 2^64 and
    // gets the separate "out of range" text. An empty string and a leading plus both fail as not
    // being digits.
    const std::vector<Row> rows = {
        {R"({"id":"5"})", "5"},
        {R"({"id":"007"})", "7"},
        {R"({"id":"9223372036854775807"})", "9223372036854775807"},
        {R"({})", "none"},
        {R"({"id":null,"email":null})", "none"},
        {R"({"id":5})",
         "invalid args `id` for command `account_google`: invalid type, expected a string"},
        {R"({"id":"0"})",
         "invalid args `id` for command `account_google`: ID must be a positive SQLite row ID"},
        {R"({"id":"9223372036854775808"})",
         "invalid args `id` for command `account_google`: ID must be a positive SQLite row ID"},
        {R"({"id":"18446744073709551616"})",
         "invalid args `id` for command `account_google`: ID out of range"},
        {R"({"id":""})",
         "invalid args `id` for command `account_google`: ID must contain decimal digits"},
        {R"({"id":"+5"})",
         "invalid args `id` for command `account_google`: ID must contain decimal digits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        auto id = arg_optional_local_id("account_google", "id", payload(row.payload));
        // The failed result has to be ruled out first, since only a successful one may be asked
        // whether it holds an ID.
        std::string got = !id ? id.error().text() : id->has_value() ? (*id)->to_string() : "none";
        EXPECT_EQ(got, row.result);
    }
    // The required reader fails on the same empty object that the optional reader above reports as
    // "none".
    EXPECT_EQ(failure_text(arg_local_id("migration_catalog", "source", payload("{}"))),
              "invalid args `source` for command `migration_catalog`: missing required key");
    auto id = arg_local_id("migration_catalog", "source", payload(R"({"source":"42"})"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->value(), 42);
}

TEST(IpcArguments, RunIdIsPlainText) {
    // This `id` is read with arg_string, so it need not be digits, unlike the local IDs above.
    auto id = arg_string("migration_status", "id", payload(R"({"id":"run-1"})"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "run-1");
    EXPECT_FALSE(arg_string("migration_status", "id", payload(R"({"id":12})")));
}

TEST(IpcArguments, RawPayloadFailsEveryArgument) {
    // A raw payload fails the optional readers too, whereas an empty object would read as absent.
    // One valid object followed by other text is raw as a whole; its leading part is not used.
    Payload raw = Payload::from_text("not json at all");
    ASSERT_TRUE(raw.is_raw());
    EXPECT_TRUE(Payload::from_text(R"({"id":"1"} trailing)").is_raw());
    EXPECT_FALSE(arg_string("account_probe", "email", raw));
    EXPECT_FALSE(arg_optional_string("account_google", "email", raw));
    EXPECT_FALSE(arg_optional_local_id("account_google", "id", raw));
    // A payload made directly with raw() is refused just like one that became raw because its text
    // did not parse.
    EXPECT_FALSE(arg_bool("account_add", "destination", Payload::raw()));
    EXPECT_EQ(failure_text(arg_optional_string("account_google", "email", raw)),
              "invalid args `email` for command `account_google`: command arguments must be a "
              "JSON object");
}

TEST(IpcArguments, ArgumentFailureRejectionIsAJsonString) {
    // The fields are given as command, argument, reason, but the text names the argument before
    // the command.
    ArgumentError error{"account_add", "destination", "invalid type, expected a boolean"};
    Rejection rejection = argument_failure(error);
    EXPECT_EQ(rejection.kind, RejectionKind::argument_failure);
    // The expected value includes its surrounding quotes, because the rejection carries JSON text
    // and not the bare message.
    EXPECT_EQ(rejection.value,
              "\"invalid args `destination` for command `account_add`: invalid type, expected a "
              "boolean\"");
}

// A value sent by the page (a password in the wrong place) must never be echoed in an
// argument-failure text, whatever kind of failure the reader reports.
TEST(IpcArguments, FailureTextsNeverQuoteTheValue) {
    const std::string secret = "hunter2-s3cret";
    std::vector<std::string> texts;
    // The lambda is generic because the results hold different value types. ASSERT_FALSE leaves
    // only the lambda, so after a failure the test goes on with the next call.
    auto collect = [&](const auto& result) {
        ASSERT_FALSE(result);
        texts.push_back(result.error().text());
        texts.push_back(argument_failure(result.error()).value);
    };
    // The raw literal stops inside the JSON string; the marker and the closing quote and brace are
    // appended to complete it.
    collect(
        arg_bool("account_add", "destination", payload(R"({"destination":")" + secret + "\"}")));
    collect(arg_local_id("account_connect", "id", payload(R"({"id":")" + secret + "\"}")));
    // The number is far above 255, so this read fails on the range of the value rather than on its
    // JSON type.
    collect(arg_value<std::uint8_t>("account_add", "credentials",
                                    payload(R"({"credentials":918273645})")));
    // Here the offending text is an element inside an array, so the complaint starts one level
    // below the argument.
    collect(arg_value<std::vector<bool>>("account_add", "credentials",
                                         payload(R"({"credentials":[")" + secret + "\"]}")));
    // The reader's complaints themselves, with a found value crafted to look like the wording.
    const std::vector<json::Error> errors = {
        json::invalid_type(json::Unexpected::string(secret + ", expected x"), "a boolean"),
        json::invalid_value(json::Unexpected::string(secret), "u8"),
        json::invalid_value(json::Unexpected::unsigned_integer(918273645), "u8"),
        json::unknown_variant(secret, std::vector<std::string_view>{"None", "Password"}),
        json::unknown_field(secret, std::vector<std::string_view>{"username", "password"}),
    };
    for (const json::Error& error : errors) {
        texts.push_back(safe_complaint(error));
    }
    // Searching for just the first part of the text marker also catches a message that quotes it
    // cut short.
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("918273645"), std::string::npos) << text;
    }
    // The found value itself contains ", expected x". Cutting the message at the first ", expected
    // " would keep the tail of that value, so the exact result shows that only the declared
    // expectation survives.
    EXPECT_EQ(safe_complaint(errors[0]), "invalid type, expected a boolean");
    EXPECT_EQ(safe_complaint(errors[3]), "unknown variant, expected `None` or `Password`");
    EXPECT_EQ(safe_complaint(errors[4]), "unknown field, expected `username` or `password`");
    // Declared names and counts carry no sent value and stay.
    EXPECT_EQ(safe_complaint(json::missing_field("password")), "missing field `password`");
    EXPECT_EQ(safe_complaint(json::invalid_length(2, "struct AccountSettings with 6 elements")),
              "invalid length 2, expected struct AccountSettings with 6 elements");
}

}  // namespace
}  // namespace quillmere::contracts::ipc
