// The migration engine moving a fake account's mail into Local Folders: the provider as a
// destination, on a real store, verified by reading every copy back.
#include <gtest/gtest.h>

#include "engine_step_fixture.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/local/local_provider.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::migration::testing {
namespace {

// Account id of the fake source. The plan has to name the same id as the FakeAccount, so both take
// it from here.
constexpr std::int64_t kSource = 100;

// The subject doubles as the Message-ID, so messages with different subjects also differ in their
// ids.
std::string message_text(const std::string& subject) {
    return "From: ann@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.test>\r\n\r\nBody of " + subject + "\r\n";
}

// The engine takes only a Tarvexo account as its destination; this relabels the account and
// hands out the local provider's own mail view, so every mail operation is the provider's.
class AsDestination final : public contracts::provider::AccountProvider {
  public:
    explicit AsDestination(std::shared_ptr<local::LocalProvider> local)
        : local_(std::move(local)) {}
    contracts::model::AccountKind kind() const override {
        return contracts::model::AccountKind::Tarvexo;
    }
    contracts::provider::ProviderTask<contracts::provider::ConnectionInfo> connect(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override {
        return local_->connect(std::move(credentials), std::move(settings));
    }
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override {
        return local_->capabilities();
    }
    // Hands out a raw pointer into the local provider; local_ keeps its owner alive for as long as
    // this object exists.
    contracts::provider::MailProvider* as_mail() override { return local_->as_mail(); }
    contracts::provider::CalendarProvider* as_calendar() override { return nullptr; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

  private:
    std::shared_ptr<local::LocalProvider> local_;
};

// Sets up a fake source account with three messages in two folders and an empty real store as the
// target. A test creates a run with start(), drives it with run_to_rest() and then compares the
// journal's counts with the rows in the store.
class LocalDestinationTest : public EngineStepTest {
  protected:
    void SetUp() override {
        // The base goes first because the lines below use its members, such as db_path() and
        // runtime_.
        EngineStepTest::SetUp();
        auto opened = store::Store::open(db_path().parent_path() / "store");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        // The store needs its final place before the provider is opened on it in the next step.
        store_.emplace(std::move(*opened));
        auto provider = local::LocalProvider::open(*store_, runtime_.blocking());
        ASSERT_TRUE(provider) << provider.error().message();
        local_ = std::move(*provider);

        source = std::make_shared<FakeAccount>(id(kSource));
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        source->add_folder("work", "Work", std::string("inbox"));
        // Given to "one" and "three" but not to "two", which is why the flag query in the first
        // test expects two rows.
        contracts::model::MessageMeta seen;
        seen.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
        seen.flags.seen = true;
        seen.keywords = {"$label1"};
        source->add_message({"inbox"}, message_text("one"), seen);
        source->add_message({"inbox"}, message_text("two"));
        source->add_message({"work"}, message_text("three"), seen);
    }
    // Releases users before what they use: the context holds the destination, which shares the
    // provider, and the provider was opened on the store. Resetting local_ alone would not free
    // the provider while the context still had its share.
    void TearDown() override {
        context_.reset();
        local_.reset();
        store_.reset();
    }

    // Only creates the run and returns its id; nothing is copied until run_to_rest(). Each call
    // makes a new run with the same plan.
    std::string start() {
        const auto target = local_->account_id().value();
        return create(
            plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt, kSource),
                  collection(model::DataKind::Mail, "work", "Work", std::nullopt, kSource)},
                 kSource, target));
    }
    std::string run_to_rest(const std::string& run) {
        auto destination = std::make_shared<AsDestination>(local_);
        // Replaces the context of an earlier call, with a new wrapper around the same local
        // provider, so a second run meets the mail the first one stored.
        context_.emplace(engine::EngineContext{journal(), source, destination, formats, clock});
        // A run may stop while still running or waiting, so the engine is entered up to three
        // times. After that the state is returned as it is, and the caller's comparison with
        // "completed" fails instead of looping forever.
        for (int i = 0; i < 3; ++i) {
            auto outcome = await(engine::run(*context_, run));
            EXPECT_TRUE(outcome) << outcome.error().fmt();
            auto state = std::string(journal::state_name(ok(journal().run_state(run)).state));
            if (state != "running" && state != "waiting")
                return state;
        }
        return std::string(journal::state_name(ok(journal().run_state(run)).state));
    }
    // Runs a query that yields a single integer. On failure it returns -1, which no count can
    // equal, so the caller's check fails as well.
    std::int64_t stored(std::string_view sql) {
        auto reader = store_->reader();
        EXPECT_TRUE(reader);
        auto value = store::sql::query_row<std::int64_t>(reader->connection(), sql);
        EXPECT_TRUE(value);
        return value ? *value : -1;
    }

    // Members are destroyed in reverse order, so this order also keeps the store alive longer than
    // the provider and the context.
    std::optional<store::Store> store_;
    std::shared_ptr<local::LocalProvider> local_;
    std::optional<engine::EngineContext> context_;
};

TEST_F(LocalDestinationTest, EveryMessageIsVerifiedAndASecondRunCopiesNothing) {
    auto run = start();
    ASSERT_EQ(run_to_rest(run), "completed");
    auto view = ok(journal().run_view(run));
    EXPECT_EQ(view.counts.total, 3U);
    EXPECT_EQ(view.counts.verified, 3U);
    EXPECT_EQ(stored("SELECT count(*) FROM messages"), 3);
    // Checks placement as well as number: "one" and "two" belong in the inbox, while "three" must
    // have gone to the other folder.
    EXPECT_EQ(stored("SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
                     "f.remote_id='inbox'"),
              2);
    // Flags and keywords have to arrive together on the same row, as they were set for "one" and
    // "three".
    EXPECT_EQ(stored("SELECT count(*) FROM messages WHERE seen=1 AND "
                     "keywords_json='[\"$label1\"]'"),
              2);

    auto second = start();
    ASSERT_EQ(run_to_rest(second), "completed");
    // The second run still counts three verified messages, though the table has not grown:
    // messages already there are counted as verified too.
    EXPECT_EQ(ok(journal().run_view(second)).counts.verified, 3U);
    EXPECT_EQ(stored("SELECT count(*) FROM messages"), 3) << "nothing copied twice";
}

// A busy store reads as a short throttling wait: the item is tried again, not failed.
TEST_F(LocalDestinationTest, ABusyStoreIsRetriedNotFailed) {
    // Builds the error through the provider's own mapping, so the engine is given just what a busy
    // local store turns into.
    const auto busy = local::lib::storage_error(store::StoreError::busy());
    ASSERT_EQ(busy.kind(), ProviderError::Kind::Throttled);
    auto run = start();
    // The error is raised on the source's side, in its flag fetch, because the fake account can be
    // told to fail.
    source->fail_next("fetch_flags", busy);
    ASSERT_EQ(run_to_rest(run), "completed");
    auto view = ok(journal().run_view(run));
    EXPECT_EQ(view.counts.verified, 3U);
    EXPECT_EQ(view.counts.failed, 0U);
    // At least one sleep on the test clock shows that the engine waited before it tried again.
    EXPECT_GE(clock->sleeps(), 1U);
    EXPECT_EQ(stored("SELECT count(*) FROM messages"), 3);
}

}  // namespace
}  // namespace quillmere::migration::testing
