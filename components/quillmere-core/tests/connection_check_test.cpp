#include "quillmere/core/accounts/connection_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::core::scheduler {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountKind;
using contracts::provider::AuthKind;
using contracts::provider::CapabilitySet;
using contracts::provider::ConnectionInfo;
using contracts::provider::ProviderError;
using contracts::provider::ProviderHandle;
using contracts::provider::ProviderResult;
using contracts::provider::ProviderTask;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// What the fake server does with a validation.
struct Script {
    std::optional<ProviderError> error{};
    std::optional<std::chrono::milliseconds> delay{};  // answer after this long
    bool hang = false;                                 // never answer
    std::function<void(AccountSettings&)> rewrite{};   // changes the answered settings
};

class ScriptedProvider final : public contracts::provider::AccountProvider {
  public:
    ScriptedProvider(AccountKind kind, Script script, std::atomic<int>* calls)
        : kind_(kind), script_(std::move(script)), calls_(calls) {}

    AccountKind kind() const override { return kind_; }
    ProviderTask<ConnectionInfo> connect(Credentials, AccountSettings) override {
        co_return ConnectionInfo{};
    }
    ProviderTask<AccountSettings> validate_settings(Credentials credentials,
                                                    AccountSettings settings) override {
        ++*calls_;
        EXPECT_EQ(credentials.kind(), Credentials::Kind::Password);
        if (script_.hang) {
            co_await runtime::sleep(std::chrono::hours(1));
        }
        if (script_.delay) {
            co_await runtime::sleep(*script_.delay);
        }
        if (script_.error) {
            co_return std::unexpected(*script_.error);
        }
        if (script_.rewrite) {
            script_.rewrite(settings);
        }
        co_return settings;
    }
    runtime::Task<CapabilitySet> capabilities() override { co_return CapabilitySet{}; }
    contracts::provider::MailProvider* as_mail() override { return nullptr; }
    contracts::provider::CalendarProvider* as_calendar() override { return nullptr; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

  private:
    AccountKind kind_;
    Script script_;
    std::atomic<int>* calls_;
};

class ScriptedFactory final : public accounts::ProviderFactory {
  public:
    Script script;
    std::optional<CoreError> refusal;
    std::atomic<int> validations{0};
    std::vector<std::int64_t> built_ids;
    std::weak_ptr<contracts::provider::AccountProvider> last_built;

    std::expected<ProviderHandle, CoreError> build_provider(accounts::LocalId account_id,
                                                            accounts::SharedSettings settings,
                                                            AccountKind kind) override {
        EXPECT_EQ(settings->kind, kind);
        built_ids.push_back(account_id.value());
        if (refusal) {
            return std::unexpected(*refusal);
        }
        auto provider = std::make_shared<ScriptedProvider>(kind, script, &validations);
        last_built = provider;
        return provider;
    }
};

AccountSettings imap_settings() {
    AccountSettings settings;
    settings.kind = AccountKind::Imap;
    settings.email = "alice@example.org";
    settings.endpoints = {{"imap_url", "imaps://mail.example.org:993"}};
    return settings;
}

AccountSettings ews_settings() {
    AccountSettings settings;
    settings.kind = AccountKind::ExchangeEws;
    settings.email = "alice@example.org";
    settings.endpoints = {{"ews_url", "https://mail.example.org/EWS/Exchange.asmx"}};
    return settings;
}

Credentials password() {
    return Credentials::password("alice", "correct horse");
}

class ConnectionCheckTest : public ::testing::Test {
  protected:
    runtime::Runtime rt;
    std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();

    std::expected<AccountSettings, CoreError> check(
        AccountSettings settings, Credentials credentials = password(),
        std::chrono::steady_clock::duration deadline = kConnectionCheckDeadline) {
        return rt.block_on(verify_account_connection(factory, std::move(settings),
                                                     std::move(credentials), deadline));
    }
};

TEST_F(ConnectionCheckTest, AnswersTheProvidersSettings) {
    factory->script.rewrite = [](AccountSettings& s) {
        s.endpoints["smtp_url"] = "smtps://smtp.example.org:465";
    };
    auto checked = check(imap_settings());
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(checked->endpoints.at("smtp_url"), "smtps://smtp.example.org:465");
    ASSERT_EQ(factory->built_ids.size(), 1u);
    EXPECT_EQ(factory->built_ids[0], 9223372036854775807);
    EXPECT_TRUE(factory->last_built.expired());  // dropped when the check ends
}

TEST_F(ConnectionCheckTest, RefusalsBeforeAnyConnection) {
    struct Case {
        std::string name;
        AccountSettings settings;
        Credentials credentials;
        std::string code;
        std::string message;
    };
    AccountSettings plain = imap_settings();
    plain.endpoints["imap_url"] = "imap://mail.example.org";
    const std::vector<Case> cases = {
        {"no credentials", imap_settings(), Credentials::none(), "Protocol",
         "Enter a username and password"},
        {"bearer", imap_settings(), Credentials::bearer("token"), "Unsupported",
         "Not supported: OAuth account setup"},
        {"unencrypted without allowance", plain, password(), "", ""},
    };
    for (const auto& c : cases) {
        auto checked = check(c.settings, c.credentials);
        ASSERT_FALSE(checked.has_value()) << c.name;
        if (!c.code.empty()) {
            EXPECT_EQ(contracts::ipc::code_name(checked.error().code), c.code) << c.name;
            EXPECT_EQ(checked.error().message, c.message) << c.name;
        }
        EXPECT_FALSE(checked.error().retryable) << c.name;
    }
    EXPECT_TRUE(factory->built_ids.empty());
    EXPECT_EQ(factory->validations.load(), 0);
}

TEST_F(ConnectionCheckTest, FactoryRefusalIsTheAnswer) {
    factory->refusal = make_error(ErrorCode::Unsupported,
                                  "Not supported: This account provider is not "
                                  "implemented yet",
                                  false);
    auto checked = check(imap_settings());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), *factory->refusal);
}

TEST_F(ConnectionCheckTest, ProviderErrors) {
    struct Case {
        std::string name;
        AccountSettings settings;
        ProviderError error;
        std::string code;
        std::string message;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"exchange refuses the sign-in", ews_settings(),
         ProviderError::auth(AuthKind::SignInRequired), "AuthRequired",
         std::string(kExchangeSignInRefused), false},
        {"exchange permission denied is ordinary", ews_settings(),
         ProviderError::auth(AuthKind::PermissionDenied), "Auth", "Permission denied", false},
        {"imap refuses the sign-in", imap_settings(), ProviderError::auth(AuthKind::SignInRequired),
         "Auth", "Sign in required", false},
        {"network", imap_settings(), ProviderError::network("connection refused"), "Network",
         "Network unavailable: connection refused", true},
    };
    for (const auto& c : cases) {
        factory->script = Script{.error = c.error};
        auto checked = check(c.settings);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(contracts::ipc::code_name(checked.error().code), c.code) << c.name;
        EXPECT_EQ(checked.error().message, c.message) << c.name;
        EXPECT_EQ(checked.error().retryable, c.retryable) << c.name;
    }
}

TEST_F(ConnectionCheckTest, ChangedIdentityIsRefused) {
    struct Case {
        std::string name;
        std::function<void(AccountSettings&)> rewrite;
    };
    const std::vector<Case> cases = {
        {"letter case", [](AccountSettings& s) { s.email = "Alice@example.org"; }},
        {"other address", [](AccountSettings& s) { s.email = "bob@example.org"; }},
        {"other kind",
         [](AccountSettings& s) {
             s.kind = AccountKind::Pop3;
             s.endpoints = {{"pop3_url", "pop3s://mail.example.org"}};
         }},
    };
    for (const auto& c : cases) {
        factory->script = Script{.rewrite = c.rewrite};
        auto checked = check(imap_settings());
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error().code, ErrorCode::Protocol) << c.name;
        EXPECT_EQ(checked.error().message, kIdentityChanged) << c.name;
    }
    // The returned settings are validated as well.
    factory->script = Script{.rewrite = [](AccountSettings& s) {
        s.endpoints["imap_url"] = "imaps://user:Pa55-Marker-91@mail.example.org";
    }};
    auto checked = check(imap_settings());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message.find("Pa55-Marker-91"), std::string::npos);
}

TEST_F(ConnectionCheckTest, DeadlineGivesNetworkErrorAndLeavesEverythingUsable) {
    factory->script = Script{.hang = true};
    auto started = std::chrono::steady_clock::now();
    auto checked = check(imap_settings(), password(), 50ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, ErrorCode::Network);
    EXPECT_EQ(checked.error().message,
              "Network unavailable: Connection check timed out. Check the server address and try "
              "again.");
    EXPECT_TRUE(checked.error().retryable);
    EXPECT_GE(took, 50ms);  // not earlier
    EXPECT_TRUE(factory->last_built.expired());

    // A slow server inside the deadline is waited for, and the same factory serves again.
    factory->script = Script{.delay = 30ms};
    auto second = check(imap_settings(), password(), 2s);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(factory->validations.load(), 2);
}

TEST_F(ConnectionCheckTest, AbandonedCheckDropsTheProvider) {
    factory->script = Script{.hang = true};
    auto outer = rt.block_on(runtime::with_timeout(
        verify_account_connection(factory, imap_settings(), password(), kConnectionCheckDeadline),
        30ms));
    EXPECT_FALSE(outer.has_value());
    EXPECT_TRUE(factory->last_built.expired());
}

}  // namespace
}  // namespace quillmere::core::scheduler
