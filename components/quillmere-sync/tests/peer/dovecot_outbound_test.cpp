/*
 * Queues local mail changes in a synchronized store, replays them against live servers, and checks
 * the outcome in the local tables, in a mailbox dump made by a separate script, and in the files
 * of the SMTP sink. Setup ends with a full sync, since the tests turn folder names into ids and
 * remote references by querying the store. For the kill cases the test closes its store, a child
 * process replays from the same profile directory up to a named boundary, and the test reopens the
 * store and replays what remains. The child receives its instructions through environment
 * variables.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "outbound_peer.hpp"
#include "queued_send.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/imap_provider.hpp"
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

// rosa's Dovecot mailbox and the SMTP sink: queued changes replayed through the IMAP provider,
// read back by a client of their own (tests/peers/imap_mailbox.py) and from the sink's files.
class DovecotOutbound : public testing::OutboundPeerTest {
  protected:
    contracts::provider::ProviderHandle provider_handle() const override { return provider_; }

    void SetUp() override {
        env_ = testing::peer_env("dovecot");
        smtp_ = testing::peer_env("smtp");
        bundle_ = (dir_.path() / "ca.pem").string();
        {
            // Both CA files go into one bundle because SSL_CERT_FILE holds a single file name. The
            // stream must be closed, as it is at the end of the block, before anything reads the
            // bundle.
            std::ofstream out(bundle_);
            for (auto* e : {&env_, &smtp_}) {
                std::ifstream ca((*e)["CA_FILE"]);
                out << ca.rdbuf() << "\n";
            }
        }
        ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
        ASSERT_EQ(client("reset"), "");
        // Seeding comes before the sync at the end of this method; otherwise the store would hold
        // no rows for the folders and messages the tests refer to.
        ASSERT_EQ(client("seed"), "");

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
        account_ = created->id;
        provider_ = std::make_shared<imap::ImapProvider>(account_);
        auto info = rt_.block_on(provider_->connect(
            contracts::support::Credentials::password(env_["ROSA_USER"], env_["ROSA_PASS"]),
            settings_));
        ASSERT_TRUE(info) << info.error().message();
        auto status = actor::status_channel(account_);
        auto synced = rt_.block_on(mail::sync_mail(context(), status.first));
        ASSERT_TRUE(synced) << synced.error().message();
    }

    std::string client(const std::string& command) {
        return testing::run_script(fmt::format(
            "python3 {}/imap_mailbox.py --host {} --port {} --cafile {} --user {} --password {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["TLS_NAME"], env_["IMAPS_PORT"], env_["CA_FILE"],
            env_["ROSA_USER"], env_["ROSA_PASS"], command));
    }
    // Returns the whole text of each .json file in the sink's directory. The directory iterator
    // promises no order, so callers compare counts or search the contents and do not rely on
    // positions.
    std::vector<std::string> submitted() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(smtp_["SUBMITTED_DIR"]))
            if (e.path().extension() == ".json") {
                std::ifstream in(e.path());
                out.emplace_back(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
            }
        return out;
    }

    // A draft the user wrote and uploaded earlier, queued for sending as `mime`.
    std::int64_t queue_send(const std::string& mime) {
        // The envelope is fixed to bob and carol whatever the headers of `mime` say, so a text
        // with only "To: bob" is queued for both.
        auto id = testing::queue_send(rt_, *store_, account_, *provider_, mime, "rosa@example.test",
                                      {"bob@example.test", "carol@example.test"});
        // A failure here is recorded without stopping the test, and the id returned is then 0.
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id.value_or(0);
    }

    // msg1@ flagged and msg5@ deleted, queued in that order: the two changes' ids.
    std::pair<std::int64_t, std::int64_t> queue_flag_and_deletion() {
        store::records::FlagPayload flags;
        flags.version = 1;
        flags.messages = {ref_of("msg1@")};
        flags.patch.flagged = true;
        const auto flag_op = queue(LocalChangeKind::SetFlags, contracts::json::to_json(flags));
        const std::vector<RemoteRef> doomed{ref_of("msg5@")};
        const auto delete_op = queue(LocalChangeKind::Delete, contracts::json::to_json(doomed));
        // The message row carries the id of the change that will remove it, so the deletion has to
        // be queued first to obtain that id.
        exec(fmt::format("UPDATE messages SET pending_purge={} WHERE message_id LIKE '%msg5@%'",
                         delete_op));
        return {flag_op, delete_op};
    }

    std::map<std::string, std::string> smtp_;
    std::string bundle_;
    std::shared_ptr<imap::ImapProvider> provider_;
};

TEST_F(DovecotOutbound, FlagsDeletionAndASendReachTheServers) {
    const auto [flag_op, delete_op] = queue_flag_and_deletion();
    // Submissions are counted relative to this number, so files already in the sink's directory do
    // not disturb the result.
    const auto before = submitted().size();
    const std::string mime =
        "From: Rosa <rosa@example.test>\r\nTo: Bob <bob@example.test>\r\nCc: "
        "carol@example.test\r\nSubject: Replayed send\r\nMessage-ID: "
        "<replayed-send@example.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\nHello "
        "Bob.\r\n";
    const auto send_op = queue_send(mime);
    // This text carries a Bcc header, which must be refused at replay. It is queued last and shows
    // that a failing change leaves the results of the others intact.
    const auto bcc_op = queue_send(
        "From: rosa@example.test\r\nTo: bob@example.test\r\nBcc: hidden@example.test\r\n"
        "Subject: Hidden\r\nMessage-ID: <hidden-send@example.test>\r\n\r\nSecret.\r\n");

    auto done = replay();
    ASSERT_TRUE(done) << done.error().message();
    // The count covers changes taken up, not only successes: the flag change, the deletion, the
    // good send and the refused one make 4.
    EXPECT_EQ(*done, 4u);
    for (auto id : {flag_op, delete_op, send_op})
        EXPECT_EQ(text(fmt::format("SELECT state FROM local_ops WHERE id={}", id)), "done") << id;
    EXPECT_EQ(text(fmt::format("SELECT state||'|'||last_error FROM local_ops WHERE id={}", bcc_op)),
              "failed|Invalid data or provider response: Prepared wire MIME must not contain Bcc");

    const std::string dump = client("dump");
    EXPECT_NE(dump.find("M\tINBOX\tmsg1@example.test\tflagged seen\n"), std::string::npos) << dump;
    // The search spans the whole dump and not just INBOX, so a copy of the deleted message listed
    // under another folder would fail the test too.
    EXPECT_EQ(dump.find("msg5@example.test"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\tSent\treplayed-send@example.test\t"), std::string::npos) << dump;

    // Exactly one submission, with the bytes given and the envelope's recipients.
    const auto after = submitted();
    ASSERT_EQ(after.size(), before + 1);
    std::string record;
    // The record is found by the SHA-256 of the queued text, in hex. A single byte changed on the
    // way to the sink would give another digest and leave `record` empty.
    for (const auto& r : after)
        if (r.find(contracts::support::hex_encode_digest(contracts::support::sha256(mime))) !=
            std::string::npos)
            record = r;
    ASSERT_FALSE(record.empty());
    // The match is on the literal JSON text, so the order of the recipients and the spacing count
    // as well.
    EXPECT_NE(record.find(R"("rcpt_tos": ["bob@example.test", "carol@example.test"])"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find(R"("mail_from": "rosa@example.test")"), std::string::npos) << record;

    // Nothing left: a second replay submits nothing.
    auto again = replay();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(submitted().size(), before + 1);
}

// The changes replayed once, or each killed right after its server call answered and replayed
// again by the next run (the last by the test itself): the servers end the same either way.
class DovecotOutboundChanges : public DovecotOutbound,
                               public ::testing::WithParamInterface<bool> {};

// Five changes of different kinds are queued in a fixed order, and both variants of the test share
// the checks at the end. Only the way the queue is worked off differs.
TEST_P(DovecotOutboundChanges, DraftUploadFolderActionsFlagsAndDeletion) {
    const bool killed = GetParam();
    // A flag change and a message deletion, before the folders they may lie in move.
    const auto [flag_op, message_op] = queue_flag_and_deletion();

    // A draft never uploaded, queued with its flags.
    contracts::model::Flags wanted;
    wanted.draft = true;
    wanted.flagged = true;
    const auto upload_op = queue_new_draft(
        "From: rosa@example.test\r\nTo: bob@example.test\r\nSubject: Draft\r\n"
        "Message-ID: <queued-draft@example.test>\r\n\r\nNot yet.\r\n",
        wanted);

    // A rename and a move into Trash, each of a folder marked by its change.
    auto folder_of = [&](std::string name) {
        // Gives the folder's local row id together with its remote reference. The payloads below
        // need both: the id as `root`, and the reference to prepare the server call.
        return std::pair{scalar(fmt::format("SELECT id FROM folders WHERE account_id={} AND "
                                            "name='{}'",
                                            account_.value(), name)),
                         RemoteRef{account_,
                                   text(fmt::format("SELECT remote_id FROM folders WHERE "
                                                    "account_id={} AND name='{}'",
                                                    account_.value(), name)),
                                   std::nullopt}};
    };
    const auto [unsubscribed, unsubscribed_ref] = folder_of("Unsubscribed");
    // The rename is prepared against the provider before it is queued, and the reference that
    // comes back, not the one looked up, is stored in the payload.
    auto rename_ref = rt_.block_on(provider_->prepare_folder_rename(unsubscribed_ref, "Renamed"));
    ASSERT_TRUE(rename_ref) << rename_ref.error().message();
    const store::records::TrashOperation rename{.version = 3,
                                                .root = LocalId::from_row_id(unsubscribed).value(),
                                                .folder = *rename_ref,
                                                .delete_root = true,
                                                .move_to_trash = false,
                                                .rename_to = "Renamed"};
    const auto rename_op = queue(LocalChangeKind::RenameFolder, contracts::json::to_json(rename));
    // As with the deleted message, the folder row is marked with the id of its change, which
    // exists only once the change is queued.
    exec(fmt::format("UPDATE folders SET pending_purge={} WHERE id={}", rename_op, unsubscribed));
    const auto [alpha, alpha_ref] = folder_of("\u00c4lpha");
    auto delete_ref = rt_.block_on(provider_->prepare_folder_deletion(alpha_ref));
    ASSERT_TRUE(delete_ref) << delete_ref.error().message();
    // Compared with the rename above, this payload has version 2 instead of 3, sets
    // `move_to_trash` and leaves `rename_to` empty.
    const store::records::TrashOperation removal{.version = 2,
                                                 .root = LocalId::from_row_id(alpha).value(),
                                                 .folder = *delete_ref,
                                                 .delete_root = true,
                                                 .move_to_trash = true,
                                                 .rename_to = std::nullopt};
    const auto delete_op = queue(LocalChangeKind::DeleteFolder, contracts::json::to_json(removal));
    exec(fmt::format("UPDATE folders SET pending_purge={} WHERE id={}", delete_op, alpha));
    // The names follow the order in which the changes were queued. The kill loop depends on that:
    // each child must finish the change left over from the previous one before it reaches its own
    // call.
    const std::vector<std::string> calls = {"set_flags", "delete_messages", "upload_draft",
                                            "rename_folder", "delete_folder"};
    if (killed) {
        // Each child takes the change the one before died in again, then dies after the next.
        const auto profile = (dir_.path() / "profile").string();
        // The store is closed here so that the children can open the same profile; until it is
        // reopened below, the fixture's queries and replay() have nothing to work on.
        store_.reset();
        for (const auto& call : calls)
            EXPECT_TRUE(testing::run_child_test(
                "DovecotOutboundChild.ReplayUntilKilled",
                {"QUILLMERE_OUTBOUND_PROFILE=" + profile, "QUILLMERE_OUTBOUND_KILL_AT=" + call,
                 "QUILLMERE_OUTBOUND_ACCOUNT=" + std::to_string(account_.value())}))
                << "the child was not killed after " << call;
        auto reopened = store::Store::open(profile);
        ASSERT_TRUE(reopened) << reopened.error().debug_text();
        store_.emplace(std::move(*reopened));
        test_support::report_kills("outbound changes", calls.size(), calls);
    }
    auto done = replay();
    ASSERT_TRUE(done) << done.error().message();
    // With kills, the first child dies in change 1, the second completes 1 and dies in 2, and so
    // on until the fifth completes 4 and dies in 5. That leaves 1 change for this replay, against
    // all 5 in the uninterrupted run.
    EXPECT_EQ(*done, killed ? 1u : calls.size());
    // Joining the error text to the state means that "done" matches only if no error was stored.
    // The coalesce is needed because in SQL a NULL operand would turn the whole concatenation into
    // NULL.
    for (auto id : {flag_op, message_op, upload_op, rename_op, delete_op})
        EXPECT_EQ(text(fmt::format("SELECT state||coalesce(last_error,'') FROM local_ops WHERE "
                                   "id={}",
                                   id)),
                  "done")
            << id;
    const std::string dump = client("dump");
    EXPECT_NE(dump.find("\tqueued-draft@example.test\tdraft flagged\n"), std::string::npos) << dump;
    // A second hit after the first would mean that the draft was uploaded again when its
    // interrupted change was replayed.
    const auto drafted = dump.find("queued-draft@example.test");
    EXPECT_EQ(dump.find("queued-draft@example.test", drafted + 1), std::string::npos) << dump;
    EXPECT_NE(dump.find("M\tINBOX\tmsg1@example.test\tflagged seen\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("msg5@example.test"), std::string::npos) << dump;
    EXPECT_NE(dump.find("F\tRenamed\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("F\tUnsubscribed\n"), std::string::npos) << dump;
    const auto trashed = dump.find("Trash");
    // The folder is expected after the first "Trash" in the dump. If that word is absent, the
    // whole dump is searched, and the check of the parent's role below decides where the folder
    // went locally.
    EXPECT_NE(dump.find("\u00c4lpha", trashed == std::string::npos ? 0 : trashed),
              std::string::npos)
        << dump;
    // The lookup uses the row id taken before the rename, so it also shows that the local folder
    // kept its row and was not replaced by a new one.
    EXPECT_EQ(text(fmt::format("SELECT full_path FROM folders WHERE id={}", unsubscribed)),
              "Renamed");
    EXPECT_EQ(text(fmt::format("SELECT (SELECT role FROM folders p WHERE p.id=f.parent_id) FROM "
                               "folders f WHERE id={}",
                               alpha)),
              "trash");
}

// The generator yields false and true, and the lambda turns them into readable suffixes, so a test
// name ends in /Uninterrupted or /KilledAfterEachServerCall.
INSTANTIATE_TEST_SUITE_P(Replays, DovecotOutboundChanges, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("KilledAfterEachServerCall") : std::string("Uninterrupted");
});

// The child of the tests above and below.
TEST(DovecotOutboundChild, ReplayUntilKilled) {
    // This process has no fixture of its own, so the callback builds and connects a provider for
    // the account and settings it is given.
    testing::replay_until_killed(
        "dovecot", [](runtime::Runtime& rt, LocalId account,
                      const contracts::support::AccountSettings& settings, auto& env) {
            auto provider = std::make_shared<imap::ImapProvider>(account);
            const bool connected =
                rt.block_on(provider->connect(contracts::support::Credentials::password(
                                                  env["ROSA_USER"], env["ROSA_PASS"]),
                                              settings))
                    .has_value();
            EXPECT_TRUE(connected);
            // A failed connection yields a null handle in addition to the failed expectation.
            return connected ? contracts::provider::ProviderHandle(provider) : nullptr;
        });
}

// A send killed after each step in turn and replayed again reaches the sink at most once; a kill
// between the record of the prepared copy and the end of the submission ends unconfirmed.
TEST_F(DovecotOutbound, NeverTwice) {
    struct Case {
        const char* point;
        // The number of files the sink gains over the killed run and the rerun together, not per
        // run.
        std::size_t submissions;
        // The state and the last error joined by "|", so "done|" means done with no error text.
        std::string state;
    };
    const std::string unconfirmed = "failed|" + std::string(outbound::kT9);
    // Before the prepared copy is recorded, a rerun may start over: one submission, done. After
    // "record_prepared" the rerun cannot tell whether the message went out, so it does not submit:
    // 0 after that kill, 1 after "send", both unconfirmed. Once the receipt is recorded the rerun
    // only has to finish: one submission, done.
    const std::vector<Case> cases = {
        {"prepare_message", 1, "done|"},     {"save_draft", 1, "done|"},
        {"record_prepared", 0, unconfirmed}, {"send", 1, unconfirmed},
        {"record_receipt", 1, "done|"},      {"complete", 1, "done|"},
    };
    // The table names every boundary of a send, in order: one uninterrupted send lists them.
    {
        const auto id = queue_send(
            "From: rosa@example.test\r\nTo: bob@example.test\r\nSubject: Once\r\nMessage-ID: "
            "<once-count@example.test>\r\n\r\nOnly once.\r\n");
        const auto profile = (dir_.path() / "profile").string();
        store_.reset();
        // With "none" as the kill point the child runs the send to its end, and the boundaries it
        // passed come back in order.
        const auto reached = test_support::boundaries_of(
            "DovecotOutboundChild.ReplayUntilKilled",
            {"QUILLMERE_OUTBOUND_PROFILE=" + profile, "QUILLMERE_OUTBOUND_KILL_AT=none",
             "QUILLMERE_OUTBOUND_ACCOUNT=" + std::to_string(account_.value())});
        auto reopened = store::Store::open(profile);
        ASSERT_TRUE(reopened) << reopened.error().debug_text();
        store_.emplace(std::move(*reopened));
        std::vector<std::string> listed;
        for (const auto& c : cases)
            listed.emplace_back(c.point);
        // The comparison covers order as well as names, so a boundary added to a send or moved
        // within it stops the test here until the table follows.
        ASSERT_EQ(reached, listed);
        EXPECT_EQ(text(fmt::format("SELECT state FROM local_ops WHERE id={}", id)), "done");
    }
    std::size_t killed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const auto before = submitted().size();
        const std::string mime = fmt::format(
            "From: rosa@example.test\r\nTo: bob@example.test\r\nSubject: Once\r\nMessage-ID: "
            "<once-{}@example.test>\r\n\r\nOnly once.\r\n",
            c.point);
        const auto id = queue_send(mime);
        const auto profile = (dir_.path() / "profile").string();
        store_.reset();
        EXPECT_TRUE(testing::run_child_test(
            "DovecotOutboundChild.ReplayUntilKilled",
            {"QUILLMERE_OUTBOUND_PROFILE=" + profile,
             "QUILLMERE_OUTBOUND_KILL_AT=" + std::string(c.point),
             "QUILLMERE_OUTBOUND_ACCOUNT=" + std::to_string(account_.value())}))
            << "the child was not killed";
        ++killed;
        auto reopened = store::Store::open(profile);
        ASSERT_TRUE(reopened) << reopened.error().debug_text();
        store_.emplace(std::move(*reopened));
        // The result of the replay is not checked, because some cases are meant to end as failed;
        // the stored row is what counts.
        auto rerun = replay();
        (void)rerun;
        EXPECT_EQ(text(fmt::format("SELECT state||'|'||coalesce(last_error,'') FROM local_ops "
                                   "WHERE id={}",
                                   id)),
                  c.state);
        EXPECT_EQ(submitted().size(), before + c.submissions);
        // The server's folders: a Sent copy for each submission, never a second prepared copy.
        const std::string dump = client("dump");
        const auto copies_in = [&](std::string_view folder) {
            // The tabs around the folder and the id make both match as whole fields, so "Sent"
            // cannot match a longer folder name.
            const std::string line = fmt::format("\t{}\tonce-{}@example.test\t", folder, c.point);
            std::size_t n = 0;
            // Each search resumes one character past the last hit, which counts every matching
            // line and ends when nothing more is found.
            for (auto at = dump.find(line); at != std::string::npos; at = dump.find(line, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(copies_in("Sent"), c.submissions) << dump;
        // Zero or one is accepted, since a prepared copy may or may not remain in Drafts depending
        // on where the send was killed.
        EXPECT_LE(copies_in("Drafts"), 1u) << dump;
        // Settle what the case left so that the next send is the oldest change.
        exec("UPDATE local_ops SET state='done' WHERE state<>'done'");
    }
    std::vector<std::string> names;
    for (const auto& c : cases)
        names.emplace_back(c.point);
    test_support::report_kills("outbound send", killed, names);
}

}  // namespace
}  // namespace quillmere::sync
