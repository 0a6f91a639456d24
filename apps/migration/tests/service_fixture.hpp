// A migration service on a temporary profile, with the real core and journal, fake accounts
// handed out by a fake provider factory, an in-memory keychain and a clock the test holds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quillmere/app/service/migration_service.hpp"
#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/migration/testing/fake_formats.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::app::testing {

using contracts::model::AccountKind;
using core::CoreError;
using migration::model::LocalId;
using migration::testing::FakeAccount;
using service::MigrationService;

// Time stands still unless the test moves it. Each sleep is counted by its length and yields
// for a millisecond of real time, so loops that pause between checks neither spin nor wait.
class HeldClock final : public migration::engine::EngineClock {
  public:
    explicit HeldClock(std::int64_t now) : now_(now) {}
    std::int64_t now_seconds() const override { return now_.load(); }
    runtime::Task<void> sleep(std::chrono::milliseconds duration) override {
        {
            std::lock_guard lock(mutex_);
            ++sleeps_[duration.count()];
        }
        co_await runtime::sleep(std::chrono::milliseconds(1));
    }
    void set_now(std::int64_t now) { now_.store(now); }
    // Sleeps of exactly this length so far.
    std::size_t sleeps(std::chrono::milliseconds duration) const {
        std::lock_guard lock(mutex_);
        auto found = sleeps_.find(duration.count());
        return found == sleeps_.end() ? 0 : found->second;
    }

  private:
    std::atomic<std::int64_t> now_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::size_t> sleeps_;
};

// The pauses of the scanner and of a run task's state checks.
inline constexpr std::chrono::milliseconds kScanPause{2000};
inline constexpr std::chrono::milliseconds kCheckPause{1000};

// Hands out the fake account registered for an id; counts what it built.
class FakeFactory final : public core::accounts::ProviderFactory {
  public:
    std::expected<contracts::provider::ProviderHandle, CoreError> build_provider(
        LocalId account_id, core::accounts::SharedSettings, AccountKind) override {
        std::lock_guard lock(mutex_);
        ++builds_[account_id.value()];
        auto refused = refusals_.find(account_id.value());
        if (refused != refusals_.end())
            return std::unexpected(refused->second);
        auto found = accounts_.find(account_id.value());
        if (found == accounts_.end())
            return std::unexpected(core::protocol_error("no fake account"));
        return found->second;
    }

    void add(std::shared_ptr<FakeAccount> account) {
        std::lock_guard lock(mutex_);
        accounts_[account->account().value()] = std::move(account);
    }
    void refuse(LocalId id, CoreError error) {
        std::lock_guard lock(mutex_);
        refusals_.insert_or_assign(id.value(), std::move(error));
    }
    void accept(LocalId id) {
        std::lock_guard lock(mutex_);
        refusals_.erase(id.value());
    }
    int builds(LocalId id) const {
        std::lock_guard lock(mutex_);
        auto found = builds_.find(id.value());
        return found == builds_.end() ? 0 : found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<FakeAccount>> accounts_;
    std::map<std::int64_t, CoreError> refusals_;
    std::map<std::int64_t, int> builds_;
};

// A plan that moves one source mail folder.
inline migration::model::Plan inbox_plan(LocalId source, LocalId target) {
    migration::model::Collection inbox{"mail:inbox",
                                       migration::model::DataKind::Mail,
                                       {source, "inbox", std::nullopt},
                                       "Inbox",
                                       std::nullopt,
                                       std::nullopt};
    return migration::model::Plan{source, target, "old@example.test", "new@example.test", {inbox}};
}
// The same between two account ids that no test opens.
inline migration::model::Plan unopened_plan() {
    return inbox_plan(*LocalId::from_row_id(1), *LocalId::from_row_id(2));
}

inline std::int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest() {
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("quillmere-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(root_);
        // Two levels that do not exist yet: the start creates them.
        profile_ = root_ / "data" / "profile-default";
    }
    ~ServiceTest() override {
        service_.reset();
        runtime_.shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    service::ServiceOptions options() {
        service::ServiceOptions o;
        o.profile_dir = profile_;
        o.credential_store = credentials_;
        o.provider_factory = factory_;
        o.formats = std::make_shared<migration::testing::FakeFormats>();
        o.clock = clock_;
        o.provider_deadline = deadline_;
        return o;
    }

    MigrationService::Result<MigrationService::Handle> try_start() {
        return runtime_.block_on(MigrationService::start(runtime_, options()));
    }
    void start() {
        auto started = try_start();
        ASSERT_TRUE(started.has_value()) << started.error().message;
        service_ = std::move(*started);
    }

    template <class T>
    T await(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    // A stored account of `kind`, served by a new fake account.
    std::shared_ptr<FakeAccount> add_account(AccountKind kind, std::string email) {
        contracts::support::AccountSettings settings;
        settings.kind = kind;
        settings.email = email;
        settings.display_name = email;
        const auto& store = service_->core().store;
        auto created = store::accounts::create_account(store, settings, {});
        EXPECT_TRUE(created.has_value());
        if (!created)
            return nullptr;
        // A stored password, as account set-up leaves it.
        const auto entry = core::accounts::format_digest_name(store, created->id);
        contracts::credentials::PasswordRecord password{1, email, "secret"};
        EXPECT_TRUE(service_->core().credentials->keychain->set(entry, password.to_json()));
        EXPECT_TRUE(store::accounts::replace_credential_ref(store, created->id.value(), entry));
        auto account = std::make_shared<FakeAccount>(created->id, kind);
        factory_->add(account);
        return account;
    }

    // A stored account served by whatever the factory builds for it, with its password in the
    // keychain as account set-up leaves it.
    LocalId store_account(AccountKind kind, const std::string& email, const std::string& user,
                          const std::string& password,
                          std::map<std::string, std::string> endpoints = {}) {
        contracts::support::AccountSettings settings;
        settings.kind = kind;
        settings.email = email;
        settings.display_name = email;
        settings.endpoints = std::move(endpoints);
        const auto& store = service_->core().store;
        auto created = store::accounts::create_account(store, settings, {});
        EXPECT_TRUE(created.has_value());
        const auto entry = core::accounts::format_digest_name(store, created->id);
        contracts::credentials::PasswordRecord record{1, user, password};
        EXPECT_TRUE(service_->core().credentials->keychain->set(entry, record.to_json()));
        EXPECT_TRUE(store::accounts::replace_credential_ref(store, created->id.value(), entry));
        return created->id;
    }

    // Polls until `done` holds; false after ten seconds.
    static bool wait_until(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void ensure_task(std::string run_id) {
        await(MigrationService::ensure_run_task(service_, std::move(run_id)));
    }
    std::map<std::string, service::RunTaskHandle> registry() {
        return await(service_->run_tasks());
    }
    bool has_live_task(const std::string& run_id) {
        auto tasks = registry();
        auto found = tasks.find(run_id);
        return found != tasks.end() && !found->second.finished();
    }

    std::filesystem::path root_;
    std::filesystem::path profile_;
    runtime::Runtime runtime_{runtime::Runtime::Options{4, 4}};
    std::shared_ptr<HeldClock> clock_ = std::make_shared<HeldClock>(wall_seconds());
    std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
    std::shared_ptr<os::MemoryCredentialStore> credentials_ =
        std::make_shared<os::MemoryCredentialStore>();
    std::chrono::steady_clock::duration deadline_ = std::chrono::seconds(30);
    MigrationService::Handle service_;
};

}  // namespace quillmere::app::testing
