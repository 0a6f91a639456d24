/*
 * Gives each test its own temporary directory, a runtime and a keychain over an in-memory store,
 * and starts a core on them when asked. Unless a test passes its own factory, the core gets the
 * fixture's fake one, which builds each provider from the `answer` and `delay` set at that moment.
 * Both fakes record what they are given under a mutex and hand out copies, so a test can look
 * while runtime tasks are at work. Teardown lets go of the store or core first, then shuts down
 * the runtime, and removes the directory last.
 */
#pragma once

// A profile directory, a runtime and an in-memory keychain for the tests of core start, the
// provider opening and account removal, with a scripted provider and factory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::testing {

using contracts::identity::LocalId;
using contracts::model::AccountKind;
using contracts::provider::ConnectionInfo;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// A provider whose connect answers what the test scripted, optionally after a wait.
class FakeProvider final : public contracts::provider::AccountProvider {
  public:
    FakeProvider(AccountKind kind, contracts::provider::ProviderResult<ConnectionInfo> answer,
                 std::chrono::milliseconds delay)
        : kind_(kind), answer_(std::move(answer)), delay_(delay) {}

    AccountKind kind() const override { return kind_; }
    contracts::provider::ProviderTask<ConnectionInfo> connect(Credentials credentials,
                                                              AccountSettings settings) override {
        {
            // The lock covers just the two assignments and is released before the wait below, so a
            // test can read the recorded arguments while a delayed connect is still pending.
            std::lock_guard guard(mutex_);
            credentials_ = std::move(credentials);
            settings_ = std::move(settings);
        }
        if (delay_.count() > 0)
            co_await runtime::sleep(delay_);
        // The member is const and therefore copied, so a repeated connect gives the same answer
        // again.
        co_return answer_;
    }
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override {
        // A scripted failure holds no ConnectionInfo to read from, so it yields an empty set
        // instead.
        co_return answer_ ? answer_->capabilities : contracts::provider::CapabilitySet{};
    }
    // None of the narrower interfaces is offered: code under test that asks for one gets null and
    // has to check for it.
    contracts::provider::MailProvider* as_mail() override { return nullptr; }
    contracts::provider::CalendarProvider* as_calendar() override { return nullptr; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

    // Empty until connect has run. The caller gets a copy, which a later connect does not change.
    std::optional<Credentials> credentials() {
        std::lock_guard guard(mutex_);
        return credentials_;
    }
    std::optional<AccountSettings> settings() {
        std::lock_guard guard(mutex_);
        return settings_;
    }

  private:
    const AccountKind kind_;
    const contracts::provider::ProviderResult<ConnectionInfo> answer_;
    const std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::optional<Credentials> credentials_;
    std::optional<AccountSettings> settings_;
};

// Builds FakeProviders answering `answer`; remembers what it was asked for.
class FakeFactory final : public accounts::ProviderFactory {
  public:
    struct Call {
        LocalId account_id;
        AccountSettings settings;
        AccountKind kind;
    };

    // Read when a provider is built, not when it connects, so a change reaches only providers
    // built afterwards. The default is a success with a default ConnectionInfo.
    contracts::provider::ProviderResult<ConnectionInfo> answer = ConnectionInfo{};
    std::chrono::milliseconds delay{0};

    std::expected<contracts::provider::ProviderHandle, CoreError> build_provider(
        LocalId account_id, accounts::SharedSettings settings, AccountKind kind) override {
        std::lock_guard guard(mutex_);
        // Call holds the settings by value, so the record keeps what this request passed, apart
        // from the shared object.
        calls_.push_back(Call{account_id, *settings, kind});
        built_.push_back(std::make_shared<FakeProvider>(kind, answer, delay));
        // The list keeps a share of the same object the caller receives, so last() shows the very
        // provider that was handed out, even after the caller drops it.
        return built_.back();
    }

    std::vector<Call> calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::shared_ptr<FakeProvider> last() {
        std::lock_guard guard(mutex_);
        return built_.empty() ? nullptr : built_.back();
    }

  private:
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::shared_ptr<FakeProvider>> built_;
};

// SetUp starts nothing: a test chooses start_core for a whole core or open_store for the bare
// store, both on the same profile path.
class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable string,
        // and `pattern` holds the real directory afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "core-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Only the path is formed here; the profile directory itself is not created by the
        // fixture.
        profile_ = root_ / "profile";
    }
    void TearDown() override {
        // The order runs from user to resource: the store is closed and the runtime shut down
        // before the files beneath them are deleted.
        store_.reset();
        runtime_.shutdown();
        std::filesystem::remove_all(root_);
    }

    // Opens the profile's store without a core, for tests of single steps.
    void open_store() {
        // A failed ASSERT leaves only this helper, so the calling test goes on with `store_` still
        // empty.
        auto store = store::Store::open(profile_);
        ASSERT_TRUE(store) << store.error().debug_text();
        store_.emplace(std::move(*store));
    }

    // Hands a failure back instead of asserting, so tests of a refused start can examine the
    // error. Profile and keychain belong to the fixture, so a second start finds what the first
    // one left there.
    std::expected<lib::Core, CoreError> start_core(
        lib::CoreMode mode = lib::CoreMode::migration(),
        std::shared_ptr<accounts::ProviderFactory> factory = nullptr) {
        if (!factory)
            factory = factory_;
        return runtime_.block_on(lib::start(runtime_, std::move(mode), profile_, keychain_,
                                            std::move(factory), false, false));
    }

    // An account of `kind` with a stored password record under its entry name.
    static LocalId add_password_account(const store::Store& store, Keychain& keychain,
                                        AccountKind kind, std::string email) {
        AccountSettings settings;
        settings.kind = kind;
        settings.email = email;
        settings.endpoints["imap_url"] = "imaps://imap.example.org";
        auto account = store::accounts::create_account(store, settings, std::nullopt);
        EXPECT_TRUE(account) << account.error().debug_text();
        // The entry name is formed from the account's id, so the account must be created before
        // its secret can be stored.
        const std::string name = accounts::format_digest_name(store, account->id);
        contracts::credentials::PasswordRecord record;
        record.username = email;
        record.password = "s3cret-pass";
        EXPECT_TRUE(keychain.set(name, record.to_json()));
        // Written last, when the keychain already holds the entry that the reference names.
        EXPECT_TRUE(store::accounts::replace_credential_ref(store, account->id.value(), name));
        return account->id;
    }

    std::filesystem::path root_;
    std::filesystem::path profile_;
    std::shared_ptr<os::MemoryCredentialStore> secrets_ =
        std::make_shared<os::MemoryCredentialStore>();
    // Wraps `secrets_`, which must therefore be declared earlier; a test can reach the raw entries
    // through that member.
    std::shared_ptr<Keychain> keychain_ = std::make_shared<OsKeychain>(secrets_);
    std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
    std::optional<store::Store> store_;
    runtime::Runtime runtime_;
};

// A fixture whose core is started in migration mode before each test.
class StartedCoreFixture : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        auto core = start_core();
        ASSERT_TRUE(core) << core.error().message;
        core_.emplace(std::move(*core));
    }
    void TearDown() override {
        // The core must go before the base teardown shuts down its runtime and deletes its
        // profile.
        core_.reset();
        CoreFixture::TearDown();
    }

    std::optional<lib::Core> core_;
};

inline CoreError error_of(ErrorCode code, std::string_view message, bool retryable) {
    return CoreError::make(code, message, retryable);
}

}  // namespace quillmere::core::testing
