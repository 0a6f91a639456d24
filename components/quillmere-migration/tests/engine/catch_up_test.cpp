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
        return moved(expected_content(), "three", "Inbox/Work", "Inbox");
    }

    // `lines` with `subject`'s line naming folder `to` instead of `from` (nothing when `to` is
    // empty: the message is not there).
    static std::vector<std::string> moved(std::vector<std::string> lines,
                                          const std::string& subject, const std::string& from,
                                          const std::string& to) {
        const std::string head = "mail " + message_text(subject);
        std::erase_if(lines, [&](std::string& line) {
            if (!line.starts_with(head))
                return false;
            if (to.empty())
                return true;
            line.replace(line.find(" in " + from) + 4, from.size(), to);
            return false;
        });
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Runs `change` once, after the source answered the `n`th listing call of `folder`.
    void after_call(const std::string& folder, int n, std::function<void()> change) {
        auto calls = std::make_shared<int>(0);
        source->set_inventory_hook([=](const std::string& listed, std::size_t) {
            if (listed == folder && ++*calls == n)
                change();
        });
    }

    // The message moves to `folder` under a new id, as Exchange and IMAP move it.
    void move_with_new_id(const std::string& subject, const std::string& folder) {
        const std::string old = id_of(subject);
        contracts::model::MessageMeta meta;
        for (const auto& message : source->messages())
            if (message.id == old)
                meta = message.meta;
        source->remove_message(old);
        source->add_message({folder}, message_text(subject), meta);
    }
};

// Moves made while the catch-up round reads the folders (here: just after it read the Inbox,
// the first of two). With a change log each round asks every folder only for what changed
// since; the last folder is read too, and rounds go on until one finds nothing arrived or gone.
TEST_F(CatchUpTest, MoveDuringTheCatchUpRoundIsCopiedOnceWhereTheSourceHoldsIt) {
    struct Case {
        const char* name;
        bool change_log;
        std::function<void()> move;
        std::vector<std::string> content;
        std::size_t failed;
        // Listing calls: four pages of listing, then per round one per folder with a change
        // log, both folders whole (two pages each) without one.
        std::size_t listing_calls;
    };
    const auto nothing = [] {};
    const std::vector<Case> cases = {
        {"nothing moves: one round of changes", true, nothing, expected_content(), 0, 4 + 2},
        {"nothing moves, no change log: both folders read whole", false, nothing,
         expected_content(), 0, 4 + 4},
        {"into the last folder", true, [this] { source->refile_message(id_of("one"), {"work"}); },
         moved(expected_content(), "one", "Inbox", "Inbox/Work"), 0, 4 + 3 * 2},
        {"into a folder already read again", true,
         [this] { source->refile_message(id_of("three"), {"inbox"}); }, three_in_inbox(), 0,
         4 + 3 * 2},
        {"into a folder already read again, with a new id", true,
         [this] { move_with_new_id("three", "inbox"); }, three_in_inbox(), 0, 4 + 3 * 2},
        {"out of the selection, with a new id", true,
         [this] { move_with_new_id("one", "elsewhere"); },
         moved(expected_content(), "one", "Inbox", ""), 1, 4 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->add_folder("elsewhere", "Elsewhere");
        source->set_page_size(1);
        source->set_lists_identities(true);
        source->set_lists_changes(c.change_log);
        // Two listing pages each; the third call of the Inbox is the round's.
        after_call("inbox", 3, c.move);
        auto run = start();
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        EXPECT_EQ(report.failures.size(), c.failed);
        EXPECT_EQ(report.run.counts.verified, kItems - c.failed);
        EXPECT_EQ(report.run.counts.total, kItems);
        EXPECT_EQ(destination_content(), c.content);
        EXPECT_EQ(source->call_count("migration_inventory"), c.listing_calls);
        EXPECT_TRUE(ok(journal().notes(run)).empty());
    }
}

// A source that keeps changing ends the rounds after a fixed number, with a note naming the
// folder still changing; what the rounds found is copied.
TEST_F(CatchUpTest, RoundsEndWithANoteWhileAFolderKeepsChanging) {
    source->set_page_size(1);
    source->set_lists_changes(true);
    auto calls = std::make_shared<int>(0);
    // Each round's read of the Inbox files a new message in Work, read after it.
    source->set_inventory_hook([this, calls](const std::string& folder, std::size_t) {
        if (folder == "inbox" && ++*calls > 2)
            source->add_message({"work"}, message_text("late " + std::to_string(*calls)));
    });
    auto run = start();
    auto outcome = run_engine(run);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

    const std::uint64_t rounds = 4;
    auto report = ok(journal().report(run));
    EXPECT_EQ(report.run.state, journal::RunState::Completed);
    EXPECT_EQ(report.run.counts.verified, kItems + rounds);
    EXPECT_EQ(source->call_count("migration_inventory"), 4 + 2 * rounds);
    auto notes = ok(journal().notes(run));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes.front().find("\"Work\" still changed after 4 rounds"), std::string::npos)
        << notes.front();
}

// The changes cursor is kept in the journal: an attempt that ends on a failure of the round goes
// on, in the next, from the cursors the listing left, not from the folders' first pages.
TEST_F(CatchUpTest, ChangesCursorOutlivesAnAttempt) {
    source->set_page_size(1);
    source->set_lists_changes(true);
    after_call("work", 2, [this] {
        source->fail_next("migration_inventory", ProviderError::network("reset"));
    });
    auto run = start();
    EXPECT_EQ(run_to_rest(run), "completed");
    EXPECT_EQ(destination_content(), expected_content());
    // Four listing pages, the round's failed call, then one round of changes.
    EXPECT_EQ(source->call_count("migration_inventory"), 4 + 1 + 2);
}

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
