// The Graph request sender against the scripted service: status mapping, the repeat after 401,
// throttling delays, OData error codes and body bounds.

#include <fmt/format.h>

#include <future>

#include "graph_test_support.hpp"

namespace quillmere::graph::testing {
namespace {

using cp::ProviderError;
using std::chrono::seconds;

// Wraps one or more answer objects, separated by commas, in the scenario's script array. The
// answers serve requests in order, and once they run out the service answers as usual.
// RepeatAfter401CarriesTheNextToken depends on this: it scripts one 401 and expects the second
// request to succeed.
std::string script(const std::string& answers) {
    return R"({"script": [)" + answers + "]}";
}

class SenderTest : public GraphTest {};

// Each row scripts exactly as many answers as it expects requests, and the request count shows
// that the sender repeats after a 401 but not after the other statuses here. In the 401 row the
// second token is discarded as well, although no third request follows. 429 and 503 are absent
// because they become waits, which ThrottlingCarriesTheRetryAfterDelay covers.
TEST_F(SenderTest, StatusesMapToProviderErrors) {
    struct Case {
        std::string name;
        std::string answers;
        ProviderError expected;
        std::size_t requests;
        // Tokens the sender handed back as refused, in order. CountingTokens numbers them from
        // token-1, so a row with an empty list also asserts that a 403 or a 5xx leaves the current
        // token in use.
        std::vector<std::string> discarded;
    };
    const std::vector<Case> cases = {
        {"401 twice",
         R"({"status": 401}, {"status": 401})",
         ProviderError::auth(cp::AuthKind::SignInRequired),
         2,
         {"token-1", "token-2"}},
        // A refusal of one resource fails that request with the service's reason; it does not
        // ask for a new sign-in.
        {"403",
         R"({"status": 403, "json": {"error": {"code": "ErrorAccessDenied",
             "message": "Access is denied. Check credentials and try again."}}})",
         ProviderError::refused(
             "Microsoft Graph rejected the request (HTTP 403, ErrorAccessDenied)"),
         1,
         {}},
        {"404", R"({"status": 404})", ProviderError::not_found(), 1, {}},
        {"410", R"({"status": 410})", ProviderError::conflict(), 1, {}},
        {"409",
         R"({"status": 409})",
         ProviderError::refused("Microsoft Graph rejected the request (HTTP 409)"),
         1,
         {}},
        {"302 not followed",
         R"({"status": 302, "headers": [["Location", "https://elsewhere.example/"]]})",
         ProviderError::refused("Microsoft Graph rejected the request (HTTP 302)"),
         1,
         {}},
        {"500", R"({"status": 500})", ProviderError::network(lib::kServiceUnavailable), 1, {}},
        {"502", R"({"status": 502})", ProviderError::network(lib::kServiceUnavailable), 1, {}},
        {"504", R"({"status": 504})", ProviderError::network(lib::kServiceUnavailable), 1, {}},
    };
    for (const auto& c : cases) {
        // Setting the scenario restarts the request count, and a new token source restarts the
        // numbering at token-1. Both are needed for the per-case numbers below to hold whatever
        // ran before.
        fixture_->scenario(rt_, script(c.answers));
        auto tokens = std::make_shared<CountingTokens>();
        auto p = provider(tokens);
        auto result = rt_.block_on(lib::get_json(*p, me_url(*p)));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().message();
        EXPECT_EQ(fixture_->requests(rt_), c.requests) << c.name;
        EXPECT_EQ(tokens->discarded(), c.discarded) << c.name;
    }
}

// With one 401 scripted, success is possible only if the sender asks again. The log then shows
// that the repeat is a complete request: it has the new token, the same query and the Prefer
// header, and only token-1 was discarded.
TEST_F(SenderTest, RepeatAfter401CarriesTheNextToken) {
    fixture_->scenario(rt_, script(R"({"status": 401})"));
    auto tokens = std::make_shared<CountingTokens>();
    auto p = provider(tokens);
    // The query is percent-encoded, names included: "$select" goes out as "%24select" and the
    // comma in "id,mail" as "%2C", which is the form the logged target must have.
    auto url = lib::with_query(me_url(*p), {{"$select", "id,mail"}});
    auto result = rt_.block_on(lib::get_json(*p, url));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(tokens->discarded(), std::vector<std::string>{"token-1"});
    auto log = fixture_->log(rt_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer token-1");
    EXPECT_EQ(log[1]["headers"]["Authorization"], "Bearer token-2");
    // The preference has to survive the repeat. Without it Graph would answer with ids that change
    // when a message moves to another folder, and ids stored earlier would no longer match.
    EXPECT_EQ(log[1]["headers"]["Prefer"], R"(IdType="ImmutableId", outlook.timezone="UTC")");
    EXPECT_EQ(log[1]["target"], "/v1.0/me?%24select=id%2Cmail");
}

TEST_F(SenderTest, ThrottlingCarriesTheRetryAfterDelay) {
    struct Case {
        std::string answer;
        seconds delay;
    };
    const std::vector<Case> cases = {
        {R"({"status": 429})", seconds(60)},
        {R"({"status": 503})", seconds(60)},
        {R"({"status": 429, "headers": [["Retry-After", "120"]]})", seconds(120)},
        {R"({"status": 503, "headers": [["Retry-After", "0"]]})", seconds(1)},
        // An HTTP date already past: the shortest wait.
        {R"({"status": 429, "headers": [["Retry-After", "Wed, 16 Dec 2026 09:00:00 GMT"]]})",
         seconds(1)},
    };
    for (const auto& c : cases) {
        fixture_->scenario(rt_, script(c.answer));
        auto p = provider(std::make_shared<CountingTokens>());
        auto result = rt_.block_on(lib::get_json(*p, me_url(*p)));
        ASSERT_FALSE(result) << c.answer;
        // get_if returns null when the error is of another kind, so the assertion has to come
        // before the delay is read.
        const auto* throttled = result.error().get_if<ProviderError::Throttled>();
        ASSERT_NE(throttled, nullptr) << c.answer;
        EXPECT_EQ(throttled->retry_after, c.delay) << c.answer;
        // One request means that the sender hands the wait to its caller and does not sleep and
        // repeat by itself. The provider is new for each case, so the pause from the row before
        // does not stop this request.
        EXPECT_EQ(fixture_->requests(rt_), 1u);
    }
}

// Calls the header parser directly, without the fixture. A number may have one leading plus and
// otherwise digits only; spaces, tabs, a minus or a fraction make the value unusable and give the
// default of 60. Usable values are clamped to 1..4294967295, so "0" gives 1, while "-1" gives 60
// because it is not a small number but an unusable one.
TEST(RetryDelayTest, HeaderForms) {
    struct Case {
        // nullopt stands for a missing header and "" for one that is present but empty. Both lead
        // to the default, but they reach the parser as different values.
        std::optional<std::string> value;
        // 64 bits wide, because the upper clamp of 4294967295 does not fit a signed 32-bit
        // integer.
        std::int64_t seconds;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 60},
        {"", 60},
        {"0", 1},
        {"120", 120},
        {"+7", 7},
        {"+", 60},
        {"-", 60},
        {"-1", 60},
        {" 30", 60},
        {"30 ", 60},
        {"3\t0", 60},
        {"1.5", 60},
        {"4294967295", 4294967295},
        {"4294967296", 4294967295},
        {"99999999999999999999999", 4294967295},
        {"12\x7f", 60},
        // An HTTP date counts from the moment of the answer, 08:58:00 that day.
        {"Wed, 16 Dec 2026 09:00:00 GMT", 120},
        {"Wed, 16 Dec 2026 08:00:00 GMT", 1},
        {"Wed, 16 Dec 2026 25:00:00 GMT", 60},
    };
    // A fixed moment makes the date rows independent of the clock. 09:00:00 less 08:58:00 is 120
    // seconds, 08:00:00 lies 58 minutes back and is raised to 1, and hour 25 is no valid time, so
    // that row gets the default.
    const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) +
                     std::chrono::hours(8) + std::chrono::minutes(58);
    for (const auto& c : cases) {
        std::optional<std::string_view> value;
        if (c.value)
            value = *c.value;
        EXPECT_EQ(net::retry_after(value, lib::kGraphRetry, now).delay.count(), c.seconds)
            << c.value.value_or("(absent)");
    }
    // The engine acts on a bounded wait.
    auto error = ProviderError::throttled(std::chrono::duration_cast<std::chrono::milliseconds>(
        net::retry_after("4294967295", lib::kGraphRetry).delay));
    // The parser itself lets 4294967295 seconds through, as the table shows. The shorter bound
    // appears once the value has become a ProviderError, so code that uses the parser's result
    // directly does not get it.
    EXPECT_EQ(error.get_if<ProviderError::Throttled>()->retry_after, cp::kMaxThrottleDelay);
}

// The service's code enters the error text only if it is short enough and made of accepted
// characters; letters, digits, an underscore and a dot pass here, a space or a hyphen does not. An
// unusable code is left out whole, not trimmed, and the rejection is still reported with its
// status. The service's own message text is not quoted.
TEST_F(SenderTest, ODataErrorCodeInTheRejection) {
    // One byte over the limit; substr(1) below drops one character to give the longest accepted
    // code, so both sides of the bound come from one string.
    const std::string long_code(129, 'a');
    // Puts the error object beyond the first 8192 bytes. The body is still valid JSON with a valid
    // code, so its position alone explains why the code is missing from the text.
    const std::string padding(8200, ' ');
    struct Case {
        std::string name;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"token code", R"({"error": {"code": "Request_BadRequest.v2", "message": "x"}})",
         "Microsoft Graph rejected the request (HTTP 400, Request_BadRequest.v2)"},
        {"code with a space", R"({"error": {"code": "Bad Request"}})",
         "Microsoft Graph rejected the request (HTTP 400)"},
        {"code with a hyphen", R"({"error": {"code": "Bad-Request"}})",
         "Microsoft Graph rejected the request (HTTP 400)"},
        {"code of 129 bytes", R"({"error": {"code": ")" + long_code + R"("}})",
         "Microsoft Graph rejected the request (HTTP 400)"},
        {"code of 128 bytes", R"({"error": {"code": ")" + long_code.substr(1) + R"("}})",
         "Microsoft Graph rejected the request (HTTP 400, " + long_code.substr(1) + ")"},
        {"no error object", R"({"code": "BadRequest"})",
         "Microsoft Graph rejected the request (HTTP 400)"},
        {"not json", "Bad Request", "Microsoft Graph rejected the request (HTTP 400)"},
        {"code past 8192 bytes", R"({"pad": ")" + padding + R"(", "error": {"code": "Late"}})",
         "Microsoft Graph rejected the request (HTTP 400)"},
    };
    for (const auto& c : cases) {
        // The body is itself JSON inside a JSON string. Building the answer as a value lets dump()
        // escape the inner quotes, which pasting the body into a raw string would not do.
        contracts::json::Value answer = {{"status", 400}, {"body", c.body}};
        fixture_->scenario(rt_, script(answer.dump()));
        auto p = provider(std::make_shared<CountingTokens>());
        auto result = rt_.block_on(lib::get_json(*p, me_url(*p)));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), ProviderError::refused(c.text)) << c.name;
    }
}

// The limit of 4194304 bytes (4 * 1024 * 1024) is inclusive: that size passes, and one byte more
// fails with an error that names the limit. Within the limit, the body must be exactly one JSON
// value, so both nothing and "{} {}" are invalid responses. A stream that breaks off is a network
// failure instead, even though the answer had begun.
TEST_F(SenderTest, BodyBounds) {
    struct Case {
        std::string name;
        std::string answer;
        std::optional<ProviderError> error;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", R"({"json": {"id": "x"}, "body_size": 4194304})", std::nullopt},
        {"one byte more", R"({"json": {"id": "x"}, "body_size": 4194305})",
         ProviderError::too_large(4194304)},
        {"empty", R"({"body": ""})", lib::invalid_response_error()},
        {"two values", R"({"body": "{} {}"})", lib::invalid_response_error()},
        {"stream breaks", R"({"json": {"id": "x"}, "broken": true})",
         ProviderError::network(lib::kResponseInterrupted)},
    };
    for (const auto& c : cases) {
        fixture_->scenario(rt_, script(c.answer));
        auto p = provider(std::make_shared<CountingTokens>());
        auto result = rt_.block_on(lib::get_json(*p, me_url(*p)));
        EXPECT_EQ(result.has_value(), !c.error) << c.name;
        // The expectation above does not end the test, so both sides are checked here: reading
        // error() from a result that holds a value is undefined behaviour.
        if (c.error && !result) {
            EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error().message();
        }
    }
}

TEST_F(SenderTest, TokenSourceFailurePassesUnchangedAndSendsNothing) {
    fixture_->scenario(rt_, "{}");
    auto tokens = std::make_shared<CountingTokens>();
    // A network failure of the token source must stay one. Turned into an Auth error, a passing
    // outage would ask the user to sign in again.
    tokens->fail_with(ProviderError::network("Microsoft authorization temporarily unavailable"));
    auto p = provider(tokens);
    auto result = rt_.block_on(lib::get_json(*p, me_url(*p)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              ProviderError::network("Microsoft authorization temporarily unavailable"));
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

TEST_F(SenderTest, UnreachableServiceIsARequestFailure) {
    auto id = LocalId::from_row_id(7).value();
    // A port nothing listens on: the fixture's own, once the fixture is gone, is not needed.
    auto p =
        GraphProvider::create(rt_.executor(), id, DefaultUser(), std::make_shared<CountingTokens>(),
                              {.service_root = "https://127.0.0.1:9/v1.0/"})
            .value();
    auto result = rt_.block_on(lib::get_json(*p, me_url(*p)));
    ASSERT_FALSE(result);
    // Network failures carry different texts by stage: this one when no connection is made,
    // kServiceUnavailable for the 5xx answers above, and kResponseInterrupted when the body breaks
    // off.
    EXPECT_EQ(result.error(), ProviderError::network(lib::kRequestFailed));
}

// The delay keeps requests open long enough to overlap. Each provider object sends four of the
// eight, so a bound kept per object would allow eight at once and fail the last check; only a
// bound shared by the mailbox stays at four.
TEST_F(SenderTest, AtMostFourRequestsInFlightPerMailbox) {
    fixture_->scenario(rt_, R"({"delay_ms": 150})");
    auto tokens = std::make_shared<CountingTokens>();
    // Two provider objects of one mailbox share the bound.
    auto first = provider(tokens);
    auto second = provider(tokens);
    // Sized once and not resized afterwards, because the tasks hold raw pointers to its elements.
    auto results = std::make_shared<std::vector<std::promise<bool>>>(8);
    for (int i = 0; i < 8; ++i) {
        auto* p = (i % 2 == 0 ? first : second).get();
        // The lambda captures nothing and takes its data as parameters. Parameters are copied into
        // the coroutine's frame, whereas captures would live in the temporary closure, which is
        // gone once this statement ends and before the task may resume.
        rt_.spawn(
            [](GraphProvider* p, net::Url url, std::promise<bool>* done) -> runtime::Task<void> {
                auto answer = co_await lib::get_json(*p, std::move(url));
                done->set_value(answer.has_value());
            }(p, me_url(*p), &(*results)[i]));
    }
    for (auto& done : *results) {
        auto future = done.get_future();
        // The wait is limited so that a request that never gets its turn fails the test and does
        // not hang it.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(future.get());
    }
    EXPECT_EQ(fixture_->requests(rt_), 8u);
    EXPECT_LE(fixture_->max_in_flight(rt_), 4);
}

// The address is taken from mail, or from userPrincipalName when mail is null, empty or absent.
// The choice comes before the check: "ann" is refused for lacking an @ even though the other field
// holds a usable address.
TEST_F(SenderTest, ProfileEdgeLines) {
    const std::string id128(128, 'i');
    struct Case {
        std::string name;
        contracts::json::Value me;
        std::optional<std::string> address;
    };
    // The bounds are in bytes: "@x.example" has 10, so 310 letters make the longest accepted
    // address of 320 and 311 letters are one too many. The bytes C2 85 are the UTF-8 form of
    // U+0085, a control character outside ASCII, which a check of bytes below 0x20 would miss.
    const std::vector<Case> cases = {
        {"mail",
         {{"id", "u"}, {"mail", "a@x.example"}, {"userPrincipalName", "b@x.example"}},
         "a@x.example"},
        {"mail null",
         {{"id", "u"}, {"mail", nullptr}, {"userPrincipalName", "b@x.example"}},
         "b@x.example"},
        {"mail empty",
         {{"id", "u"}, {"mail", ""}, {"userPrincipalName", "b@x.example"}},
         "b@x.example"},
        {"mail without @",
         {{"id", "u"}, {"mail", "ann"}, {"userPrincipalName", "b@x.example"}},
         std::nullopt},
        {"no address", {{"id", "u"}, {"mail", nullptr}}, std::nullopt},
        {"upn not text", {{"id", "u"}, {"userPrincipalName", 5}}, std::nullopt},
        {"id of 128 bytes", {{"id", id128}, {"mail", "a@x.example"}}, "a@x.example"},
        {"id of 129 bytes", {{"id", id128 + "i"}, {"mail", "a@x.example"}}, std::nullopt},
        {"id empty", {{"id", ""}, {"mail", "a@x.example"}}, std::nullopt},
        {"id a number", {{"id", 5}, {"mail", "a@x.example"}}, std::nullopt},
        {"address of 320 bytes",
         {{"id", "u"}, {"mail", std::string(310, 'a') + "@x.example"}},
         std::string(310, 'a') + "@x.example"},
        {"address of 321 bytes",
         {{"id", "u"}, {"mail", std::string(311, 'a') + "@x.example"}},
         std::nullopt},
        {"line feed", {{"id", "u"}, {"mail", "a\n@x.example"}}, std::nullopt},
        {"C1 control", {{"id", "u"}, {"mail", "a\xC2\x85@x.example"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        contracts::json::Value answer = {{"json", c.me}};
        fixture_->scenario(rt_, script(answer.dump()));
        auto p = provider(std::make_shared<CountingTokens>());
        auto me = rt_.block_on(lib::get_me(*p));
        EXPECT_EQ(me.has_value(), c.address.has_value()) << c.name;
        if (me && c.address) {
            EXPECT_EQ(me->address, *c.address) << c.name;
            EXPECT_EQ(me->id, c.me["id"].get<std::string>()) << c.name;
        } else if (!me) {
            EXPECT_EQ(me.error(), lib::invalid_response_error()) << c.name;
        }
    }
    auto log = fixture_->log(rt_);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["target"], "/v1.0/me?%24select=id%2Cmail%2CuserPrincipalName");
}

}  // namespace
}  // namespace quillmere::graph::testing
