// Graph's refusals as the migration meets them through the provider: a refused message fails
// alone with the service's reason, a refused sign-in stops the account once with its own text,
// throttling waits.

#include <gtest/gtest.h>

#include <functional>

#include "graph_test_support.hpp"

namespace quillmere::graph::testing {
namespace {

class GraphRefusalsTest : public GraphTest {
  protected:
    RemoteRef ref(std::string id) const {
        return RemoteRef{LocalId::from_row_id(7).value(), std::move(id), std::nullopt};
    }
};

TEST_F(GraphRefusalsTest, EachCauseItsFailure) {
    using Kind = ProviderError::Kind;
    struct Case {
        std::string name;
        std::vector<std::string> answers;  // members of the answers to the message's read
        Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"403 on one message",
         {R"("status": 403, "json": {"error": {"code": "ErrorAccessDenied",
             "message": "Access is denied."}})"},
         Kind::Protocol,
         "Microsoft Graph rejected the request (HTTP 403, ErrorAccessDenied)"},
        {"404", {R"("status": 404)"}, Kind::NotFound, ""},
        {"401 twice on one message while the account answers",
         {R"("status": 401, "json": {"error": {"code": "ErrorAccessDenied"}})",
          R"("status": 401, "json": {"error": {"code": "ErrorAccessDenied"}})"},
         Kind::Protocol,
         "Microsoft Graph rejected the request (HTTP 401, ErrorAccessDenied)"},
        {"429", {R"("status": 429, "headers": [["Retry-After", "7"]])"}, Kind::Throttled, ""},
        {"503", {R"("status": 503)"}, Kind::Throttled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script;
        for (const auto& answer : c.answers)
            script += std::string(script.empty() ? "" : ", ") +
                      R"({"path": "/v1.0/me/messages/m1", )" + answer + "}";
        fixture_->scenario(rt_, R"({"script": [)" + script + "]}");
        auto p = provider(std::make_shared<CountingTokens>());
        auto read = rt_.block_on(p->fetch_flags(ref("m1")));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), c.kind) << read.error().message();
        if (!c.text.empty()) {
            EXPECT_EQ(read.error().message(), c.text);
        }
    }

    // A refusal of the sign-in itself (the token source's, with what the user must do) reaches
    // the caller unchanged, before any request.
    fixture_->scenario(rt_, "{}");
    auto tokens = std::make_shared<CountingTokens>();
    const auto refused = ProviderError::auth(
        cp::AuthKind::SignInRequired,
        "Microsoft refused this app's sign-in (unauthorized_client). Signing in again cannot "
        "help: ask your administrator to check that the app registration exists and is "
        "enabled for your organisation.");
    tokens->fail_with(refused);
    EXPECT_EQ(rt_.block_on(provider(tokens)->fetch_flags(ref("m1"))).error(), refused);
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

// A pause the service asked for holds every later request of the account until it has passed,
// and a refused sign-in ends those of the attempt: each is answered at once and nothing is
// sent.
TEST_F(GraphRefusalsTest, APauseOrARefusedSignInHoldsTheLaterRequests) {
    struct Case {
        std::string name;
        std::string answers;
        std::size_t sent;
        ProviderError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"429", R"({"status": 429, "headers": [["Retry-After", "60"]]})", 1,
         ProviderError::Kind::Throttled},
        {"503", R"({"status": 503, "headers": [["Retry-After", "60"]]})", 1,
         ProviderError::Kind::Throttled},
        {"401 twice, then twice for the signed-in user",
         R"({"status": 401}, {"status": 401}, {"status": 401}, {"status": 401})", 4,
         ProviderError::Kind::Auth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture_->scenario(rt_, R"({"script": [)" + c.answers + "]}");
        auto p = provider(std::make_shared<CountingTokens>());
        ASSERT_FALSE(rt_.block_on(p->fetch_flags(ref("m1"))));
        for (const char* id : {"m1", "m2"}) {
            auto held = rt_.block_on(p->fetch_flags(ref(id)));
            ASSERT_FALSE(held) << id;
            EXPECT_EQ(held.error().kind(), c.kind) << held.error().message();
            if (const auto* wait = held.error().get_if<ProviderError::Throttled>()) {
                EXPECT_GT(wait->retry_after, std::chrono::milliseconds::zero());
                EXPECT_LE(wait->retry_after, std::chrono::seconds(60));
            }
        }
        EXPECT_EQ(fixture_->requests(rt_), c.sent);
    }
}

// A message whose requests answer 401 with the renewed token too, while the signed-in user
// answers with that token, fails alone and holds nothing, whichever read of it by its id meets
// the refusal (a read-only source locates and compares messages by those reads); a token
// refused everywhere is the account's refusal, held for the rest of the attempt only.
TEST_F(GraphRefusalsTest, A401OnOneMessageFailsItAloneARefusedSignInHoldsOneAttempt) {
    using Outcome = cp::ProviderResult<void>;
    auto errors = [](auto result) -> Outcome {
        if (!result)
            return std::unexpected(std::move(result.error()));
        return {};
    };
    const RemoteRef inbox = ref("F1");
    struct Reader {
        std::string name;
        std::function<Outcome(GraphProvider&, RemoteRef)> read;
    };
    const std::vector<Reader> readers = {
        {"content and state",
         [&](GraphProvider& p, RemoteRef m) { return errors(rt_.block_on(p.fetch_flags(m))); }},
        {"headers", [&](GraphProvider& p,
                        RemoteRef m) { return errors(rt_.block_on(p.fetch_headers(inbox, {m}))); }},
        {"where it is now",
         [&](GraphProvider& p, RemoteRef m) {
             cp::ReconcileRequest request{{inbox}, {cp::MessageIdentity{m, std::nullopt}}};
             return errors(rt_.block_on(p.reconcile_messages(std::move(request))));
         }},
    };
    const std::string refused_message =
        R"({"path": "/v1.0/me/messages/m1", "status": 401, "forever": true,
            "json": {"error": {"code": "ErrorAccessDenied"}}})";
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        fixture_->scenario(rt_, R"({"script": [)" + refused_message + "]}");
        auto tokens = std::make_shared<CountingTokens>();
        auto p = provider(tokens);
        auto read = reader.read(*p, ref("m1"));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ProviderError::Kind::Protocol) << read.error().message();
        EXPECT_EQ(read.error().message(),
                  "Microsoft Graph rejected the request (HTTP 401, ErrorAccessDenied)");
        EXPECT_EQ(tokens->discarded(), std::vector<std::string>{"token-1"});
        auto log = fixture_->log(rt_);
        ASSERT_EQ(log.size(), 3u);  // the message twice, then the signed-in user
        EXPECT_EQ(log.back()["target"].get<std::string>().substr(0, 9), "/v1.0/me?");
        // Nothing holds: the next message is asked (the service holds none), and so is this one.
        const auto sent = fixture_->requests(rt_);
        auto next = reader.read(*p, ref("m2"));
        EXPECT_TRUE(next || next.error().kind() == ProviderError::Kind::NotFound);
        EXPECT_EQ(fixture_->requests(rt_), sent + 1);
        read = reader.read(*p, ref("m1"));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ProviderError::Kind::Protocol);
    }
    // The signed-in user unavailable says nothing of the sign-in yet: a wait.
    fixture_->scenario(rt_, R"({"script": [{"path": "/v1.0/me/messages/m1", "status": 401},
        {"path": "/v1.0/me/messages/m1", "status": 401}, {"path": "/v1.0/me", "status": 503}]})");
    auto read = rt_.block_on(provider(std::make_shared<CountingTokens>())->fetch_flags(ref("m1")));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ProviderError::Kind::Throttled) << read.error().message();

    // No token is taken: the probe is refused as well, and the account is refused.
    fixture_->scenario(rt_, R"({"users": {}})");
    auto p = provider(std::make_shared<CountingTokens>());
    read = rt_.block_on(p->fetch_flags(ref("m1")));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ProviderError::auth(cp::AuthKind::SignInRequired));
    const auto sent = fixture_->requests(rt_);
    EXPECT_EQ(sent, 4u);
    EXPECT_EQ(rt_.block_on(p->fetch_flags(ref("m2"))).error().kind(), ProviderError::Kind::Auth);
    EXPECT_EQ(fixture_->requests(rt_), sent);
    // The next attempt offers a token again.
    rt_.block_on(p->end_sessions());
    EXPECT_EQ(rt_.block_on(p->fetch_flags(ref("m2"))).error().kind(), ProviderError::Kind::Auth);
    EXPECT_EQ(fixture_->requests(rt_), 2 * sent);
}

}  // namespace
}  // namespace quillmere::graph::testing
