/*
 * Runs sync_mail against a real store in a temporary directory and a scripted mail server, and
 * checks what ends up in the tables and which calls the server received. A test sets the server's
 * folders and queues deltas per folder; each sync call takes the next one, and a run stores
 * messages and moves the folder's token on. The recurring rule is that a token advances only
 * together with the changes it stands for, so a refused or failed answer leaves it for the next
 * run. TearDown adds a consistency check of folder counters and search index to each store test.
 */
#include "quillmere/sync/mail/mail_sync.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "scripted_mail.hpp"
#include "temp_dir.hpp"

namespace quillmere::sync::testing {
namespace {

using namespace std::chrono_literals;
using contracts::model::FolderRole;
using contracts::provider::ProviderError;
using mail::MailSyncOutcome;

// Covers the status channel by itself and the texts and fractions that progress_text publishes.
TEST(SyncStatus, PublicationsAndProgressTexts) {
    runtime::Runtime rt;
    const auto account = LocalId::from_row_id(4).value();
    auto [sender, reader] = actor::status_channel(account);
    // A new reader can read the starting value but has no change pending, so this runs into the
    // timeout.
    EXPECT_FALSE(rt.block_on(runtime::with_timeout(reader.changed(), 2ms)).has_value());
    EXPECT_EQ(reader.borrow(), actor::plain_status(account, "syncing"));

    // Starts from the current status so that only the two extras differ; they serve below to show
    // what later publications keep.
    auto with_extras = sender.borrow();
    with_extras.transfer = actor::TransferRate{.bytes = 10, .bytes_per_second = 2.5};
    with_extras.notes = std::vector<std::string>{"Calendar: offline"};
    sender.send(with_extras);
    mail::progress_text(sender, mail::FolderProgress{"INBOX", 1, 4});
    ASSERT_TRUE(rt.block_on(reader.changed()));
    // Two publications before a read are one change; the later value is read.
    EXPECT_FALSE(rt.block_on(runtime::with_timeout(reader.changed(), 2ms)).has_value());
    // One of four folders complete: 1 / 4.
    EXPECT_EQ(reader.borrow().progress, 0.25);

    // Replaces state and detail and clears the progress, while transfer and notes survive from the
    // earlier send.
    actor::publish_status(sender, "idle", std::nullopt);
    const auto idle = reader.borrow();
    EXPECT_EQ(idle.status, "idle");
    EXPECT_FALSE(idle.detail);
    EXPECT_FALSE(idle.progress);
    EXPECT_EQ(idle.transfer, with_extras.transfer);
    EXPECT_EQ(idle.notes, with_extras.notes);

    struct Case {
        mail::MailSyncProgress progress;
        std::string text;
        std::optional<double> fraction;
    };
    // A fraction is given only where there is a total to divide by: 50 of 120 gives 50 / 120,
    // whereas 0 of 0 gives none instead of a division by zero.
    const std::vector<Case> cases = {
        {mail::FindingFolders{}, "Finding mail folders\u2026", {}},
        {mail::LoadingPreview{"Inbox"}, "Loading recent mail from Inbox\u2026", {}},
        {mail::FolderProgress{std::nullopt, 0, 0}, "Mail folders checked: 0 of 0", {}},
        {mail::FolderProgress{std::nullopt, 3, 3}, "Mail folders checked: 3 of 3", 1.0},
        {mail::FolderProgress{"Work", 1, 3}, "Checking Work: 1 of 3 folders complete", 1.0 / 3},
        {mail::CheckingMoves{}, "Checking moved and deleted messages\u2026", {}},
        {mail::Reconciling{50, 120}, "Checking moved and deleted messages: 50 of 120", 50.0 / 120},
        {mail::Saving{}, "Saving mail changes on this computer\u2026", {}},
    };
    for (const auto& c : cases) {
        mail::progress_text(sender, c.progress);
        const auto now = reader.borrow();
        EXPECT_EQ(now.status, "syncing");
        EXPECT_EQ(now.detail, c.text);
        // Exact comparison of doubles works because the table computes the same quotient from the
        // same integers.
        EXPECT_EQ(now.progress, c.fraction) << c.text;
        EXPECT_EQ(now.notes, with_extras.notes);
    }
}

// Each test starts with one stored IMAP account and no folders or mail. A folder for which no
// delta is queued still answers, without changes, so later runs need only script what is
// different.
class MailSync : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::Store::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        contracts::support::AccountSettings s;
        s.kind = contracts::model::AccountKind::Imap;
        s.email = "sync@example.test";
        s.display_name = "Work";
        s.colour = "#336699";
        // A limited window on purpose: the first-sync test expects the server to be asked for the
        // whole mailbox all the same.
        s.sync_window = contracts::model::SyncWindow::last_days(30);
        s.endpoints = {{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}};
        auto created = store::accounts::create_account(*store_, s, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = std::make_shared<ScriptedMail>(account_, s.kind);
        // Records the detail shown at the moment of each server call, so seen_details_ holds one
        // entry per call and not one per publication. A text published after the last call, such
        // as the one for saving, does not appear there.
        provider_->before_call = [this](std::string_view) {
            seen_details_.push_back(status_.first.borrow().detail.value_or(""));
        };
    }

    // After every test: each folder's counters equal a recount (unless the account still owes
    // one) and every stored message is found by the first word of its subject.
    void TearDown() override {
        // Folders of an account that still has a staging marker are left out, because their
        // counters may lag until the recount is done.
        const std::string counts =
            "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM "
            "folders WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
            "key='internal.sync_staging.'||folders.account_id) ORDER BY id)";
        // Taken before the recount below rewrites the counters; if the sync kept them right, the
        // recount changes nothing and both texts are equal.
        const auto before = text(counts);
        auto recounted = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::folders::recount_account_folders(c, account_.value());
        });
        ASSERT_TRUE(recounted);
        EXPECT_EQ(text(counts), before);
        // Counts the messages that the index fails to find, so the expected number is 0. The first
        // word is cut at the first space and quoted for the search: "Subject m000" is looked up as
        // "Subject", tied to its own index row through the map table.
        EXPECT_EQ(
            count("SELECT count(*) FROM messages m WHERE NOT EXISTS(SELECT 1 FROM "
                  "messages_fts_map map JOIN messages_fts ON messages_fts.rowid=map.fts_rowid "
                  "WHERE map.message_id=m.id AND messages_fts MATCH '\"'||substr(m.subject,1,"
                  "instr(m.subject,' ')-1)||'\"')"),
            0);
    }
    // Two levels of absence: a failed query marks the test as failed, while a NULL result is a
    // valid answer; both come back as nullopt.
    std::optional<std::string> text(std::string_view query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::optional<std::string>>(query);
        EXPECT_TRUE(v) << query;
        return v ? *v : std::nullopt;
    }

    mail::SyncContext context() {
        return mail::SyncContext{.store = *store_,
                                 .provider = provider_,
                                 .account_id = account_,
                                 .pool = &rt_.blocking()};
    }

    // Clears the recorded details first, so that they describe the latest run only.
    lib::SyncResult<MailSyncOutcome> run() {
        seen_details_.clear();
        const auto c = context();
        return rt_.block_on(mail::sync_mail(c, status_.first));
    }

    // The id also serves as name and path, which is why expected texts and warnings can use it
    // directly.
    RemoteFolder server_folder(std::string id, std::optional<FolderRole> role = {}) {
        RemoteFolder f{.remote = provider_->ref(id)};
        f.name = id;
        f.full_path = id;
        f.role = role;
        f.is_subscribed = true;
        return f;
    }
    // No flags are set, so stored messages count as unread; size and time are the same for all.
    cp::MessageHeader envelope(std::string folder, std::string id) {
        cp::MessageHeader h{.remote = provider_->ref(id), .folder = provider_->ref(folder)};
        h.subject = "Subject " + id;
        h.size = 10;
        h.received_at = contracts::model::Timestamp(std::chrono::seconds(1'800'000'000));
        return h;
    }
    // Ids are the prefix and a three-digit number from 000, so n = 7 with prefix "m" gives m000 to
    // m006. A shorter list with the same prefix is a subset of a longer one.
    std::vector<cp::MessageHeader> envelopes(std::string folder, std::string prefix, int n) {
        std::vector<cp::MessageHeader> list;
        for (int i = 0; i < n; ++i)
            list.push_back(envelope(folder, fmt::format("{}{:03}", prefix, i)));
        return list;
    }

    // Returns -1 on a failed query, a number that no count can match.
    std::int64_t count(std::string_view text) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : -1;
    }
    std::optional<std::string> token(std::string_view remote_id) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::optional<std::string>>(
            fmt::format("SELECT sync_token FROM folders WHERE remote_id='{}'", remote_id));
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // Gives 0 both for an empty folder and for one that is not stored.
    std::int64_t messages_in(std::string_view remote_id) {
        return count(
            fmt::format("SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
                        "f.remote_id='{}'",
                        remote_id));
    }
    void sql(std::string_view text) {
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(text)) << text;
    }
    // A delta that lists `count` messages as the whole folder.
    cp::MailDelta listing(std::string folder, std::string prefix, int n, std::string checkpoint) {
        return cp::MailDelta{.envelopes = envelopes(folder, prefix, n),
                             .checkpoint = std::move(checkpoint)};
    }

    void full_listing_after_conflict(bool snapshot, std::int64_t left);

    // Declared before the store and therefore destroyed after it, so the directory outlives the
    // open database.
    TempDir dir_;
    runtime::Runtime rt_;
    std::optional<store::Store> store_;
    LocalId account_ = LocalId::from_row_id(1).value();
    std::shared_ptr<ScriptedMail> provider_;
    // Built from account_, which must be declared above it.
    std::pair<actor::StatusSender, actor::StatusReader> status_ = actor::status_channel(account_);
    std::vector<std::string> seen_details_;
};

// Follows one account through three runs: first contact, a run from stored tokens, and a run after
// the server dropped a folder.
TEST_F(MailSync, FirstSyncOfANewAccountInboxFirstAndWholeMailbox) {
    // Listed with the inbox last and Work before Archive; the calls must come as INBOX, Archive,
    // Work.
    provider_->folders = {server_folder("Work"), server_folder("Archive"),
                          server_folder("INBOX", FolderRole::Inbox)};
    provider_->preview = [&] {
        return cp::ProviderResult<cp::InboxPreview>(
            cp::InboxPreview{.messages = envelopes("INBOX", "p", 2)});
    };
    // Repeats the two previewed messages and adds p002. Three stored messages at the end show that
    // the previewed ones were recognised and not stored twice.
    provider_->deltas["INBOX"].push_back(listing("INBOX", "p", 3, "i1"));
    provider_->deltas["Work"].push_back(listing("Work", "w", 1, "w1"));
    auto first = run();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(provider_->preview_limits, std::vector<std::uint32_t>{50});
    ASSERT_EQ(provider_->sync_calls.size(), 3u);
    EXPECT_EQ(provider_->sync_calls[0].folder, "INBOX");
    for (const auto& c : provider_->sync_calls) {
        EXPECT_TRUE(c.window.is_all()) << c.folder;
        EXPECT_FALSE(c.token);
    }
    // The folder loop names the folder it is about to ask and the number already done, so the
    // first of three shows 0 and the last shows 2.
    EXPECT_EQ(seen_details_, (std::vector<std::string>{"Finding mail folders\u2026",
                                                       "Loading recent mail from INBOX\u2026",
                                                       "Checking INBOX: 0 of 3 folders complete",
                                                       "Checking Archive: 1 of 3 folders complete",
                                                       "Checking Work: 2 of 3 folders complete"}));
    EXPECT_EQ(status_.first.borrow().detail, "Saving mail changes on this computer\u2026");
    ASSERT_EQ(first->folders.size(), 3u);
    EXPECT_EQ(first->folders[0].remote_id, "INBOX");
    EXPECT_EQ(messages_in("INBOX"), 3);
    EXPECT_EQ(messages_in("Work"), 1);
    EXPECT_EQ(token("INBOX"), "i1");

    // Mail is stored now: no preview, and every folder is asked from its token.
    auto second = run();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(provider_->preview_limits.size(), 1u);
    // Index 3 is the first call of the second run, after the three of the first.
    EXPECT_EQ(provider_->sync_calls[3].token, "i1");

    // A folder the server stopped listing gets no call and, empty, is pruned.
    provider_->folders.erase(provider_->folders.begin() + 1);
    const auto calls = provider_->sync_calls.size();
    auto third = run();
    ASSERT_TRUE(third) << third.error().message();
    // Two calls, for the two folders still listed.
    EXPECT_EQ(provider_->sync_calls.size(), calls + 2);
    EXPECT_EQ(third->folders.size(), 2u);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE remote_id='Archive'"), 0);
}

// Goes through the reasons for which a whole run is refused, each with its own message, and
// contrasts them with a missing preview, which is not one.
TEST_F(MailSync, AccountLevelRefusals) {
    provider_->folders = {server_folder("INBOX", FolderRole::Inbox)};
    // An unsupported preview still gets the folder loop.
    auto plain = run();
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(provider_->preview_limits.size(), 1u);
    EXPECT_EQ(provider_->sync_calls.size(), 1u);

    provider_->mail_view = false;
    auto no_mail = run();
    ASSERT_FALSE(no_mail);
    EXPECT_EQ(no_mail.error().message(), "Not supported: Mail synchronization");

    // The stored account is IMAP, so a Gmail provider for the same account id must be turned down
    // before it receives any call.
    auto other = std::make_shared<ScriptedMail>(account_, contracts::model::AccountKind::Gmail);
    const mail::SyncContext mismatched{
        .store = *store_, .provider = other, .account_id = account_, .pool = &rt_.blocking()};
    auto wrong = rt_.block_on(mail::sync_mail(mismatched, status_.first));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "Invalid data or provider response: Provider does not match account");
    EXPECT_TRUE(other->calls.empty());

    // A held outbound lock: Busy before anything is read.
    {
        // Held until the end of this block, so the check after it sees only whether the run itself
        // gave the lock back.
        auto held = store::outbox::lock_outbound(*store_, account_.value());
        ASSERT_TRUE(held);
        // Restored first; otherwise the run could fail for the missing mail support and say
        // nothing about the lock.
        provider_->mail_view = true;
        provider_->calls.clear();
        auto busy = run();
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), "Account is processing another operation.");
        EXPECT_TRUE(provider_->calls.empty());
    }
    // The lock is free again after a run ends.
    EXPECT_TRUE(store::outbox::lock_outbound(*store_, account_.value()));
}

// The server cannot go on from t1: asked once more without a token, which is a full listing
// of five of the seven stored messages.
void MailSync::full_listing_after_conflict(bool snapshot, std::int64_t left) {
    provider_->snapshot = snapshot;
    provider_->folders = {server_folder("INBOX", FolderRole::Inbox)};
    provider_->deltas["INBOX"].push_back(listing("INBOX", "m", 7, "t1"));
    ASSERT_TRUE(run());
    EXPECT_EQ(messages_in("INBOX"), 7);
    // Two answers for one run: the conflict goes to the request with t1, the listing to the
    // repeated request without a token.
    provider_->deltas["INBOX"].push_back(std::unexpected(ProviderError::conflict()));
    provider_->deltas["INBOX"].push_back(listing("INBOX", "m", 5, "t2"));
    auto again = run();
    ASSERT_TRUE(again) << again.error().message();
    // One call from the first run and two from the second, the refused one and its repetition.
    ASSERT_EQ(provider_->sync_calls.size(), 3u);
    EXPECT_EQ(provider_->sync_calls[1].token, "t1");
    EXPECT_FALSE(provider_->sync_calls[2].token);
    EXPECT_EQ(messages_in("INBOX"), left);
    EXPECT_EQ(token("INBOX"), "t2");
}

// With the snapshot flag, absence from a full listing makes a message a candidate for removal, but
// each candidate is still looked up first.
TEST_F(MailSync, AFullListingWithSnapshotReconciliationRemovesTheUnlisted) {
    full_listing_after_conflict(true, 5);
    // m005 and m006 are missing from the listing; the last server call of the run is the check of
    // the second one.
    EXPECT_EQ(provider_->calls.back(), "fetch_raw m006");
    // A second conflict ends the run.
    provider_->deltas["INBOX"].push_back(std::unexpected(ProviderError::conflict()));
    provider_->deltas["INBOX"].push_back(std::unexpected(ProviderError::conflict()));
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().retry_delay(0), std::chrono::milliseconds(5s));
    EXPECT_EQ(token("INBOX"), "t2");
}

// Without the flag a full listing proves nothing about what it leaves out. The delta names no
// removals, so all seven messages stay although only five were listed.
TEST_F(MailSync, AFullListingWithoutSnapshotReconciliationKeepsItsOwnRemovals) {
    full_listing_after_conflict(false, 7);
}

// An answer is written in slices of at most 200 messages, and the test reads the slice sizes from
// the store's change notices.
TEST_F(MailSync, LargeAnswersAreStagedInSlices) {
    provider_->folders = {server_folder("INBOX", FolderRole::Inbox), server_folder("Small")};
    provider_->deltas["INBOX"].push_back(listing("INBOX", "old", 30, "t1"));
    provider_->deltas["Small"].push_back(listing("Small", "s", 200, "s1"));
    // Subscribed before the first run so that no notice is missed.
    auto changes = store_->changes().subscribe();
    ASSERT_TRUE(run());
    // Empties the subscription as it reads, so each call returns the sizes of one run. Notices
    // about other entities are skipped.
    const auto message_changes = [&] {
        std::vector<std::size_t> sizes;
        while (auto c = changes.try_recv())
            if (c->has_value() && (*c)->entity == store::ChangeEntity::Message)
                sizes.push_back((*c)->ids.size());
        return sizes;
    };
    // 200 still fits into a single slice.
    EXPECT_EQ(message_changes(), (std::vector<std::size_t>{30, 200}));

    cp::MailDelta big{.envelopes = envelopes("INBOX", "new", 450), .checkpoint = "t2"};
    // Marks the 30 messages of the first run as read.
    for (int i = 0; i < 30; ++i)
        big.updates.push_back(
            cp::MessageStateUpdate{.remote = provider_->ref(fmt::format("old{:03}", i)),
                                   .keywords = {},
                                   .flags = {.seen = true}});
    provider_->deltas["INBOX"].push_back(big);
    ASSERT_TRUE(run());
    // The 450 new messages make 200 + 200 + 50, and the 30 state updates follow in a slice of
    // their own.
    EXPECT_EQ(message_changes(), (std::vector<std::size_t>{200, 200, 50, 30}));
    EXPECT_EQ(messages_in("INBOX"), 480);
    EXPECT_EQ(token("INBOX"), "t2");
    // The staging marker is there only while an answer is partly written; one left behind would
    // mean that the counters are still owed a recount.
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'internal.sync_staging.%'"), 0);
    EXPECT_EQ(count("SELECT total_count FROM folders WHERE remote_id='INBOX'"), 480);
    // 30 old plus 450 new messages make 480, and the 30 old ones are now seen, leaving 450 unread.
    EXPECT_EQ(count("SELECT unread_count FROM folders WHERE remote_id='INBOX'"), 450);
}

// A message removed from its folder may have moved, so the account is asked where it is now before
// the row is deleted. The 120 removals go out in requests of 50, 50 and 20.
TEST_F(MailSync, OrphansAreAskedInChunksAndPlacedOrConfirmed) {
    provider_->folders = {server_folder("INBOX", FolderRole::Inbox), server_folder("Other")};
    provider_->deltas["INBOX"].push_back(listing("INBOX", "m", 120, "t1"));
    ASSERT_TRUE(run());
    cp::MailDelta gone{.checkpoint = "t2"};
    for (const auto& e : envelopes("INBOX", "m", 120))
        gone.removals.push_back(e.remote.remote_id);
    provider_->deltas["INBOX"].push_back(gone);
    // m000 moved to Other; the rest is gone from the account.
    provider_->reconcile = [&](const cp::ReconcileRequest& request) {
        cp::ReconcileAnswer answer;
        for (const auto& m : request.messages) {
            cp::MessageLocation location{.message = m.remote};
            if (m.remote.remote_id == "m000")
                location.now_in.push_back(provider_->ref("Other"));
            answer.messages.push_back(location);
        }
        return cp::ProviderResult<std::optional<cp::ReconcileAnswer>>(answer);
    };
    // A location alone does not place a message: its header is fetched from the folder it moved
    // to, and only m000 has one.
    provider_->headers = [&](const RemoteRef& folder, const std::vector<RemoteRef>& asked) {
        std::vector<cp::MessageHeader> found;
        for (const auto& m : asked)
            if (m.remote_id == "m000")
                found.push_back(envelope(folder.remote_id, "m000"));
        return found;
    };
    // Remembered to show later that the move keeps the database row, and with it everything that
    // refers to its id.
    const auto moved_row = count("SELECT id FROM messages WHERE remote_id='m000'");
    ASSERT_TRUE(run());
    ASSERT_EQ(provider_->reconcile_calls.size(), 3u);
    EXPECT_EQ(provider_->reconcile_calls[0].messages.size(), 50u);
    EXPECT_EQ(provider_->reconcile_calls[1].messages.size(), 50u);
    EXPECT_EQ(provider_->reconcile_calls[2].messages.size(), 20u);
    // Both folders are sent along, since a message may turn up in any of them.
    EXPECT_EQ(provider_->reconcile_calls[0].folders.size(), 2u);
    std::vector<std::string> reconciling;
    for (const auto& d : seen_details_)
        if (d.starts_with("Checking moved and deleted messages: "))
            reconciling.push_back(d);
    // The first chunk makes two calls, the reconciliation and the header fetch for m000, and both
    // see 0 done. The other chunks contain nothing that moved and need one call each.
    EXPECT_EQ(reconciling, (std::vector<std::string>{
                               "Checking moved and deleted messages: 0 of 120",
                               "Checking moved and deleted messages: 0 of 120",  // fetch_headers
                               "Checking moved and deleted messages: 50 of 120",
                               "Checking moved and deleted messages: 100 of 120"}));
    // The reconciliation answer settles the fate of every message, so none has to be read singly.
    EXPECT_EQ(provider_->call_count_of("fetch_raw"), 0u);
    EXPECT_EQ(messages_in("INBOX"), 0);
    EXPECT_EQ(messages_in("Other"), 1);
    EXPECT_EQ(count("SELECT id FROM messages WHERE remote_id='m000'"), moved_row);
    EXPECT_EQ(token("INBOX"), "t2");
}

// An answer that repeats, omits or misplaces something cannot be used to delete mail, so the run
// fails and both messages and the token stay as they were.
TEST_F(MailSync, InvalidReconciliationAnswersChangeNothing) {
    provider_->folders = {server_folder("INBOX", FolderRole::Inbox), server_folder("Other")};
    provider_->deltas["INBOX"].push_back(listing("INBOX", "m", 2, "t1"));
    ASSERT_TRUE(run());
    using Answer = std::function<cp::ReconcileAnswer(const cp::ReconcileRequest&)>;
    const auto location = [&](std::string id, std::vector<std::string> in) {
        cp::MessageLocation l{.message = provider_->ref(std::move(id))};
        for (auto& f : in)
            l.now_in.push_back(provider_->ref(std::move(f)));
        return l;
    };
    struct Case {
        const char* name;
        Answer answer;
        std::function<std::vector<cp::MessageHeader>(const RemoteRef&)> headers;
        std::string text;
    };
    // The first three cases corrupt the account-wide answer. The last gives none, so the folders
    // themselves are asked for the missing messages, and a header that names INBOX in reply to a
    // question about Other is refused.
    const std::vector<Case> cases = {
        {"an id twice",
         [&](const auto&) {
             return cp::ReconcileAnswer{
                 {location("m000", {}), location("m001", {}), location("m000", {})}};
         },
         nullptr, "Invalid account reconciliation response"},
        {"an unlisted folder",
         [&](const auto&) {
             return cp::ReconcileAnswer{{location("m000", {"Elsewhere"}), location("m001", {})}};
         },
         nullptr, "Invalid account reconciliation response"},
        {"an id left out", [&](const auto&) { return cp::ReconcileAnswer{{location("m000", {})}}; },
         nullptr, "Incomplete account reconciliation response"},
        {"a folder answer of another folder", nullptr,
         [&](const RemoteRef& folder) {
             return folder.remote_id == "Other"
                        ? std::vector<cp::MessageHeader>{envelope("INBOX", "m000")}
                        : std::vector<cp::MessageHeader>{};
         },
         "Invalid orphan reconciliation response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same removals are queued each time: the failure before it left both messages and t1
        // in place, so every case starts from the same state.
        provider_->deltas["INBOX"].push_back(
            cp::MailDelta{.removals = {"m000", "m001"}, .checkpoint = "t2"});
        // Both hooks are reset first, as a case without its own would otherwise run with that of
        // the case before.
        provider_->reconcile = nullptr;
        if (c.answer)
            provider_->reconcile = [answer = c.answer](const cp::ReconcileRequest& r) {
                return cp::ProviderResult<std::optional<cp::ReconcileAnswer>>(answer(r));
            };
        provider_->headers = nullptr;
        if (c.headers)
            provider_->headers = [h = c.headers](const RemoteRef& f, const auto&) { return h(f); };
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Invalid data or provider response: " + c.text);
        EXPECT_EQ(messages_in("INBOX"), 2);
        EXPECT_EQ(token("INBOX"), "t1");
    }
}

// Here the server names no locations, so each removed message is tried by reading it, and any
// reply that proves its existence keeps the row.
TEST_F(MailSync, AMessageStillOnTheServerIsKept) {
    provider_->folders = {server_folder("INBOX", FolderRole::Inbox)};
    provider_->deltas["INBOX"].push_back(listing("INBOX", "m", 3, "t1"));
    ASSERT_TRUE(run());
    provider_->deltas["INBOX"].push_back(
        cp::MailDelta{.removals = {"m000", "m001", "m002"}, .checkpoint = "t2"});
    // m000 is readable elsewhere, m001 too large to read, m002 gone.
    provider_->raw["m000"] = Bytes{'x'};
    // A size refusal still proves that the message is there, unlike the missing answer for m002.
    provider_->raw["m001"] = std::unexpected(ProviderError::too_large(104'857'600));
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    // The two kept messages are reported, but they do not fail the run, and the token moves on to
    // t2.
    EXPECT_EQ(r->warnings.size(), 2u);
    EXPECT_EQ(messages_in("INBOX"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE remote_id='m002'"), 0);
    EXPECT_EQ(token("INBOX"), "t2");
    provider_->deltas["INBOX"].push_back(cp::MailDelta{.removals = {"m000"}, .checkpoint = "t3"});
    // A network error says nothing about the message. The run fails and the token stays at t2, so
    // the next run is told of the removal again.
    provider_->raw["m000"] = std::unexpected(ProviderError::network("down"));
    auto down = run();
    ASSERT_FALSE(down);
    EXPECT_EQ(token("INBOX"), "t2");
}

// A bad answer costs only its own folder: the run succeeds, reports a warning for A and commits
// INBOX and B.
TEST_F(MailSync, OneRefusedFolderDoesNotHoldBackTheOthers) {
    provider_->folders = {server_folder("INBOX", FolderRole::Inbox), server_folder("A"),
                          server_folder("B")};
    // Messages and tokens are named after the folder: A gets A000 and A001 with token "A1".
    for (std::string f : {"INBOX", "A", "B"})
        provider_->deltas[f].push_back(listing(f, f, 2, f + "1"));
    ASSERT_TRUE(run());
    // Removals keep every folder for the final batch; A's answer repeats a message.
    provider_->deltas["INBOX"].push_back(
        cp::MailDelta{.removals = {"INBOX000"}, .checkpoint = "i2"});
    // Also holds a valid removal, which shows that the answer is refused as a whole: x is not
    // stored, A000 is not removed and the token stays at A1.
    auto bad = cp::MailDelta{.envelopes = {envelope("A", "x"), envelope("A", "x")},
                             .removals = {"A000"},
                             .checkpoint = "a2"};
    provider_->deltas["A"].push_back(bad);
    provider_->deltas["B"].push_back(cp::MailDelta{.removals = {"B000"}, .checkpoint = "b2"});
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->warnings.size(), 1u);
    EXPECT_EQ(r->warnings[0],
              "A: Local synchronization data needs attention: Duplicate message in server delta");
    EXPECT_EQ(token("INBOX"), "i2");
    EXPECT_EQ(token("A"), "A1");
    EXPECT_EQ(token("B"), "b2");
    EXPECT_EQ(messages_in("A"), 2);
    EXPECT_EQ(messages_in("B"), 1);
}

// A job queued while F03 is being fetched must stop the run, yet the work done up to then is kept.
TEST_F(MailSync, LocalWorkQueuedMidRunStopsAtTheNextFolder) {
    for (int i = 1; i <= 10; ++i)
        provider_->folders.push_back(server_folder(fmt::format("F{:02}", i)));
    // Replaces the fixture's hook, so this test records no details. The job is inserted from
    // within the server call, the moment at which another part of the program could queue one.
    provider_->before_call = [&](std::string_view call) {
        if (call == "sync_messages F03")
            sql(
                fmt::format("INSERT INTO jobs(kind,source_json,target_json,state,created_at,"
                            "updated_at) VALUES('\"MoveMessages\"','{{\"account_id\":\"{}\"}}',"
                            "'{{}}','queued',1,1)",
                            account_.value()));
    };
    for (int i = 1; i <= 10; ++i) {
        const auto id = fmt::format("F{:02}", i);
        provider_->deltas[id].push_back(listing(id, id, 1, id + "t"));
    }
    auto r = run();
    // The run reports the account as busy, the same message as for a held lock.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Account is processing another operation.");
    // F03 is still stored with its token because its call was already under way; the queued job is
    // noticed before F04 is asked. Three folders with one message each leave three messages.
    EXPECT_EQ(provider_->sync_calls.size(), 3u);
    EXPECT_EQ(token("F03"), "F03t");
    EXPECT_EQ(token("F04"), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 3);
}

}  // namespace
}  // namespace quillmere::sync::testing
