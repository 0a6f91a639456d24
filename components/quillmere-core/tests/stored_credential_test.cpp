#include "quillmere/core/accounts/stored_credential.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::accounts {
namespace {

using contracts::model::AccountKind;

TEST(ReadStoredCredential, UsesOnlyAUsableRecordUnderTheRecordedName) {
    std::string pattern = (std::filesystem::temp_directory_path() / "core-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    {
        auto store = store::Store::open(dir / "profile");
        ASSERT_TRUE(store) << store.error().debug_text();
        auto keychain = std::make_shared<OsKeychain>(std::make_shared<os::MemoryCredentialStore>());
        auto context = new_credential_context(*store, keychain);
        runtime::Runtime rt;

        contracts::support::AccountSettings imap;
        imap.kind = AccountKind::Imap;
        imap.email = "alice@example.org";
        auto account = store::accounts::create_account(*store, imap, std::nullopt);
        ASSERT_TRUE(account) << account.error().debug_text();
        const LocalId id = account->id;
        const std::string name = format_digest_name(*store, id);

        const auto read = [&](LocalId which) {
            return rt.block_on(read_stored_credential(context, &rt.blocking(), which));
        };
        const CoreError sign_in{ErrorCode::Auth, "Sign in required", false};

        // No credential reference yet, though the entry exists.
        ASSERT_TRUE(keychain->set(name, R"({"version":1,"username":"alice","password":"pw"})"));
        EXPECT_EQ(read(id).error(), sign_in);

        ASSERT_TRUE(store::accounts::replace_credential_ref(*store, id.value(), name));
        auto good = read(id);
        ASSERT_TRUE(good) << good.error().message;
        ASSERT_NE(good->as_password(), nullptr);
        EXPECT_EQ(good->as_password()->username, "alice");
        EXPECT_EQ(good->as_password()->password, "pw");

        struct Row {
            std::optional<std::string> stored;
            CoreError want;
        };
        const std::vector<Row> rows = {
            {R"({"version":2,"username":"alice","password":"pw"})", sign_in},
            {R"({"version":1,"username":"alice","password":""})", sign_in},
            {"not json", protocol_error("Stored credentials could not be decoded; sign in again")},
            {std::nullopt, sign_in},
        };
        for (const Row& row : rows) {
            if (row.stored)
                ASSERT_TRUE(keychain->set(name, *row.stored));
            else
                ASSERT_TRUE(keychain->remove(name));
            EXPECT_EQ(read(id).error(), row.want) << row.stored.value_or("<none>");
        }

        EXPECT_EQ(read(LocalId::parse("999").value()).error(),
                  (CoreError{ErrorCode::NotFound, "Item not found", false}));

        contracts::support::AccountSettings gmail = imap;
        gmail.kind = AccountKind::Gmail;
        auto google = store::accounts::create_account(*store, gmail, std::nullopt);
        ASSERT_TRUE(google);
        auto none = read(google->id);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->kind(), contracts::support::Credentials::Kind::None);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::core::accounts
