// Messages that move between two selected folders while the run lists them arrive once, where
// the source holds them at the end of the listing, in the same run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/migration/testing/crash_point.hpp"
#include "run_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

class CatchUpTest : public RunFixture {
  protected:
    // After a stop: the crash points gone, a fresh journal handle carries `run` on to its rest.
    std::string resume_stopped(const std::string& run) {
        journal::set_probe(journal(), nullptr);
        source->set_crash_point(nullptr);
        destination->set_crash_point(nullptr);
        reopen();
        return run_to_rest(run);
    }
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

    contracts::model::MessageMeta meta_of(const std::string& subject) const {
        for (const auto& message : source->messages())
            if (message.raw == message_text(subject))
                return message.meta;
        ADD_FAILURE() << subject;
        return {};
    }

    // A run of the Inbox and Work only.
    std::string start_mail() {
        return create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                            collection(model::DataKind::Mail, "work", "Work", std::nullopt)}));
    }

    // A source whose Work changes in every round: each of the four rounds' reads of the Inbox
    // (its third to sixth listing calls) files a new message in Work, so the rounds go on to the
    // last one while the Inbox stays settled; a later read of the Inbox files none, as no read of
    // Work follows it. `each` runs after every listing call, with the folder and how many calls
    // it had.
    void keep_work_changing(std::function<void(const std::string&, int)> each = nullptr) {
        source->set_page_size(1);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        auto calls = std::make_shared<std::map<std::string, int>>();
        source->set_inventory_hook([this, calls, each](const std::string& folder, std::size_t) {
            const int n = ++(*calls)[folder];
            if (folder == "inbox" && n > 2 && n <= 6)
                source->add_message({"work"}, message_text("late " + std::to_string(n)));
            if (each)
                each(folder, n);
        });
    }

    // A run of the Inbox, Work and Elsewhere (read first in each round), with "one" in the Inbox,
    // and in Elsewhere too when `one_there`.
    std::string start_with_elsewhere(bool one_there = true) {
        source->add_folder("elsewhere", "Elsewhere");
        if (one_there)
            source->refile_message(id_of("one"), {"inbox", "elsewhere"});
        return create(
            plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                  collection(model::DataKind::Mail, "work", "Work", std::nullopt),
                  collection(model::DataKind::Mail, "elsewhere", "Elsewhere", std::nullopt)}));
    }

    // source_mail(), with what the source holds in Elsewhere too when `with_elsewhere` (a run
    // of start_with_elsewhere).
    std::vector<std::string> held_at_source(bool with_elsewhere) const {
        auto lines = source_mail();
        if (with_elsewhere)
            for (const auto& message : source->messages())
                if (std::ranges::find(message.folders, "elsewhere") != message.folders.end())
                    lines.push_back(message.raw + " in Elsewhere");
        std::ranges::sort(lines);
        return lines;
    }

    // In how many destination folders the copy of `subject` is.
    std::size_t copies_of(const std::string& subject) const {
        std::size_t n = 0;
        for (const auto& message : destination->messages())
            if (message.raw == message_text(subject))
                n += message.folders.size();
        return n;
    }

    bool at_destination(const std::string& raw) const {
        const auto held = destination->messages();
        return std::ranges::any_of(held, [&](const auto& message) { return message.raw == raw; });
    }

    // "<bytes> in <folder path>" for each message the source holds in the Inbox or Work (as its
    // copy is placed), sorted.
    std::vector<std::string> source_mail() const {
        std::vector<std::string> lines;
        for (const auto& message : source->messages())
            for (const auto& folder : message.folders)
                if (folder == "inbox" || folder == "work")
                    lines.push_back(message.raw + " in " +
                                    (folder == "inbox" ? "Inbox" : "Inbox/Work"));
        std::ranges::sort(lines);
        return lines;
    }
};

// The message `subject` with another body of the same size: the same Message-ID, arrival, size,
// subject and sender, so that only its digest tells it apart.
std::string look_alike_of(const std::string& subject) {
    std::string raw = message_text(subject);
    raw[raw.find("Body of ") + 8] = '1';
    return raw;
}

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
        // The copy waits for the folders still changing: the rounds list it under its new id
        // before its old one is read.
        {"into a folder already read again, with a new id", true,
         [this] { move_with_new_id("three", "inbox"); }, three_in_inbox(), 0, 4 + 3 * 2},
        // Not found after the rounds: every folder is read once more before it is read again,
        // and, not found again, its folder listed once to tell whether it still lists it.
        {"out of the selection, with a new id", true,
         [this] { move_with_new_id("one", "elsewhere"); },
         moved(expected_content(), "one", "Inbox", ""), 1, 4 + 2 + 2 * 2 + 1},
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

// A message moved twice while the run lists the folders (Work to the Inbox, then on to a third
// folder or back to Work) arrives once where the source holds it at the end, and none of its
// ids is reported failed: its first ids leave the run for its last, whichever is decided first
// (the middle one comes first in the copy's order). One without a Message-ID is copied the same
// way, a note naming the folders each id left, as nothing but its unread bytes tells it from
// another.
TEST_F(CatchUpTest, MessageMovedTwiceArrivesOnceAndIsNotFailed) {
    struct Case {
        const char* name;
        bool new_id;
        const char* last;  // the folder the second move takes it to
        bool message_id = true;
    };
    const std::vector<Case> cases = {
        {"new ids, on to Elsewhere (Exchange, IMAP)", true, "elsewhere"},
        {"new ids, back to Work", true, "work"},
        {"ids kept, on to Elsewhere (Graph, JMAP, Gmail)", false, "elsewhere"},
        {"ids kept, back to Work", false, "work"},
        {"new ids, without a Message-ID", true, "elsewhere", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->add_folder("elsewhere", "Elsewhere");
        source->set_page_size(1);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        std::string raw = message_text("three");
        if (!c.message_id) {
            const std::string moving = id_of("three");
            const auto meta = meta_of("three");
            raw.erase(raw.find("Message-ID:"), raw.find("\r\n\r\n") - raw.find("Message-ID:") + 2);
            source->remove_message(moving);
            source->add_message({"work"}, raw, meta);
        }
        const auto move = [this, raw, new_id = c.new_id](const std::string& to) {
            for (const auto& message : source->messages()) {
                if (message.raw != raw)
                    continue;
                if (!new_id) {
                    source->refile_message(message.id, {to});
                    return;
                }
                const auto meta = message.meta;
                const auto id = message.id;
                source->remove_message(id);
                source->add_message({to}, raw, meta);
                return;
            }
        };
        // Once Work's listing ended, to the Inbox; once the first round listed it there, on.
        auto calls = std::make_shared<std::map<std::string, int>>();
        source->set_inventory_hook(
            [calls, move, last = std::string(c.last)](const std::string& folder, std::size_t) {
                const int n = ++(*calls)[folder];
                if (folder == "work" && n == 2)
                    move("inbox");
                if (folder == "inbox" && n == 3)
                    move(last);
            });
        auto run = create(
            plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                  collection(model::DataKind::Mail, "work", "Work", std::nullopt),
                  collection(model::DataKind::Mail, "elsewhere", "Elsewhere", std::nullopt)}));
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        EXPECT_EQ(report.run.state, journal::RunState::Completed);
        EXPECT_TRUE(report.failures.empty())
            << report.failures.front().source_id << ": " << report.failures.front().reason;
        EXPECT_EQ(report.run.counts.total, 3u);
        EXPECT_EQ(report.run.counts.verified, 3u);
        EXPECT_EQ(placed_mail(), held_at_source(true));
        EXPECT_EQ(destination->copies(), 3u);
        EXPECT_EQ(ok(journal().notes(run)).size(), c.new_id && !c.message_id ? 2u : 0u);
    }
}

// A message moved after the rounds ended (under a new id, into a folder they found settled) is
// not found under its old id by the copy: the folders are read again once all else is copied,
// and it arrives where it went. One deleted then is still named failed, after that second look.
TEST_F(CatchUpTest, MessageMovedAfterTheRoundsIntoASettledFolderArrives) {
    struct Case {
        const char* name;
        bool change_log;
        bool deleted;
        // Four pages of listing, one round that finds nothing, then the rounds read again; one
        // deleted, not found again, has its folder (one page now) listed once.
        std::size_t listing_calls;
    };
    const std::vector<Case> cases = {
        {"moved, with a change log", true, false, 4 + 2 + 2 * 2},
        {"moved, every folder read whole", false, false, 4 + 4 + 2 * 4},
        {"deleted", true, true, 4 + 2 + 2 * 2 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->set_page_size(1);
        source->set_lists_changes(c.change_log);
        source->set_lists_identities(true);
        const std::string three = id_of("three");
        // After the first round's read of Work, the last read of the rounds.
        const int last_read = c.change_log ? 3 : 4;
        after_call("work", last_read, [this, three, deleted = c.deleted] {
            if (deleted)
                source->remove_message(three);
            else
                move_with_new_id("three", "inbox");
        });
        auto run = start_mail();
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        EXPECT_EQ(report.run.state, c.deleted ? journal::RunState::CompletedWithErrors
                                              : journal::RunState::Completed);
        ASSERT_EQ(report.failures.size(), c.deleted ? 1u : 0u);
        if (c.deleted) {
            EXPECT_EQ(report.failures.front().source_id, three);
        }
        EXPECT_EQ(report.run.counts.verified, c.deleted ? 2u : 3u);
        EXPECT_EQ(placed_mail(), source_mail());
        EXPECT_EQ(source->call_count("migration_inventory"), c.listing_calls);
    }
}

// A run of one folder has its rounds too: a message that arrives in it as its listing ends is
// listed by them and copied.
TEST_F(CatchUpTest, OneFolderRunListsWhatArrivedDuringItsListing) {
    for (const bool change_log : {true, false}) {
        SCOPED_TRACE(change_log ? "with a change log" : "read whole");
        reset();
        source->set_page_size(1);
        source->set_lists_changes(change_log);
        after_call("inbox", 2, [this] { source->add_message({"inbox"}, message_text("late")); });
        auto run =
            create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt)}));
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        EXPECT_EQ(report.run.state, journal::RunState::Completed);
        EXPECT_TRUE(report.failures.empty());
        EXPECT_EQ(report.run.counts.verified, 3u);
        std::vector<std::string> inbox;
        for (const auto& message : source->messages_in("inbox"))
            inbox.push_back(message.raw + " in Inbox");
        std::ranges::sort(inbox);
        EXPECT_EQ(placed_mail(), inbox);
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
    // The Inbox, read before Work in the last round, is read once more after it.
    EXPECT_EQ(source->call_count("migration_inventory"), 4 + 2 * rounds + 1);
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

// The rounds read every folder again while the copy of the folders they found settled goes on:
// the Inbox, which no round finds changed, is copied before the rounds end, Work (changed in
// every round, and the home of "two" as well) only after them.
TEST_F(CatchUpTest, SettledFolderIsCopiedWhileTheRoundsGoOn) {
    // What the destination held at each of Work's listing calls: "one", "two", "three".
    std::vector<std::string> held;
    keep_work_changing([&](const std::string& folder, int) {
        if (folder != "work")
            return;
        std::string line;
        for (const char* subject : {"one", "two", "three"})
            line += at_destination(message_text(subject)) ? "1" : "0";
        held.push_back(line);
    });
    auto run = start_mail();
    auto outcome = run_engine(run);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

    // Two pages of listing, then one read in each of the four rounds.
    ASSERT_EQ(held.size(), 2u + 4u);
    EXPECT_EQ(held[0], "000");
    EXPECT_EQ(held[1], "000");
    EXPECT_EQ(held.back(), "100");
    auto report = ok(journal().report(run));
    EXPECT_EQ(report.run.state, journal::RunState::Completed);
    EXPECT_EQ(report.run.counts.verified, 3u + 4u);
    EXPECT_EQ(placed_mail(), source_mail());
    EXPECT_EQ(ok(journal().notes(run)).size(), 1u);
}

// A message of a settled folder copied while the rounds go on, then changed at the source, is
// listed by a later round in Work. Moved (under a new id or its own), it keeps its one copy,
// which follows it; filed in Work as well, its copy is there too; a look-alike whose bytes
// differ, or a second message of the same bytes while the first stays, is copied as a message
// of its own. One in two folders whose labels change (filed in Work, taken out of one or both)
// has its copy in exactly the folders that hold it at the end.
TEST_F(CatchUpTest, MessageChangedAfterItsCopyLandsOnceWhereTheSourceHoldsIt) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::uint64_t items;
        std::size_t moves;
        // "one" starts in the Inbox and Elsewhere, both selected.
        bool with_elsewhere = false;
    };
    const auto labels = [this](std::vector<std::string> folders) {
        return [this, folders] { source->refile_message(id_of("one"), folders); };
    };
    const std::vector<Case> cases = {
        {"moved to Work", [this] { move_with_new_id("one", "work"); }, 3 + 4, 1},
        {"moved to Work, its id kept", [this] { source->refile_message(id_of("one"), {"work"}); },
         3 + 4, 1},
        {"filed in Work as well, its id kept",
         [this] {
             source->refile_message(id_of("one"), {"inbox", "work"});
         },
         3 + 4, 0},
        {"moved out of the selection, a look-alike of other bytes arrives in Work",
         [this] {
             const auto meta = meta_of("one");
             move_with_new_id("one", "elsewhere");
             source->add_message({"work"}, look_alike_of("one"), meta);
         },
         4 + 4, 0},
        {"held in Work as well, under a second id",
         [this] { source->add_message({"work"}, message_text("one"), meta_of("one")); }, 4 + 4, 0},
        {"filed in Work, taken out of the Inbox, still in Elsewhere", labels({"elsewhere", "work"}),
         3 + 4, 1, true},
        {"filed in Work, taken out of the Inbox and Elsewhere", labels({"work"}), 3 + 4, 1, true},
        {"filed in Work as well, still in the Inbox and Elsewhere",
         labels({"inbox", "elsewhere", "work"}), 3 + 4, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        destination->set_recognises_copies(false);
        auto changed = std::make_shared<bool>(false);
        keep_work_changing([&, changed](const std::string&, int) {
            if (!*changed && at_destination(message_text("one"))) {
                *changed = true;
                c.change();
            }
        });
        if (!c.with_elsewhere)
            source->add_folder("elsewhere", "Elsewhere");
        auto run = c.with_elsewhere ? start_with_elsewhere() : start_mail();
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        EXPECT_TRUE(*changed);
        auto report = ok(journal().report(run));
        EXPECT_EQ(report.run.state, journal::RunState::Completed);
        EXPECT_TRUE(report.failures.empty());
        EXPECT_EQ(report.run.counts.total, c.items);
        EXPECT_EQ(report.run.counts.verified, c.items);
        // What left the selection after its copy keeps that copy where it was.
        auto expected = held_at_source(c.with_elsewhere);
        if (c.moves == 0 && std::string(c.name).starts_with("moved out"))
            expected.push_back(message_text("one") + " in Inbox");
        std::ranges::sort(expected);
        EXPECT_EQ(placed_mail(), expected);
        EXPECT_EQ(destination->copies(), c.items);
        EXPECT_EQ(destination->call_count("amend_folders"), c.moves);
    }
}

// A copy changed after its import keeps every folder and keyword the run did not decide for it:
// on a destination that keeps identical bytes once, a message also held under a second id in
// another selected folder keeps that folder when the first moves; a copy the user filed at the
// destination keeps that filing; an import in doubt whose copy another message shares leaves
// the folder it went to, and keeps the other's. Each is read against the source.
TEST_F(CatchUpTest, CopyThatFollowsTheSourceKeepsWhatTheRunDidNotWrite) {
    struct Case {
        const char* name;
        // A second message of the same bytes in Elsewhere, under an id of its own.
        bool twin;
        // The user files the copy in the destination's "Keep" as soon as it arrived.
        bool filed_by_user;
        // The import of "one" is in doubt (its answer lost) when it moves.
        bool in_doubt;
        bool new_id;
    };
    const std::vector<Case> cases = {
        {"moved out of one of two folders, its id kept", true, false, false, false},
        {"moved after the user filed it, under a new id", false, true, false, true},
        {"moved after the user filed it, its id kept", false, true, false, false},
        {"moved while its import is in doubt, its copy shared", true, false, true, false},
    };
    // Folder names and keywords of each copy of "one"'s bytes, sorted.
    const auto held = [](const FakeAccount& account, std::vector<std::string> extra) {
        const auto folders = account.folders();
        std::vector<std::string> lines;
        std::vector<std::string> in = std::move(extra);
        std::vector<std::string> keywords;
        for (const auto& message : account.messages()) {
            if (message.raw != message_text("one"))
                continue;
            for (const auto& id : message.folders) {
                auto f = std::ranges::find_if(
                    folders, [&](const auto& folder) { return folder.remote.remote_id == id; });
                in.push_back(f == folders.end() ? "?" : f->name);
            }
            for (const auto& keyword : message.meta.keywords)
                if (std::ranges::find(keywords, keyword) == keywords.end())
                    keywords.push_back(keyword);
        }
        std::ranges::sort(in);
        std::ranges::sort(keywords);
        for (const auto& keyword : keywords)
            in.push_back("#" + keyword);
        return in;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        destination->set_one_copy_per_bytes(true);
        destination->add_folder("d-keep", "Keep");
        if (c.in_doubt) {
            destination->lose_answer("import_message");
            destination->fail_next("migration_inventory", ProviderError::network("reset"), 3);
        }
        auto changed = std::make_shared<bool>(false);
        // Once the copy arrived, with its twin's folder too where there is one.
        const auto arrived = [this, twin = c.twin] {
            for (const auto& message : destination->messages())
                if (message.raw == message_text("one"))
                    return message.folders.size() >= (twin ? 2u : 1u);
            return false;
        };
        keep_work_changing([&, changed, arrived](const std::string&, int) {
            if (*changed || !arrived())
                return;
            *changed = true;
            if (c.filed_by_user)
                for (const auto& message : destination->messages())
                    if (message.raw == message_text("one")) {
                        auto folders = message.folders;
                        folders.push_back("d-keep");
                        destination->refile_message(message.id, folders);
                    }
            if (c.new_id)
                move_with_new_id("one", "work");
            else
                source->refile_message(id_of("one"), {"work"});
        });
        source->add_folder("elsewhere", "Elsewhere");
        if (c.twin)
            source->add_message({"elsewhere"}, message_text("one"), meta_of("one"));
        auto run = create(
            plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                  collection(model::DataKind::Mail, "work", "Work", std::nullopt),
                  collection(model::DataKind::Mail, "elsewhere", "Elsewhere", std::nullopt)}));
        EXPECT_EQ(run_to_rest(run), "completed");

        EXPECT_TRUE(*changed);
        auto report = ok(journal().report(run));
        EXPECT_TRUE(report.failures.empty());
        EXPECT_EQ(report.run.counts.verified, report.run.counts.total);
        const auto one = destination->messages();
        EXPECT_EQ(std::ranges::count_if(
                      one, [](const auto& message) { return message.raw == message_text("one"); }),
                  1);
        std::vector<std::string> filed;
        if (c.filed_by_user)
            filed.push_back("Keep");
        EXPECT_EQ(held(*destination, {}), held(*source, filed));
    }
}

// A copy the user moves to the destination's Trash while the run goes on stays there when its
// message moves at the source afterwards: the copy's refile leaves it be, nothing fails, and the
// report tells it.
TEST_F(CatchUpTest, CopyTheUserPutInTheTrashIsNotFiledBackWhenItsMessageMoves) {
    for (const bool new_id : {false, true}) {
        SCOPED_TRACE(new_id ? "moved under a new id" : "moved, its id kept");
        reset();
        destination->set_recognises_copies(false);
        destination->add_folder("d-trash", "Trash", std::nullopt,
                                contracts::model::FolderRole::Trash);
        auto changed = std::make_shared<bool>(false);
        keep_work_changing([this, changed, new_id](const std::string&, int) {
            if (*changed)
                return;
            for (const auto& message : destination->messages())
                if (message.raw == message_text("one")) {
                    *changed = true;
                    destination->refile_message(message.id, {"d-trash"});
                    if (new_id)
                        move_with_new_id("one", "work");
                    else
                        source->refile_message(id_of("one"), {"work"});
                }
        });
        auto run = start_mail();
        EXPECT_EQ(run_to_rest(run), "completed");

        EXPECT_TRUE(*changed);
        auto report = ok(journal().report(run));
        EXPECT_TRUE(report.failures.empty());
        EXPECT_EQ(report.run.counts.verified, report.run.counts.total);
        std::vector<std::vector<std::string>> held;
        for (const auto& message : destination->messages())
            if (message.raw == message_text("one"))
                held.push_back(message.folders);
        EXPECT_EQ(held, (std::vector<std::vector<std::string>>{{"d-trash"}}));
        EXPECT_THAT(report.notes,
                    ::testing::Contains(::testing::HasSubstr(
                        "was deleted at the destination: it is in the destination's Trash")));
        // Once, whichever row holds the copy at the end.
        EXPECT_THAT(report.notes,
                    ::testing::Contains("1 copy this program made was deleted at the destination "
                                        "and stays in its Trash."));
    }
}

// From Gmail a label is a folder and a keyword at once: a copy the source relabels after its
// import moves with the label and takes the new label's keyword and drops the old one's in the
// same write, wherever the folders go.
TEST_F(CatchUpTest, CopyRelabelledAtGmailTakesTheKeywordsOfItsLabels) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        std::vector<std::string> held;
    };
    const std::vector<Case> cases = {
        {"Inbox to a label", "inbox", "Label_7", {"Tricky", "#Tricky"}},
        {"a label to Inbox", "Label_7", "inbox", {"Inbox"}},
        // Listed there alone, it keeps its labels.
        {"a label to the Trash", "Label_7", "TRASH", {"Trash", "#Tricky"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source = std::make_shared<FakeAccount>(local_id(1), contracts::model::AccountKind::Gmail);
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        source->add_folder("Label_7", "Tricky");
        source->add_folder("Label_0", "Busy");
        source->add_folder("TRASH", "Trash", std::nullopt, contracts::model::FolderRole::Trash);
        const auto labels_of = [](const std::string& folder) {
            return folder == "Label_7" || folder == "TRASH" ? std::vector<std::string>{"Tricky"}
                                                            : std::vector<std::string>{};
        };
        contracts::model::MessageMeta meta;
        meta.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
        meta.keywords = labels_of(c.from);
        const auto id = source->add_message({c.from}, message_text("one"), meta);
        source->set_page_size(1);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        source->set_locates_messages(true);
        auto changed = std::make_shared<bool>(false);
        auto calls = std::make_shared<std::map<std::string, int>>();
        source->set_inventory_hook([&, changed, calls](const std::string&, std::size_t) {
            // Busy keeps changing (each listing call adds to it, eight in all), so the rounds go
            // on past the copy of the settled Inbox and Tricky.
            if (++(*calls)["all"] <= 8) {
                contracts::model::MessageMeta late = meta;
                late.keywords = {"Busy"};
                source->add_message({"Label_0"},
                                    message_text("late " + std::to_string((*calls)["all"])), late);
            }
            const bool copied = std::ranges::any_of(destination->messages(), [](const auto& m) {
                return m.raw == message_text("one");
            });
            if (*changed || !copied)
                return;
            *changed = true;
            source->refile_message(id, {c.to});
            source->set_message_keywords(id, labels_of(c.to));
        });
        auto run =
            create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                         collection(model::DataKind::Mail, "Label_7", "Tricky", std::nullopt),
                         collection(model::DataKind::Mail, "Label_0", "Busy", std::nullopt),
                         collection(model::DataKind::Mail, "TRASH", "Trash", std::nullopt)}));
        EXPECT_EQ(run_to_rest(run), "completed");
        EXPECT_TRUE(*changed);
        expect_every_item_verified(run);

        EXPECT_EQ(placement_of("one"), c.held);
    }
}

// A folder a round found settled is read again while any selected folder still changes: a
// message of Work (not yet copied, Work still changing) that moves into the settled Inbox after
// the Inbox's read arrives once, there, and is not failed under the id it was listed by; so it
// does once the rounds have ended on their bound, or with nothing left changing (its copy then
// finds where it went). Sources whose moves give new ids (Exchange, IMAP), and those whose ids
// stay, that locate a message by its id (Graph, Gmail) or not (JMAP).
TEST_F(CatchUpTest, MoveIntoAFolderFoundSettledArrivesOnce) {
    enum class Moment { WhileWorkChanges, InTheLastRound, AfterTheRounds };
    struct Case {
        const char* name;
        bool new_id;
        bool locates;
        Moment moment;
    };
    const std::vector<Case> cases = {
        {"new id, Work still changing", true, false, Moment::WhileWorkChanges},
        {"id kept, located, Work still changing", false, true, Moment::WhileWorkChanges},
        {"id kept, not located, Work still changing", false, false, Moment::WhileWorkChanges},
        {"new id, in the last round", true, false, Moment::InTheLastRound},
        {"id kept, located, in the last round", false, true, Moment::InTheLastRound},
        {"id kept, not located, in the last round", false, false, Moment::InTheLastRound},
        {"id kept, located, after the rounds", false, true, Moment::AfterTheRounds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->set_locates_messages(c.locates);
        const auto move = [this, new_id = c.new_id] {
            if (new_id)
                move_with_new_id("three", "inbox");
            else
                source->refile_message(id_of("three"), {"inbox"});
        };
        auto moved = std::make_shared<bool>(false);
        if (c.moment == Moment::AfterTheRounds) {
            source->set_page_size(1);
            source->set_lists_changes(true);
            source->set_lists_identities(true);
            // Two listing pages each; the first round finds nothing, and Work's read ends it.
            after_call("work", 3, [moved, move] {
                *moved = true;
                move();
            });
        } else {
            // The Inbox's reads of the rounds are its third call on (the last, of four rounds at
            // most, its sixth); each files a new message in Work, so Work changes in every round
            // while the Inbox stays settled.
            const int read = c.moment == Moment::WhileWorkChanges ? 4 : 6;
            keep_work_changing([moved, move, read](const std::string& folder, int n) {
                if (folder == "inbox" && n == read) {
                    *moved = true;
                    move();
                }
            });
        }
        auto run = start_mail();
        EXPECT_EQ(run_to_rest(run), "completed");

        EXPECT_TRUE(*moved);
        expect_every_item_verified(run);
        EXPECT_EQ(copies_of("three"), 1u);
        EXPECT_EQ(placed_mail(), source_mail());
    }
}

// A message copied while the rounds go on that moves, as they end on their bound, into a folder
// the last round read before the folder still changing, after that read: nothing read later in
// that round lists it there, so those folders are read once more and its copy follows it, under
// a new id or its id kept, whether or not the source locates it by that id.
TEST_F(CatchUpTest, CopyMovedIntoAFolderReadEarlierInTheLastRoundFollows) {
    struct Case {
        const char* name;
        bool new_id;
        bool locates;
    };
    const std::vector<Case> cases = {
        {"new id", true, false},
        {"id kept, located", false, true},
        {"id kept, not located", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->set_locates_messages(c.locates);
        auto copied = std::make_shared<bool>(false);
        // Elsewhere, empty, is listed in one call and read first in each round: its fifth call is
        // the last round's read. "one" leaves the Inbox (settled, read after it) for it then.
        keep_work_changing([this, copied, new_id = c.new_id](const std::string& folder, int n) {
            if (folder != "elsewhere" || n != 5)
                return;
            *copied = at_destination(message_text("one"));
            if (new_id)
                move_with_new_id("one", "elsewhere");
            else
                source->refile_message(id_of("one"), {"elsewhere"});
        });
        auto run = start_with_elsewhere(false);
        EXPECT_EQ(run_to_rest(run), "completed");

        EXPECT_TRUE(*copied);
        auto report = expect_every_item_verified(run);
        EXPECT_EQ(copies_of("one"), 1u);
        EXPECT_EQ(placed_mail(), held_at_source(true));
        EXPECT_EQ(destination->copies(), report.run.counts.total);
    }
}

// A message whose import answer was lost while the rounds go on, then moved at the source under
// its id while the destination cannot be searched for that copy (the rounds go on meanwhile), is
// looked for where the import went: it lands once, and its copy follows it to Work.
TEST_F(CatchUpTest, MessageMovedWhileItsImportIsInDoubtLandsOnce) {
    destination->set_recognises_copies(false);
    destination->lose_answer("import_message");
    destination->fail_next("migration_inventory", ProviderError::network("reset"), 3);
    auto moved = std::make_shared<bool>(false);
    keep_work_changing([this, moved](const std::string&, int) {
        if (!*moved && at_destination(message_text("one"))) {
            *moved = true;
            source->refile_message(id_of("one"), {"work"});
        }
    });
    auto run = start_mail();
    EXPECT_EQ(run_to_rest(run), "completed");

    EXPECT_TRUE(*moved);
    auto report = ok(journal().report(run));
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.run.counts.verified, 3u + 4u);
    const auto held = destination->messages();
    EXPECT_EQ(std::ranges::count_if(
                  held, [](const auto& message) { return message.raw == message_text("one"); }),
              1);
    EXPECT_EQ(destination->copies(), 3u + 4u);
    EXPECT_EQ(placed_mail(), source_mail());
}

// A message the source no longer finds when its copy reads it while the rounds go on waits for
// their end: a later round may list where it went, and it then leaves the run for that row
// rather than fail. Its id is read at most twice.
TEST_F(CatchUpTest, MessageNotFoundWhileTheRoundsGoOnIsDecidedAfterThem) {
    struct Case {
        const char* name;
        bool deleted;  // rather than moved to Work under a new id
    };
    const std::vector<Case> cases = {{"moved to Work", false}, {"deleted", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const std::string one = id_of("one");
        // Right after the first round read the Inbox (and found it settled), before the copy
        // reads "one".
        keep_work_changing([&](const std::string& folder, int n) {
            if (folder != "inbox" || n != 3)
                return;
            if (c.deleted)
                source->remove_message(one);
            else
                move_with_new_id("one", "work");
        });
        auto run = start_mail();
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        ASSERT_EQ(report.failures.size(), c.deleted ? 1u : 0u);
        if (c.deleted) {
            EXPECT_EQ(report.failures.front().source_id, one);
            EXPECT_TRUE(report.failures.front().reason.starts_with(
                "not found: deleted or moved out of the selected folders at the source"))
                << report.failures.front().reason;
        }
        EXPECT_EQ(report.run.counts.verified, (c.deleted ? 2u : 3u) + 4u);
        EXPECT_EQ(report.run.counts.total, report.run.counts.verified + report.failures.size());
        EXPECT_EQ(placed_mail(), source_mail());
        EXPECT_GE(source->reads_of(one), 1u);
        EXPECT_LE(source->reads_of(one), 2u);
    }
}

// How "one" changes at the source after its copy: it moves under a new id; its id kept; it
// leaves the Inbox for Work, still in Elsewhere; it moves into Elsewhere, read before the Inbox,
// after Elsewhere's read in the last round.
enum class MoveAfterCopy { NewId, IdKept, LabelsChanged, IntoFolderReadBefore };

class CatchUpStopTest : public CatchUpTest, public ::testing::WithParamInterface<MoveAfterCopy> {};

// The program dies right after any write of such a run (journal and destination writes in one
// sequence), the rounds and the copy meanwhile included; a fresh journal handle carries the run
// on. The destination recognises no copy it holds, so only the journal keeps a message from
// landing twice.
TEST_P(CatchUpStopTest, RunStoppedDuringTheRoundsEndsWithEveryMessageOnce) {
    const MoveAfterCopy change = GetParam();
    const bool elsewhere =
        change == MoveAfterCopy::LabelsChanged || change == MoveAfterCopy::IntoFolderReadBefore;
    std::shared_ptr<CrashPoint> crash;
    auto arrange_run = [&](std::optional<std::uint64_t> stop_after) {
        reset();
        destination->set_recognises_copies(false);
        auto changed = std::make_shared<bool>(false);
        keep_work_changing([this, changed, change](const std::string& folder, int n) {
            // As soon as "one" reached the destination: a stop between its import and the
            // receipt leaves that import in doubt while the source changes. Elsewhere's
            // fifth call is the last round's read, when the run is not stopped.
            if (*changed || !at_destination(message_text("one")))
                return;
            if (change == MoveAfterCopy::IntoFolderReadBefore && (folder != "elsewhere" || n < 5))
                return;
            *changed = true;
            if (change == MoveAfterCopy::NewId)
                move_with_new_id("one", "work");
            else if (change == MoveAfterCopy::IdKept)
                source->refile_message(id_of("one"), {"work"});
            else if (change == MoveAfterCopy::LabelsChanged)
                source->refile_message(id_of("one"), {"elsewhere", "work"});
            else
                source->refile_message(id_of("one"), {"elsewhere"});
        });
        auto run = change == MoveAfterCopy::LabelsChanged          ? start_with_elsewhere()
                   : change == MoveAfterCopy::IntoFolderReadBefore ? start_with_elsewhere(false)
                                                                   : start_mail();
        crash = CrashPoint::install(journal(), stop_after);
        source->set_crash_point(crash);
        destination->set_crash_point(crash);
        return run;
    };
    auto reference = arrange_run(std::nullopt);
    ASSERT_EQ(run_to_rest(reference), "completed");
    const auto writes = crash->events();
    ASSERT_EQ(destination->call_count("amend_folders"), 1u);
    ASSERT_EQ(placed_mail(), held_at_source(elsewhere));
    // What the whole run cost: the stopped attempt and its resumption together cost about as
    // much, what the stopped one did being done again at most once.
    const auto whole = run_cost();

    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        auto run = arrange_run(n);
        auto stopped = run_engine(run);
        EXPECT_FALSE(stopped.has_value());

        EXPECT_EQ(resume_stopped(run), "completed");
        auto report = expect_every_item_verified(run);
        EXPECT_EQ(placed_mail(), held_at_source(elsewhere));
        EXPECT_EQ(destination->copies(), report.run.counts.total);
        expect_resumed_cost_within(whole);
        if (HasFailure())
            return;  // one stop point's trace is enough
    }
}

// A message moves twice under a new id each time (as Exchange and Gmail's labels move it),
// beside a look-alike that stays, in a run that stops after any one of its writes and resumes on
// the journal opened again: each of the source's messages arrives once, in the folders the
// source holds it in, none is failed, and the stop costs at most the work it cut short once more.
// One path per case: each stops after every write, which takes long enough on a small machine.
class MovedTwiceStopTest : public CatchUpTest, public ::testing::WithParamInterface<int> {};

TEST_P(MovedTwiceStopTest, RunStoppedAlongAMessageMovedTwiceEndsWithEveryMessageOnce) {
    struct Path {
        const char* name;
        const char* subject;
        // The first move waits for the message's copy (the rounds go on: Work keeps changing),
        // else it follows Work's first page.
        bool once_copied;
        const char* through;  // where the first move takes it
        const char* last;     // where the second takes it, once a read listed it in `through`
        const char* twin;     // the look-alike's folder
    };
    const std::vector<Path> paths = {
        {"\"three\" moved while listed, through the Inbox to Elsewhere", "three", false, "inbox",
         "elsewhere", "inbox"},
        {"\"three\" moved while listed, through the Inbox back to Work", "three", false, "inbox",
         "work", "work"},
        {"\"one\" moved once copied, through Work to Elsewhere", "one", true, "work", "elsewhere",
         "work"},
    };
    {
        const auto& path = paths.at(static_cast<std::size_t>(GetParam()));
        SCOPED_TRACE(std::string(path.name) + ", a look-alike in " + path.twin);
        std::shared_ptr<CrashPoint> crash;
        std::shared_ptr<int> moves;
        auto arrange_run = [&](std::optional<std::uint64_t> stop_after) {
            reset();
            destination->set_recognises_copies(false);
            source->add_folder("elsewhere", "Elsewhere");
            source->add_message({path.twin}, look_alike_of(path.subject), meta_of(path.subject));
            moves = std::make_shared<int>(0);
            auto first_at = std::make_shared<int>(0);
            auto each = [this, &path, moves, first_at](const std::string& folder, int n) {
                if (*moves == 0) {
                    const bool due = path.once_copied ? at_destination(message_text(path.subject))
                                                      : folder == "work" && n == 1;
                    if (!due)
                        return;
                    move_with_new_id(path.subject, path.through);
                    *moves = 1;
                    *first_at = folder == path.through ? n : 0;
                } else if (*moves == 1 && folder == path.through && n > *first_at) {
                    move_with_new_id(path.subject, path.last);
                    *moves = 2;
                }
            };
            if (path.once_copied) {
                keep_work_changing(each);
            } else {
                source->set_page_size(1);
                source->set_lists_changes(true);
                source->set_lists_identities(true);
                auto calls = std::make_shared<std::map<std::string, int>>();
                source->set_inventory_hook([calls, each](const std::string& folder, std::size_t) {
                    each(folder, ++(*calls)[folder]);
                });
            }
            auto run = create(
                plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                      collection(model::DataKind::Mail, "work", "Work", std::nullopt),
                      collection(model::DataKind::Mail, "elsewhere", "Elsewhere", std::nullopt)}));
            crash = CrashPoint::install(journal(), stop_after);
            source->set_crash_point(crash);
            destination->set_crash_point(crash);
            return run;
        };
        auto reference = arrange_run(std::nullopt);
        ASSERT_EQ(run_to_rest(reference), "completed");
        ASSERT_EQ(*moves, 2) << "the source did not move it twice";
        ASSERT_EQ(placed_mail(), held_at_source(true));
        ASSERT_EQ(destination->copies(), source->messages().size());
        const auto writes = crash->events();
        const auto whole = run_cost();

        for (std::uint64_t n = 0; n < writes; ++n) {
            SCOPED_TRACE("stopped after write " + std::to_string(n));
            auto run = arrange_run(n);
            auto stopped = run_engine(run);
            EXPECT_FALSE(stopped.has_value());

            EXPECT_EQ(resume_stopped(run), "completed");
            EXPECT_EQ(*moves, 2);
            expect_every_item_verified(run);
            EXPECT_EQ(placed_mail(), held_at_source(true));
            EXPECT_EQ(destination->copies(), source->messages().size());
            expect_resumed_cost_within(whole);
            if (HasFailure())
                return;  // one stop point's trace is enough
        }
    }
}

std::string moved_twice_path_name(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"ListedThroughInboxToElsewhere",
                                        "ListedThroughInboxBackToWork",
                                        "CopiedThroughWorkToElsewhere"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Paths, MovedTwiceStopTest, ::testing::Values(0, 1, 2),
                         moved_twice_path_name);

INSTANTIATE_TEST_SUITE_P(Changes, CatchUpStopTest,
                         ::testing::Values(MoveAfterCopy::NewId, MoveAfterCopy::IdKept,
                                           MoveAfterCopy::LabelsChanged,
                                           MoveAfterCopy::IntoFolderReadBefore),
                         [](const ::testing::TestParamInfo<MoveAfterCopy>& info) -> std::string {
                             switch (info.param) {
                                 case MoveAfterCopy::NewId:
                                     return "NewId";
                                 case MoveAfterCopy::IdKept:
                                     return "IdKept";
                                 case MoveAfterCopy::LabelsChanged:
                                     return "LabelsChanged";
                                 case MoveAfterCopy::IntoFolderReadBefore:
                                     return "IntoFolderReadBefore";
                             }
                             return "";
                         });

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
