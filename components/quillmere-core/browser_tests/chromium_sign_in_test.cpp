// The one real-browser check of the loopback sign-in: headless Chromium opens the identity
// fixture's page, the user's choice is clicked, and the browser follows the redirect to the
// listener by the address the redirect URI names (localhost for Microsoft).

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "quillmere/core/oauth/loopback_listener.hpp"
#include "quillmere/core/tasks/browser_tasks.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "support/identity_fixture.hpp"

namespace quillmere::core::oauth {
namespace {

namespace fs = std::filesystem;
using Q = CallbackQuery;
using Waited = std::expected<CallbackQuery, CoreError>;

// Drives one whole sign-in per case: it starts an attempt, leaves a coroutine waiting on the
// attempt's listener, and opens the authorize URL through the provider's own open_browser. The
// opener makes the choice in Chromium and leaves what the browser finally saw in answer.json. The
// result is then checked from both ends, the listener's CallbackQuery and the page in the browser,
// which have to agree.
struct Case {
    const char* name;
    CallbackParameters (*parameters)();
    const char* choice;
    bool microsoft;
};

class ChromiumSignInTest : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override { rt_.shutdown(); }
    runtime::Runtime rt_;
    testing::IdentityFixture fixture_;
};

TEST_P(ChromiumSignInTest, AllowAndDenyReachTheListener) {
    const std::string modules = QUILLMERE_UI_MODULES_DIR;
    if (!fs::exists(fs::path(modules) / "playwright-core"))
        GTEST_SKIP() << "playwright-core is not installed in " << modules;
    const Case& c = GetParam();
    auto begun = begin_attempt(rt_.executor(), c.parameters());
    ASSERT_TRUE(begun) << begun.error().message;
    SignInAttempt attempt = std::move(*begun);

    // The lambda captures nothing and takes all it needs as parameters: those are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    auto done = std::make_shared<std::promise<Waited>>();
    auto waited = done->get_future();
    rt_.spawn([](LoopbackListener* l, os::Secret state,
                 std::shared_ptr<std::promise<Waited>> p) -> runtime::Task<void> {
        p->set_value(co_await l->wait_for_callback(std::move(state)));
    }(&attempt.listener, attempt.secrets.state, done));

    // The redirect URI is itself a URL, so it is form-encoded to stay one parameter of this query.
    const std::string url =
        fixture_.origin() + "/authorize?response_type=code&client_id=test-client&redirect_uri=" +
        testing::form_encode(attempt.listener.redirect_uri()) +
        "&state=" + std::string(attempt.secrets.state.bytes()) +
        "&code_challenge=" + attempt.secrets.challenge + "&code_challenge_method=S256";
    const fs::path answer_file = fixture_.dir() / "answer.json";
    const std::string opener = fixture_.chromium_opener(c.choice, answer_file, modules);
    std::expected<void, CoreError> opened;
    // Each branch points its provider's configuration at the fixture's origin, the same origin the
    // URL starts with.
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

    // The wait is bounded, so a browser that never reaches the listener fails the test; get()
    // alone would block for good.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    const Waited outcome = waited.get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    const auto shown = nlohmann::json::parse(testing::wait_for_answer(answer_file));
    ASSERT_FALSE(shown.contains("error")) << shown.dump();
    EXPECT_EQ(shown.at("status"), 200);
    EXPECT_EQ(shown.at("body"), c.parameters().success_body);
    const std::string reached = shown.at("url");
    EXPECT_TRUE(reached.starts_with(attempt.listener.redirect_uri() + "?")) << reached;
    // A refusal is a valid outcome and not a CoreError, which is why the ASSERT_TRUE on outcome
    // above holds for both choices.
    if (std::string_view(c.choice) == "deny") {
        EXPECT_EQ(*outcome, Q{Q::Denied{}});
    } else {
        const auto* code = std::get_if<Q::Code>(&outcome->outcome);
        ASSERT_NE(code, nullptr);
        EXPECT_TRUE(code->code.starts_with("fixture-code-")) << code->code;
        // The code handed to the listener must be the one in the address the browser ended on.
        EXPECT_NE(reached.find("code=" + code->code), std::string::npos) << reached;
    }
}

// The last argument names the instances, as in
// Both/ChromiumSignInTest.AllowAndDenyReachTheListener/GoogleDeny.
INSTANTIATE_TEST_SUITE_P(
    Both, ChromiumSignInTest,
    ::testing::Values(Case{"GoogleAllow", &google_callback, "allow", false},
                      Case{"GoogleDeny", &google_callback, "deny", false},
                      Case{"MicrosoftAllow", &microsoft_callback, "allow", true},
                      Case{"MicrosoftDeny", &microsoft_callback, "deny", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::core::oauth
