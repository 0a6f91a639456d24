/*
 * Runs account removal against a started core, both through the background worker and through
 * single calls to process_removal. A removal is queued as a receipt, a key in the settings table,
 * left behind when an account's rows are deleted or inserted by hand for an account that still
 * exists. The tests then look at what the removal was meant to clear or leave alone: receipts,
 * password entries, the scheduler slot, cached files and rows. The core has a worker of its own on
 * the same store, so tests that study the loop start a second one with its own wake signal and
 * report function. Background work is awaited by polling with a limit.
 */
#include "quillmere/core/account_removal/account_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "quillmere/core/account_removal/removal_receipts.hpp"
#include "quillmere/core/tasks/credential_tasks.hpp"
#include "support/core_fixture.hpp"
#include "support/scheduler_fakes.hpp"
#include "support/stored_messages.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using account_removal::WorkerContext;

class AccountWorkerTest : public StartedCoreFixture {
  protected:
    const store::Store& store() const { return core_->store; }

    // Writes the settings row directly, so a test can queue a malformed key or a receipt for an
    // account whose rows still exist. The writer is given back on return. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void put_receipt_key(std::string_view key) {
        auto writer = store().writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->connection().execute(
            "INSERT INTO settings(key,value_json) VALUES(?1,'true')", key));
    }

    // A failed read marks the test as failed and answers an empty set. wait_for_no_pending would
    // take that for a finished removal, but the test can no longer pass by then.
    account_removal::RemovalReceipts receipts() {
        auto read = account_removal::read_removal_receipts(store());
        EXPECT_TRUE(read) << read.error().debug_text();
        return read ? *read : account_removal::RemovalReceipts{};
    }

    // Waits until no receipt names an account, or gives up after a few seconds.
    bool wait_for_no_pending() {
        // 500 rounds of 10 ms make about five seconds, plus the time the reads take.
        for (int i = 0; i < 500; ++i) {
            if (receipts().accounts.empty())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Carries out one removal and blocks until it ends. The error comes back as a value here,
    // whereas the worker loop turns it into a report line and tries again, so exact errors are
    // checked through this call.
    std::expected<void, CoreError> process(const WorkerContext& context, LocalId id) {
        return runtime_.block_on(account_removal::process_removal(context, id));
    }

    // value() throws when the listing fails, so a keychain failure cannot pass for an empty
    // keychain.
    std::vector<std::string> entries() { return secrets_->enumerate(kKeychainService, "").value(); }

    // Gives the account a running scheduler task whose actor follows it; answers the actor.
    std::shared_ptr<FakeActor> start_slot(LocalId id) {
        // This replaces the core's scheduler, so tests call it before they take a worker_context
        // from the core.
        core_->scheduler = scheduler::new_sync_scheduler(
            factory_, {.runtime = &runtime_, .spawn_actor = actors_.spawner(), .clock = nullptr});
        EXPECT_TRUE(scheduler::request_account_sync(*core_->scheduler, store(),
                                                    opener_->context(opener_), id, false));
        // The actor is spawned on the runtime, so it may not exist yet when the request returns;
        // the loop gives it up to about 2.5 seconds. The first actor is the one answered, which
        // suits a test with a single slot.
        for (int i = 0; i < 500 && actors_.count() == 0; ++i)
            std::this_thread::sleep_for(5ms);
        return actors_.at(0);
    }
    bool has_slot(LocalId id) {
        // The answer has two layers: whether the query worked, and whether the account has a slot.
        // Both must hold for true.
        auto status = scheduler::slot_status(*core_->scheduler, id);
        return status && status->has_value();
    }

    // Holds on to the runtime of the base fixture, which is built before this member and destroyed
    // after it.
    FakeActors actors_{runtime_};
    std::shared_ptr<ScriptedOpener> opener_ = std::make_shared<ScriptedOpener>();
};

// The two invalid keys stay in the table and are met by at least two scans, the one that removes
// alice and bob and the one that removes carol. Captured stderr must still hold one line for each
// key, so the worker has to remember which keys it has told.
TEST_F(AccountWorkerTest, InvalidReceiptKeyIsSkippedAndReportedOnce) {
    // The core's worker makes its first scan on its own, maybe late; one removal it carries out
    // puts that scan behind us. Whatever it writes from here on is kept.
    ::testing::internal::CaptureStderr();
    const LocalId zed =
        add_password_account(store(), *keychain_, AccountKind::Imap, "zed@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), zed.value()));
    // Asks for a scan now, since the wait below is too short to count on the worker's own pauses.
    core_->account_worker->wake->raise();
    // The outcome of each wait is kept and asserted only after the captured text has been fetched.
    // An ASSERT here would leave the test with stderr still captured.
    const bool settled = wait_for_no_pending();

    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    const LocalId bob =
        add_password_account(store(), *keychain_, AccountKind::Pop3, "bob@example.org");
    // Neither ending names an account: the first is not made of digits, and 0 is not a positive
    // ID.
    put_receipt_key("internal.account_removal.not-an-id");
    put_receipt_key("internal.account_removal.0");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), bob.value()));
    {
        auto pending = receipts();
        EXPECT_EQ(pending.accounts, (std::vector<LocalId>{alice, bob}));
        EXPECT_EQ(pending.invalid_keys.size(), 2U);
    }

    core_->account_worker->wake->raise();
    const bool drained = wait_for_no_pending();
    // One more removal proves the worker has scanned the invalid keys again since.
    const LocalId carol =
        add_password_account(store(), *keychain_, AccountKind::Imap, "carol@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), carol.value()));
    core_->account_worker->wake->raise();
    const bool drained_again = wait_for_no_pending();
    const std::string written = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(settled);
    ASSERT_TRUE(drained);
    ASSERT_TRUE(drained_again);
    EXPECT_TRUE(entries().empty()) << "every password entry went with its account";
    EXPECT_EQ(receipts().invalid_keys.size(), 2U) << "invalid keys are left as they are";
    // The comparison is exact, so anything else written to stderr in the meantime, such as a retry
    // line, fails the test as well.
    const std::string line = std::string(account_removal::kInvalidReceiptLine) + "\n";
    EXPECT_EQ(written, line + line) << "each invalid key told once, nothing else";
    EXPECT_EQ(written.find("not-an-id"), std::string::npos);
}

TEST_F(AccountWorkerTest, FailedRemovalIsReportedByCodeAndRetriedWhileOthersGoOn) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));
    // The worker refuses to remove this account, which makes it a removal that fails in every
    // scan, while alice's can succeed.
    put_receipt_key(store::accounts::removal_key(core_->local_account.id.value()));

    WorkerContext context = account_removal::worker_context(*core_);
    // The quiet pause is longer than the five seconds the test waits. If a failure were followed
    // by the quiet pause instead of the 20 ms retry pause, the second line would come after 10 s
    // and the count would never reach three in time.
    context.timing = {.quiet_pause = 10s, .retry_pause = 20ms, .batch_pause = 1ms};
    // The worker is still running when the test body ends, so the lines and their mutex are shared
    // with the report function instead of living on this stack.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto lines_mutex = std::make_shared<std::mutex>();
    context.report = [lines, lines_mutex](std::string_view line) {
        std::lock_guard guard(*lines_mutex);
        lines->emplace_back(line);
    };
    context.wake = std::make_shared<lib::WakeSignal>();
    runtime_.spawn(account_removal::account_worker(context));

    std::size_t seen = 0;
    for (int i = 0; i < 500 && seen < 3; ++i) {
        std::this_thread::sleep_for(10ms);
        // Locked after the sleep and released at the end of each round, so the worker can add
        // lines while the test sleeps.
        std::lock_guard guard(*lines_mutex);
        seen = lines->size();
    }
    ASSERT_GE(seen, 3U) << "the failing removal is tried again after the short pause";
    std::lock_guard guard(*lines_mutex);
    // Local Folders is refused by the worker; the line names the code only, never the text.
    for (const auto& line : *lines)
        EXPECT_EQ(line, "Background account cleanup will retry (Protocol)");
    // A refused removal keeps its receipt, which is why the worker comes back to it.
    EXPECT_EQ(receipts().accounts, std::vector<LocalId>{core_->local_account.id});
    EXPECT_TRUE(entries().empty()) << "the other account was removed in the same scan";
}

TEST_F(AccountWorkerTest, MicrosoftAccountLeavesNoKeychainEntryBehind) {
    // Both ways a removal is queued: the rows deleted with the receipt, or a receipt on a live
    // account whose rows the worker's last batch deletes.
    struct Case {
        const char* name;
        bool delete_rows_first;
    };
    const Case cases[] = {{"rows deleted first", true}, {"receipt on a live account", false}};
    int serial = 0;
    for (const Case& c : cases) {
        // Each case gets a user and address of its own, user-1 and then user-2, so the second
        // account cannot be mistaken for the first.
        const std::string user = "user-" + std::to_string(++serial);
        contracts::support::AccountSettings settings;
        settings.kind = AccountKind::MicrosoftGraph;
        settings.email = user + "@example.org";
        contracts::credentials::microsoft::Grant grant{1, "client-1", user, settings.email,
                                                       "refresh-token"};
        auto stored = runtime_.block_on(tasks::store_microsoft_grant(
            runtime_.blocking(), grant, {settings, std::nullopt, user, "client-1"}, {}, store(),
            keychain_));
        ASSERT_TRUE(stored) << stored.error().message;
        // Exactly one entry shows both that the grant was stored and that the case before left
        // nothing behind.
        ASSERT_EQ(entries().size(), 1U) << c.name;

        if (c.delete_rows_first)
            ASSERT_TRUE(store::accounts::delete_account_rows(store(), stored->id.value()));
        else
            put_receipt_key(store::accounts::removal_key(stored->id.value()));
        ASSERT_TRUE(process(account_removal::worker_context(*core_), stored->id)) << c.name;

        EXPECT_TRUE(entries().empty()) << c.name;
        EXPECT_TRUE(receipts().accounts.empty()) << c.name;
    }
}

TEST_F(AccountWorkerTest, ReceiptForLocalFoldersDeletesNothing) {
    const LocalId local = core_->local_account.id;
    {
        // The enclosing block gives the writer back before put_receipt_key asks for one. Writers
        // exclude each other, so holding it longer would make that call wait.
        auto writer = store().writer();
        ASSERT_TRUE(writer);
        auto& c = writer->connection();
        ASSERT_TRUE(
            c.execute("INSERT INTO folders(account_id,name,full_path) VALUES(?1,'Kept','Kept')",
                      local.value()));
        // last_insert_rowid() is the folder inserted just above. It belongs to the connection, so
        // both statements must use the same one with no other insert between them.
        ASSERT_TRUE(
            c.execute("INSERT INTO messages(account_id,folder_id,received_at,from_json) "
                      "VALUES(?1,last_insert_rowid(),0,'[]')",
                      local.value()));
    }
    // Answers -1 when the query fails, which matches neither an untouched table (1) nor an emptied
    // one (0).
    const auto messages = [&] {
        auto reader = store().reader();
        auto n = reader->connection().query_one<std::int64_t>(
            "SELECT count(*) FROM messages WHERE account_id=?1", local.value());
        return n ? *n : -1;
    };
    ASSERT_EQ(messages(), 1);
    put_receipt_key(store::accounts::removal_key(local.value()));

    auto removed = process(account_removal::worker_context(*core_), local);
    ASSERT_FALSE(removed);
    // The worker refuses with a Protocol error, while the store step below refuses with a Conflict
    // of the same text. Each layer has its own guard, so the rows stay even when the store step is
    // called directly.
    EXPECT_EQ(removed.error(),
              error_of(ErrorCode::Protocol, "Local Folders cannot be removed", false));
    EXPECT_EQ(messages(), 1);

    // The store's own step refuses before its first batch too.
    auto batch = store::accounts::remove_account(store(), local.value());
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().kind(), store::StoreErrorKind::Conflict);
    EXPECT_EQ(batch.error().text(), "Local Folders cannot be removed");
    EXPECT_EQ(messages(), 1);
}

TEST_F(AccountWorkerTest, OnlyCanonicalReceiptKeysQueueARemoval) {
    const LocalId carol =
        add_password_account(store(), *keychain_, AccountKind::Imap, "carol@example.org");
    const std::string id = carol.to_string();
    // For ID 7 these endings are "+7", "07", "7 " and "-7". A lenient number parser would read the
    // first three as 7 and remove a live account, so a key counts only when it is written exactly
    // as removal_key writes it.
    for (const std::string& rest : {"+" + id, "0" + id, id + " ", "-" + id})
        put_receipt_key(std::string(store::accounts::kRemovalPrefix) + rest);
    auto actor = start_slot(carol);
    ASSERT_TRUE(actor);

    auto pending = receipts();
    EXPECT_TRUE(pending.accounts.empty());
    EXPECT_EQ(pending.invalid_keys.size(), 4U);

    // A full scan leaves the live account as it was: still listed, synchronised, signed in.
    // The scan tells each invalid key before it turns to the accounts, so once all four are
    // told there is nothing left for it to do.
    auto told = std::make_shared<std::atomic<int>>(0);
    WorkerContext context = account_removal::worker_context(*core_);
    // Replaced in this context alone, so the count leaves out what the core's own worker reports.
    context.report = [told](std::string_view) { ++*told; };
    context.wake = std::make_shared<lib::WakeSignal>();
    runtime_.spawn(account_removal::account_worker(context));
    for (int i = 0; i < 500 && told->load() < 4; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(told->load(), 4);
    EXPECT_FALSE(actor->gone());
    EXPECT_TRUE(has_slot(carol));
    EXPECT_EQ(entries().size(), 1U);
    auto listed = store::accounts::list_accounts(store());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(std::ranges::any_of(*listed, [&](const auto& a) { return a.id == carol; }));
}

TEST_F(AccountWorkerTest, RemovalStopsOnWhatItNeedsAndGivesThePermitsBack) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));

    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer. Each one spoils a single
        // thing in a context made fresh for its case.
        void (*spoil)(WorkerContext&);
        std::string_view message;
    };
    const Case cases[] = {
        {"attachment permit closed",
         [](WorkerContext& c) {
             // A new semaphore is closed, not the core's own. The core's permits stay usable, so
             // they can be counted after the removal and serve the next case.
             c.attachment_permit = std::make_shared<runtime::Semaphore>(1);
             c.attachment_permit->close();
         },
         "Attachment worker stopped"},
        {"file-job permit closed",
         [](WorkerContext& c) {
             c.file_job_permit = std::make_shared<runtime::Semaphore>(1);
             c.file_job_permit->close();
         },
         "File worker stopped"},
        {"transfer permit closed",
         [](WorkerContext& c) {
             c.transfer_permit = std::make_shared<runtime::Semaphore>(1);
             c.transfer_permit->close();
         },
         "Transfer worker stopped"},
        {"attachment cache gone",
         [](WorkerContext& c) {
             // An empty weak pointer cannot be locked, just as if the cache had been destroyed.
             // The message is the same as for a closed attachment permit.
             c.attachment_cache = std::weak_ptr<account_removal::AttachmentCache>();
         },
         "Attachment worker stopped"},
    };
    for (const Case& c : cases) {
        WorkerContext context = account_removal::worker_context(*core_);
        c.spoil(context);
        auto removed = process(context, alice);
        ASSERT_FALSE(removed) << c.name;
        EXPECT_EQ(removed.error(), error_of(ErrorCode::Protocol, c.message, false)) << c.name;
        // Whatever the removal took before it met the closed permit must be back once it returns.
        // A permit still held would show as 0 here and could block the next case.
        EXPECT_EQ(core_->attachment_permit->available(), 1U) << c.name;
        EXPECT_EQ(core_->file_job_permit->available(), 1U) << c.name;
        EXPECT_EQ(core_->transfer_permit->available(), 1U) << c.name;
    }

    // Unlike the cases above, this changes the core's own cache, so the flag is put back
    // afterwards.
    core_->attachment_cache->broken = true;
    auto broken = process(account_removal::worker_context(*core_), alice);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), error_of(ErrorCode::Protocol, "Attachment cache unavailable", false));
    core_->attachment_cache->broken = false;

    // Both the receipt and the password entry outlast every failure above, so a later attempt can
    // still do the whole removal.
    EXPECT_EQ(receipts().accounts, std::vector<LocalId>{alice}) << "nothing was removed yet";
    EXPECT_EQ(entries().size(), 1U);
}

TEST_F(AccountWorkerTest, RemovalStopsTheAccountsSchedulerSlotFirst) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    auto actor = start_slot(alice);
    ASSERT_TRUE(actor);
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));

    ASSERT_TRUE(process(account_removal::worker_context(*core_), alice));
    EXPECT_TRUE(actor->gone()) << "the slot's task and its actor ended before the removal went on";
    // Expired means that nobody owns the provider any more, so no part of the ended task still
    // keeps it alive.
    EXPECT_TRUE(actor->provider.expired());
    EXPECT_FALSE(has_slot(alice));
    EXPECT_TRUE(receipts().accounts.empty());
    EXPECT_TRUE(entries().empty());
}

TEST_F(AccountWorkerTest, RemovalDeletesTheAccountsCachedAttachments) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    const LocalId bob =
        add_password_account(store(), *keychain_, AccountKind::Imap, "bob@example.org");
    const auto dir = root_ / "attachments";
    std::filesystem::create_directories(dir);
    const auto hers = dir / "hers.bin";
    const auto his = dir / "his.bin";
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the removal looks for it.
    std::ofstream(hers) << std::string(40, 'a');
    std::ofstream(his) << std::string(25, 'b');
    const account_removal::AttachmentKey kept{store_message(store(), bob, "his"), {}, "his.bin"};
    {
        // The lock ends with this block. The removal changes the same index, so holding the mutex
        // across process would block it.
        std::lock_guard guard(core_->attachment_cache->mutex);
        auto& index = core_->attachment_cache->index.emplace();
        index.entries.emplace(
            account_removal::AttachmentKey{store_message(store(), alice, "hers"), {}, "hers.bin"},
            account_removal::AttachmentEntry{hers});
        index.entries.emplace(kept, account_removal::AttachmentEntry{his});
        // The total is set by hand and must match the files: 40 + 25 = 65. Taking out the 40 bytes
        // of hers.bin has to leave 25.
        index.total_bytes = 65;
    }
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));

    ASSERT_TRUE(process(account_removal::worker_context(*core_), alice));
    EXPECT_FALSE(std::filesystem::exists(hers));
    EXPECT_TRUE(std::filesystem::exists(his)) << "another account's file stays";
    std::lock_guard guard(core_->attachment_cache->mutex);
    const auto& index = *core_->attachment_cache->index;
    ASSERT_EQ(index.entries.size(), 1U);
    EXPECT_TRUE(index.entries.contains(kept));
    EXPECT_EQ(index.total_bytes, 25U);
}

TEST_F(AccountWorkerTest, LostWorkerIsReported) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));
    // With the blocking threads stopped, store work can no longer run. The removal must answer
    // with an error instead of waiting for a result that never comes.
    runtime_.blocking().stop();
    auto removed = process(account_removal::worker_context(*core_), alice);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), error_of(ErrorCode::Protocol, "Account worker stopped", false));
}

}  // namespace
}  // namespace quillmere::core::testing
