#include "quillmere/core/account_removal/account_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillmere/core/account_removal/removal_receipts.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using account_removal::WorkerContext;

class AccountWorkerTest : public StartedCoreFixture {
  protected:
    const store::Store& store() const { return core_->store; }

    void put_receipt_key(std::string_view key) {
        auto writer = store().writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->connection().execute(
            "INSERT INTO settings(key,value_json) VALUES(?1,'true')", key));
    }

    account_removal::RemovalReceipts receipts() {
        auto read = account_removal::read_removal_receipts(store());
        EXPECT_TRUE(read) << read.error().debug_text();
        return read ? *read : account_removal::RemovalReceipts{};
    }

    // Waits until no receipt names an account, or gives up after a few seconds.
    bool wait_for_no_pending() {
        for (int i = 0; i < 500; ++i) {
            if (receipts().accounts.empty())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::expected<void, CoreError> process(const WorkerContext& context, LocalId id) {
        return runtime_.block_on(account_removal::process_removal(context, id));
    }

    std::vector<std::string> entries() { return secrets_->enumerate(kKeychainService, "").value(); }

};

TEST_F(AccountWorkerTest, InvalidReceiptKeyIsSkippedAndReportedOnce) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    const LocalId bob =
        add_password_account(store(), *keychain_, AccountKind::Pop3, "bob@example.org");
    put_receipt_key("internal.account_removal.not-an-id");
    put_receipt_key("internal.account_removal.0");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), bob.value()));
    {
        auto pending = receipts();
        EXPECT_EQ(pending.accounts, (std::vector<LocalId>{alice, bob}));
        EXPECT_EQ(pending.invalid_keys.size(), 2U);
    }

    ::testing::internal::CaptureStderr();
    core_->account_worker->wake->raise();
    const bool drained = wait_for_no_pending();
    // One more removal proves the worker has scanned the invalid keys again since.
    const LocalId carol =
        add_password_account(store(), *keychain_, AccountKind::Imap, "carol@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), carol.value()));
    core_->account_worker->wake->raise();
    const bool drained_again = wait_for_no_pending();
    const std::string written = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(drained);
    ASSERT_TRUE(drained_again);
    EXPECT_TRUE(entries().empty()) << "every password entry went with its account";
    EXPECT_EQ(receipts().invalid_keys.size(), 2U) << "invalid keys are left as they are";
    const std::string line = std::string(account_removal::kInvalidReceiptLine) + "\n";
    EXPECT_EQ(written, line + line) << "each invalid key told once, nothing else";
    EXPECT_EQ(written.find("not-an-id"), std::string::npos);
}

TEST_F(AccountWorkerTest, FailedRemovalIsReportedByCodeAndRetriedWhileOthersGoOn) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));
    put_receipt_key(store::accounts::removal_key(core_->local_account.id.value()));

    WorkerContext context = account_removal::worker_context(*core_);
    context.timing = {.quiet_pause = 10s, .retry_pause = 20ms, .batch_pause = 1ms};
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
        std::lock_guard guard(*lines_mutex);
        seen = lines->size();
    }
    ASSERT_GE(seen, 3U) << "the failing removal is tried again after the short pause";
    std::lock_guard guard(*lines_mutex);
    // Local Folders is refused by the store; the line names the code only, never the text.
    for (const auto& line : *lines)
        EXPECT_EQ(line, "Background account cleanup will retry (Conflict)");
    EXPECT_EQ(receipts().accounts, std::vector<LocalId>{core_->local_account.id});
    EXPECT_TRUE(entries().empty()) << "the other account was removed in the same scan";
}

TEST_F(AccountWorkerTest, RemovalStopsOnWhatItNeedsAndGivesThePermitsBack) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));

    struct Case {
        const char* name;
        void (*spoil)(WorkerContext&);
        std::string_view message;
    };
    const Case cases[] = {
        {"attachment permit closed",
         [](WorkerContext& c) {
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
             c.attachment_cache = std::weak_ptr<account_removal::AttachmentCache>();
         },
         "Attachment worker stopped"},
    };
    for (const Case& c : cases) {
        WorkerContext context = account_removal::worker_context(*core_);
        c.spoil(context);
        auto removed = process(context, alice);
        ASSERT_FALSE(removed) << c.name;
        EXPECT_EQ(removed.error(), error_of("Protocol", c.message, false)) << c.name;
        EXPECT_EQ(core_->attachment_permit->available(), 1U) << c.name;
        EXPECT_EQ(core_->file_job_permit->available(), 1U) << c.name;
        EXPECT_EQ(core_->transfer_permit->available(), 1U) << c.name;
    }

    core_->attachment_cache->broken = true;
    auto broken = process(account_removal::worker_context(*core_), alice);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), error_of("Protocol", "Attachment cache unavailable", false));
    core_->attachment_cache->broken = false;

    EXPECT_EQ(receipts().accounts, std::vector<LocalId>{alice}) << "nothing was removed yet";
    EXPECT_EQ(entries().size(), 1U);
}

TEST_F(AccountWorkerTest, RemovalStopsTheAccountsSchedulerSlotFirst) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    core_->scheduler->put_slot(alice,
                               {.status = "idle", .stop = [stopped]() -> runtime::Task<void> {
                                    stopped->store(true);
                                    co_return;
                                }});
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));

    ASSERT_TRUE(process(account_removal::worker_context(*core_), alice));
    EXPECT_TRUE(stopped->load());
    EXPECT_FALSE(core_->scheduler->has_slot(alice));
    EXPECT_TRUE(receipts().accounts.empty());
    EXPECT_TRUE(entries().empty());
}

TEST_F(AccountWorkerTest, LostWorkerIsReported) {
    const LocalId alice =
        add_password_account(store(), *keychain_, AccountKind::Imap, "alice@example.org");
    ASSERT_TRUE(store::accounts::delete_account_rows(store(), alice.value()));
    runtime_.blocking().stop();
    auto removed = process(account_removal::worker_context(*core_), alice);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), error_of("Protocol", "Account worker stopped", false));
}

}  // namespace
}  // namespace quillmere::core::testing
