/*
 * Synchronizes a live IMAP mailbox into a fresh local store and compares the result with what a
 * separate script sees on the server. Each test starts from a reset mailbox, an empty profile in a
 * temporary directory and a connected provider. A round has the script alter the mailbox, runs a
 * sync over the shared runtime, and compares two text dumps, one from the store and one from the
 * server. Later rounds build on the sync tokens the earlier ones stored, so their order matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

// rosa's Dovecot mailbox, synchronized through the IMAP provider and read back by a client of
// its own (tests/peers/imap_mailbox.py).
class DovecotMailSync : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::peer_env("dovecot");
        smtp_ = testing::peer_env("smtp");
        bundle_ = (dir_.path() / "ca.pem").string();
        {
            // SSL_CERT_FILE names a single file, while the IMAP and SMTP servers each come with a
            // CA file of their own, so both are joined here. The block closes the stream, which
            // puts the whole bundle on disk before the variable points to it.
            std::ofstream out(bundle_);
            for (auto* e : {&env_, &smtp_}) {
                std::ifstream ca((*e)["CA_FILE"]);
                out << ca.rdbuf() << "\n";
            }
        }
        ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
        ASSERT_EQ(client("reset"), "");

        auto opened = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        settings_.kind = contracts::model::AccountKind::Imap;
        settings_.email = "rosa@example.test";
        settings_.display_name = "Rosa";
        settings_.colour = "#336699";
        settings_.endpoints["imap_url"] = "imaps://" + env_["TLS_NAME"] + ":" + env_["IMAPS_PORT"];
        settings_.endpoints["smtp_url"] =
            "smtps://" + smtp_["TLS_NAME"] + ":" + smtp_["SUBMISSIONS_PORT"];
        auto created = store::accounts::create_account(*store_, settings_, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        // The provider is built with the id of the row just created, so the account has to exist
        // first.
        account_ = created->id;
        provider_ = std::make_shared<imap::ImapProvider>(account_);
        auto info = rt_.block_on(provider_->connect(
            contracts::support::Credentials::password(env_["ROSA_USER"], env_["ROSA_PASS"]),
            settings_));
        ASSERT_TRUE(info) << info.error().message();
    }

    // Runs the other client; answers what it printed.
    std::string client(const std::string& command) {
        return testing::run_script(fmt::format(
            "python3 {}/imap_mailbox.py --host {} --port {} --cafile {} --user {} --password {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["TLS_NAME"], env_["IMAPS_PORT"], env_["CA_FILE"],
            env_["ROSA_USER"], env_["ROSA_PASS"], command));
    }

    lib::SyncResult<mail::MailSyncOutcome> sync() {
        const mail::SyncContext context{.store = *store_,
                                        .provider = provider_,
                                        .account_id = account_,
                                        .pool = &rt_.blocking()};
        // The pair stays in a local variable so that both of its halves live until the sync has
        // finished, though only the first is passed on.
        auto status = actor::status_channel(account_);
        return rt_.block_on(mail::sync_mail(context, status.first));
    }

    // Members are destroyed in reverse order, so the directory goes last, after the provider, the
    // store and the runtime.
    testing::TempDir dir_;
    runtime::Runtime rt_;
    std::map<std::string, std::string> env_;
    std::map<std::string, std::string> smtp_;
    std::string bundle_;
    std::optional<store::Store> store_;
    contracts::support::AccountSettings settings_;
    // A placeholder, as LocalId is given a value here before any account exists; SetUp replaces
    // it.
    LocalId account_ = LocalId::from_row_id(1).value();
    std::shared_ptr<imap::ImapProvider> provider_;
};

TEST_F(DovecotMailSync, FirstSyncIncrementalRoundAndARecreatedFolder) {
    ASSERT_EQ(client("seed"), "");
    auto first = sync();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(testing::stored_state(*store_, account_), client("dump"));

    ASSERT_EQ(client("change"), "");
    auto second = sync();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(testing::stored_state(*store_, account_), client("dump"));

    // A folder recreated under its old name: its old position is relisted, one listing without
    // it rebuilds the folder.
    ASSERT_EQ(client("recreate"), "");
    {
        // The reader and its rows are confined to this block, so they are released before the
        // third sync writes to the store.
        auto reader = store_->reader();
        auto rows = store::sql::query_all(
            reader->connection(),
            "SELECT remote_id,sync_token FROM folders WHERE account_id=?1 AND full_path='Projects'",
            store::sql::columns<std::string, std::optional<std::string>>, account_.value());
        ASSERT_TRUE(rows) << rows.error().debug_text();
        ASSERT_EQ(rows->size(), 1u);
        const auto [remote_id, token] = rows->front();
        ASSERT_TRUE(token.has_value());
        const RemoteRef where{.account_id = account_, .remote_id = remote_id};
        // The delta is fetched without handing over the store, so the token saved there remains
        // the old one and the third sync below still starts from it.
        auto relisted = rt_.block_on(mail::fetch_folder_delta(*provider_->as_mail(), where, token,
                                                              contracts::model::SyncWindow::all()));
        // The old position names the folder's earlier UIDVALIDITY: each message it knew is a
        // removal and the folder is listed whole.
        ASSERT_TRUE(relisted) << relisted.error().message();
        EXPECT_EQ(relisted->removals.size(), 1u);
        ASSERT_EQ(relisted->envelopes.size(), 1u);
        EXPECT_NE(relisted->envelopes[0].message_id.value_or("").find("msg8@"), std::string::npos);
    }
    auto third = sync();
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(testing::stored_state(*store_, account_), client("dump"));
}

}  // namespace
}  // namespace quillmere::sync
