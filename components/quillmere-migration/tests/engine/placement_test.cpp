// A message that two source folders listed: copied where the source holds it when its copy
// starts, so a message moved between the listings of two folders lands once.
#include "engine/transfer_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::provider::ProviderError;

class PlacementTest : public TransferTest {};

// Held by none of the folders that listed it, a message goes to one folder only: the selected
// folder that holds it now, else the one that listed it last, with a note; never to both.
TEST_F(PlacementTest, MessageListedByTwoFoldersGoesWhereTheSourceHoldsIt) {
    struct Case {
        std::string name;
        std::vector<std::string> held_by;  // source folders holding it when the copy starts
        bool listed_by_work_first;
        std::vector<std::string> destination;
        std::int64_t memberships;
        bool noted;
    };
    const std::vector<Case> cases = {
        {"moved to Work after the Inbox listing", {"Work"}, false, {"dst-work"}, 1, false},
        {"moved to Inbox after the Work listing", {"INBOX"}, false, {"dst-inbox"}, 1, false},
        {"held by both, as a labelled message is",
         {"INBOX", "Work"},
         false,
         {"dst-inbox", "dst-work"},
         2,
         false},
        {"moved on to a selected folder listed before it arrived",
         {"Box3"},
         false,
         {"dst-box3"},
         1,
         false},
        {"moved out of the selection, Work listed it last",
         {"Elsewhere"},
         false,
         {"dst-work"},
         1,
         true},
        {"moved out of the selection, Inbox listed it last",
         {"Elsewhere"},
         true,
         {"dst-inbox"},
         1,
         true},
    };
    source_->set_locates_messages(true);
    source_->add_folder("Elsewhere", "Elsewhere");
    source_->add_folder("Box3", "Box3");
    dest_->add_folder("dst-box3", "Box3");
    const auto box3 = mail("Box3", ref(2, "dst-box3"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        start({inbox(), work(), box3});
        auto id = source_->add_message(c.held_by, std::string(kMime) + c.name, message_meta());
        list(c.listed_by_work_first ? work() : inbox(), entry(DataKind::Mail, id));
        list(c.listed_by_work_first ? inbox() : work(), entry(DataKind::Mail, id));
        ok(journal().store_inventory_page(run_, box3.key, box3.name, {}, std::nullopt));
        const std::string key = "mail:" + id;

        auto result = transfer_next();
        ASSERT_TRUE(result.has_value()) << result.error().fmt();
        EXPECT_EQ(state(key), "'verified'");
        auto messages = dest_->messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().folders, c.destination);
        EXPECT_EQ(number("SELECT count(*) FROM memberships WHERE item='" + key + "'"),
                  c.memberships);
        auto notes = ok(journal().notes(run_));
        ASSERT_EQ(notes.size(), c.noted ? 1u : 0u);
        if (c.noted) {
            const auto& kept = c.listed_by_work_first ? "\"INBOX\"" : "\"Work\"";
            EXPECT_NE(notes.front().find(std::string("placed in ") + kept), std::string::npos)
                << notes.front();
            EXPECT_NE(notes.front().find("(\"Quarterly report\", received 20"), std::string::npos)
                << notes.front();
            EXPECT_EQ(notes.front().find(id), std::string::npos) << notes.front();
            EXPECT_NE(notes.front().find("but in \"Elsewhere\""), std::string::npos)
                << notes.front();
        }
    }
}

// A message listed in one folder that left it before its copy, at a source that locates a
// message by its id: followed to the selected folder that holds it now, else copied where it
// was listed with a note naming both folders; one held nowhere is not found.
TEST_F(PlacementTest, MessageThatLeftItsOnlyFolderIsFollowedOrNoted) {
    struct Case {
        std::string name;
        std::vector<std::string> held_by;  // empty: deleted before its copy
        std::vector<std::string> destination;
        std::optional<std::string> noted_folder;
    };
    const std::vector<Case> cases = {
        {"still in Inbox", {"INBOX"}, {"dst-inbox"}, std::nullopt},
        {"moved to Work, listed before it arrived", {"Work"}, {"dst-work"}, std::nullopt},
        {"moved out of the selection", {"Archive/2024"}, {"dst-inbox"}, "Old mail/2024"},
        // Later's listing, still to come, follows the copy there: nothing to tell yet.
        {"moved to a selected folder not listed yet", {"Later"}, {"dst-inbox"}, std::nullopt},
        {"deleted", {}, {}, std::nullopt},
    };
    source_->set_locates_messages(true);
    source_->add_folder("Old mail", "Old mail");
    source_->add_folder("Archive/2024", "2024", "Old mail");
    source_->add_folder("Later", "Later");
    dest_->add_folder("dst-later", "Later");
    const auto later = mail("Later", ref(2, "dst-later"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        start({inbox(), work(), later});
        auto id =
            source_->add_message(c.held_by.empty() ? std::vector<std::string>{"INBOX"} : c.held_by,
                                 std::string(kMime) + c.name, message_meta());
        list(inbox(), entry(DataKind::Mail, id));
        ok(journal().store_inventory_page(run_, work().key, work().name, {}, std::nullopt));
        if (c.held_by.empty())
            source_->remove_message(id);
        const std::size_t before = dest_->messages().size();

        auto result = transfer_next();
        auto notes = ok(journal().notes(run_));
        if (c.destination.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(dest_->messages().size(), before);
            EXPECT_TRUE(notes.empty());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().fmt();
        EXPECT_EQ(state("mail:" + id), "'verified'");
        auto messages = dest_->messages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().folders, c.destination);
        ASSERT_EQ(notes.size(), c.noted_folder ? 1u : 0u);
        if (c.noted_folder) {
            const std::vector<std::string> named_all = {
                "\"INBOX\"",
                "in \"" + *c.noted_folder +
                    "\", outside the selected folders, when "
                    "its copy began",
                "(\"Quarterly report\", received 20", "copied into \"INBOX\""};
            for (const auto& named : named_all)
                EXPECT_NE(notes.front().find(named), std::string::npos)
                    << named << " in " << notes.front();
            EXPECT_EQ(notes.front().find(id), std::string::npos) << notes.front();
        }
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
