#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "quillmere/sync/outbound/outbound.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using store::outbox::LocalChangeKind;

// rosa's Cyrus account: queued changes replayed through the JMAP provider, read back with
// tests/peers/jmap_check.py and from the peer's outbox of submitted mail.
class CyrusOutbound : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::peer_env("cyrus");
        ::setenv("SSL_CERT_FILE", env_["CA_FILE"].c_str(), 1);
        ASSERT_EQ(jmap("wipe"), "");
        ASSERT_EQ(client("seed"), "");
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
        auto status = actor::status_channel(account_);
        auto synced = rt_.block_on(mail::sync_mail(context(), status.first));
        ASSERT_TRUE(synced) << synced.error().message();
    }

    std::string jmap(const std::string& verb) {
        return testing::run_script(fmt::format(
            "python3 {}/jmap_check.py --session-url {} --user {} --password {} --cafile {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["JMAP_SESSION_URL"], env_["ROSA_USER"], env_["ROSA_PASS"],
            env_["CA_FILE"], verb));
    }
    // The keywords of the server's copies of the message, one entry per copy.
    std::vector<std::string> keywords_of(std::string_view message_id) {
        std::vector<std::string> out;
        std::istringstream emails(jmap("emails"));
        for (std::string line; std::getline(emails, line);) {
            const auto e = nlohmann::json::parse(line);
            if (!e.at("messageId").empty() && e.at("messageId")[0] == message_id)
                out.push_back(e.at("keywords").dump());
        }
        return out;
    }
    std::vector<std::string> outbox_envelopes() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(env_["OUTBOX_DIR"]))
            if (e.path().extension() == ".env") {
                std::ifstream in(e.path());
                out.emplace_back(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
            }
        return out;
    }

    std::string client(const std::string& command) {
        return testing::run_script(fmt::format(
            "python3 {}/imap_mailbox.py --host 127.0.0.1 --port {} --cafile {} --user {} "
            "--password {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["IMAPS_PORT"], env_["CA_FILE"], env_["ROSA_USER"],
            env_["ROSA_PASS"], command));
    }
    mail::SyncContext context() {
        return mail::SyncContext{.store = *store_,
                                 .provider = provider_,
                                 .account_id = account_,
                                 .pool = &rt_.blocking()};
    }
    lib::SyncResult<std::uint32_t> replay() {
        const auto c = context();
        return rt_.block_on(outbound::replay(c, 20));
    }
    void exec(const std::string& text) {
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(text)) << text;
    }
    std::int64_t scalar(const std::string& text) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : -1;
    }
    std::string text(const std::string& query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::string>(query);
        EXPECT_TRUE(v) << query;
        return v ? *v : "";
    }
    std::int64_t queue(LocalChangeKind kind, const std::string& payload) {
        auto id = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::outbox::insert_local_op(c, account_.value(), kind, payload);
        });
        EXPECT_TRUE(id) << (id ? "" : id.error().debug_text());
        return id ? *id : 0;
    }
    RemoteRef ref_of(std::string_view message_id) {
        return RemoteRef{account_,
                         text(fmt::format("SELECT remote_id FROM messages WHERE message_id LIKE "
                                          "'%{}%'",
                                          message_id)),
                         std::nullopt};
    }
    // A draft the user wrote and uploaded earlier, queued for sending as `mime`.
    std::int64_t queue_send(const std::string& mime) {
        const auto drafts = scalar(fmt::format(
            "SELECT id FROM folders WHERE account_id={} AND role='drafts'", account_.value()));
        const RemoteRef folder{
            account_, text(fmt::format("SELECT remote_id FROM folders WHERE id={}", drafts)),
            std::nullopt};
        store::MessageImport import;
        import.mime.assign(mime.begin(), mime.end());
        import.fingerprint = contracts::support::sha256(import.mime);
        auto uploaded =
            rt_.block_on(provider_->as_mail()->save_draft(folder, import.mime, std::nullopt));
        EXPECT_TRUE(uploaded) << uploaded.error().message();
        auto parsed = mime::parse_message(import.mime, folder, import.meta);
        EXPECT_TRUE(parsed);
        auto document = store::records::SearchDocument::build(parsed->header, parsed->body_text);
        EXPECT_TRUE(store::blobs::write_blob(*store_, import.mime));
        auto draft = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::messages::insert_message(c, drafts, account_.value(), import, *parsed,
                                                   document, uploaded->remote_id);
        });
        EXPECT_TRUE(draft) << (draft ? "" : draft.error().debug_text());
        // The payload's own reference on the bytes to send.
        EXPECT_TRUE(store::blobs::write_blob(*store_, import.mime));
        store::records::SendPayload p{.version = 1,
                                      .draft_id = *draft,
                                      .revision = 1,
                                      .blob_ref = import.fingerprint,
                                      .envelope = {},
                                      .not_before = 0,
                                      .save_to_sent = true,
                                      .progress = {}};
        p.envelope.from = "rosa@example.test";
        p.envelope.to = {"bob@example.test", "carol@example.test"};
        const auto id = queue(LocalChangeKind::Send, *p.to_json());
        exec(
            fmt::format("UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',"
                        "json('{{\"version\":1,\"revision\":1}}'),'$.submission','{}') WHERE id={}",
                        id, draft->value()));
        return id;
    }

    testing::TempDir dir_;
    runtime::Runtime rt_;
    std::map<std::string, std::string> env_;
    std::optional<store::Store> store_;
    contracts::support::AccountSettings settings_;
    LocalId account_ = LocalId::from_row_id(1).value();
    contracts::provider::ProviderHandle provider_;
};

TEST_F(CyrusOutbound, FlagsAndASendThroughSubmission) {
    store::records::FlagPayload flags;
    flags.version = 1;
    flags.messages = {ref_of("msg1@")};
    flags.patch.flagged = true;
    const auto flag_op = queue(LocalChangeKind::SetFlags, contracts::json::to_json(flags));
    const auto before = outbox_envelopes().size();
    const std::string mime =
        "From: Rosa <rosa@example.test>\r\nTo: Bob <bob@example.test>\r\nCc: "
        "carol@example.test\r\nSubject: Replayed send\r\nMessage-ID: "
        "<replayed-send@example.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\nHello "
        "Bob.\r\n";
    const auto send_op = queue_send(mime);

    auto done = replay();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, 2u);
    for (auto id : {flag_op, send_op})
        EXPECT_EQ(text(fmt::format("SELECT state||coalesce(last_error,'') FROM local_ops WHERE "
                                   "id={}",
                                   id)),
                  "done")
            << id;
    EXPECT_EQ(keywords_of("msg1@example.test"),
              std::vector<std::string>{R"(["$flagged","$seen"])"});
    const auto envelopes = outbox_envelopes();
    ASSERT_EQ(envelopes.size(), before + 1);
    auto again = replay();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(outbox_envelopes().size(), before + 1);
}

}  // namespace
}  // namespace quillmere::sync
