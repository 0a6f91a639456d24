// rosa's Dovecot mailbox synchronized by child processes that are killed with SIGKILL right
// after a chosen store step or provider call, then run again on the same profile until a run
// ends by itself. The end state must be what an uninterrupted run gives, as rosa's own client
// (tests/peers/imap_mailbox.py) reads the server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/sync/lib/probe.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using contracts::identity::LocalId;

struct Rosa {
    std::map<std::string, std::string> dovecot = testing::peer_env("dovecot");
    std::map<std::string, std::string> smtp = testing::peer_env("smtp");

    contracts::support::AccountSettings settings() const {
        contracts::support::AccountSettings s;
        s.kind = contracts::model::AccountKind::Imap;
        s.email = "rosa@example.test";
        s.display_name = "Rosa";
        s.colour = "#336699";
        s.endpoints["imap_url"] =
            "imaps://" + dovecot.at("TLS_NAME") + ":" + dovecot.at("IMAPS_PORT");
        s.endpoints["smtp_url"] =
            "smtps://" + smtp.at("TLS_NAME") + ":" + smtp.at("SUBMISSIONS_PORT");
        return s;
    }
    void trust(const std::filesystem::path& bundle) const {
        std::ofstream out(bundle);
        for (const auto* env : {&dovecot, &smtp}) {
            std::ifstream ca(env->at("CA_FILE"));
            out << ca.rdbuf() << "\n";
        }
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }
};

// The child: one synchronization of the profile named by the environment, killed at its n-th
// probe point.
TEST(DovecotSyncCrashChild, Run) {
    const char* dir = std::getenv("QM_SYNC_PROFILE");
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash test only";
    const Rosa rosa;
    rosa.trust(std::filesystem::path(dir) / "child-ca.pem");
    const auto kill_at = std::strtoull(std::getenv("QM_SYNC_KILL_AT"), nullptr, 10);
    auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
    lib::set_probe([seen, kill_at](lib::ProbePoint) {
        if (seen->fetch_add(1) + 1 == kill_at)
            ::kill(::getpid(), SIGKILL);
    });

    auto opened = store::Store::open(std::filesystem::path(dir) / "profile");
    ASSERT_TRUE(opened) << opened.error().debug_text();
    const auto account = LocalId::from_row_id(1).value();
    runtime::Runtime rt;
    auto provider = std::make_shared<imap::ImapProvider>(account);
    auto info = rt.block_on(
        provider->connect(contracts::support::Credentials::password(rosa.dovecot.at("ROSA_USER"),
                                                                    rosa.dovecot.at("ROSA_PASS")),
                          rosa.settings()));
    ASSERT_TRUE(info) << info.error().message();
    const mail::SyncContext context{
        .store = *opened, .provider = provider, .account_id = account, .pool = &rt.blocking()};
    auto status = actor::status_channel(account);
    auto synced = rt.block_on(mail::sync_mail(context, status.first));
    ASSERT_TRUE(synced) << synced.error().message();
}

class DovecotSyncCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        rosa_.trust(dir_.path() / "ca.pem");
        ASSERT_EQ(client("reset"), "");
        auto opened = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        auto created = store::accounts::create_account(*store_, rosa_.settings(), std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        ASSERT_EQ(created->id.value(), 1);
        account_ = created->id;
    }

    std::string client(const std::string& command) {
        const auto& env = rosa_.dovecot;
        return testing::run_script(fmt::format(
            "python3 {}/imap_mailbox.py --host {} --port {} --cafile {} --user {} --password {} {}",
            QUILLMERE_PEER_SCRIPTS, env.at("TLS_NAME"), env.at("IMAPS_PORT"), env.at("CA_FILE"),
            env.at("ROSA_USER"), env.at("ROSA_PASS"), command));
    }

    // One child run killed at its n-th probe point: true when it was killed.
    bool child(std::uint64_t kill_at) {
        return testing::run_child_test("DovecotSyncCrashChild.Run",
                                       {"QM_SYNC_PROFILE=" + dir_.path().string(),
                                        "QM_SYNC_KILL_AT=" + std::to_string(kill_at)});
    }

    // Run k is killed at its k-th point (k = 1, 2, ...) until a run ends by itself.
    void sync_with_kills(std::uint64_t at_least) {
        std::uint64_t killed = 0;
        for (std::uint64_t k = 1; child(k); ++k)
            ASSERT_LT(++killed, 120u) << "the synchronization never finished";
        EXPECT_GE(killed, at_least);
    }

    Rosa rosa_;
    testing::TempDir dir_;
    std::optional<store::Store> store_;
    LocalId account_ = LocalId::from_row_id(1).value();
};

TEST_F(DovecotSyncCrash, KilledAtEveryStepEndsAsAnUninterruptedRun) {
    ASSERT_EQ(client("seed"), "");
    // Listing, tree, start and a delta and commit per folder at least.
    sync_with_kills(6);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(testing::stored_state(*store_, account_), client("dump"));

    // The incremental round: appends, flags, a move between folders, an expunge, a rename.
    ASSERT_EQ(client("change"), "");
    sync_with_kills(4);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(testing::stored_state(*store_, account_), client("dump"));
}

}  // namespace
}  // namespace quillmere::sync
