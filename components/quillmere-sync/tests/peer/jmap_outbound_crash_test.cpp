// Sends and draft uploads replayed through the JMAP provider into the scripted JMAP server that
// stores a repeated import again, killed after each of their steps and replayed once more: no
// message may be held twice, in Drafts, in Sent or anywhere, nor submitted twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "jmap_fixture.hpp"
#include "outbound_peer.hpp"
#include "queued_send.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/sync/outbound/outbound.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using contracts::identity::LocalId;

contracts::provider::ProviderHandle connected(runtime::Runtime& rt, LocalId account,
                                              const contracts::support::AccountSettings& s) {
    auto settings = std::make_shared<contracts::support::AccountSettings>(s);
    auto provider = jmap::make_jmap_provider(account, settings);
    auto info = rt.block_on(provider->connect(
        contracts::support::Credentials::password("fixture", "secret"), *settings));
    EXPECT_TRUE(info) << info.error().message();
    return provider;
}

// The child of the test below: replays the profile named by the environment and kills itself
// right after the named step.
TEST(ScriptedJmapOutboundChild, ReplayUntilKilled) {
    const char* profile = std::getenv("QUILLMERE_OUTBOUND_PROFILE");
    const char* point = std::getenv("QUILLMERE_OUTBOUND_KILL_AT");
    if (!profile || !point)
        GTEST_SKIP() << "run by ScriptedJmapOutbound";
    auto opened = store::Store::open(profile);
    ASSERT_TRUE(opened);
    const auto account = LocalId::from_row_id(1);
    auto settings = store::accounts::account_settings(*opened, account->value());
    ASSERT_TRUE(settings);
    runtime::Runtime rt;
    auto provider = connected(rt, *account, *settings);
    const mail::SyncContext context{
        .store = *opened, .provider = provider, .account_id = *account, .pool = &rt.blocking()};
    outbound::ReplayOptions options;
    const std::string kill_at = point;
    options.probe = [kill_at](std::string_view reached) {
        if (reached == kill_at)
            ::raise(SIGKILL);
    };
    (void)rt.block_on(outbound::replay(context, 20, std::move(options)));
}

class ScriptedJmapOutbound : public testing::OutboundPeerTest {
  protected:
    static void SetUpTestSuite() { server_ = new jmap::testing::JmapFixtureServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    contracts::provider::ProviderHandle provider_handle() const override { return provider_; }

    // A fresh account on a scenario of its own.
    void open_account(const std::string& scenario) {
        scenario_ = scenario;
        store_.reset();
        std::filesystem::remove_all(dir_.path() / "profile");
        auto opened = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        settings_.kind = contracts::model::AccountKind::Tarvexo;
        settings_.email = "f@example.test";
        settings_.endpoints["jmap_session_url"] = server_->session_url(scenario);
        auto created = store::accounts::create_account(*store_, settings_, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        ASSERT_EQ(account_.value(), 1);
        provider_ = connected(rt_, account_, settings_);
        auto status = actor::status_channel(account_);
        auto synced = rt_.block_on(mail::sync_mail(context(), status.first));
        ASSERT_TRUE(synced) << synced.error().message();
    }

    // A page of the scripted server about this scenario, one entry per line.
    std::vector<std::string> page(const std::string& what) {
        net::HttpClient http(rt_.executor());
        net::HttpRequest request;
        request.url = server_->base() + "/" + scenario_ + "/" + what;
        auto response = rt_.block_on(http.send(request));
        EXPECT_TRUE(response.has_value()) << what;
        std::vector<std::string> lines;
        std::istringstream in(response ? response->body : "");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Kills a child replaying the queue at `point`, then replays it here to its end.
    void kill_and_replay(const std::string& point) {
        const auto profile = (dir_.path() / "profile").string();
        store_.reset();
        EXPECT_TRUE(testing::run_child_test(
            "ScriptedJmapOutboundChild.ReplayUntilKilled",
            {"QUILLMERE_OUTBOUND_PROFILE=" + profile, "QUILLMERE_OUTBOUND_KILL_AT=" + point}, true))
            << "the child was not killed at " << point;
        auto reopened = store::Store::open(profile);
        ASSERT_TRUE(reopened) << reopened.error().debug_text();
        store_.emplace(std::move(*reopened));
        (void)replay();
    }

    static inline jmap::testing::JmapFixtureServer* server_ = nullptr;
    std::string scenario_;
    contracts::provider::ProviderHandle provider_;
};

// After a kill at each step of a send or a draft upload and a replay, every message is held
// once, where it belongs: a send's in Sent (or its prepared copy left in Drafts when the
// submission never went out), a draft in Drafts; and submitted at most once.
TEST_F(ScriptedJmapOutbound, NoStepKilledStoresTwice) {
    struct Case {
        std::string point;
        const char* placed;  // the message's mailbox afterwards
        std::size_t submitted;
        const char* state;  // the change's, a submission killed in flight being unconfirmed
    };
    const std::vector<Case> cases = {
        {"prepare_message", "Sent", 1, "done"},     {"save_draft", "Sent", 1, "done"},
        {"record_prepared", "Drafts", 0, "failed"}, {"send", "Sent", 1, "failed"},
        {"record_receipt", "Sent", 1, "done"},      {"complete", "Sent", 1, "done"},
        {"upload_draft", "Drafts", 0, "done"},
    };
    std::size_t killed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        open_account(fmt::format("nodedupe-submission-{}", c.point));
        ASSERT_FALSE(HasFatalFailure());
        const std::string mime = fmt::format(
            "From: f@example.test\r\nTo: bob@example.test\r\nSubject: Once\r\nMessage-ID: "
            "<once-{}@example.test>\r\n\r\nOnly once.\r\n",
            c.point);
        std::int64_t id = 0;
        if (c.point == "upload_draft") {
            contracts::model::Flags flags;
            flags.draft = true;
            id = queue_new_draft(mime, flags);
        } else {
            auto queued = testing::queue_send(rt_, *store_, account_, *provider_->as_mail(), mime,
                                              "f@example.test", {"bob@example.test"});
            ASSERT_TRUE(queued) << queued.error();
            id = *queued;
        }
        kill_and_replay(c.point);
        ++killed;
        const std::string digest =
            contracts::support::hex_encode_digest(contracts::support::sha256(mime));
        EXPECT_EQ(page("placed"), std::vector<std::string>{std::string(c.placed) + " " + digest});
        EXPECT_EQ(std::ranges::count(page("submitted"), digest), c.submitted);
        EXPECT_EQ(text(fmt::format("SELECT state FROM local_ops WHERE id={}", id)), c.state);
    }
    std::vector<std::string> names;
    for (const auto& c : cases)
        names.push_back(c.point);
    test_support::report_kills("JMAP outbound into NoDedupe", killed, names);
}

}  // namespace
}  // namespace quillmere::sync
