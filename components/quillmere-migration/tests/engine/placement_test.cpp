// A message that two source folders listed: copied where the source holds it when its copy
// starts, so a message moved between the listings of two folders lands once.
#include "engine/transfer_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::provider::ProviderError;

class PlacementTest : public TransferTest {};

TEST_F(PlacementTest, MessageListedByTwoFoldersGoesWhereTheSourceHoldsIt) {
    struct Case {
        std::string name;
        std::vector<std::string> held_by;  // source folders holding it when the copy starts
        std::vector<std::string> destination;
        std::int64_t memberships;
    };
    const std::vector<Case> cases = {
        {"moved to Work after the Inbox listing", {"Work"}, {"dst-work"}, 1},
        {"moved to Inbox after the Work listing", {"INBOX"}, {"dst-inbox"}, 1},
        {"held by both, as a labelled message is", {"INBOX", "Work"}, {"dst-inbox", "dst-work"}, 2},
        // Moved on to a folder outside the run: where it was listed is all there is to go by.
        {"held by neither", {"Elsewhere"}, {"dst-inbox", "dst-work"}, 2},
    };
    source_->add_folder("Elsewhere", "Elsewhere");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        start({inbox(), work()});
        auto id = source_->add_message(c.held_by, std::string(kMime) + c.name, message_meta());
        list(inbox(), entry(DataKind::Mail, id));
        list(work(), entry(DataKind::Mail, id));
        const std::string key = "mail:" + id;

        auto result = transfer_next();
        ASSERT_TRUE(result.has_value()) << result.error().fmt();
        EXPECT_EQ(state(key), "'verified'");
        auto messages = dest_->messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().folders, c.destination);
        EXPECT_EQ(number("SELECT count(*) FROM memberships WHERE item='" + key + "'"),
                  c.memberships);
    }
}

TEST_F(PlacementTest, UnreadableSourceFolderStopsTheCopyBeforeTheImport) {
    start({inbox(), work()});
    auto key = list_message({inbox(), work()});
    source_->fail_next("fetch_headers", ProviderError::network("Connection reset"));
    auto result = transfer_next();
    ASSERT_FALSE(result.has_value());
    const auto* step = result.error().get_if<JournalError::ProviderStep>();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->side, journal::Side::Source);
    EXPECT_EQ(dest_->call_count("import_message"), 0u);
    EXPECT_EQ(number("SELECT count(*) FROM memberships WHERE item='" + key + "'"), 2);
    EXPECT_EQ(attempt(), "<succeeded>");
}

}  // namespace
}  // namespace quillmere::migration::testing
