// rosa's Dovecot mailbox synchronized once uninterrupted, counting its store steps and provider
// calls; then once per such boundary by a child that is killed with SIGKILL right there, and run
// again on the same profile. The end state must be what an uninterrupted run gives, as rosa's
// own client (tests/peers/imap_mailbox.py) reads the server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

// The child: one synchronization of the profile named by the environment, each probe point a
// kill point.
TEST(DovecotSyncCrashChild, Run) {
    const char* dir = std::getenv("QM_SYNC_PROFILE");
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash test only";
    const Rosa rosa;
    rosa.trust(std::filesystem::path(dir) / "child-ca.pem");
    lib::set_probe([](lib::ProbePoint point) {
        test_support::kill_point(point == lib::ProbePoint::StoreStep ? "store step"
                                                                     : "provider call");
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
    void SetUp() override { rosa_.trust(dir_.path() / "ca.pem"); }

    std::string client(const std::string& command) {
        const auto& env = rosa_.dovecot;
        return testing::run_script(fmt::format(
            "python3 {}/imap_mailbox.py --host {} --port {} --cafile {} --user {} --password {} {}",
            QUILLMERE_PEER_SCRIPTS, env.at("TLS_NAME"), env.at("IMAPS_PORT"), env.at("CA_FILE"),
            env.at("ROSA_USER"), env.at("ROSA_PASS"), command));
    }

    // A fresh copy of the scenario's starting profile. The first call makes it: rosa's account
    // over a freshly seeded mailbox; with `changed`, first synchronized uninterrupted and the
    // mailbox then changed (appends, flags, a move between folders, an expunge, a rename).
    // Synchronization only reads the server, so every run starts from the same mailbox.
    // Answers the child's environment.
    std::vector<std::string> arrange(bool changed) {
        if (start_.empty()) {
            const auto start = dir_.path() / "start";
            std::filesystem::create_directories(start);
            EXPECT_EQ(client("reset"), "");
            EXPECT_EQ(client("seed"), "");
            {
                auto opened = store::Store::open(start / "profile");
                [&] { ASSERT_TRUE(opened) << opened.error().debug_text(); }();
                if (!opened)
                    return {};
                auto created =
                    store::accounts::create_account(*opened, rosa_.settings(), std::nullopt);
                [&] { ASSERT_TRUE(created && created->id.value() == 1); }();
            }
            if (changed) {
                EXPECT_FALSE(testing::run_child_test("DovecotSyncCrashChild.Run",
                                                     {"QM_SYNC_PROFILE=" + start.string()}, true));
                EXPECT_EQ(client("change"), "");
            }
            start_ = start;
        }
        profile_ = dir_.path() / ("p" + std::to_string(++arranged_));
        std::filesystem::copy(start_, profile_, std::filesystem::copy_options::recursive);
        return {"QM_SYNC_PROFILE=" + profile_.string()};
    }

    // The profile holds what rosa's own client reads from the server.
    void check() {
        auto opened = store::Store::open(profile_ / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        EXPECT_EQ(testing::stored_state(*opened, account_), client("dump"));
    }

    void kill_everywhere(const std::string& name, bool changed) {
        test_support::kill_at_every_boundary({
            .name = name,
            .child = "DovecotSyncCrashChild.Run",
            .arrange = [this, changed] { return arrange(changed); },
            .check = [this] { check(); },
        });
    }

    Rosa rosa_;
    testing::TempDir dir_;
    std::filesystem::path start_;
    std::filesystem::path profile_;
    int arranged_ = 0;
    LocalId account_ = LocalId::from_row_id(1).value();
};

TEST_F(DovecotSyncCrash, FirstSynchronizationKilledAtEveryBoundary) {
    kill_everywhere("first synchronization", false);
}

TEST_F(DovecotSyncCrash, IncrementalSynchronizationKilledAtEveryBoundary) {
    kill_everywhere("incremental synchronization", true);
}

}  // namespace
}  // namespace quillmere::sync
