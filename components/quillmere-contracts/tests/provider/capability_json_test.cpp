/*
 * Checks that a CapabilitySet is written as one JSON object with all its members in a fixed order
 * and reads back equal. The two numeric limits are tested at the top of their ranges, where a
 * narrower or floating-point path would lose digits.
 */
#include <gtest/gtest.h>

#include "model/json_test_support.hpp"
#include "quillmere/contracts/provider/capability_codecs.hpp"

namespace quillmere::contracts::provider {
namespace {

using contracts::testing::read_error;
using contracts::testing::read_ok;

TEST(CapabilitySetJson, ImapSetWritesAllTwentyFourMembers) {
    const CapabilitySet imap{.mail = true,
                             .mail_import = true,
                             .server_search = true,
                             .folder_hierarchy = true,
                             .drafts_on_server = true,
                             .sent_on_server = true};
    // Members not set above still appear: false for the switches and null for the two limits, so
    // an unset limit cannot be confused with a limit of 0.
    const std::string text =
        R"({"mail":true,"mail_import":true,"mail_push":false,"server_threads":false,)"
        R"("server_search":true,"arbitrary_keywords":false,"keyword_limit":null,)"
        R"("max_message_size":null,"folder_hierarchy":true,"multi_folder_message":false,)"
        R"("move_within_account":false,"drafts_on_server":true,"sent_on_server":true,)"
        R"("vacation_response":false,"server_rules":false,"shared_mailboxes":false,)"
        R"("calendar":false,"calendar_ical_native":false,"freebusy":false,"scheduling":false,)"
        R"("tasks":false,"contacts":false,"directory_search":false,"oauth":false})";
    EXPECT_EQ(json::to_json(imap), text);
    EXPECT_EQ(read_ok<CapabilitySet>(text), imap);
}

TEST(CapabilitySetJson, LimitsAtTheirWidths) {
    // These are the largest unsigned 32-bit and 64-bit values. The second has no exact double, so
    // it must be handled as an integer throughout.
    CapabilitySet set{.keyword_limit = 4294967295u, .max_message_size = 18446744073709551615u};
    set.oauth = true;
    const std::string text = json::to_json(set);
    EXPECT_NE(text.find(R"("keyword_limit":4294967295,"max_message_size":18446744073709551615,)"),
              std::string::npos)
        << text;
    // The closing brace in the pattern shows that oauth is the last member.
    EXPECT_NE(text.find(R"("oauth":true})"), std::string::npos);
    EXPECT_EQ(read_ok<CapabilitySet>(text), set);

    std::string too_big = text;
    // One more than the 32-bit maximum, also ten digits long, so the rest of the text stays
    // intact. The reader must refuse it, not wrap it to 0.
    too_big.replace(too_big.find("4294967295"), 10, "4294967296");
    EXPECT_NE(read_error<CapabilitySet>(too_big), "");
}

}  // namespace
}  // namespace quillmere::contracts::provider
