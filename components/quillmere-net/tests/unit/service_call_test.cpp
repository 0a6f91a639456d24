/*
 * Checks how an HTTP exchange with a service becomes a result or a ProviderError, using responses
 * built in memory and no network. Most tests hand a made-up response, a service profile and the
 * fixed time kNow to the status check, then compare the whole error that comes back; others call
 * the smaller helpers for delays, sizes, header values and links directly. The bearer tests run
 * coroutines to their end on a Runtime, with a Script that plays both the token source and the
 * service and records what reached it. The objects shared at file level are constant, so the tests
 * may run in any order.
 */
#include "quillmere/net/service_call.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <deque>

#include "quillmere/runtime/runtime.hpp"

namespace quillmere::net {
namespace {

using namespace std::chrono_literals;
using cp_error = contracts::provider::ProviderError;
using contracts::provider::AuthKind;
using contracts::provider::ThrottleDetail;

// Leaves the reason phrase unset. The test for the server's words fills it in afterwards, and
// elsewhere no words can come from it.
HttpResponse answer(long status, std::string body = {}, std::vector<HttpHeader> headers = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Plugged in as the profile's reason function, so a test sets the service's error code simply by
// setting the body: "ErrorAccessDenied" ends up inside the refusal text. An empty body means no
// code, not an empty one.
std::optional<std::string> code_of_body(const HttpResponse& response) {
    if (response.body.empty())
        return std::nullopt;
    return response.body;
}

// Supplies the error for rows answered with StatusAnswer::Own, here status 418. Its text occurs in
// no other profile field, so a match shows that this function was called.
cp_error teapot(const HttpResponse&) {
    return cp_error::unsupported("teapot");
}

// Adds to a detail the caller owns and touches one field only. The mere presence of the header
// counts, whatever its value.
void mark_upload(const HttpResponse& response, ThrottleDetail& detail) {
    detail.upload_quota = response.header("RateLimit-Policy").has_value();
}

// Each row here names a single status, so both of its numbers are equal. Row 503 changes the
// meaning of a common status: with these rows it is throttling that carries a delay and detail,
// while kPlain, which has no rows, reports the same status as a network error.
constexpr StatusRow kOwnRows[] = {
    {410, 410, StatusAnswer::NotFound},
    {413, 413, StatusAnswer::TooLarge},
    {418, 418, StatusAnswer::Own},
    {503, 503, StatusAnswer::Throttled},
};

// The profile with nearly everything filled in. Its texts all differ, so an expected error shows
// which field produced it, and a 413 must report the limit 99 from here. Changing a value means
// changing the expectations below that repeat it.
const ServiceProfile kProfile{
    .rows = kOwnRows,
    .transport = {.failed = "failed", .timed_out = "slow", .interrupted = "cut"},
    .retry = {.fallback = 30s, .longest = 3600s, .plus_sign = true},
    .unavailable = "down",
    .rejected = "rejected",
    .redirect = "moved",
    .refused = "Service refused this item",
    .size_limit = 99,
    .reason = code_of_body,
    .own = teapot,
    .throttle_detail = mark_upload,
};

// The sparse counterpart, showing what happens when fields are left out. Without a reason function
// the body "anything" stays out of the refusal text, and without a redirect text a 302 reads
// "rejected". Because otherwise is Refused, an unlisted 410 is a refusal here, whereas kProfile
// turns its unlisted 600 into a protocol error.
const ServiceProfile kPlain{.otherwise = StatusAnswer::Refused,
                            .unavailable = "down",
                            .rejected = "rejected",
                            .refused = "Plain refused"};

// A fixed 09:00 UTC on the day named in the HTTP dates below, so delays computed from dates are
// exact: a date of 09:02:00 is 120 seconds away. Moving it breaks every case that gives a date.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h;

// The scope matters for 403: for an account request it is a missing permission, for an item
// request it refuses that item alone. A 401 asks for sign-in even in item scope.
TEST(ServiceCallTest, StatusRowsOfTheServiceComeBeforeTheCommonOnes) {
    struct Case {
        const ServiceProfile* profile;
        long status;
        std::string body;
        RequestScope scope;
        std::optional<cp_error> expected;  // none: success
    };
    // Several statuses appear under both profiles on purpose: 410, 302 and 503 give different
    // errors depending on which rows and texts the profile has.
    const std::vector<Case> cases = {
        {&kProfile, 204, "", RequestScope::Account, std::nullopt},
        {&kProfile, 401, "", RequestScope::Item, cp_error::auth(AuthKind::SignInRequired)},
        {&kProfile, 403, "", RequestScope::Account, cp_error::auth(AuthKind::PermissionDenied)},
        // A refusal of one item's request fails the item, with the service's reason.
        {&kProfile, 403, "ErrorAccessDenied", RequestScope::Item,
         cp_error::refused("Service refused this item (HTTP 403, ErrorAccessDenied)")},
        {&kPlain, 403, "anything", RequestScope::Item,
         cp_error::refused("Plain refused (HTTP 403)")},
        {&kProfile, 404, "", RequestScope::Account, cp_error::not_found()},
        {&kProfile, 410, "", RequestScope::Account, cp_error::not_found()},
        // A status no row names: the profile's answer for the rest.
        {&kPlain, 410, "", RequestScope::Account, cp_error::refused("Plain refused (HTTP 410)")},
        {&kProfile, 409, "", RequestScope::Account, cp_error::conflict()},
        {&kProfile, 412, "", RequestScope::Account, cp_error::conflict()},
        {&kProfile, 413, "", RequestScope::Account, cp_error::too_large(99)},
        {&kProfile, 418, "", RequestScope::Account, cp_error::unsupported("teapot")},
        {&kProfile, 302, "", RequestScope::Account, cp_error::protocol("moved")},
        {&kPlain, 302, "x", RequestScope::Account, cp_error::protocol("rejected")},
        {&kProfile, 500, "", RequestScope::Account, cp_error::network("down")},
        {&kPlain, 503, "", RequestScope::Account, cp_error::network("down")},
        {&kProfile, 400, "", RequestScope::Account, cp_error::protocol("rejected")},
        {&kProfile, 600, "", RequestScope::Account, cp_error::protocol("rejected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto checked =
            check_status(*c.profile, answer(c.status, c.body), "https://h.test/x", c.scope, kNow);
        // An empty expectation stands for success, so error() is read only in the other branch,
        // where the result must hold one.
        if (!c.expected)
            EXPECT_TRUE(checked);
        else
            EXPECT_EQ(checked.error(), *c.expected);
    }
}

// A usable Retry-After sets the delay and marks it as the server's. A missing or unreadable one,
// such as "soon", gives the profile's 30 seconds with server_delay false, so a caller can tell a
// guess from an instruction.
TEST(ServiceCallTest, ThrottledAnswersCarryTheServerDelayAndDetail) {
    struct Case {
        long status;
        std::vector<HttpHeader> headers;
        std::chrono::milliseconds delay;
        bool from_server;
        bool upload;
    };
    // The second case covers three things at once: a 503 that throttles only through the profile's
    // own row, a header name in lower case, and a date instead of a count of seconds.
    const std::vector<Case> cases = {
        {429, {{"Retry-After", "120"}}, 120s, true, false},
        {503, {{"retry-after", "Wed, 16 Dec 2026 09:02:00 GMT"}}, 120s, true, false},
        {429, {}, 30s, false, false},
        {429, {{"Retry-After", "soon"}, {"RateLimit-Policy", "upload"}}, 30s, false, true},
    };
    for (const auto& c : cases) {
        // The URL carries a port and a path, yet the detail is expected to name the bare host
        // "api.h.test".
        auto checked = check_status(kProfile, answer(c.status, "", c.headers),
                                    "https://api.h.test:8443/a", RequestScope::Account, kNow);
        ASSERT_FALSE(checked);
        const auto* throttled = checked.error().get_if<cp_error::Throttled>();
        ASSERT_NE(throttled, nullptr);
        EXPECT_EQ(throttled->retry_after, c.delay);
        // The whole detail is compared, so fields not set here must keep their defaults. That
        // includes words: these answers have neither a body nor a reason phrase to take any from.
        ThrottleDetail detail{.server = "api.h.test",
                              .http_status = static_cast<std::uint16_t>(c.status),
                              .server_delay = c.from_server,
                              .upload_quota = c.upload};
        EXPECT_EQ(throttled->detail, detail);
    }
}

TEST(ServiceCallTest, ThrottledAnswersCarryTheServerWords) {
    struct Case {
        std::string_view name;
        std::string_view type;
        std::string body;
        std::string reason;
        std::optional<std::string> words;
    };
    // Five times the 200 bytes that are kept, with no spaces, so the expected result is a plain
    // cut.
    const std::string long_line(1000, 'a');
    // 150 characters of two bytes each make 300 bytes. The expected 200 bytes are exactly 100
    // whole characters; a limit counted in characters instead would let all 150 through.
    std::string accents;
    for (int i = 0; i < 150; ++i)
        accents += "\xC3\xA9";
    // Words in a readable body win over the reason phrase, which is the fallback when the body has
    // none or its type is not read, as with HTML. Control characters vanish, but a run of
    // whitespace becomes one space: the two tabs before "now" give "Busy now". The strings with an
    // explicit length need it where they hold a zero byte, since a plain literal would end there.
    const std::vector<Case> cases = {
        {"problem detail first", "application/problem+json",
         R"({"type":"about:blank","title":"Slow down","detail":"Try again in 2 minutes"})",
         "Service Unavailable", "Try again in 2 minutes"},
        {"title when detail is no text", "application/problem+json",
         R"({"detail":5,"title":"Slow down"})", "", "Slow down"},
        {"description", "application/json", R"({"description":"Quota spent"})", "", "Quota spent"},
        {"nested error message", "application/json; charset=utf-8",
         R"({"error":{"code":"TooMany","message":"Request rate exceeded"}})", "",
         "Request rate exceeded"},
        {"json without words falls back to the reason", "application/json", R"({"code":7})",
         "Too Many Requests", "Too Many Requests"},
        {"json that does not parse", "application/json", "{\"detail\":", "", std::nullopt},
        {"plain text first line", "text/plain; charset=utf-8",
         "\r\n  Server busy\r\nRetry in a minute\n", "Service Unavailable", "Server busy"},
        {"control characters removed", "text/plain", "Bu\x07sy\x1b\t\tnow\x7f", "", "Busy now"},
        {"controls in json words", "application/json", R"({"detail":"a\u0007b\u001bc\n d"})", "",
         "abc d"},
        {"long line cut", "text/plain", long_line, "", std::string(200, 'a')},
        {"cut between characters", "application/problem+json", R"({"detail":")" + accents + R"("})",
         "", accents.substr(0, 200)},
        {"html is not read", "text/html", "<html><body><h1>Busy</h1></body></html>",
         "Service Unavailable", "Service Unavailable"},
        {"html without reason", "text/html; charset=utf-8", "<html>Busy</html>", "", std::nullopt},
        {"binary", "application/octet-stream", std::string("\x89PNG\r\n\x1a\n", 8), "",
         std::nullopt},
        {"text that holds a zero byte", "text/plain", std::string("Bu\0sy", 5), "", std::nullopt},
        {"no type, no body", "", "", "", std::nullopt},
        {"reason alone", "", "", "Too Many Requests", "Too Many Requests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HttpHeader> headers;
        // An empty type means that no Content-Type header is sent at all, which is not the same as
        // a header with an empty value.
        if (!c.type.empty())
            headers.push_back({"Content-Type", std::string(c.type)});
        // 503 counts as throttling only because kProfile has a row for it. With kPlain the result
        // would be a network error and there would be no detail to inspect.
        auto response = answer(503, c.body, std::move(headers));
        response.reason = c.reason;
        auto checked =
            check_status(kProfile, response, "https://h.test/x", RequestScope::Account, kNow);
        ASSERT_FALSE(checked);
        const auto* throttled = checked.error().get_if<cp_error::Throttled>();
        ASSERT_NE(throttled, nullptr);
        ASSERT_TRUE(throttled->detail);
        EXPECT_EQ(throttled->detail->words, c.words);
    }
}

// Stands in for a service that repeats the field and means the last one. The check for an empty
// list must come first, since back() on an empty container is undefined.
std::optional<std::string> last_value(const HttpResponse& response) {
    auto values = response.header_values("Retry-After");
    if (values.empty())
        return std::nullopt;
    return std::string(values.back());
}

// The same response is read under two profiles that differ only in the picking function. Without
// one the first field counts, giving 4 seconds; with last_value it is 12.
TEST(ServiceCallTest, AServiceMayPickItsOwnRetryAfterField) {
    ServiceProfile picking = kPlain;
    picking.retry_after_value = last_value;
    const auto busy = answer(429, "", {{"Retry-After", "4"}, {"Retry-After", "12"}});
    auto first = check_status(kPlain, busy, "https://h.test/", RequestScope::Account, kNow);
    auto last = check_status(picking, busy, "https://h.test/", RequestScope::Account, kNow);
    EXPECT_EQ(first.error().get_if<cp_error::Throttled>()->retry_after, 4s);
    EXPECT_EQ(last.error().get_if<cp_error::Throttled>()->retry_after, 12s);
}

TEST(ServiceCallTest, RetryAfterKeepsTheRuleOfTheService) {
    // The two rules are opposites in each option: this one accepts a leading plus, caps the delay
    // at an hour and, being exact, rejects surrounding whitespace. The strict rule below sets only
    // a fallback, so it refuses "+45", trims " 45 " and has no cap of its own.
    const RetryRule plus{.fallback = 30s, .longest = 3600s, .plus_sign = true, .exact = true};
    const RetryRule strict{.fallback = 60s};
    struct Case {
        const RetryRule* rule;
        std::optional<std::string_view> value;
        std::chrono::seconds delay;
        bool from_server;
    };
    // A delay from the server is never below one second: "0" and a date already past both give 1.
    // The cap applies to dates too: 10:30 is 5400 seconds after kNow, and the first rule cuts that
    // to 3600. A capped delay still counts as the server's, but a rejected value gives the
    // fallback and from_server false.
    const std::vector<Case> cases = {
        {&plus, std::nullopt, 30s, false},
        {&plus, "", 30s, false},
        {&plus, "0", 1s, true},
        {&plus, "+45", 45s, true},
        {&strict, "+45", 60s, false},
        {&plus, "+", 30s, false},
        {&plus, "99999", 3600s, true},
        {&strict, "99999", 99999s, true},
        {&plus, "5\r\nX: y", 30s, false},
        {&plus, "Wed, 16 Dec 2026 10:30:00 GMT", 3600s, true},
        {&strict, "Wed, 16 Dec 2026 09:00:30 GMT", 30s, true},
        {&strict, "Wed, 16 Dec 2026 08:00:00 GMT", 1s, true},
        {&strict, "tomorrow", 60s, false},
        {&strict, " 45 ", 45s, true},
        {&plus, " 45", 30s, false},
        {&plus, "45\t", 30s, false},
        // Beyond any integer: still a count of seconds, and a long one.
        {&strict, "99999999999999999999999", 4294967295s, true},
        {&plus, "99999999999999999999999", 3600s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.value_or("(none)")));
        const auto read = retry_after(c.value, *c.rule, kNow);
        EXPECT_EQ(read.delay, c.delay);
        EXPECT_EQ(read.from_server, c.from_server);
    }
}

TEST(ServiceCallTest, TransportFailuresUseTheTextOfTheirKind) {
    struct Case {
        NetErrorKind kind;
        int code;
        cp_error expected;
    };
    // Timeouts and cut transfers have their own texts, and the other network kinds share "failed".
    // Closed is paired with curl's code for a partial file, which is what makes it an
    // interruption. TooLarge uses no text and reports the limit passed by the caller, here 7.
    const std::vector<Case> cases = {
        {NetErrorKind::Timeout, 0, cp_error::network("slow")},
        {NetErrorKind::Tls, 0, cp_error::network("failed")},
        {NetErrorKind::Connect, 0, cp_error::network("failed")},
        {NetErrorKind::TooLarge, 0, cp_error::too_large(7)},
        {NetErrorKind::Closed, CURLE_PARTIAL_FILE, cp_error::network("cut")},
        {NetErrorKind::Io, 0, cp_error::network("failed")},
    };
    for (const auto& c : cases) {
        // The text "detail" occurs in none of the expected errors, so a low-level message that
        // leaked into the result would fail the comparison.
        NetError error{c.kind, "detail"};
        error.transport_code = c.code;
        EXPECT_EQ(transport_error(kProfile.transport, error, 7), c.expected);
    }
}

TEST(ServiceCallTest, BodiesBeyondTheirLimitAreRefused) {
    // The limit is inclusive: five bytes pass a limit of 5 and six do not.
    EXPECT_TRUE(check_body_size(answer(200, "12345"), 5));
    EXPECT_EQ(check_body_size(answer(200, "123456"), 5).error(), cp_error::too_large(5));
    // A declared length beyond the limit is refused before the body is looked at.
    EXPECT_FALSE(check_body_size(answer(200, "", {{"Content-Length", "6"}}), 5));
    // A length that is not a number is ignored, not treated as an error, so the actual body
    // decides, and it is empty here.
    EXPECT_TRUE(check_body_size(answer(200, "", {{"Content-Length", "x6"}}), 5));

    // The sink takes a body piece by piece. With a limit of 5, "123" fits, but "456" would make
    // six bytes and is refused whole: no part of it is stored.
    BodySink sink{.limit = 5, .counted = std::make_shared<std::atomic<std::uint64_t>>(0)};
    EXPECT_TRUE(sink.take("123"));
    EXPECT_FALSE(sink.take("456"));
    // One more byte would fit beside the three stored, but a refusal is final. Otherwise the body
    // would have a hole where the refused piece was.
    EXPECT_FALSE(sink.take("7"));
    EXPECT_EQ(sink.bytes, "123");
    EXPECT_TRUE(sink.too_large);
    // The counter includes refused pieces, 3 + 3 + 1, so it tells how much arrived and not how
    // much was kept.
    EXPECT_EQ(sink.counted->load(), 7U);
}

TEST(ServiceCallTest, HeaderValuesWithLineBreaksAreUnsafe) {
    // Tabs and bytes above 0x7F are allowed here, while line breaks, zero bytes and DEL are not.
    // The printable check below is narrower and also turns down the bytes above 0x7F.
    EXPECT_TRUE(header_safe("W/\"a b\"\t1"));
    EXPECT_FALSE(header_safe("token\r\nX-Evil: 1"));
    // The explicit length keeps the zero byte in the string; built from the literal alone, it
    // would be just "a" and would pass.
    EXPECT_FALSE(header_safe(std::string("a\0b", 3)));
    EXPECT_FALSE(header_safe("a\x7f"));
    EXPECT_TRUE(header_safe("caf\xc3\xa9"));
    EXPECT_TRUE(printable_header_value("W/\"a b\"\t1"));
    EXPECT_FALSE(printable_header_value("caf\xc3\xa9"));
    EXPECT_FALSE(printable_header_value("a\x7f"));
    // The name is matched without regard to case. A value that is not printable comes back as
    // none, so the caller gets no altered text.
    EXPECT_EQ(printable_header(answer(200, "", {{"ETag", "\"1\""}}), "etag"), "\"1\"");
    EXPECT_EQ(printable_header(answer(200, "", {{"ETag", "\"\xc3\xa9\""}}), "ETag"), std::nullopt);
}

// A service's code is shown only when short and plain: letters, digits and its own marks.
TEST(ServiceCallTest, ReasonTokensAreShortAndPlain) {
    struct Case {
        std::string code;
        std::size_t longest;
        std::string_view marks;
        std::optional<std::string> shown;
    };
    // A code is shown whole or not at all, never shortened or cleaned. The longest length is
    // inclusive, so 64 letters pass and 65 do not.
    const std::vector<Case> cases = {
        {"invalidArgument", 64, "-_.", "invalidArgument"},
        {"Request_ResourceNotFound.x", 128, "._", "Request_ResourceNotFound.x"},
        {"over-quota", 64, "_.", std::nullopt},  // a mark the service does not use
        {"", 64, "-_.", std::nullopt},
        {std::string(64, 'a'), 64, "", std::string(64, 'a')},
        {std::string(65, 'a'), 64, "", std::nullopt},
        {"two words", 64, "-_.", std::nullopt},
        {"caf\xc3\xa9", 64, "-_.", std::nullopt},
        {"a\r\nX: 1", 64, "-_.", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reason_token(c.code, c.longest, c.marks), c.shown) << c.code;
}

// A scripted service: the statuses of its answers in order, and the tokens it was sent.
struct Script {
    // Used up from the front, one for each request sent. A case must list at least as many as the
    // sender may ask for, because front() on an empty deque is undefined.
    std::deque<long> statuses;
    std::vector<std::string> sent;
    std::vector<std::string> dropped;
    int issued = 0;
};

// Both functions hold a reference to the script, so it must outlive the returned tokens and any
// coroutine started from them. The tests ensure this by declaring the script first and blocking
// until the send has finished.
BearerTokens tokens_of(Script& script) {
    return {
        .access_token = [&script]() -> ServiceTask<std::string> {
            // Every call issues a new token, t1 and then t2, so the recorded headers show whether
            // a repeat fetched a token again or reused the old one.
            co_return "t" + std::to_string(++script.issued);
        },
        .drop_token = [&script](std::string rejected) -> runtime::Task<void> {
            script.dropped.push_back(std::move(rejected));
            // Nothing is awaited here, so this statement is what makes the lambda a coroutine that
            // yields the declared Task.
            co_return;
        },
    };
}

TEST(ServiceCallTest, A401DropsTheTokenAndRepeatsAReadOnce) {
    struct Case {
        std::vector<long> statuses;
        bool repeat;
        long last_status;
        std::vector<std::string> sent;
        std::vector<std::string> dropped;
    };
    // In the third case t1 gets a 401, is dropped, and t2 is tried. Its 401 drops t2 as well and
    // is returned, leaving the 200 unused, so there is one repeat at most. A 403 neither drops the
    // token nor repeats the request, since a new token is fetched only after a 401.
    const std::vector<Case> cases = {
        {{200}, true, 200, {"Bearer t1"}, {}},
        {{401, 200}, true, 200, {"Bearer t1", "Bearer t2"}, {"t1"}},
        {{401, 401, 200}, true, 401, {"Bearer t1", "Bearer t2"}, {"t1", "t2"}},
        // A write is never sent twice: its 401 comes back after the token is dropped.
        {{401, 200}, false, 401, {"Bearer t1"}, {"t1"}},
        {{403, 200}, true, 403, {"Bearer t1"}, {}},
    };
    runtime::Runtime rt;
    for (const auto& c : cases) {
        Script script;
        script.statuses = {c.statuses.begin(), c.statuses.end()};
        const auto tokens = tokens_of(script);
        auto response = rt.block_on(
            send_with_bearer(tokens, c.repeat, cp_error::network("unsafe"),
                             [&script](std::string authorization) -> ServiceTask<HttpResponse> {
                                 script.sent.push_back(std::move(authorization));
                                 const long status = script.statuses.front();
                                 script.statuses.pop_front();
                                 co_return answer(status);
                             }));
        // A 401 that remains is still a response and not an error; turning a status into an error
        // is left to the status check.
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.last_status);
        EXPECT_EQ(script.sent, c.sent);
        EXPECT_EQ(script.dropped, c.dropped);
    }
}

TEST(ServiceCallTest, ATokenFailureOrAnUnsafeTokenSendsNothing) {
    runtime::Runtime rt;
    int sent = 0;
    // Shared by both halves of the test, so the final count of zero covers the failing token
    // source and the unusable token together.
    auto attempt = [&sent](std::string) -> ServiceTask<HttpResponse> {
        ++sent;
        co_return answer(200);
    };
    BearerTokens failing{
        .access_token = []() -> ServiceTask<std::string> {
            co_return std::unexpected(cp_error::auth(AuthKind::SignInRequired));
        },
        .drop_token = [](std::string) -> runtime::Task<void> { co_return; },
    };
    // The token source's own error must come through unchanged. The "unsafe" error passed in is
    // only for a token that cannot go into a header.
    EXPECT_EQ(
        rt.block_on(send_with_bearer(failing, true, cp_error::network("unsafe"), attempt)).error(),
        cp_error::auth(AuthKind::SignInRequired));
    // This token is fetched successfully but holds a line break, which would end the Authorization
    // field and start another header. It must be caught before the attempt is called.
    BearerTokens unsafe{
        .access_token = []() -> ServiceTask<std::string> { co_return "a\r\nHost: x"; },
        .drop_token = [](std::string) -> runtime::Task<void> { co_return; },
    };
    EXPECT_EQ(
        rt.block_on(send_with_bearer(unsafe, true, cp_error::network("unsafe"), attempt)).error(),
        cp_error::network("unsafe"));
    EXPECT_EQ(sent, 0);
}

TEST(ServiceCallTest, ContinuationLinksStayOnTheServiceOrigin) {
    // Links must share this URL's scheme and host and be at most 64 bytes long. Dereferencing the
    // parse result relies on the literal being a valid URL.
    const LinkRule rule{.origin = *Url::parse("https://graph.h.test/v1.0/"),
                        .max_size = 64,
                        .invalid = cp_error::protocol("bad link")};
    const auto bad = cp_error::protocol("bad link");
    struct Case {
        std::string page;
        std::optional<std::string> next;  // the href accepted
        bool fails;
    };
    // A page without the member is the normal end of a listing and no error, but a member that is
    // present and unusable fails. Most bad links differ from the good one in a single respect:
    // host, scheme, user info, fragment or length. The long one has 26 bytes before its 64
    // letters, 90 in all, while the good one has 36.
    const std::vector<Case> cases = {
        {R"({"value":[]})", std::nullopt, false},
        {R"({"@odata.nextLink":"https://graph.h.test/v1.0/me?$skip=2"})",
         "https://graph.h.test/v1.0/me?$skip=2", false},
        {R"({"@odata.nextLink":"https://other.test/v1.0/me"})", std::nullopt, true},
        {R"({"@odata.nextLink":"http://graph.h.test/v1.0/me"})", std::nullopt, true},
        {R"({"@odata.nextLink":"https://u:p@graph.h.test/v1.0/me"})", std::nullopt, true},
        {R"({"@odata.nextLink":"https://graph.h.test/v1.0/me#f"})", std::nullopt, true},
        {R"({"@odata.nextLink":"https://graph.h.test/v1.0/)" + std::string(64, 'a') + R"("})",
         std::nullopt, true},
        {R"({"@odata.nextLink":7})", std::nullopt, true},
        {R"([])", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        auto page = contracts::json::parse_value(c.page);
        // The page has to be valid JSON, so that a failure in the next step can only come from the
        // link rule.
        ASSERT_TRUE(page);
        // The result has two layers: the outer one fails for a bad link, and the inner one is
        // empty when there is no next page. That is why it is dereferenced once to ask whether
        // there is a link and again to reach it.
        auto link = next_page_link(rule, *page, "@odata.nextLink");
        if (c.fails) {
            EXPECT_EQ(link.error(), bad);
            continue;
        }
        ASSERT_TRUE(link);
        EXPECT_EQ(link->has_value(), c.next.has_value());
        if (*link && c.next) {
            EXPECT_EQ((*link)->href(), *c.next);
        }
    }
}

}  // namespace
}  // namespace quillmere::net
