#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/frame.hpp"
#include "quillmere/migration/testing/crash_point.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "run_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

// The program dies right after the Nth write of a run, for every N the run has: journal writes
// and the destination's writes (imports, the folder it creates, the membership it repairs, the
// calendar event it rewrites) count as one sequence, so a stop falls between every side effect
// and the journal's record of it. A fresh journal handle on the same file then carries the run
// on. The destination never recognises a copy it already holds, so only the journal can keep an
// item from arriving twice.
constexpr const char* kChildRole = "QUILLMERE_RESUME_CHILD";

class ResumeTest : public RunFixture {
  protected:
    // Accounts as the fixture arranges them, a destination that recognises nothing, and one
    // event whose first import arrives changed, so that the run ends with a failed item that
    // the retry repairs by rewriting the event.
    void prepare() {
        destination->set_recognises_copies(false);
        auto changed = std::make_shared<bool>(false);
        destination->set_import_transform([changed](std::string text) {
            auto at = text.find("SUMMARY:Standup");
            if (*changed || at == std::string::npos)
                return text;
            *changed = true;
            return text.replace(at, 15, "SUMMARY:Standup moved");
        });
    }

    // Runs the engine until the run rests, retrying its failed items once; answers the first
    // failure's text.
    std::optional<std::string> drive(const std::string& run) {
        bool retried = false;
        for (int i = 0; i < 6; ++i) {
            auto outcome = run_engine(run);
            if (!outcome)
                return outcome.error().fmt();
            auto state = await(journal().run_state(run));
            if (!state)
                return state.error().fmt();
            if (state->state == journal::RunState::CompletedWithErrors && !retried) {
                auto retry = await(journal().control(run, "retry_failed"));
                if (!retry)
                    return retry.error().fmt();
                retried = true;
                continue;
            }
            if (!journal::is_working(state->state))
                return std::nullopt;
        }
        return "the run did not come to rest";
    }

    // In a child process: the run goes on from the journal file and the saved destination, on
    // its own runtime, until the `kill_at`th write kills the process; exit 0 when it finished
    // first.
    [[noreturn]] void go_on_until_killed(const std::filesystem::path& dir, const std::string& run,
                                         const std::filesystem::path& saved,
                                         std::uint64_t kill_at) {
        runtime::Runtime runtime;
        auto opened = journal::MigrationJournal::open(dir, runtime.blocking());
        if (!opened)
            std::_Exit(3);
        arrange();
        prepare();
        if (std::filesystem::exists(saved))
            destination->restore_from(saved);
        destination->persist_to(saved);
        auto point = std::make_shared<CrashPoint>(kill_at, [] { std::raise(SIGKILL); });
        journal::set_probe(*opened, point);
        source->set_crash_point(point);
        destination->set_crash_point(point);
        engine::EngineContext context{*opened, source, destination, std::make_shared<FakeFormats>(),
                                      std::make_shared<ManualClock>(kNow)};
        bool retried = false;
        for (int i = 0; i < 6; ++i) {
            if (!runtime.block_on(engine::run(context, run)))
                std::_Exit(4);
            auto state = runtime.block_on(opened->run_state(run));
            if (!state)
                std::_Exit(5);
            if (state->state == journal::RunState::CompletedWithErrors && !retried) {
                if (!runtime.block_on(opened->control(run, "retry_failed")))
                    std::_Exit(6);
                retried = true;
                continue;
            }
            if (!journal::is_working(state->state))
                break;
        }
        std::_Exit(0);
    }

    // Messages of the journal file with `message_id` in their listed identity whose import was
    // sent, or about to be, without an answer kept.
    std::int64_t imports_in_doubt(const std::string& message_id) const {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT count(*) FROM items WHERE in_flight=1 AND target IS "
                                   "NULL AND instr(uid,?1)>0",
                                   -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_bind_text(statement, 1, message_id.c_str(), -1, SQLITE_TRANSIENT) ==
                    SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                n = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return n;
    }
};

TEST_F(ResumeTest, RunStoppedAfterAnyWriteEndsWithTheSameContentAndNoDuplicate) {
    prepare();
    auto reference = start();
    crash_at(std::nullopt);
    ASSERT_EQ(drive(reference), std::nullopt);
    const auto writes = crash_->events();
    ASSERT_EQ(state_of(reference), "completed");
    const auto reference_view = view_of(reference);
    ASSERT_EQ(destination_content(), expected_content());
    ASSERT_EQ(destination->copies(), kItems);
    // The sweep covers every kind of side effect.
    for (const char* call : {"create_folder", "import_message", "copy_messages", "import_event",
                             "import_contact", "import_task", "update_event_checked"})
        ASSERT_GT(destination->call_count(call), 0u) << call;

    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        reset();
        prepare();
        auto run = start();
        crash_at(n);
        EXPECT_EQ(drive(run), "Migration worker stopped");

        revive();
        EXPECT_EQ(drive(run), std::nullopt);
        EXPECT_EQ(state_of(run), "completed");
        auto view = view_of(run);
        EXPECT_EQ(view.counts, reference_view.counts);
        EXPECT_EQ(destination_content(), expected_content());
        EXPECT_EQ(destination->copies(), kItems);
        EXPECT_EQ(source->copies(), 0u);
        if (HasFailure())
            break;  // one stop point's trace is enough
    }
}

// A second run finds the copy it adopts from the first one removed at the destination and copies
// the message again: stopped after any of its writes (between the adoption, the forgotten
// receipt and the new import among them), it goes on to exactly one copy, and nothing fails.
TEST_F(ResumeTest, RepeatRunStoppedWhileCopyingAgainARemovedCopyEndsWithOneCopy) {
    const auto remove_copy = [this] {
        for (const auto& message : destination->messages())
            if (message.raw == message_text("two"))
                destination->remove_message(message.id);
    };
    const auto first_run = [this, &remove_copy] {
        destination->set_recognises_copies(false);
        auto first = start();
        EXPECT_EQ(run_to_rest(first), "completed");
        remove_copy();
        return start();
    };
    auto reference = first_run();
    crash_at(std::nullopt);
    ASSERT_EQ(run_to_rest(reference, 1), "completed");
    const auto writes = crash_->events();
    const auto reference_view = view_of(reference);
    ASSERT_EQ(reference_view.counts.failed, 0u);
    ASSERT_EQ(destination->copies(), kItems + 1);
    ASSERT_EQ(destination_content(), expected_content());

    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        reset();
        auto run = first_run();
        crash_at(n);
        auto stopped = run_engine(run);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().fmt(), "Migration worker stopped");

        revive();
        EXPECT_EQ(run_to_rest(run, 1), "completed");
        EXPECT_EQ(view_of(run).counts, reference_view.counts);
        EXPECT_EQ(destination_content(), expected_content());
        EXPECT_EQ(destination->copies(), kItems + 1);
        if (HasFailure())
            break;  // one stop point's trace is enough
    }
}

// A message the source moves while a mail run is stopped: "one" from Inbox into Work, or
// "three" from Work into Inbox (its new row sorts before the one listed first), under a new id
// or under the same one; or there and back again under the same id.
struct MovedWhileStopped {
    const char* name;
    const char* subject;
    const char* into;
    bool id_kept;
    bool back;
    // Where the destination holds the three messages once the run completed (placed_mail).
    std::vector<std::string> placed;
};

class MovedWhileStoppedTest : public ResumeTest,
                              public ::testing::WithParamInterface<MovedWhileStopped> {};

// The run stops after any of its writes; the source then moves the message and the run goes on.
// However the stop left it (not yet read, read and staged, its import in doubt with its copy at
// the destination or not, copied, the rounds under way or ended), the message lands once, where
// the source holds it now, and nothing is failed. Bytes staged before the stop and not sent, or
// sent by an import that never arrived, go where the message went: no copy lands where it was
// and is refiled after.
TEST_P(MovedWhileStoppedTest, LandsOnceWhereTheSourceHoldsIt) {
    const auto& c = GetParam();
    const std::string raw = message_text(c.subject);
    const std::string message_id = std::string(c.subject) + "@example.test";
    const auto mail_run = [this] {
        destination->set_recognises_copies(false);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        return create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                            collection(model::DataKind::Mail, "work", "Work", std::nullopt)}));
    };
    const auto landed = [this, &raw] {
        std::size_t n = 0;
        for (const auto& message : destination->messages())
            n += message.raw == raw ? 1 : 0;
        return n;
    };
    const auto move = [this, &c, &raw] {
        for (const auto& message : source->messages())
            if (message.raw == raw) {
                if (c.id_kept) {
                    source->refile_message(message.id, {c.into});
                    if (c.back)
                        source->refile_message(message.id, message.folders);
                    return;
                }
                const auto meta = message.meta;
                source->remove_message(message.id);
                source->add_message({c.into}, raw, meta);
                return;
            }
        ADD_FAILURE() << c.subject << " is not at the source";
    };
    auto reference = mail_run();
    crash_at(std::nullopt);
    ASSERT_EQ(run_to_rest(reference), "completed");
    const auto writes = crash_->events();
    const auto whole = run_cost();
    const auto refiles = [this] {
        return destination->call_count("amend_folders") + destination->call_count("copy_messages");
    };
    const auto whole_refiles = refiles();

    // How the stops left the message: staged and not sent, in doubt with its copy at the
    // destination or without, copied, and the rounds ended.
    std::size_t unsent = 0;
    std::size_t in_doubt = 0;
    std::size_t lost = 0;
    std::size_t copied = 0;
    std::size_t after_rounds = 0;
    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        reset();
        auto run = mail_run();
        crash_at(n);
        EXPECT_FALSE(run_engine(run).has_value());
        if (number("SELECT count(*) FROM runs WHERE state='completed'") > 0)
            continue;  // nothing left to follow the move
        const bool doubt = imports_in_doubt(message_id) > 0;
        const bool receipt = number(
                                 "SELECT count(*) FROM items WHERE target IS NOT NULL AND "
                                 "instr(uid,'" +
                                 message_id + "')>0") > 0;
        const bool ended = number(
                               "SELECT count(*) FROM runs WHERE "
                               "json_extract(rounds,'$.ended')=1") > 0;
        const bool staged = number(
                                "SELECT count(*) FROM items i JOIN staged s ON s.run=i.run AND "
                                "s.item=i.key WHERE i.in_flight=0 AND i.target IS NULL AND "
                                "instr(i.uid,'" +
                                message_id + "')>0") > 0;
        // Its import went out, or was about to, and no copy arrived.
        const bool not_landed = doubt && landed() == 0;
        const auto left_in_doubt = mail_in_doubt();
        unsent += staged ? 1 : 0;
        in_doubt += doubt && landed() > 0 ? 1 : 0;
        lost += not_landed ? 1 : 0;
        copied += receipt ? 1 : 0;
        after_rounds += ended ? 1 : 0;
        move();

        revive();
        EXPECT_EQ(run_to_rest(run), "completed");
        expect_every_item_verified(run);
        EXPECT_EQ(landed(), 1u);
        EXPECT_EQ(placed_mail(), c.placed);
        expect_resumed_cost_within(whole, left_in_doubt);
        if (staged || not_landed) {
            EXPECT_EQ(refiles(), whole_refiles) << "a copy landed where the message was";
        }
        if (HasFailure())
            break;  // one stop point's trace is enough
    }
    EXPECT_GT(unsent, 0u);
    EXPECT_GT(in_doubt, 0u);
    EXPECT_GT(lost, 0u);
    EXPECT_GT(copied, 0u);
    EXPECT_GT(after_rounds, 0u);
}

std::vector<std::string> placed(std::vector<std::pair<const char*, const char*>> lines) {
    std::vector<std::string> out;
    for (const auto& [subject, folder] : lines)
        out.push_back(message_text(subject) + " in " + folder);
    std::ranges::sort(out);
    return out;
}

const std::vector<std::string> kOneInWork = placed(
    {{"one", "Inbox/Work"}, {"three", "Inbox/Work"}, {"two", "Inbox"}, {"two", "Inbox/Work"}});
const std::vector<std::string> kThreeInInbox =
    placed({{"one", "Inbox"}, {"three", "Inbox"}, {"two", "Inbox"}, {"two", "Inbox/Work"}});
const std::vector<std::string> kWhereListed =
    placed({{"one", "Inbox"}, {"three", "Inbox/Work"}, {"two", "Inbox"}, {"two", "Inbox/Work"}});

std::string moved_while_stopped_name(const ::testing::TestParamInfo<MovedWhileStopped>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedWhileStoppedTest,
    ::testing::Values(
        MovedWhileStopped{"OneNewId", "one", "work", false, false, kOneInWork},
        MovedWhileStopped{"OneIdKept", "one", "work", true, false, kOneInWork},
        MovedWhileStopped{"ThreeNewId", "three", "inbox", false, false, kThreeInInbox},
        MovedWhileStopped{"ThreeIdKept", "three", "inbox", true, false, kThreeInInbox},
        MovedWhileStopped{"OneThereAndBack", "one", "work", true, true, kWhereListed},
        MovedWhileStopped{"ThreeThereAndBack", "three", "inbox", true, true, kWhereListed}),
    moved_while_stopped_name);

// From Gmail a label is a folder and a keyword at once ("Label_7" is the folder "Tricky" and the
// keyword "Tricky" on each message it labels). A message relabelled while the run is stopped,
// after any of its writes, lands once where the source holds it then, with the keyword of each
// label of the run it has there and none of those it left, whether its bytes were read and
// staged before the stop, its import was in doubt, or its copy made. The keyword of a label
// outside the run stays as read.
TEST_F(ResumeTest, GmailMessageRelabelledWhileStoppedLandsWithItsLabelsKeywords) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        std::vector<std::string> held;  // sorted
    };
    const std::vector<Case> cases = {
        {"Inbox to a label", "inbox", "Label_7", {"#Elsewhere", "#Tricky", "Tricky"}},
        {"a label to Inbox", "Label_7", "inbox", {"#Elsewhere", "Inbox"}},
        {"a label to another", "Label_7", "Label_0", {"#Busy", "#Elsewhere", "Busy"}},
    };
    const auto labels_of = [](const std::string& folder) {
        std::vector<std::string> keywords{"Elsewhere"};
        if (folder == "Label_7")
            keywords.push_back("Tricky");
        if (folder == "Label_0")
            keywords.push_back("Busy");
        return keywords;
    };
    const auto gmail_run = [&](const Case& c) {
        reset();
        source = std::make_shared<FakeAccount>(local_id(1), contracts::model::AccountKind::Gmail);
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        source->add_folder("Label_7", "Tricky");
        source->add_folder("Label_0", "Busy");
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        destination->set_recognises_copies(false);
        contracts::model::MessageMeta meta;
        meta.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
        meta.flags.seen = true;
        meta.keywords = labels_of(c.from);
        const auto id = source->add_message({c.from}, message_text("one"), meta);
        const auto run =
            create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                         collection(model::DataKind::Mail, "Label_7", "Tricky", std::nullopt),
                         collection(model::DataKind::Mail, "Label_0", "Busy", std::nullopt)}));
        return std::pair(id, run);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reference = gmail_run(c).second;
        crash_at(std::nullopt);
        ASSERT_EQ(run_to_rest(reference), "completed");
        const auto writes = crash_->events();

        // How the stops left the message: staged and not sent, its import in doubt, or copied.
        std::size_t unsent = 0;
        std::size_t in_doubt = 0;
        std::size_t copied = 0;
        for (std::uint64_t n = 0; n < writes; ++n) {
            SCOPED_TRACE("stopped after write " + std::to_string(n));
            const auto [id, run] = gmail_run(c);
            crash_at(n);
            EXPECT_FALSE(run_engine(run).has_value());
            if (number("SELECT count(*) FROM runs WHERE state='completed'") > 0)
                continue;
            unsent += number(
                          "SELECT count(*) FROM items i JOIN staged s ON s.run=i.run AND "
                          "s.item=i.key WHERE i.in_flight=0 AND i.target IS NULL") > 0
                          ? 1
                          : 0;
            in_doubt += imports_in_doubt("one@example.test") > 0 ? 1 : 0;
            copied += number("SELECT count(*) FROM items WHERE target IS NOT NULL") > 0 ? 1 : 0;
            source->refile_message(id, {c.to});
            source->set_message_keywords(id, labels_of(c.to));

            revive();
            EXPECT_EQ(run_to_rest(run), "completed");
            expect_every_item_verified(run);
            auto held = placement_of("one");
            std::ranges::sort(held);
            EXPECT_EQ(held, c.held);
            if (HasFailure())
                break;  // one stop point's trace is enough
        }
        EXPECT_GT(unsent, 0u);
        EXPECT_GT(in_doubt, 0u);
        EXPECT_GT(copied, 0u);
    }
}

// Counts writes as CrashPoint does, without stopping, and keeps the number of each write at the
// destination that moved a copy between folders (seen at the next journal write, as the
// destination answers the count only outside its own writes).
class RefileWrites final : public journal::JournalProbe, public quillmere::testing::WriteStop {
  public:
    explicit RefileWrites(const quillmere::testing::FakeAccount& destination)
        : destination_(destination), amends_(destination.call_count("amend_folders")) {}

    bool admit() override { return true; }
    void wrote() override {
        ++events_;
        const auto amends = destination_.call_count("amend_folders");
        if (amends != amends_)
            refiles.push_back(last_side_effect_);
        amends_ = amends;
    }
    bool stopped() const override { return false; }
    void side_effect() override { last_side_effect_ = ++events_; }

    std::vector<std::uint64_t> refiles;

  private:
    const quillmere::testing::FakeAccount& destination_;
    std::size_t amends_;
    std::uint64_t events_ = 0;
    std::uint64_t last_side_effect_ = 0;
};

// "one" is moved from Inbox into Work under a new id while the run is stopped after any of its
// writes; resumed, the run stops again just before, at or just after each write that refiles
// its copy (the answer lost), and during that second stop the message moves back into Inbox
// under yet another id. However the stops fell, it lands once, in Inbox alone, and nothing fails.
TEST_F(ResumeTest, MessageMovedDuringAStopAndBackDuringAStopInItsRefileLandsOnceWhereItIs) {
    const std::string raw = message_text("one");
    const auto mail_run = [this] {
        destination->set_recognises_copies(false);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        return create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                            collection(model::DataKind::Mail, "work", "Work", std::nullopt)}));
    };
    const auto landed = [this, &raw] {
        std::size_t n = 0;
        for (const auto& message : destination->messages())
            n += message.raw == raw ? 1 : 0;
        return n;
    };
    const auto move = [this, &raw](const std::string& into) {
        for (const auto& message : source->messages())
            if (message.raw == raw) {
                const auto meta = message.meta;
                source->remove_message(message.id);
                source->add_message({into}, raw, meta);
                return;
            }
        ADD_FAILURE() << "one is not at the source";
    };
    const auto expected = placed(
        {{"one", "Inbox"}, {"three", "Inbox/Work"}, {"two", "Inbox"}, {"two", "Inbox/Work"}});
    auto reference = mail_run();
    crash_at(std::nullopt);
    ASSERT_EQ(run_to_rest(reference), "completed");
    const auto writes = crash_->events();
    const auto whole = run_cost();
    ASSERT_EQ(placed_mail(), expected);

    // The run stopped after its `n`th write, "one" moved into Work: the writes of the attempt
    // resumed then that refile its copy.
    // The folders of the messages in doubt at each stop (mail_in_doubt).
    std::size_t in_doubt = 0;
    const auto stopped_and_moved = [&](std::uint64_t n) {
        reset();
        auto run = mail_run();
        crash_at(n);
        EXPECT_FALSE(run_engine(run).has_value());
        in_doubt = mail_in_doubt();
        move("work");
        revive();
        return run;
    };
    std::size_t second_stops = 0;
    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        auto run = stopped_and_moved(n);
        if (number("SELECT count(*) FROM runs WHERE state='completed'") > 0)
            continue;
        auto recorder = std::make_shared<RefileWrites>(*destination);
        journal::set_probe(journal(), recorder);
        destination->set_crash_point(recorder);
        EXPECT_EQ(run_to_rest(run), "completed");
        journal::set_probe(journal(), nullptr);
        destination->set_crash_point(nullptr);
        std::vector<std::uint64_t> second;
        for (const auto at : recorder->refiles)
            for (const auto m : {at - 1, at, at + 1})
                if (std::ranges::find(second, m) == second.end())
                    second.push_back(m);
        for (const auto m : second) {
            SCOPED_TRACE("then after write " + std::to_string(m) + " of the resumed attempt");
            run = stopped_and_moved(n);
            crash_at(m);
            EXPECT_FALSE(run_engine(run).has_value());
            in_doubt += mail_in_doubt();
            move("inbox");
            revive();
            EXPECT_EQ(run_to_rest(run), "completed");
            expect_every_item_verified(run);
            EXPECT_EQ(landed(), 1u);
            EXPECT_EQ(placed_mail(), expected);
            // Two stopped attempts and the last: what each stopped one did is done again at
            // most once, but for a header read in each folder of a message in doubt at a stop.
            const auto resumed = run_cost();
            EXPECT_LE(resumed[0] - std::min(resumed[3], in_doubt), 3 * whole[0]) << "messages read";
            EXPECT_LE(resumed[2], 3 * whole[2]) << "imports sent";
            EXPECT_LE(resumed[1], 5 * whole[1]) << "listings asked";
            ++second_stops;
            if (HasFailure())
                return;  // one pair of stop points' trace is enough
        }
    }
    EXPECT_GT(second_stops, 0u);
}

// A message is moved while the run is stopped after any of its writes; resumed, the run stops
// again just before (or at, or just after) the write that refiles its copy, and during that stop
// the user does something to the copy at the destination, or the source moves the message on.
// However the stops fell, the message lands once, where the source holds it now (with the
// folders the user added), nothing fails, and the report counts what the destination holds.
struct StopBeforeRefile {
    const char* name;
    const char* subject;
    const char* into;
    // The first move keeps the message's id (the copy follows it by the same row).
    bool id_kept;
    // The second stop falls only where the new row has taken the copy, just before its refile;
    // else before, at and after each refile.
    bool after_take;
    // What happens during the second stop: to the source, and to the copy (its id and folders)
    // at the destination.
    std::function<void(quillmere::testing::FakeAccount&, quillmere::testing::FakeAccount&,
                       const std::string&, std::vector<std::string>)>
        meanwhile;
    std::vector<std::string> placed;
};

class StopBeforeRefileTest : public ResumeTest,
                             public ::testing::WithParamInterface<StopBeforeRefile> {};

TEST_P(StopBeforeRefileTest, LandsOnceWhereTheSourceHoldsIt) {
    const auto& c = GetParam();
    const std::string raw = message_text(c.subject);
    const auto mail_run = [this] {
        destination->set_recognises_copies(false);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        source->add_folder("later", "Later", std::string("inbox"));
        return create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                            collection(model::DataKind::Mail, "work", "Work", std::nullopt),
                            collection(model::DataKind::Mail, "later", "Later", std::nullopt)}));
    };
    const auto landed = [this, &raw] {
        std::size_t n = 0;
        for (const auto& message : destination->messages())
            n += message.raw == raw ? 1 : 0;
        return n;
    };
    const auto stopped_and_moved = [&](std::uint64_t n) {
        reset();
        auto run = mail_run();
        crash_at(n);
        EXPECT_FALSE(run_engine(run).has_value());
        for (const auto& message : source->messages())
            if (message.raw == raw) {
                if (c.id_kept) {
                    source->refile_message(message.id, {c.into});
                    break;
                }
                const auto meta = message.meta;
                source->remove_message(message.id);
                source->add_message({c.into}, raw, meta);
                break;
            }
        revive();
        return run;
    };
    auto reference = mail_run();
    crash_at(std::nullopt);
    ASSERT_EQ(run_to_rest(reference), "completed");
    const auto writes = crash_->events();

    std::size_t between = 0;
    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        auto run = stopped_and_moved(n);
        if (number("SELECT count(*) FROM runs WHERE state='completed'") > 0)
            continue;
        auto recorder = std::make_shared<RefileWrites>(*destination);
        journal::set_probe(journal(), recorder);
        destination->set_crash_point(recorder);
        EXPECT_EQ(run_to_rest(run), "completed");
        journal::set_probe(journal(), nullptr);
        destination->set_crash_point(nullptr);
        std::vector<std::uint64_t> second;
        for (const auto at : recorder->refiles)
            for (const auto m :
                 c.after_take ? std::vector{at - 1} : std::vector{at - 1, at, at + 1})
                if (std::ranges::find(second, m) == second.end())
                    second.push_back(m);
        for (const auto m : second) {
            SCOPED_TRACE("then after write " + std::to_string(m) + " of the resumed attempt");
            run = stopped_and_moved(n);
            crash_at(m);
            EXPECT_FALSE(run_engine(run).has_value());
            // The copy is there; with after_take, the new row holds it, not refiled yet.
            if ((c.after_take && number("SELECT count(*) FROM taken_moves") == 0) || landed() != 1)
                continue;
            for (const auto& message : destination->messages())
                if (message.raw == raw)
                    c.meanwhile(*source, *destination, message.id, message.folders);
            ++between;
            revive();
            EXPECT_EQ(run_to_rest(run), "completed");
            const auto report = expect_every_item_verified(run);
            EXPECT_EQ(landed(), 1u);
            EXPECT_EQ(placed_mail(), c.placed);
            EXPECT_EQ(destination->messages().size(), report.run.counts.total);
            if (HasFailure())
                return;  // one pair of stop points' trace is enough
        }
    }
    EXPECT_GT(between, 0u);
}

std::string stop_before_refile_name(const ::testing::TestParamInfo<StopBeforeRefile>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Refiles, StopBeforeRefileTest,
    ::testing::Values(
        // Imported again, once.
        StopBeforeRefile{"CopyDestroyed", "one", "work", false, true,
                         [](auto&, auto& destination, const std::string& id, auto) {
                             destination.remove_message(id);
                         },
                         kOneInWork},
        // "two" is in Inbox and Work: its copy leaves both, and keeps the user's folder.
        StopBeforeRefile{"CopyInTwoFoldersFiledByTheUserToo", "two", "later", false, true,
                         [](auto&, auto& destination, const std::string& id, auto folders) {
                             destination.add_folder("d-mine", "Mine");
                             folders.push_back("d-mine");
                             destination.refile_message(id, std::move(folders));
                         },
                         placed({{"one", "Inbox"},
                                 {"three", "Inbox/Work"},
                                 {"two", "Inbox/Later"},
                                 {"two", "Mine"}})},
        // The copy follows "one" into Work by its row; the source moves it on into Later.
        StopBeforeRefile{"SameIdMovedOnDuringTheStop", "one", "work", true, false,
                         [](auto& source, auto&, const std::string&, auto) {
                             for (const auto& message : source.messages())
                                 if (message.raw == message_text("one"))
                                     source.refile_message(message.id, {"later"});
                         },
                         placed({{"one", "Inbox/Later"},
                                 {"three", "Inbox/Work"},
                                 {"two", "Inbox"},
                                 {"two", "Inbox/Work"}})}),
    stop_before_refile_name);

// While the run is stopped the user deletes the (empty) destination folder of "Later" and the
// source moves "one" into Later under the same id. Resumed, the folder is made again before
// anything is filed into it: the copy moves into it, never into a folder that is gone, and the
// message lands once.
TEST_F(ResumeTest, FolderDeletedAtTheDestinationDuringAStopIsMadeAgainBeforeAnythingIsFiledIn) {
    const std::string raw = message_text("one");
    const auto mail_run = [this] {
        destination->set_recognises_copies(false);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        source->add_folder("later", "Later", std::string("inbox"));
        return create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                            collection(model::DataKind::Mail, "work", "Work", std::nullopt),
                            collection(model::DataKind::Mail, "later", "Later", std::nullopt)}));
    };
    const auto later_at_destination = [this]() -> std::optional<std::string> {
        for (const auto& folder : destination->folders())
            if (folder.full_path == "Inbox/Later")
                return folder.remote.remote_id;
        return std::nullopt;
    };
    const auto landed = [this, &raw] {
        std::size_t n = 0;
        for (const auto& message : destination->messages())
            n += message.raw == raw ? 1 : 0;
        return n;
    };
    const auto expected = placed(
        {{"one", "Inbox/Later"}, {"three", "Inbox/Work"}, {"two", "Inbox"}, {"two", "Inbox/Work"}});
    auto reference = mail_run();
    crash_at(std::nullopt);
    ASSERT_EQ(run_to_rest(reference), "completed");
    const auto writes = crash_->events();

    std::size_t deleted_with_copy = 0;
    std::int64_t made_again = 0;
    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        reset();
        auto run = mail_run();
        crash_at(n);
        EXPECT_FALSE(run_engine(run).has_value());
        if (number("SELECT count(*) FROM runs WHERE state='completed'") > 0)
            continue;
        const auto later = later_at_destination();
        if (later) {
            destination->remove_folder(*later);
            deleted_with_copy += landed() > 0 ? 1 : 0;
        }
        for (const auto& message : source->messages())
            if (message.raw == raw)
                source->refile_message(message.id, {"later"});

        revive();
        EXPECT_EQ(run_to_rest(run), "completed");
        expect_every_item_verified(run);
        EXPECT_EQ(landed(), 1u);
        EXPECT_EQ(placed_mail(), expected);
        // Told once, when the run had taken the folder as Later's before the stop.
        const auto notes = ok(journal().notes(run));
        const auto told = std::ranges::count(
            notes, std::string("The destination folder of \"Later\" was gone; it was made again."));
        EXPECT_LE(told, later ? 1 : 0);
        made_again += told;
        if (HasFailure())
            break;  // one stop point's trace is enough
    }
    EXPECT_GT(deleted_with_copy, 0u);
    EXPECT_GT(made_again, 0);
}

// The answer to the import of "one" is lost and the destination cannot be searched for it for a
// while, so its import stays in doubt while the rounds go on (Work changes in each of them);
// meanwhile the source moves it to Work under a new id, and a round lists it there.
TEST_F(ResumeTest, MessageMovedUnderANewIdWhileItsLostImportCannotBeLookedForLandsOnce) {
    destination->set_recognises_copies(false);
    destination->lose_answer("import_message");
    destination->fail_next("migration_inventory", ProviderError::network("reset"), 3);
    source->set_page_size(1);
    source->set_lists_changes(true);
    source->set_lists_identities(true);
    auto moved = std::make_shared<bool>(false);
    auto calls = std::make_shared<int>(0);
    source->set_inventory_hook([this, moved, calls](const std::string& folder, std::size_t) {
        const int n = folder == "inbox" ? ++*calls : 0;
        if (n > 2 && n <= 6)
            source->add_message({"work"}, message_text("late " + std::to_string(n)));
        if (*moved)
            return;
        for (const auto& message : destination->messages())
            if (message.raw == message_text("one")) {
                *moved = true;
                for (const auto& held : source->messages())
                    if (held.raw == message_text("one")) {
                        const auto meta = held.meta;
                        source->remove_message(held.id);
                        source->add_message({"work"}, message_text("one"), meta);
                        return;
                    }
            }
    });
    auto run = create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                            collection(model::DataKind::Mail, "work", "Work", std::nullopt)}));
    EXPECT_EQ(run_to_rest(run), "completed");
    EXPECT_TRUE(*moved);
    auto report = expect_every_item_verified(run);
    std::size_t ones = 0;
    for (const auto& message : destination->messages())
        ones += message.raw == message_text("one") ? message.folders.size() : 0;
    EXPECT_EQ(ones, 1u);
    EXPECT_EQ(destination->copies(), report.run.counts.total);
    EXPECT_EQ(std::ranges::count(placed_mail(), message_text("one") + " in Inbox/Work"), 1);
}

// Bytes this process's read calls answered so far (files and all).
std::int64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::int64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return -1;
}

// A large message whose import was refused, staged in the journal, as a program started afresh
// finds it.
class LargeStagedTest : public ResumeTest {
  protected:
    static constexpr std::size_t kSize = std::size_t{6} << 20;

    void SetUp() override {
        ResumeTest::SetUp();
        stage();
    }

    // The accounts and the run, stopped with the message of `size` staged.
    void stage(std::size_t size = kSize) {
        replace_accounts();
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                contracts::model::FolderRole::Inbox);
        raw_ =
            "From: ann@example.test\r\nSubject: large\r\nMessage-ID: "
            "<large@example.test>\r\n\r\n";
        for (int line = 0; raw_.size() < size; ++line)
            raw_ += "line " + std::to_string(line) + " of the large message\r\n";
        id_ = source->add_message({"inbox"}, raw_);
        run_ = create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt)}));
        destination->fail_next(
            "import_message",
            ProviderError::auth(contracts::provider::AuthKind::AccessTokenExpired));
        ASSERT_TRUE(run_engine(run_).has_value());
        ASSERT_EQ(state_of(run_), "auth_required");
        ASSERT_EQ(number("SELECT COALESCE(size,length(payload)) FROM staged"),
                  static_cast<std::int64_t>(raw_.size()));
    }

    std::string raw_;
    std::string id_;
    std::string run_;
};

// Its bytes come from the journal, read once and in pieces on a connection of their own (the
// journal's holds none of them), and reach the import whole and under their digest (the
// destination refuses bytes that do not match it); the source is not read again, and staging
// them for this attempt writes none of them again.
TEST_F(LargeStagedTest, IsReadOnceFromTheJournalWhenResumed) {
    reopen();
    // Pages the journal's connection counted under `counter` since last asked.
    const auto pages = [this](int counter) {
        auto& state = journal::detail::JournalAccess::state(journal());
        std::lock_guard guard(state.mutex);
        int current = 0;
        int highest = 0;
        sqlite3_db_status(state.conn.handle(), counter, &current, &highest, 1);
        return current;
    };
    pages(SQLITE_DBSTATUS_CACHE_MISS);
    pages(SQLITE_DBSTATUS_CACHE_WRITE);
    const std::int64_t read_before = bytes_read_so_far();
    ok(journal().control(run_, "resume"));
    EXPECT_EQ(run_to_rest(run_), "completed");
    const std::int64_t read = bytes_read_so_far() - read_before;
    const auto size = static_cast<std::int64_t>(raw_.size());
    EXPECT_GE(read, size);
    EXPECT_LT(read, size + size / 4) << read << " bytes read";
    const int content_pages = static_cast<int>(raw_.size() / 2048);
    EXPECT_LT(pages(SQLITE_DBSTATUS_CACHE_MISS), content_pages / 4);
    EXPECT_LT(pages(SQLITE_DBSTATUS_CACHE_WRITE), content_pages / 4);

    const auto stored = destination->messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].raw == raw_);
    EXPECT_EQ(destination->call_count("import_message"), 2u);
    // Its content is read once, by the first attempt; the resumed one asks once for its headers
    // whether its folder still holds it, as the look for a copy of its import found none.
    EXPECT_EQ(source->reads_of(id_) - source->header_reads_of(id_), 1u);
    EXPECT_LE(source->header_reads_of(id_), 1u);
    EXPECT_EQ(view_of(run_).counts.verified, 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 0);
}

// Staged bytes that are not those the staging read reach no import: they are dropped, the
// message is read from the source again and goes whole, once.
TEST_F(LargeStagedTest, DamagedOrShortContentIsReadFromTheSourceAgain) {
    struct Case {
        const char* name;
        const char* damage;                                             // of content in its row
        std::function<void(const std::filesystem::path&)> damage_file;  // of a large one
    };
    const Case cases[] = {
        {"one byte changed",
         "UPDATE staged SET payload=CAST(substr(payload,1,4096)||'#'||substr(payload,4098) AS "
         "BLOB)",
         [](const std::filesystem::path& file) {
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096);
             f.put('#');
         }},
        {"cut short", "UPDATE staged SET payload=substr(payload,1,length(payload)-100)",
         [](const std::filesystem::path& file) {
             std::filesystem::resize_file(file, std::filesystem::file_size(file) - 100);
         }},
    };
    // Read in pieces as it goes up, and read whole.
    bool first = true;
    for (const std::size_t size : {kSize, std::size_t{64} << 10}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            if (!first) {
                reset();
                stage(size);
            }
            first = false;
            if (staged_files().empty())
                exec(c.damage);
            else
                c.damage_file(
                    staged_file(*raw().query_one<std::string>("SELECT item FROM staged")));
            reopen();
            ok(journal().control(run_, "resume"));
            EXPECT_EQ(run_to_rest(run_), "completed");
            const auto stored = destination->messages();
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_TRUE(stored[0].raw == raw_);
            // The refused first import and the one from the source: the damaged bytes went to
            // none. Its content is read twice, and its headers at most once (its folder asked
            // whether it still holds it, as the look for a copy found none).
            EXPECT_EQ(destination->call_count("import_message"), 2u);
            EXPECT_EQ(source->reads_of(id_) - source->header_reads_of(id_), 2u);
            EXPECT_LE(source->header_reads_of(id_), 1u);
            EXPECT_EQ(view_of(run_).counts.verified, 1u);
            EXPECT_EQ(view_of(run_).counts.failed, 0u);
            EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 0);
        }
    }
}

// The same run in child processes, each killed with SIGKILL right after a write picked at
// random (seeded) and each going on from what the one before left in the journal file and at the
// destination; the test then finishes the run itself.
// The child side of the test below, started by it with the role in its environment.
TEST_F(ResumeTest, ChildGoesOnUntilKilled) {
    const char* role = std::getenv(kChildRole);
    if (!role)
        GTEST_SKIP() << "started only as a child of the random-kill test";
    std::vector<std::string> parts;
    std::string_view rest(role);
    for (auto at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
        parts.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    parts.emplace_back(rest);
    if (parts.size() != 4)
        std::_Exit(7);
    // Its own journal folder goes now: the child never reaches the fixture's destructor.
    journal_.reset();
    std::filesystem::remove_all(root_);
    go_on_until_killed(parts[0], parts[1], parts[2], std::stoull(parts[3]));
}

TEST_F(ResumeTest, RunKilledAtRandomWritesEndsWithTheSameContentAndNoDuplicate) {
    const auto saved = db_path().parent_path() / "destination.state";
    auto run = start();
    // No connection of this process stays open across the children's writes.
    journal_.reset();
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::uint64_t> pick(1, 16);
    auto killed_or_done = [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
               (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    int kills = 0;
    for (int round = 0; round < 8; ++round) {
        const auto kill_at = pick(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after write " +
                     std::to_string(kill_at));
        // A fresh process image rather than a bare fork: this process has runtime threads, and
        // a forked copy of it can hang on a lock one of them held.
        const std::string role = std::string(kChildRole) + "=" + db_path().parent_path().string() +
                                 "\n" + run + "\n" + saved.string() + "\n" +
                                 std::to_string(kill_at);
        std::string filter = "--gtest_filter=ResumeTest.ChildGoesOnUntilKilled";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            // A sharded parent's shard would filter the child's one test away.
            if (!entry.starts_with(std::string(kChildRole) + "=") && !entry.starts_with("GTEST_"))
                env.push_back(*e);
        }
        env.push_back(const_cast<char*>(role.c_str()));
        env.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(killed_or_done(status)) << "child status " << status;
        kills += WIFSIGNALED(status) ? 1 : 0;
    }
    EXPECT_GT(kills, 0) << "no child was stopped part-way";

    open();
    arrange();
    prepare();
    if (std::filesystem::exists(saved))
        destination->restore_from(saved);
    EXPECT_EQ(drive(run), std::nullopt);
    EXPECT_EQ(state_of(run), "completed");
    EXPECT_EQ(destination_content(), expected_content());
    EXPECT_EQ(destination->copies(), kItems);
}

}  // namespace
}  // namespace quillmere::migration::testing
