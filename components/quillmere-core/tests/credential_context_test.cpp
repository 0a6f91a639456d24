#include "quillmere/core/accounts/credential_context.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/store/configuration.hpp"

namespace quillmere::core::accounts {
namespace {

class CredentialContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "core-cred-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto opened = store::Store::open(dir_ / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        context_ = new_credential_context(
            *opened, std::make_shared<OsKeychain>(std::make_shared<os::MemoryCredentialStore>()));
    }
    void TearDown() override {
        context_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string detail() {
        auto reader = context_->store.reader();
        EXPECT_TRUE(reader);
        auto value = reader->connection().query_one<std::string>(
            "SELECT value_json FROM settings WHERE key=?1", kCredentialDetailKey);
        return value ? *value : "<absent>";
    }

    std::filesystem::path dir_;
    std::shared_ptr<CredentialContext> context_;
};

TEST_F(CredentialContextTest, OneLockPerAccountWhileItLives) {
    const LocalId one = LocalId::parse("1").value();
    const LocalId two = LocalId::parse("2").value();
    CredentialLock first = credential_lock_for(*context_, one).value();
    EXPECT_EQ(credential_lock_for(*context_, one).value(), first);
    CredentialLock other = credential_lock_for(*context_, two).value();
    EXPECT_NE(other, first);
    EXPECT_EQ(context_->registry.size(), 2U);

    // Once nobody holds account 1's lock its entry goes with the next request for any account.
    std::weak_ptr<runtime::Mutex> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(credential_lock_for(*context_, two).value(), other);
    EXPECT_EQ(context_->registry.size(), 1U);
    EXPECT_EQ(context_->registry.count(one), 0U);
}

TEST_F(CredentialContextTest, CredentialDetailWrittenAsJson) {
    EXPECT_EQ(detail(), "<absent>");
    ASSERT_TRUE(save_credential_detail(context_->store, kSharedKeychainUnavailable));
    EXPECT_EQ(detail(), "\"" + std::string(kSharedKeychainUnavailable) + "\"");
    ASSERT_TRUE(save_credential_detail(context_->store, "say \"hi\""));
    EXPECT_EQ(detail(), R"("say \"hi\"")");
    ASSERT_TRUE(clear_credential_detail(context_->store));
    EXPECT_EQ(detail(), "null");
}

TEST_F(CredentialContextTest, SharedCheckNeverChangesAnythingHere) {
    EXPECT_EQ(sync_shared_credentials(context_->store, *context_->keychain).value(), false);
    ASSERT_TRUE(store::configuration::set_enabled(context_->store, true, std::nullopt));
    EXPECT_EQ(sync_shared_credentials(context_->store, *context_->keychain).value(), false);

    const LocalId one = LocalId::parse("1").value();
    ASSERT_TRUE(update_credential_retry_state(*context_, one, "{\"version\":1}"));
    EXPECT_TRUE(context_->retry_state.empty()) << "no synchronised keychain, nothing to retry";
    EXPECT_TRUE(forget_credential_retry_state(*context_, one));
}

}  // namespace
}  // namespace quillmere::core::accounts
