#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using contracts::identity::LocalId;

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
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->email = "rosa@example.test";
        settings->display_name = "Rosa";
        settings->colour = "#336699";
        settings->endpoints["jmap_session_url"] = env_["JMAP_SESSION_URL"];
        auto created = store::accounts::create_account(*store_, *settings, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = jmap::make_jmap_provider(account_, settings);
        auto info = rt_.block_on(provider_->connect(
            contracts::support::Credentials::password(env_["ROSA_USER"], env_["ROSA_PASS"]),
            *settings));
        ASSERT_TRUE(info) << info.error().message();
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

}  // namespace
}  // namespace quillmere::sync
