// The listener against the identity fixture, with the browser stand-in as the opener: the
// page, the user's choice and the redirect travel as they do with a real browser.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>

#include "quillmere/core/oauth/loopback_listener.hpp"
#include "quillmere/core/tasks/browser_tasks.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "support/identity_fixture.hpp"

namespace quillmere::core::oauth {
namespace {

namespace fs = std::filesystem;
namespace nt = net::testing;
using testing::form_encode;
using testing::IdentityFixture;
using testing::wait_for_answer;
using Q = CallbackQuery;
using Waited = std::expected<CallbackQuery, CoreError>;

// The parameters are held as a function because the test calls it twice: once to hand a set to
// begin_attempt, once to read the success body that the page must end with.
struct Case {
    const char* name;
    CallbackParameters (*parameters)();
    const char* choice;
    bool microsoft;
};

class BrowserSignInTest : public ::testing::TestWithParam<Case> {
  protected:
    // GoogleTest calls this before it destroys the members, so the runtime stops while fixture_
    // still exists.
    void TearDown() override { rt_.shutdown(); }
    runtime::Runtime rt_;
    IdentityFixture fixture_;
};

TEST_P(BrowserSignInTest, PageChoiceAndRedirectReachTheListener) {
    const Case& c = GetParam();
    auto begun = begin_attempt(rt_.executor(), c.parameters());
    ASSERT_TRUE(begun) << begun.error().message;
    SignInAttempt attempt = std::move(*begun);
    const std::string success = c.parameters().success_body;

    // The spawned coroutine holds its own share of the promise, so an ASSERT that leaves the test
    // early does not take the promise away from it.
    auto done = std::make_shared<std::promise<Waited>>();
    auto waited = done->get_future();
    // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in
    // the coroutine frame, while captures would die with the temporary closure at the end of this
    // statement. The listener goes in as a plain pointer, so `attempt` must stay in place while
    // the wait runs.
    rt_.spawn([](LoopbackListener* l, os::Secret state,
                 std::shared_ptr<std::promise<Waited>> p) -> runtime::Task<void> {
        p->set_value(co_await l->wait_for_callback(std::move(state)));
    }(&attempt.listener, attempt.secrets.state, done));

    const std::string url =
        fixture_.origin() + "/authorize?response_type=code&client_id=test-client&redirect_uri=" +
        form_encode(attempt.listener.redirect_uri()) +
        "&state=" + std::string(attempt.secrets.state.bytes()) +
        "&code_challenge=" + attempt.secrets.challenge + "&code_challenge_method=S256";
    const fs::path answer = fixture_.dir() / "answer";
    const std::string opener = fixture_.opener(c.choice, answer);
    std::expected<void, CoreError> opened;
    if (c.microsoft) {
        microsoft::MicrosoftConfiguration configuration;
        configuration.identity_origin = fixture_.origin();
        opened = microsoft::open_browser(url, configuration, opener);
    } else {
        google_oauth::GoogleConfiguration configuration;
        configuration.accounts_origin = fixture_.origin();
        opened = google_oauth::open_browser(url, configuration, opener);
    }
    ASSERT_TRUE(opened) << opened.error().message;

    // The bound turns a redirect that never arrives into a failure rather than a hang.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Waited outcome = waited.get();
    ASSERT_TRUE(outcome);
    const std::string reply = wait_for_answer(answer);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // Matching from the blank line onwards pins the whole body, so extra text on either side of
    // the success message fails too.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + success)) << reply;
    if (std::string_view(c.choice) == "deny") {
        EXPECT_EQ(*outcome, Q{Q::Denied{}});
        return;
    }
    // This points into `outcome`, which must therefore outlive the exchanges below.
    const auto* code = std::get_if<Q::Code>(&outcome->outcome);
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->code.starts_with("fixture-code-")) << code->code;

    // The fixture redeems that code only with this attempt's verifier and redirect URI.
    nt::ScopedEnv trust("SSL_CERT_FILE", fixture_.ca().ca_file.string());
    // Declared after `trust`, the client is destroyed before the environment variable is restored.
    net::HttpClient http(rt_.executor());
    // Returns the HTTP status, or -1 when no response came, so a transport failure cannot pass for
    // the fixture's 400.
    auto exchange = [&](std::string_view verifier, std::string_view redirect) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = fixture_.origin() + "/token";
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.body = "grant_type=authorization_code&code=" + form_encode(code->code) +
                       "&code_verifier=" + form_encode(verifier) +
                       "&client_id=test-client&redirect_uri=" + form_encode(redirect);
        auto answered = rt_.block_on(http.send(std::move(request)));
        return answered ? answered->status : -1;
    };
    const std::string verifier(attempt.secrets.verifier.bytes());
    const std::string redirect = attempt.listener.redirect_uri();
    // The order matters: both mismatches come first and must leave the code unspent, because the
    // third call still redeems it. The wrong verifier has 43 characters, the shortest length PKCE
    // allows, so it is refused for its value and not its length.
    EXPECT_EQ(exchange(std::string(43, 'A'), redirect), 400);
    EXPECT_EQ(exchange(verifier, redirect + "/"), 400);
    EXPECT_EQ(exchange(verifier, redirect), 200);
    EXPECT_EQ(exchange(verifier, redirect), 400) << "a code is redeemed once";
}

// The last argument turns `name` into the test's suffix, as in
// PageChoiceAndRedirectReachTheListener/GoogleDeny, so names must be unique and free of spaces and
// hyphens.
INSTANTIATE_TEST_SUITE_P(
    Both, BrowserSignInTest,
    ::testing::Values(Case{"GoogleAllow", &google_callback, "allow", false},
                      Case{"GoogleDeny", &google_callback, "deny", false},
                      Case{"MicrosoftAllow", &microsoft_callback, "allow", true},
                      Case{"MicrosoftDeny", &microsoft_callback, "deny", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::core::oauth
