#include "quillmere/core/lib/store_tasks.hpp"

#include <gtest/gtest.h>

#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

class StoreTasksTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        open_store();
    }

    LocalId add(AccountKind kind, std::string email, std::map<std::string, std::string> endpoints) {
        AccountSettings settings;
        settings.kind = kind;
        settings.email = std::move(email);
        settings.endpoints = std::move(endpoints);
        auto account = store::accounts::create_account(*store_, settings, std::nullopt);
        EXPECT_TRUE(account) << account.error().debug_text();
        return account->id;
    }
};

TEST_F(StoreTasksTest, FindExistingAccountFoldsOnlyAsciiCase) {
    const std::map<std::string, std::string> endpoints = {{"imap_url", "imaps://imap.example.org"}};
    const LocalId alice = add(AccountKind::Imap, "Alice@Example.org", endpoints);
    const LocalId jose = add(AccountKind::Imap, "josé@example.org", endpoints);
    add(AccountKind::Pop3, "bob@example.org", endpoints);

    auto with_extra = endpoints;
    with_extra["smtp_url"] = "smtps://smtp.example.org";
    struct Case {
        const char* name;
        AccountKind kind;
        std::string email;
        std::map<std::string, std::string> endpoints;
        std::optional<LocalId> expected;
    };
    const Case cases[] = {
        {"ASCII letters differ in case", AccountKind::Imap, "alice@EXAMPLE.ORG", endpoints, alice},
        {"non-ASCII letter differs in case", AccountKind::Imap, "JOSÉ@example.org", endpoints,
         std::nullopt},
        {"same non-ASCII address", AccountKind::Imap, "JOSé@example.org", endpoints, jose},
        {"one endpoint more", AccountKind::Imap, "alice@example.org", with_extra, std::nullopt},
        {"other kind", AccountKind::Pop3, "alice@example.org", endpoints, std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = runtime_.block_on(
            lib::find_existing_account(runtime_.blocking(), *store_, c.kind, c.email, c.endpoints));
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_EQ(*found, c.expected) << c.name;
    }
}

TEST_F(StoreTasksTest, LostJobIsAStoppedStorageWorker) {
    runtime_.blocking().stop();
    auto listed = runtime_.block_on(lib::list_accounts(runtime_.blocking(), *store_));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), error_of(ErrorCode::Protocol, "Storage worker stopped", false));
    auto floor = runtime_.block_on(lib::read_send_queue_floor(runtime_.blocking(), *store_));
    EXPECT_FALSE(floor) << "the floor task hands the loss to its caller";
}

}  // namespace
}  // namespace quillmere::core::testing
