#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/sync/lib/probe.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using contracts::identity::LocalId;

contracts::support::AccountSettings rosa_settings(const std::map<std::string, std::string>& env) {
    contracts::support::AccountSettings settings;
    settings.kind = contracts::model::AccountKind::Tarvexo;
    settings.email = "rosa@example.test";
    settings.display_name = "Rosa";
    settings.colour = "#336699";
    settings.endpoints["jmap_session_url"] = env.at("JMAP_SESSION_URL");
    return settings;
}

// rosa's JMAP provider, connected.
contracts::provider::ProviderHandle connect_rosa(runtime::Runtime& rt,
                                                 const std::map<std::string, std::string>& env,
                                                 LocalId account,
                                                 jmap::JmapProviderOptions options) {
    auto settings = std::make_shared<contracts::support::AccountSettings>(rosa_settings(env));
    auto provider = jmap::make_jmap_provider(account, settings, options);
    auto info = rt.block_on(provider->connect(
        contracts::support::Credentials::password(env.at("ROSA_USER"), env.at("ROSA_PASS")),
        *settings));
    EXPECT_TRUE(info) << info.error().message();
    return provider;
}

// rosa's Cyrus account: changed by an IMAP client, synchronized through the JMAP provider and
// read back with tests/peers/jmap_check.py.
class CyrusMailSync : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::peer_env("cyrus");
        ::setenv("SSL_CERT_FILE", env_["CA_FILE"].c_str(), 1);
        ASSERT_EQ(jmap("wipe"), "");

        auto opened = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        auto created = store::accounts::create_account(*store_, rosa_settings(env_), std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = connect_rosa(rt_, env_, account_, {});
    }

    std::string imap(const std::string& command) {
        return testing::run_script(fmt::format(
            "python3 {}/imap_mailbox.py --host 127.0.0.1 --port {} --cafile {} --user {} "
            "--password {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["IMAPS_PORT"], env_["CA_FILE"], env_["ROSA_USER"],
            env_["ROSA_PASS"], command));
    }
    std::string jmap(const std::string& verb) {
        return testing::run_script(fmt::format(
            "python3 {}/jmap_check.py --session-url {} --user {} --password {} --cafile {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["JMAP_SESSION_URL"], env_["ROSA_USER"], env_["ROSA_PASS"],
            env_["CA_FILE"], verb));
    }

    // The server's state as jmap_check.py reads it, in the form of testing::stored_state.
    std::string server_state() {
        std::vector<std::string> lines;
        std::istringstream boxes(jmap("mailboxes"));
        for (std::string line; std::getline(boxes, line);)
            lines.push_back("F\t" + nlohmann::json::parse(line).at("path").get<std::string>());
        std::istringstream emails(jmap("emails"));
        for (std::string line; std::getline(emails, line);) {
            const auto e = nlohmann::json::parse(line);
            std::vector<std::string> words;
            for (const auto& k : e.at("keywords")) {
                std::string word = k.get<std::string>();
                static const std::set<std::string> system = {"$seen",  "$flagged",   "$answered",
                                                             "$draft", "$forwarded", "$junk"};
                if (system.contains(word))
                    word = word.substr(1);
                words.push_back(word);
            }
            std::ranges::sort(words);
            const std::string id =
                e.at("messageId").empty() ? "" : e.at("messageId")[0].get<std::string>();
            for (const auto& box : e.at("mailboxes"))
                lines.push_back(fmt::format("M\t{}\t{}\t{}", box.get<std::string>(), id,
                                            fmt::join(words, " ")));
        }
        std::ranges::sort(lines);
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }

    lib::SyncResult<mail::MailSyncOutcome> sync() {
        const mail::SyncContext context{.store = *store_,
                                        .provider = provider_,
                                        .account_id = account_,
                                        .pool = &rt_.blocking()};
        auto status = actor::status_channel(account_);
        return rt_.block_on(mail::sync_mail(context, status.first));
    }

    testing::TempDir dir_;
    runtime::Runtime rt_;
    std::map<std::string, std::string> env_;
    std::optional<store::Store> store_;
    LocalId account_ = LocalId::from_row_id(1).value();
    contracts::provider::ProviderHandle provider_;
};

TEST_F(CyrusMailSync, FirstSyncAndIncrementalRound) {
    ASSERT_EQ(imap("seed"), "");
    auto first = sync();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(testing::stored_state(*store_, account_), server_state());

    const auto moved = testing::row_of(*store_, "msg2@");
    ASSERT_EQ(imap("change"), "");
    auto second = sync();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(testing::stored_state(*store_, account_), server_state());
    // JMAP keeps a message's id across folders: the move keeps its row.
    EXPECT_EQ(testing::row_of(*store_, "msg2@"), moved);
}

// Cyrus forgets what changed once its expunged records are cleaned up; every stored position
// before that is then refused, each folder is listed again and compared with the store, so
// what went meanwhile is removed and what moved keeps its row.
TEST_F(CyrusMailSync, PositionsTheServerCannotCalculateChangesFromAreListedAgain) {
    ASSERT_EQ(imap("seed"), "");
    auto first = sync();
    ASSERT_TRUE(first) << first.error().message();
    const auto moved = testing::row_of(*store_, "msg2@");

    ASSERT_EQ(imap("change"), "");
    const char* peers = std::getenv("QUILLMERE_PEERS_DIR");
    ASSERT_NE(peers, nullptr);
    ASSERT_EQ(testing::run_script(
                  fmt::format("su -s /bin/sh cyrus -c '/usr/lib/cyrus/bin/cyr_expire -C "
                              "{}/cyrus/etc/imapd.conf -X 0 -D 0 -E 0 -a -u {}' >/dev/null",
                              peers, env_["ROSA_USER"])),
              "");
    auto second = sync();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(testing::stored_state(*store_, account_), server_state());
    EXPECT_EQ(testing::row_of(*store_, "msg2@"), moved);
}

// The folders listed a message at a time: the first listing pages each folder, the incremental
// one pages the account's changes. Changes made between two pages of a step are in the store
// after the next synchronization at the latest, and a message moved meanwhile keeps its row.
TEST_F(CyrusMailSync, PagedListingsWithChangesBetweenPages) {
    provider_ = connect_rosa(rt_, env_, account_, {.sync_page = 1});
    ASSERT_EQ(imap("seed"), "");
    // The probe stays installed for the process (a replaced one is never freed); it counts
    // provider calls and runs `hit` at call `at`.
    static struct {
        int calls = 0;
        int at = 0;
        std::function<void()> hit;
    } hook;
    static const bool installed = [] {
        lib::set_probe([](lib::ProbePoint point) {
            if (point == lib::ProbePoint::ProviderCall && ++hook.calls == hook.at && hook.hit)
                hook.hit();
        });
        return true;
    }();
    ASSERT_TRUE(installed);
    // One synchronization; `command` changes the mailbox right after provider call `at`, between
    // the first two pages of INBOX. Answers its provider calls beyond one per stored folder and
    // the two of folder list and preview: above 0 when folders came in pages.
    const auto round = [&](const char* command, int at) {
        hook.calls = 0;
        hook.at = at;
        hook.hit = [this, command] {
            if (command) {
                EXPECT_EQ(imap(command), "");
            }
        };
        auto synced = sync();
        hook.hit = {};
        EXPECT_TRUE(synced) << synced.error().message();
        auto reader = store_->reader();
        auto folders = reader->connection().query_one<std::int64_t>(
            "SELECT count(*) FROM folders WHERE account_id=?1 AND is_virtual=0", account_.value());
        EXPECT_TRUE(folders);
        return hook.calls - static_cast<int>(folders.value_or(0)) - 2;
    };
    // The first listing: folder list, preview, then INBOX's three messages on three pages.
    EXPECT_GT(round("change", 3), 0);
    const auto moved = testing::row_of(*store_, "msg2@");
    // Every folder pages the account's changes.
    EXPECT_GT(round(nullptr, 0), 0);
    EXPECT_EQ(testing::stored_state(*store_, account_), server_state());
    EXPECT_EQ(testing::row_of(*store_, "msg2@"), moved);

    EXPECT_GT(round("recreate", 2), 0);
    round(nullptr, 0);
    EXPECT_EQ(testing::stored_state(*store_, account_), server_state());
}

// ---- interrupted paged runs ----

// The child: one synchronization of the profile named by the environment through a provider that
// pages two entries at a time, each probe point a kill point.
TEST(CyrusPagedSyncChild, Run) {
    const char* dir = std::getenv("QM_SYNC_PROFILE");
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash test only";
    const auto env = testing::peer_env("cyrus");
    ::setenv("SSL_CERT_FILE", env.at("CA_FILE").c_str(), 1);
    lib::set_probe([](lib::ProbePoint point) {
        test_support::kill_point(point == lib::ProbePoint::StoreStep ? "store step"
                                                                     : "provider call");
    });
    auto opened = store::Store::open(std::filesystem::path(dir) / "profile");
    ASSERT_TRUE(opened) << opened.error().debug_text();
    const auto account = LocalId::from_row_id(1).value();
    runtime::Runtime rt;
    auto provider = connect_rosa(rt, env, account, {.sync_page = 2});
    const mail::SyncContext context{
        .store = *opened, .provider = provider, .account_id = account, .pool = &rt.blocking()};
    auto status = actor::status_channel(account);
    auto synced = rt.block_on(mail::sync_mail(context, status.first));
    ASSERT_TRUE(synced) << synced.error().message();
}

// rosa's Cyrus account synchronized by a child killed at each store step and provider call, then
// run again on the same profile: the end state is what the server holds.
class CyrusPagedSyncCrash : public CyrusMailSync {
  protected:
    // A fresh copy of the starting profile: rosa's account over a freshly seeded mailbox; with
    // `changed`, synchronized once uninterrupted and the mailbox then changed.
    std::vector<std::string> arrange(bool changed) {
        if (start_.empty()) {
            const auto start = dir_.path() / "start";
            std::filesystem::create_directories(start);
            EXPECT_EQ(imap("seed"), "");
            {
                auto opened = store::Store::open(start / "profile");
                [&] { ASSERT_TRUE(opened) << opened.error().debug_text(); }();
                if (!opened)
                    return {};
                auto created =
                    store::accounts::create_account(*opened, rosa_settings(env_), std::nullopt);
                [&] { ASSERT_TRUE(created && created->id.value() == 1); }();
            }
            if (changed) {
                EXPECT_FALSE(testing::run_child_test("CyrusPagedSyncChild.Run",
                                                     {"QM_SYNC_PROFILE=" + start.string()}, true));
                EXPECT_EQ(imap("change"), "");
            }
            start_ = start;
            expected_ = server_state();
        }
        profile_ = dir_.path() / ("p" + std::to_string(++arranged_));
        std::filesystem::copy(start_, profile_, std::filesystem::copy_options::recursive);
        return {"QM_SYNC_PROFILE=" + profile_.string()};
    }

    void check() {
        auto opened = store::Store::open(profile_ / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        EXPECT_EQ(testing::stored_state(*opened, LocalId::from_row_id(1).value()), expected_);
    }

    void kill_everywhere(const std::string& name, bool changed) {
        test_support::kill_at_every_boundary({
            .name = name,
            .child = "CyrusPagedSyncChild.Run",
            .arrange = [this, changed] { return arrange(changed); },
            .check = [this] { check(); },
        });
    }

    std::filesystem::path start_;
    std::filesystem::path profile_;
    std::string expected_;
    int arranged_ = 0;
};

TEST_F(CyrusPagedSyncCrash, FirstListingKilledAtEveryBoundary) {
    kill_everywhere("paged first listing", false);
}

TEST_F(CyrusPagedSyncCrash, IncrementalListingKilledAtEveryBoundary) {
    kill_everywhere("paged incremental listing", true);
}

}  // namespace
}  // namespace quillmere::sync
