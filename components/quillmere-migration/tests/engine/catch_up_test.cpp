// Messages that move between two selected folders while the run lists them arrive once, where
// the source holds them at the end of the listing, in the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

class CatchUpTest : public RunFixture {
  protected:
    std::string id_of(const std::string& subject) const {
        for (const auto& message : source->messages())
            if (message.raw == message_text(subject))
                return message.id;
        ADD_FAILURE() << subject;
        return {};
    }

    // Once, after Work's page that ends at `offset` (pages of one reference: "two", then
    // "three"; Inbox was listed before Work).
    void after_work_page(std::size_t offset, std::function<void()> change) {
        auto done = std::make_shared<bool>(false);
        source->set_inventory_hook([=](const std::string& folder, std::size_t end) {
            if (folder == "work" && end == offset && !*done) {
                *done = true;
                change();
            }
        });
    }

    // What the destination holds when "three" ends in the Inbox.
    static std::vector<std::string> three_in_inbox() {
        auto lines = expected_content();
        for (auto& line : lines)
            if (line == "mail " + message_text("three") + " seen=1 in Inbox/Work #$label1")
                line = "mail " + message_text("three") + " seen=1 in Inbox #$label1";
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

TEST_F(CatchUpTest, MessageMovedIntoAFolderListedBeforeArrivesOnceThere) {
    struct Case {
        const char* name;
        std::size_t after;  // Work's page after which "three" moves to the Inbox
        bool new_id;
    };
    const std::vector<Case> cases = {
        {"before Work lists it, its id kept (Graph, JMAP, Gmail)", 1, false},
        {"before Work lists it, with a new id (Exchange, IMAP)", 1, true},
        {"after Work listed it, its id kept", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->set_page_size(1);
        const std::string three = id_of("three");
        after_work_page(c.after, [this, three, new_id = c.new_id] {
            if (!new_id) {
                source->refile_message(three, {"inbox"});
                return;
            }
            contracts::model::MessageMeta meta;
            for (const auto& message : source->messages())
                if (message.id == three)
                    meta = message.meta;
            source->remove_message(three);
            source->add_message({"inbox"}, message_text("three"), meta);
        });
        auto run = start();
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        EXPECT_EQ(report.run.state, journal::RunState::Completed);
        EXPECT_EQ(report.run.counts.verified, kItems);
        EXPECT_TRUE(report.failures.empty());
        EXPECT_EQ(destination_content(), three_in_inbox());
    }
}

// A message Work listed that then moves to the Inbox under a new id is copied there under the
// new one; its old id fails the read. Where the source names what a move keeps, that failure is
// the same message copied and not reported; otherwise, and for a message that really left the
// source, the old id stays failed with the read's reason.
TEST_F(CatchUpTest, OldIdOfAMessageMovedAfterItsListingIsNotAlsoFailed) {
    struct Case {
        const char* name;
        bool identities;
        bool deleted;  // deleted rather than moved
        std::size_t failed;
    };
    const std::vector<Case> cases = {
        {"moved, the listing names what a move keeps (Exchange)", true, false, 0},
        {"moved, nothing names it across the move", false, false, 1},
        {"deleted, the listing names it", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->set_page_size(1);
        source->set_lists_identities(c.identities);
        const std::string three = id_of("three");
        after_work_page(2, [this, three, deleted = c.deleted] {
            contracts::model::MessageMeta meta;
            for (const auto& message : source->messages())
                if (message.id == three)
                    meta = message.meta;
            source->remove_message(three);
            if (!deleted)
                source->add_message({"inbox"}, message_text("three"), meta);
        });
        auto run = start();
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        EXPECT_EQ(report.run.state,
                  c.failed ? journal::RunState::CompletedWithErrors : journal::RunState::Completed);
        ASSERT_EQ(report.failures.size(), c.failed);
        if (c.failed) {
            const std::string reason = report.failures.front().reason;
            EXPECT_TRUE(reason.starts_with(
                "not found: deleted or moved out of the selected folders at the source"))
                << reason;
            // Named by its listing where the source lists what names it.
            EXPECT_EQ(
                reason.find("(\"three\", from ann@example.test, received ") != std::string::npos,
                c.identities)
                << reason;
        }
        EXPECT_EQ(report.run.counts.verified, c.deleted ? kItems - 1 : kItems);
        EXPECT_EQ(report.run.counts.total, report.run.counts.verified + c.failed);
        if (!c.deleted) {
            EXPECT_EQ(destination_content(), three_in_inbox());
        }
    }
}

// A folder that cannot be listed again is named in the report, and the run goes on; one whose
// server is away for a moment is listed again once the run resumes.
TEST_F(CatchUpTest, FolderThatCannotBeListedAgainIsNamedAndTheRunGoesOn) {
    struct Case {
        const char* name;
        ProviderError error;
        bool noted;
        bool three_arrives;
    };
    const std::vector<Case> cases = {
        {"refused", ProviderError::unsupported("Listing"), true, false},
        {"network", ProviderError::network("reset"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->set_page_size(1);
        const std::string three = id_of("three");
        // "three" moves after Work's first page; the listing call after Work's last page, the
        // Inbox's again, fails.
        auto pages = std::make_shared<int>(0);
        source->set_inventory_hook(
            [this, three, pages, error = c.error](const std::string& folder, std::size_t) {
                if (folder != "work")
                    return;
                if (++*pages == 1)
                    source->refile_message(three, {"inbox"});
                else if (*pages == 2)
                    source->fail_next("migration_inventory", error);
            });
        auto run = start();
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        auto report = ok(journal().report(run));
        auto notes = ok(journal().notes(run));
        EXPECT_EQ(report.run.state, journal::RunState::Completed);
        EXPECT_EQ(notes.size(), c.noted ? 1u : 0u);
        if (c.noted && !notes.empty()) {
            EXPECT_NE(notes.front().find("\"Inbox\" could not be listed again"), std::string::npos)
                << notes.front();
        }
        const bool arrived = destination_content() == three_in_inbox();
        EXPECT_EQ(arrived, c.three_arrives);
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
