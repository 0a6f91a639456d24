// Two different messages that a listing names alike (one Message-ID, one arrival second) while
// one of them moves or goes during the run, from a source whose moves give messages new ids:
// every listed message is copied or named as failed, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_step_fixture.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/migration/engine/run.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::provider::ProviderError;
using model::DataKind;

constexpr std::string_view kNotFound =
    "not found: deleted or moved out of the selected folders at the source";

// A message sent to oneself arrives as a list copy and a direct copy: one Message-ID and date,
// other bytes. `body` decides the size.
std::string look_alike(const std::string& body) {
    return "From: Ann <ann@example.test>\r\nSubject: Minutes\r\nMessage-ID: "
           "<minutes@example.test>\r\n\r\n" +
           body + "\r\n";
}

contracts::model::MessageMeta arrival() {
    contracts::model::MessageMeta meta;
    meta.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
    return meta;
}

// The note of a message that left `left` and was taken to be the look-alike listed in `taken`.
std::string taken_note(const std::string& left, const std::string& taken) {
    return "A message that left \"" + left +
           "\" during the run (\"Minutes\", from Ann <ann@example.test>, received " +
           contracts::json::format_rfc3339(arrival().received_at) +
           ") was taken to be the one listed in \"" + taken +
           "\", which is copied: if they were two messages, the one in \"" + left +
           "\" was deleted or moved out of the selected folders at the source and is not copied.";
}

std::string not_found_reason() {
    return std::string(kNotFound) + " (\"Minutes\", from Ann <ann@example.test>, received " +
           contracts::json::format_rfc3339(arrival().received_at) + ")";
}

class LookAlikeTest : public EngineStepTest {
  protected:
    // An empty journal file for each row of a table.
    void reset_journal() {
        close_journal();
        new_profile();
        open();
        clock = std::make_shared<ManualClock>(kNow);
    }

    // Alpha, Beta and Gamma are selected and listed in that order; Elsewhere is not selected.
    void arrange() {
        replace_accounts();
        source->set_lists_identities(true);
        source->set_page_size(1);
        for (const char* id : {"alpha", "beta", "gamma", "elsewhere"}) {
            std::string name(id);
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            source->add_folder(id, name);
        }
        destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                contracts::model::FolderRole::Inbox);
    }

    std::string start() {
        return create(plan({collection(DataKind::Mail, "alpha", "Alpha", std::nullopt),
                            collection(DataKind::Mail, "beta", "Beta", std::nullopt),
                            collection(DataKind::Mail, "gamma", "Gamma", std::nullopt)}));
    }

    // Once, after `folder`'s page that ends at `offset`.
    void after_page(std::string folder, std::size_t offset, std::function<void()> change) {
        auto done = std::make_shared<bool>(false);
        source->set_inventory_hook([=](const std::string& listed, std::size_t end) {
            if (listed == folder && end == offset && !*done) {
                *done = true;
                change();
            }
        });
    }

    // Once, after the `nth` page formed of `folder` (its listing's and the rounds' reads).
    void after_pages(std::string folder, int nth, std::function<void()> change) {
        auto pages = std::make_shared<int>(0);
        source->set_inventory_hook([=](const std::string& listed, std::size_t) {
            if (listed == folder && ++*pages == nth)
                change();
        });
    }
};

enum class Change { MovedWithin, MovedOut, Deleted };

TEST_F(LookAlikeTest, EveryListedLookAlikeIsCopiedOrNamedOnce) {
    struct Case {
        bool same_size;
        bool one_folder;  // both in Alpha, else the first in Alpha and the second in Beta
        Change change;
        bool first_changes;  // the one listed before its look-alike, else the one listed after
    };
    std::vector<Case> cases;
    for (bool same_size : {false, true})
        for (bool one_folder : {true, false})
            for (Change change : {Change::MovedWithin, Change::MovedOut, Change::Deleted})
                for (bool first_changes : {true, false})
                    cases.push_back({same_size, one_folder, change, first_changes});

    for (const auto& c : cases) {
        const char* change_name = c.change == Change::MovedWithin ? "moved to Gamma"
                                  : c.change == Change::MovedOut  ? "moved to Elsewhere"
                                                                  : "deleted";
        SCOPED_TRACE(std::string(c.same_size ? "same size" : "other sizes") + ", " +
                     (c.one_folder ? "one folder" : "two folders") + ", " + change_name + ", " +
                     (c.first_changes ? "the one listed before" : "the one listed after"));
        reset_journal();
        arrange();
        const std::string first_raw = look_alike("List copy.");
        const std::string second_raw = look_alike(c.same_size ? "Own copy.." : "Own copy, longer.");
        ASSERT_EQ(first_raw.size() == second_raw.size(), c.same_size);
        const std::string second_folder = c.one_folder ? "alpha" : "beta";
        const std::string first_id = source->add_message({"alpha"}, first_raw, arrival());
        const std::string second_id = source->add_message({second_folder}, second_raw, arrival());

        const std::string changed_id = c.first_changes ? first_id : second_id;
        const std::string changed_raw = c.first_changes ? first_raw : second_raw;
        const std::string kept_raw = c.first_changes ? second_raw : first_raw;
        const std::string kept_path = c.first_changes && !c.one_folder ? "Beta" : "Alpha";
        const std::string changed_folder = c.first_changes ? "alpha" : second_folder;
        const std::size_t changed_offset = c.one_folder && !c.first_changes ? 2 : 1;
        after_page(changed_folder, changed_offset, [&, changed_id, changed_raw] {
            source->remove_message(changed_id);
            if (c.change == Change::MovedWithin)
                source->add_message({"gamma"}, changed_raw, arrival());
            else if (c.change == Change::MovedOut)
                source->add_message({"elsewhere"}, changed_raw, arrival());
        });

        auto run = start();
        auto outcome = await(engine::run(context(), run));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        auto report = ok(journal().report(run));

        // The one row the rule cannot tell: the look-alike listed later in another folder has
        // the same listed identity and size, so the vanished one is taken to be it.
        const bool indistinguishable =
            c.same_size && !c.one_folder && c.first_changes && c.change != Change::MovedWithin;
        std::vector<std::string> expected{kept_raw + " in " + kept_path};
        if (c.change == Change::MovedWithin)
            expected.push_back(changed_raw + " in Gamma");
        std::ranges::sort(expected);
        EXPECT_EQ(placed_mail(), expected);

        const bool named = c.change != Change::MovedWithin && !indistinguishable;
        EXPECT_EQ(report.failures.size(), named ? 1u : 0u);
        if (named && !report.failures.empty()) {
            EXPECT_EQ(report.failures.front().source_id, changed_id);
            EXPECT_EQ(report.failures.front().reason, not_found_reason());
        }
        // Whatever the vanished one is taken for was listed with it, before any read after the
        // listing saw it still there: the pair stands with a note. Moved into Gamma, it is
        // taken for the look-alike in Beta where that one is alike to it, listed first.
        std::vector<std::string> notes;
        if (c.change == Change::MovedWithin || indistinguishable) {
            const bool for_twin = c.same_size && !c.one_folder && c.first_changes;
            notes.push_back(taken_note(c.first_changes || c.one_folder ? "Alpha" : "Beta",
                                       for_twin ? "Beta" : "Gamma"));
        }
        EXPECT_EQ(report.notes, notes);
        EXPECT_EQ(report.run.counts.verified, expected.size());
        EXPECT_EQ(report.run.counts.total, indistinguishable ? 1u : 2u);
        EXPECT_EQ(report.run.counts.total, report.run.counts.verified + report.run.counts.failed);
        EXPECT_EQ(report.run.state,
                  named ? journal::RunState::CompletedWithErrors : journal::RunState::Completed);
        // The old id's not-found answer is kept for its turn.
        EXPECT_LE(source->reads_of(changed_id), 2u);
    }
}

// Seen still there after the listing, beside its look-alike listed later: the two are two
// messages, whatever leaves afterwards. A message that moves into a folder after the listing
// (read by a round) is taken for its own copy there without a note.
TEST_F(LookAlikeTest, LookAlikeSeenAfterTheListingIsNotTakenForItsTwin) {
    struct Case {
        const char* name;
        bool twin;           // the look-alike in Beta
        const char* folder;  // the change follows the `nth` page formed of this folder
        int nth;
        const char* to;  // where the message in Alpha goes: "" deleted
        bool resumed;    // the run stops before its copy and resumes on the journal opened again
    };
    const std::vector<Case> cases = {
        {"deleted after a round read Alpha", true, "alpha", 2, "", false},
        {"moved out after a round read Alpha", true, "alpha", 2, "elsewhere", false},
        {"moved to Gamma after a round read Alpha", true, "alpha", 2, "gamma", false},
        {"deleted after a round read Alpha, resumed", true, "alpha", 2, "", true},
        {"moved to Beta after the listing, no look-alike", false, "gamma", 1, "beta", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_journal();
        arrange();
        const std::string first_raw = look_alike("List copy.");
        const std::string second_raw = look_alike("Own copy..");
        ASSERT_EQ(first_raw.size(), second_raw.size());
        const std::string first_id = source->add_message({"alpha"}, first_raw, arrival());
        if (c.twin)
            source->add_message({"beta"}, second_raw, arrival());
        const std::string to = c.to;
        after_pages(c.folder, c.nth, [&, first_id, first_raw, to] {
            source->remove_message(first_id);
            if (!to.empty())
                source->add_message({to}, first_raw, arrival());
            if (c.resumed)
                source->fail_next(
                    "migration_inventory",
                    ProviderError::auth(contracts::provider::AuthKind::SignInRequired));
        });

        auto run = start();
        auto outcome = await(engine::run(context(), run));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        if (c.resumed) {
            ASSERT_EQ(ok(journal().run_state(run)).state, journal::RunState::AuthRequired);
            reopen();
            ok(journal().control(run, "resume"));
            outcome = await(engine::run(context(), run));
            ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        }
        auto report = ok(journal().report(run));

        const bool moved = to == "gamma" || to == "beta";
        std::vector<std::string> expected;
        if (c.twin)
            expected.push_back(second_raw + " in Beta");
        if (moved)
            expected.push_back(first_raw + " in " + (to == "gamma" ? "Gamma" : "Beta"));
        std::ranges::sort(expected);
        EXPECT_EQ(placed_mail(), expected);
        ASSERT_EQ(report.failures.size(), moved ? 0u : 1u);
        if (!moved) {
            EXPECT_EQ(report.failures.front().source_id, first_id);
            EXPECT_EQ(report.failures.front().reason, not_found_reason());
        }
        EXPECT_EQ(report.notes, std::vector<std::string>{});
        EXPECT_EQ(report.run.counts.total, c.twin ? 2u : 1u);
        EXPECT_EQ(report.run.counts.total, report.run.counts.verified + report.run.counts.failed);
    }
}

// A message that moves on while its folder is still listed, into a folder listed later, from a
// source whose listing pages name what left since the page before (a change feed): the reads
// of the folder's changes after the listing never name it gone, and still they vouch for none
// of the folder's messages. It is taken for its copy, with the note.
TEST_F(LookAlikeTest, MessageMovedWhileItsFolderIsListedIsTakenForItsCopy) {
    arrange();
    source->set_lists_changes(true);
    source->set_lists_departures(true);
    // Another folder's message comes into Alpha as the moved one leaves it, so that the
    // listing's next page (by offset) still reaches the message after it.
    const std::string other = source->add_message(
        {"elsewhere"}, "From: Bob <bob@example.test>\r\nSubject: Other\r\n\r\nOther.\r\n");
    const std::string raw = look_alike("List copy.");
    const std::string moved = source->add_message({"alpha"}, raw, arrival());
    const std::string after = "From: Cy <cy@example.test>\r\nSubject: After\r\n\r\nAfter.\r\n";
    source->add_message({"alpha"}, after);
    after_page("alpha", 1, [&] {
        source->remove_message(moved);
        source->add_message({"beta"}, raw, arrival());
        source->refile_message(other, {"alpha"});
    });

    auto run = start();
    auto outcome = await(engine::run(context(), run));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
    auto report = ok(journal().report(run));
    std::vector<std::string> expected{
        raw + " in Beta", after + " in Alpha",
        "From: Bob <bob@example.test>\r\nSubject: Other\r\n\r\nOther.\r\n in Alpha"};
    std::ranges::sort(expected);
    EXPECT_EQ(placed_mail(), expected);
    EXPECT_EQ(report.failures.size(), 0u);
    EXPECT_EQ(report.notes, std::vector<std::string>{taken_note("Alpha", "Beta")});
    EXPECT_EQ(report.run.counts.total, 3u);
}

// A message moved once or twice between the selected folders while the run lists them, or into
// a folder already listed, arrives once where the source holds it at the end, beside a look-alike
// that stays, and nothing that arrived is named failed. Ids change with a move (Exchange, IMAP)
// or stay (Gmail, JMAP); folders are read by their changes or whole. Without a Message-ID
// nothing but unread bytes tells the moved one from another: a new id then comes with a note.
TEST_F(LookAlikeTest, MessageMovedAlongTheWayArrivesOnceWhereTheSourceHoldsIt) {
    struct Move {
        const char* after;  // the move follows the `nth` page formed of this folder
        int nth;
        const char* to;
    };
    struct Path {
        const char* name;
        const char* from;
        std::vector<Move> moves;
        bool message_id = true;
        // The move comes after the folders' last read: only a source whose ids change tells it,
        // by the old id no longer read.
        bool after_rounds = false;
    };
    const std::vector<Path> paths = {
        {"moved twice while listed", "alpha", {{"alpha", 1, "beta"}, {"beta", 1, "gamma"}}},
        {"moved twice, the second time into a folder listed",
         "alpha",
         {{"alpha", 1, "beta"}, {"gamma", 1, "gamma"}}},
        {"moved twice, back where it was", "alpha", {{"alpha", 1, "gamma"}, {"gamma", 1, "alpha"}}},
        {"into a folder already listed", "gamma", {{"gamma", 1, "alpha"}}},
        {"into a folder already listed, once the rounds read it",
         "gamma",
         {{"gamma", 2, "alpha"}},
         true,
         true},
        {"without a Message-ID", "alpha", {{"alpha", 1, "gamma"}}, false},
        {"without a Message-ID, moved twice",
         "alpha",
         {{"alpha", 1, "beta"}, {"beta", 1, "gamma"}},
         false},
    };
    const auto text = [](bool message_id, const std::string& body) {
        if (message_id)
            return look_alike(body);
        return "From: Ann <ann@example.test>\r\nSubject: Minutes\r\n\r\n" + body + "\r\n";
    };
    for (const auto& path : paths)
        for (const bool twin : {false, true})
            for (const bool new_ids : {true, false})
                for (const bool feed : {true, false}) {
                    if (path.after_rounds && !new_ids)
                        continue;
                    SCOPED_TRACE(std::string(path.name) + (twin ? ", a look-alike in Beta" : "") +
                                 (new_ids ? ", new ids" : ", ids kept") +
                                 (feed ? ", read by changes" : ", read whole"));
                    reset_journal();
                    arrange();
                    source->set_lists_changes(feed);
                    source->set_lists_departures(feed);
                    const std::string raw = text(path.message_id, "List copy.");
                    const std::string twin_raw = text(path.message_id, "Own copy..");
                    ASSERT_EQ(raw.size(), twin_raw.size());
                    auto id = std::make_shared<std::string>(
                        source->add_message({path.from}, raw, arrival()));
                    if (twin)
                        source->add_message({"beta"}, twin_raw, arrival());
                    auto pages = std::make_shared<std::map<std::string, int>>();
                    auto made = std::make_shared<std::size_t>(0);
                    source->set_inventory_hook([this, &path, id, pages, made, raw, new_ids, twin](
                                                   const std::string& folder, std::size_t) {
                        const int n = ++(*pages)[folder];
                        if (*made == path.moves.size())
                            return;
                        const Move& move = path.moves[*made];
                        // Beta pages by offset: a message leaving it before its last page would
                        // hide the look-alike after it from its listing, as no real paging does.
                        const int nth = move.nth + (twin && move.after == std::string("beta"));
                        if (folder != move.after || n != nth)
                            return;
                        if (new_ids) {
                            source->remove_message(*id);
                            *id = source->add_message({move.to}, raw, arrival());
                        } else {
                            source->refile_message(*id, {move.to});
                        }
                        ++*made;
                    });

                    auto run = start();
                    auto outcome = await(engine::run(context(), run));
                    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
                    ASSERT_EQ(*made, path.moves.size()) << "the source did not move it";
                    auto report = ok(journal().report(run));

                    std::vector<std::string> held;
                    for (const auto& message : source->messages())
                        for (const auto& folder : message.folders) {
                            std::string name = folder;
                            name[0] = static_cast<char>(name[0] - 'a' + 'A');
                            held.push_back(message.raw + " in " + name);
                        }
                    std::ranges::sort(held);
                    EXPECT_EQ(placed_mail(), held);
                    EXPECT_TRUE(report.failures.empty()) << report.failures.front().source_id
                                                         << ": " << report.failures.front().reason;
                    EXPECT_EQ(report.run.state, journal::RunState::Completed);
                    EXPECT_EQ(report.run.counts.verified, held.size());
                    if (!path.message_id && new_ids) {
                        EXPECT_FALSE(report.notes.empty());
                    }
                }
}

// A message deleted after its listing is read at most twice, whether it is read in its own turn
// or ahead of it while the messages before it are copied; the others are read once.
TEST_F(LookAlikeTest, DeletedMessageIsReadAtMostTwice) {
    arrange();
    source->set_page_size(200);
    std::vector<std::string> ids;
    for (int i = 0; i < 80; ++i)
        ids.push_back(
            source->add_message({"alpha"}, look_alike("Message " + std::to_string(i)), arrival()));
    // The first is read in its own turn, the 40th ahead of it, by more than one claim.
    after_page("alpha", 80, [&] {
        source->remove_message(ids[0]);
        source->remove_message(ids[39]);
    });
    auto run = start();
    auto outcome = await(engine::run(context(), run));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
    auto report = ok(journal().report(run));
    EXPECT_EQ(report.run.counts.verified, 78u);
    ASSERT_EQ(report.failures.size(), 2u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 0 || i == 39)
            EXPECT_LE(source->reads_of(ids[i]), 2u);
        else
            EXPECT_EQ(source->reads_of(ids[i]), 1u);
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
