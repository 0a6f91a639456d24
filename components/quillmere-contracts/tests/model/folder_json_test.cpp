/*
 * Checks how folder counts, roles and whole folder records are written as JSON and read back,
 * including the input that must be refused. Accepted values are compared with exact text, while
 * refusals only need an error of some kind.
 */
#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "quillmere/contracts/json/folder_codecs.hpp"

namespace quillmere::contracts::model {
namespace {

using contracts::testing::read_error;
using contracts::testing::read_ok;

TEST(FolderRecordsJson, CountsAtTheirWidth) {
    // 4294967295 is the largest unsigned 32-bit value; one more has to fail below instead of
    // wrapping to 0.
    EXPECT_EQ(json::to_json(read_ok<FolderCounts>(R"({"total":4294967295,"unread":0})")),
              R"({"total":4294967295,"unread":0})");
    // Besides range and type, the length counts: the array form takes exactly two values, so one
    // or three are refused.
    for (std::string_view refused :
         {R"({"total":4294967296,"unread":0})", R"({"total":-1,"unread":0})",
          R"({"total":1.5,"unread":0})", R"({"total":"1","unread":0})", R"({"total":1})", R"([1])",
          R"([1,2,3])"}) {
        EXPECT_NE(read_error<FolderCounts>(refused), "") << refused;
    }
}

TEST(FolderRecordsJson, RolesInLowerCaseOnly) {
    for (std::size_t i = 0; i < kFolderRoleTexts.size(); ++i) {
        // The index is cast to the role, so the texts must stand in the order of the enum.
        const auto role = static_cast<FolderRole>(i);
        EXPECT_EQ(json::to_json(role), fmt::format("\"{}\"", kFolderRoleTexts[i]));
        EXPECT_EQ(folder_role_from_text(folder_role_text(role)), role);
    }
    EXPECT_EQ(read_ok<FolderRole>(R"({"inbox":null})"), FolderRole::Inbox);
    // Lookup by text is case-sensitive and gives no value for an unknown name, where the JSON
    // reader gives an error.
    EXPECT_EQ(folder_role_from_text("Inbox"), std::nullopt);
    EXPECT_NE(read_error<FolderRole>(R"("Inbox")"), "");
    EXPECT_NE(read_error<FolderRole>(R"("custom")"), "");
}

TEST(FolderRecordsJson, PopInboxRecord) {
    // Counts left at their defaults are written as zeros, not as null.
    const support::RemoteFolder inbox{
        .remote = {*identity::LocalId::parse("9"), "INBOX", std::nullopt},
        .parent = std::nullopt,
        .name = "Inbox",
        .full_path = "Inbox",
        .role = FolderRole::Inbox,
        .counts = {},
        .is_subscribed = true,
    };
    const std::string text =
        R"({"remote":{"account_id":"9","remote_id":"INBOX","remote_rev":null},"parent":null,)"
        R"("name":"Inbox","full_path":"Inbox","role":"inbox","counts":{"total":0,"unread":0},)"
        R"("is_subscribed":true})";
    EXPECT_EQ(json::to_json(inbox), text);
    EXPECT_EQ(read_ok<support::RemoteFolder>(text), inbox);
}

}  // namespace
}  // namespace quillmere::contracts::model
