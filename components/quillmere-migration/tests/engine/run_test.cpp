#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/catch_up.hpp"
#include "engine/repeats.hpp"
#include "journal/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/migration/engine/inventory.hpp"
#include "quillmere/migration/testing/crash_point.hpp"
#include "run_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RunTest : public RunFixture {
  protected:
    // The run's failures, one a line, for a check that fails.
    std::string failure_lines(const std::string& run) {
        std::string lines;
        for (const auto& failure : ok(journal().failures(run)))
            lines += failure.source_id + ": " + failure.reason + "\n";
        return lines;
    }
    std::int64_t stored_retry_at(const std::string& run) const {
        return number("SELECT COALESCE(retry_at,-1) FROM runs WHERE id=" + run);
    }
    // The retry time stored when the loop first sleeps, once it has slept.
    std::shared_ptr<std::optional<std::int64_t>> record_first_retry(const std::string& run) {
        auto seen = std::make_shared<std::optional<std::int64_t>>();
        clock->on_sleep([this, seen, run] {
            if (!*seen)
                *seen = stored_retry_at(run);
        });
        return seen;
    }
};

TEST_F(RunTest, RunOfEveryKindVerifiesEveryItemAndLeavesTheSourceAlone) {
    auto run = start();
    auto outcome = run_engine(run);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

    auto view = view_of(run);
    EXPECT_EQ(view.state, journal::RunState::Completed);
    EXPECT_EQ(view.phase, "finished");
    EXPECT_EQ(view.counts.total, kItems);
    EXPECT_EQ(view.counts.verified, kItems);
    EXPECT_EQ(view.counts.failed, 0u);
    EXPECT_EQ(destination_content(), expected_content());
    EXPECT_EQ(destination->copies(), kItems);
    EXPECT_EQ(source->copies(), 0u);
    for (const auto& call : source->calls()) {
        EXPECT_FALSE(call.starts_with("import_") || call == "create_folder" ||
                     call == "copy_messages")
            << call;
    }
    EXPECT_EQ(clock->sleeps(), 0u);

    auto report = ok(journal().report(run));
    EXPECT_EQ(report.run.counts, view.counts);
    EXPECT_EQ(report.run.state, view.state);
    EXPECT_TRUE(report.failures.empty());
}

// A refusal at the start reaches no cycle. One that no retry can change (the same mailbox on
// both sides) holds the run with its reason instead of ending the loop, so the run task does
// not bring it back every 30 seconds for ever; one that may pass (the network) ends the loop.
TEST_F(RunTest, StartChecksRefuseBeforeAnyCycle) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> error;  // absent: the loop ends with success
        std::string state;
        std::optional<std::string> detail;
    };
    const std::string same_mailbox = "Source and destination connect to the same server mailbox";
    const std::vector<Case> cases = {
        {"destination of another kind",
         [this] {
             destination =
                 std::make_shared<FakeAccount>(local_id(2), contracts::model::AccountKind::Imap);
         },
         "Migration destination must be Tarvexo Vadudozid", "running", std::nullopt},
        {"same mailbox on both sides",
         [this] {
             source->set_mailbox_identity("imap://box@mail.example.test");
             destination->set_mailbox_identity("imap://box@mail.example.test");
         },
         std::nullopt, "paused", same_mailbox},
        {"mailbox identity unreachable",
         [this] {
             destination->fail_next("mailbox_identity", ProviderError::network("Connection reset"));
         },
         "Connection reset", "running", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.arrange();
        auto run = start();
        auto writes = CrashPoint::install(journal(), std::nullopt);
        auto outcome = run_engine(run);
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_THAT(outcome.error().fmt(), ::testing::HasSubstr(*c.error));
            EXPECT_EQ(writes->events(), 0u);
        } else {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().fmt();
        }
        EXPECT_EQ(source->call_count("migration_inventory"), 0u);
        EXPECT_EQ(state_of(run), c.state);
        EXPECT_EQ(view_of(run).detail, c.detail);
        ok(journal().control(run, "cancel"));
    }
}

// A pending row that does not read fails as an item with its reason; the run goes on with the
// others instead of stopping on that row at every attempt.
TEST_F(RunTest, UnreadablePendingRowFailsThatItemAndTheRunGoesOn) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"unknown kind", "kind='Mail'"},
        {"metadata that does not parse", "meta='{'"},
        {"payload stored as text", "payload='text'"},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        reset();
        auto run = start();
        // Inventory first, so that the damaged row is the first pending one of the copy phase.
        const auto plan = full_plan();
        while (auto next = ok(journal().next_collection(run))) {
            auto page =
                await(engine::inventory_page(context(), run, plan, next->collection, next->cursor));
            ASSERT_TRUE(page.has_value()) << page.error().fmt();
        }
        ok(journal().complete_inventory(run));
        auto first = quoted("SELECT key FROM items WHERE run=" + run + " ORDER BY key LIMIT 1");
        if (damage == "payload='text'") {
            exec(
                "INSERT OR REPLACE INTO staged(run,item,payload) SELECT run,key,'text' FROM items "
                "WHERE key=" +
                first);
        } else {
            exec("UPDATE items SET " + damage + " WHERE key=" + first);
        }

        EXPECT_EQ(run_to_rest(run), "completed_with_errors");
        auto failures = ok(journal().failures(run));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].reason, "Invalid migration record");
        EXPECT_EQ(view_of(run).counts.verified, kItems - 1);
    }
}

TEST_F(RunTest, StateAtTheStartOfACycleDecidesWhetherAndWhenToWork) {
    struct Case {
        const char* name;
        // Puts the new run into the state the case starts from.
        std::function<void(const std::string&)> arrange;
        std::size_t sleeps;
        std::string final_state;
    };
    const std::vector<Case> cases = {
        {"paused: ends at once",
         [this](const std::string& run) { ok(journal().control(run, "pause")); }, 0, "paused"},
        {"waiting without a retry time: resumes at once",
         [this](const std::string& run) {
             ok(journal().suspend_run(run, false, "wait", std::nullopt, std::nullopt));
         },
         0, "completed"},
        {"waiting five seconds: one-second sleeps until the retry second",
         [this](const std::string& run) {
             ok(journal().suspend_run(run, false, "wait", kNow + 5, std::nullopt));
         },
         5, "completed"},
        {"retry time reached this very second: no sleep",
         [this](const std::string& run) {
             ok(journal().suspend_run(run, false, "wait", kNow, std::nullopt));
         },
         0, "completed"},
        {"running with a retry time ahead is held back too",
         [this](const std::string& run) {
             ok(journal().suspend_run(run, false, "wait", kNow + 3, std::nullopt));
             exec("UPDATE runs SET state='running' WHERE id=" + run);
         },
         3, "completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto run = start();
        c.arrange(run);
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        EXPECT_EQ(clock->sleeps(), c.sleeps);
        EXPECT_EQ(state_of(run), c.final_state);
        if (c.final_state == "paused") {
            EXPECT_EQ(source->call_count("migration_inventory"), 0u);
            ok(journal().control(run, "cancel"));
        } else {
            EXPECT_EQ(destination_content(), expected_content());
        }
    }
}

// A failed read of a message during the copy: sign-in, network and throttling suspend the run
// (the item stays pending and is copied once the run goes on), not found has it read again;
// anything else fails the item.
TEST_F(RunTest, CopyFailuresSuspendTheRunOrFailTheOneItem) {
    read_ahead = false;  // the source answers below are scripted read by read, in turn
    struct Case {
        const char* name;
        ProviderError error;
        // Seconds from the failure to the retry time; absent when the run does not wait.
        std::optional<std::int64_t> wait;
        std::string state_after_first_loop;
        std::uint64_t failed;
    };
    const std::vector<Case> cases = {
        {"network", ProviderError::network("reset"), 16, "completed", 0},
        {"throttled with a server delay", ProviderError::throttled(seconds(30)), 31, "completed",
         0},
        {"throttled below a second", ProviderError::throttled(milliseconds(1500)), 3, "completed",
         0},
        {"sign-in", ProviderError::auth(contracts::provider::AuthKind::AccessTokenExpired),
         std::nullopt, "auth_required", 0},
        {"not found once, then read again", ProviderError::not_found(), std::nullopt, "completed",
         0},
        {"protocol", ProviderError::protocol("garbled answer"), std::nullopt,
         "completed_with_errors", 1},
        {"unsupported", ProviderError::unsupported("Raw read"), std::nullopt,
         "completed_with_errors", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto run = start();
        source->fail_next("fetch_flags", c.error);
        auto retry_at = record_first_retry(run);

        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        EXPECT_EQ(state_of(run), c.state_after_first_loop);
        if (c.wait) {
            ASSERT_TRUE(retry_at->has_value());
            EXPECT_EQ(**retry_at, kNow + *c.wait);
            EXPECT_EQ(clock->sleeps(), static_cast<std::size_t>(*c.wait));
        } else {
            EXPECT_EQ(clock->sleeps(), 0u);
        }
        auto view = view_of(run);
        EXPECT_EQ(view.counts.failed, c.failed);
        if (c.failed != 0) {
            auto failures = ok(journal().failures(run));
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].kind, "mail");
            EXPECT_EQ(failures[0].reason, c.error.message());
            EXPECT_EQ(view.counts.verified, kItems - 1);
        }
        if (c.state_after_first_loop == "auth_required") {
            EXPECT_LT(view.counts.verified, view.counts.total);  // the item waits, pending
            ok(journal().control(run, "resume"));
            EXPECT_EQ(run_to_rest(run), "completed");
        }
        if (c.failed == 0) {
            EXPECT_EQ(destination_content(), expected_content());
            EXPECT_EQ(destination->copies(), kItems);
        }
    }
}

// A read the source refused in its own words may be the message's refusal or the account's:
// the next message that reads makes it the message's, and it fails then, in the source's words;
// a sign-in or a wait asked for first leaves the refused messages pending, and they are copied
// once the run goes on.
TEST_F(RunTest, RefusedReadsAreDecidedByTheAnswersAfterThem) {
    read_ahead = false;  // the source answers below are scripted read by read, in turn
    const ProviderError refused =
        ProviderError::refused("Source refused the request (HTTP 401, authError)");
    const ProviderError sign_in =
        ProviderError::auth(contracts::provider::AuthKind::SignInRequired, "Sign in again.");
    struct Case {
        const char* name;
        std::vector<ProviderError> reads;
        std::string state_after_first_loop;
        std::uint64_t failed;
    };
    const std::vector<Case> cases = {
        {"a message reads after the refusal", {refused}, "completed_with_errors", 1},
        {"two refused, then the next reads", {refused, refused}, "completed_with_errors", 2},
        {"refused, then a sign-in", {refused, refused, sign_in}, "auth_required", 0},
        {"refused, then a wait", {refused, ProviderError::network("reset")}, "completed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto run = start();
        source->fail_next("fetch_flags", c.reads);
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        EXPECT_EQ(state_of(run), c.state_after_first_loop);
        auto failures = ok(journal().failures(run));
        ASSERT_EQ(failures.size(), c.failed);
        for (const auto& failure : failures) {
            EXPECT_EQ(failure.reason, refused.message());
            EXPECT_EQ(failure.reason.find("Invalid data"), std::string::npos);
        }
        auto view = view_of(run);
        if (c.state_after_first_loop == "auth_required") {
            EXPECT_EQ(view.counts.failed, 0u);
            EXPECT_LE(view.counts.verified + 3, kItems) << "the refused and the sign-in's wait";
            ok(journal().control(run, "resume"));
            EXPECT_EQ(run_to_rest(run), "completed");
        } else {
            EXPECT_EQ(view.counts.verified + c.failed, kItems);
        }
        if (c.failed == 0) {
            EXPECT_EQ(destination_content(), expected_content());
            EXPECT_EQ(destination->copies(), kItems);
        }
    }
}

TEST_F(RunTest, ItemFailingVerificationIsFailedWithItsReason) {
    // The destination stores every message with an extra line: the read-back differs.
    destination->set_import_transform([](std::string text) {
        return text.starts_with("From:") ? text + "X-Added: by server\r\n" : text;
    });
    auto run = start();
    ASSERT_EQ(run_to_rest(run), "completed_with_errors");

    auto view = view_of(run);
    EXPECT_EQ(view.counts.failed, 3u);
    EXPECT_EQ(view.counts.verified, kItems - 3);
    auto report = ok(journal().report(run));
    EXPECT_EQ(report.run.counts, view.counts);
    ASSERT_EQ(report.failures.size(), 3u);
    for (const auto& failure : report.failures) {
        EXPECT_EQ(failure.kind, "mail");
        EXPECT_EQ(failure.reason, "Destination MIME differs from the source; original retained");
    }
    EXPECT_EQ(report.failures, ok(journal().failures(run)));
}

// The copy of a lost answer is found before anything is imported again, and counts as this
// program's copy, not as one that was already there.
TEST_F(RunTest, LostImportAnswerIsFoundWithoutASecondImport) {
    for (const char* operation :
         {"import_message", "import_event", "import_contact", "import_task"}) {
        SCOPED_TRACE(operation);
        reset();
        destination->lose_answer(operation);
        auto run = start();
        ASSERT_EQ(run_to_rest(run), "completed");
        EXPECT_EQ(destination->call_count(operation),
                  std::string(operation) == "import_message" ? 3u : 2u);
        EXPECT_EQ(destination->copies(), kItems);
        EXPECT_EQ(destination_content(), expected_content());
        EXPECT_EQ(view_of(run).counts.verified, kItems);
        EXPECT_EQ(view_of(run).counts.already_present, 0u);
    }
}

// Reads of a whole message at the source.
std::size_t body_reads(const FakeAccount& account) {
    return account.call_count("fetch_flags") + account.call_count("fetch_raw") +
           account.call_count("fetch_flags_and_headers");
}

std::optional<StoredMessage> message_with(const FakeAccount& account, const std::string& raw) {
    for (auto& message : account.messages())
        if (message.raw == raw)
            return message;
    return std::nullopt;
}

// A second run between the same accounts adopts the first one's copies. A message whose source
// revision has not changed is verified at the destination against the fingerprint kept with its
// receipt, and its state as the source holds it now is brought to the copy; its body is never
// read again.
TEST_F(RunTest, RepeatRunVerifiesUnchangedMessagesWithoutReadingTheirBodies) {
    auto first = start();
    ASSERT_EQ(run_to_rest(first), "completed");
    EXPECT_EQ(body_reads(*source), 3u);
    // Flagged at the source since, which changes neither bytes nor revision.
    auto one = message_with(*source, message_text("one"));
    ASSERT_TRUE(one);
    contracts::model::FlagsPatch flag;
    flag.flagged = true;
    ASSERT_TRUE(await(source->set_flags({source->ref(one->id)}, flag)).has_value());
    source->clear_calls();
    destination->clear_calls();

    auto second = start();
    ASSERT_EQ(run_to_rest(second), "completed");

    EXPECT_EQ(body_reads(*source), 0u);
    auto view = view_of(second);
    EXPECT_EQ(view.counts.verified, kItems);
    EXPECT_EQ(view.counts.already_present, kItems);
    EXPECT_EQ(view.counts.bytes, view_of(first).counts.bytes);
    EXPECT_EQ(destination->call_count("import_message"), 0u);
    EXPECT_EQ(destination->copies(), kItems);
    EXPECT_GE(destination->call_count("fetch_flags_and_headers"), 3u);
    EXPECT_EQ(destination_content(), expected_content());
    auto copy = message_with(*destination, message_text("one"));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->meta.flags.flagged);
}

// A source that dates a message by its reading (POP3 without Received or Date) gives another
// time at every read: the second run still finds each copy the first one made.
TEST_F(RunTest, RepeatRunFindsCopiesOfMessagesDatedByTheirReading) {
    source->set_dated_by_reading(true);
    auto first = start();
    ASSERT_EQ(run_to_rest(first), "completed");

    auto second = start();
    ASSERT_EQ(run_to_rest(second), "completed");
    auto view = view_of(second);
    EXPECT_EQ(view.counts.failed, 0u);
    EXPECT_EQ(view.counts.already_present, kItems);
    EXPECT_EQ(destination->copies(), kItems);
}

// What the second run reads again and what it cannot verify, by what changed between the runs.
TEST_F(RunTest, RepeatRunReadsAgainWhatChangedAndVerifiesAgainstTheKeptFingerprint) {
    const auto change_source = [this](std::string raw, std::optional<std::string> revision) {
        auto one = message_with(*source, message_text("one"));
        ASSERT_TRUE(one);
        source->change_message(one->id, std::move(raw), std::move(revision));
    };
    struct Case {
        const char* name;
        std::function<void()> before_first;
        std::function<void()> before_second;
        std::size_t body_reads;
        std::uint64_t verified;
    };
    const std::vector<Case> cases = {
        {"a revision that stayed", [&] { change_source(message_text("one"), "r1"); }, [] {}, 0,
         kItems},
        {"a new revision of the same bytes", [] {},
         [&] { change_source(message_text("one"), "r2"); }, 1, kItems},
        // The copy holds the bytes the first run read, which are no longer the source's.
        {"new bytes under a new revision", [] {},
         [&] { change_source(message_text("one, edited"), "r2"); }, 1, kItems - 1},
        // Nothing is read from the source, and the copy is still compared.
        {"a copy changed at the destination", [] {},
         [&] {
             auto copy = message_with(*destination, message_text("one"));
             ASSERT_TRUE(copy);
             destination->change_message(copy->id, message_text("other"), std::nullopt);
         },
         0, kItems - 1},
        // A journal written before fingerprints were kept.
        {"no fingerprint kept", [] {}, [&] { exec("UPDATE items SET digest=NULL"); }, 3, kItems},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.before_first();
        auto first = start();
        ASSERT_EQ(run_to_rest(first), "completed");
        c.before_second();
        source->clear_calls();

        auto second = start();
        run_to_rest(second);

        EXPECT_EQ(body_reads(*source), c.body_reads);
        auto view = view_of(second);
        EXPECT_EQ(view.counts.verified, c.verified);
        EXPECT_EQ(view.counts.already_present, c.verified);
        EXPECT_EQ(view.counts.failed, kItems - c.verified);
        EXPECT_EQ(destination->call_count("import_message"), 3u);
    }
}

// A second run adopts the copies the first one made as long as the destination holds them; one
// removed there since is copied again, once and into every folder of its message, and nothing
// fails. The destination never recognises what it holds, so a second import shows as a
// duplicate.
TEST_F(RunTest, RepeatRunCopiesAgainWhatWasRemovedAtTheDestinationSince) {
    struct Case {
        const char* name;
        std::vector<std::string> removed;    // subjects of the message copies removed
        std::optional<std::string> emptied;  // a destination collection emptied of its items
        std::size_t copied;
    };
    const std::vector<Case> cases = {
        {"every copy still there", {}, std::nullopt, 0},
        {"a message's copy removed", {"one"}, std::nullopt, 1},
        {"the copy of a message of two folders removed", {"two"}, std::nullopt, 1},
        {"two copies removed", {"one", "three"}, std::nullopt, 2},
        {"the address book emptied", {}, "d-book", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        destination->set_recognises_copies(false);
        auto first = start();
        ASSERT_EQ(run_to_rest(first), "completed");
        for (const auto& subject : c.removed) {
            auto copy = message_with(*destination, message_text(subject));
            ASSERT_TRUE(copy);
            destination->remove_message(copy->id);
        }
        if (c.emptied) {
            destination->remove_collection(*c.emptied);
            destination->add_collection_back(model::DataKind::Contacts, *c.emptied);
        }
        source->clear_calls();
        destination->clear_calls();

        auto second = start();
        EXPECT_EQ(run_to_rest(second, 1), "completed");

        auto view = view_of(second);
        EXPECT_EQ(view.counts.failed, 0u);
        EXPECT_EQ(view.counts.verified, kItems);
        EXPECT_EQ(view.counts.already_present, kItems - c.copied);
        EXPECT_EQ(destination->call_count("import_message"), c.removed.size());
        EXPECT_EQ(body_reads(*source), c.removed.size());
        EXPECT_EQ(destination_content(), expected_content());
        EXPECT_EQ(destination->copies(), kItems + c.copied);
        EXPECT_TRUE(ok(journal().report(second)).failures.empty());
    }
}

// A second run takes each copy the first one made to where the source holds its message now:
// folders the first run filed it in and the source left are left, folders the user filed it in
// at the destination stay. A copy the user moved to the destination's Trash stays there, told
// in the report; one destroyed there is copied again and counted. The destination never
// recognises what it holds, so a copy made twice would show.
TEST_F(RunTest, SecondRunFollowsTheSourceSinceTheFirstAndLeavesTheUsersOwnFiling) {
    const auto source_id = [this](const std::string& subject) {
        auto message = message_with(*source, message_text(subject));
        EXPECT_TRUE(message);
        return message ? message->id : std::string();
    };
    const auto copy_id = [this](const std::string& subject) {
        auto message = message_with(*destination, message_text(subject));
        EXPECT_TRUE(message);
        return message ? message->id : std::string();
    };
    const auto folder_id = [this](const std::string& path) {
        for (const auto& folder : destination->folders())
            if (folder.full_path == path)
                return folder.remote.remote_id;
        ADD_FAILURE() << "no destination folder " << path;
        return std::string();
    };
    // The complete run's content with the lines of these messages in their place.
    const auto content_with = [](std::map<std::string, std::string> mail) {
        auto lines = expected_content();
        for (auto& line : lines)
            for (const auto& [subject, replaced] : mail)
                if (line.starts_with("mail " + message_text(subject) + " "))
                    line = "mail " + message_text(subject) + " " + replaced;
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::string trashed =
        "The copy of \"one\", from ann@example.test, received 2020-09-13T12:26:40Z was deleted "
        "at the destination: it is in the destination's Trash and stays there, filed nowhere "
        "else.";
    // A move at a source that gives the message a new id there.
    const auto move_under_new_id = [&](const std::string& subject, std::string folder) {
        auto moved = message_with(*source, message_text(subject));
        ASSERT_TRUE(moved);
        source->remove_message(moved->id);
        source->add_message({std::move(folder)}, moved->raw, moved->meta);
    };
    // Another message with the same bytes, arrival and flags: the same listed identity.
    const auto add_look_alike = [&](const std::string& subject, std::string folder) {
        auto like = message_with(*source, message_text(subject));
        ASSERT_TRUE(like);
        source->add_message({std::move(folder)}, like->raw, like->meta);
    };
    const auto plus_line = [](std::vector<std::string> lines, const std::string& subject,
                              const std::string& held) {
        lines.push_back("mail " + message_text(subject) + " " + held);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    struct Case {
        const char* name;
        std::function<void()> between;
        std::vector<std::string> content;
        std::vector<std::string> notes;
        std::size_t imports;
        // A destination that keeps identical bytes once, rather than one that never recognises
        // what it holds.
        bool one_copy_per_bytes = false;
        std::size_t added = 0;  // messages that arrived at the source between the runs
        // A source that lists each message's Message-ID, arrival and size, as IMAP does.
        bool lists_identities = false;
    };
    const std::vector<Case> cases = {
        {"moved at the source under a new id",
         [&] { move_under_new_id("one", "work"); },
         content_with({{"one", "seen=1 in Inbox/Work #$label1"}}),
         {},
         1,
         true},
        {"moved at the source under a new id, its identity listed",
         [&] { move_under_new_id("one", "work"); },
         content_with({{"one", "seen=1 in Inbox/Work #$label1"}}),
         {},
         0,
         false,
         0,
         true},
        {"moved under a new id as a look-alike arrived: one earlier copy for one of them",
         [&] {
             move_under_new_id("one", "work");
             add_look_alike("one", "inbox");
         },
         plus_line(content_with({{"one", "seen=1 in Inbox/Work #$label1"}}), "one",
                   "seen=1 in Inbox #$label1"),
         {},
         1,
         false,
         1,
         true},
        {"a look-alike arrived beside a message the source still holds",
         [&] { add_look_alike("three", "inbox"); },
         plus_line(expected_content(), "three", "seen=1 in Inbox #$label1"),
         {},
         1,
         false,
         1,
         true},
        {"moved at the source",
         [&] {
             source->refile_message(source_id("one"), {"work"});
             source->refile_message(source_id("three"), {"inbox"});
         },
         content_with(
             {{"one", "seen=1 in Inbox/Work #$label1"}, {"three", "seen=1 in Inbox #$label1"}}),
         {},
         0},
        {"one of two folders left at the source",
         [&] { source->refile_message(source_id("two"), {"work"}); },
         content_with({{"two", "seen=0 in Inbox/Work"}}),
         {},
         0},
        {"filed by the user at the destination too, then moved at the source",
         [&] {
             destination->add_folder("d-keep", "Keep");
             destination->refile_message(copy_id("three"), {folder_id("Inbox/Work"), "d-keep"});
             source->refile_message(source_id("three"), {"inbox"});
         },
         content_with({{"three", "seen=1 in Inbox Keep #$label1"}}),
         {},
         0},
        {"moved to the Trash at the destination, then moved at the source",
         [&] {
             destination->refile_message(copy_id("one"), {"d-trash"});
             source->refile_message(source_id("one"), {"work"});
         },
         content_with({{"one", "seen=1 in Trash #$label1"}}),
         {trashed,
          "1 copy this program made was deleted at the destination and stays in its "
          "Trash."},
         0},
        {"destroyed at the destination",
         [&] { destination->remove_message(copy_id("one")); },
         expected_content(),
         {"1 copy an earlier run made was gone and was copied again."},
         1},
        {"two destroyed at the destination",
         [&] {
             destination->remove_message(copy_id("one"));
             destination->remove_message(copy_id("two"));
         },
         expected_content(),
         {"2 copies an earlier run made were gone and were copied again."},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.one_copy_per_bytes)
            destination->set_one_copy_per_bytes(true);
        else
            destination->set_recognises_copies(false);
        source->set_lists_identities(c.lists_identities);
        destination->add_folder("d-trash", "Trash", std::nullopt,
                                contracts::model::FolderRole::Trash);
        auto first = start();
        ASSERT_EQ(run_to_rest(first), "completed");
        c.between();
        destination->clear_calls();

        auto second = start();
        EXPECT_EQ(run_to_rest(second), "completed");

        auto report = ok(journal().report(second));
        EXPECT_EQ(failure_lines(second), "");
        EXPECT_EQ(report.run.counts.verified, kItems + c.added);
        EXPECT_EQ(destination->call_count("import_message"), c.imports);
        EXPECT_EQ(destination->copies(), kItems + (c.one_copy_per_bytes ? 0 : c.imports));
        EXPECT_EQ(destination_content(), c.content);
        EXPECT_EQ(report.notes, c.notes);
    }
}

// A message moved under a new id before each later run keeps the one copy the first run made,
// which follows it each time from the folders the run before placed it in.
TEST_F(RunTest, EachLaterRunFollowsAMessageMovedUnderANewIdWithTheOneCopy) {
    destination->set_recognises_copies(false);
    source->set_lists_identities(true);
    const auto move_under_new_id = [&](std::string folder) {
        auto moved = message_with(*source, message_text("one"));
        ASSERT_TRUE(moved);
        source->remove_message(moved->id);
        source->add_message({std::move(folder)}, moved->raw, moved->meta);
    };
    ASSERT_EQ(run_to_rest(start()), "completed");
    destination->clear_calls();
    for (const char* folder : {"work", "inbox", "work"}) {
        SCOPED_TRACE(folder);
        move_under_new_id(folder);
        auto later = start();
        EXPECT_EQ(run_to_rest(later), "completed");
        EXPECT_EQ(failure_lines(later), "");
        EXPECT_EQ(view_of(later).counts.verified, kItems);
        auto content = expected_content();
        if (std::string_view(folder) == "work")
            std::ranges::replace(content,
                                 "mail " + message_text("one") + " seen=1 in Inbox #$label1",
                                 "mail " + message_text("one") + " seen=1 in Inbox/Work #$label1");
        std::ranges::sort(content);
        EXPECT_EQ(destination_content(), content);
    }
    EXPECT_EQ(destination->call_count("import_message"), 0u);
    EXPECT_EQ(destination->copies(), kItems);
}

// From Gmail a label is a folder and a keyword at once: a message relabelled between two runs
// has its copy moved by the second with the labels, taking the new label's keyword and dropping
// the old one's.
TEST_F(RunTest, SecondRunAfterAGmailRelabelMovesTheCopyWithItsLabelsKeywords) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        std::vector<std::string> held;
    };
    const std::vector<Case> cases = {
        {"Inbox to a label", "inbox", "Label_7", {"Tricky", "#Tricky"}},
        {"a label to Inbox", "Label_7", "inbox", {"Inbox"}},
        {"a label to another", "Label_7", "Label_0", {"Busy", "#Busy"}},
    };
    const auto labels_of = [](const std::string& folder) {
        if (folder == "Label_7")
            return std::vector<std::string>{"Tricky"};
        if (folder == "Label_0")
            return std::vector<std::string>{"Busy"};
        return std::vector<std::string>{};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source = std::make_shared<FakeAccount>(local_id(1), contracts::model::AccountKind::Gmail);
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        source->add_folder("Label_7", "Tricky");
        source->add_folder("Label_0", "Busy");
        contracts::model::MessageMeta meta;
        meta.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
        meta.keywords = labels_of(c.from);
        const auto id = source->add_message({c.from}, message_text("one"), meta);
        const auto mail_run = [this] {
            return create(
                plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                      collection(model::DataKind::Mail, "Label_7", "Tricky", std::nullopt),
                      collection(model::DataKind::Mail, "Label_0", "Busy", std::nullopt)}));
        };
        ASSERT_EQ(run_to_rest(mail_run()), "completed");
        source->refile_message(id, {c.to});
        source->set_message_keywords(id, labels_of(c.to));

        auto second = mail_run();
        EXPECT_EQ(run_to_rest(second), "completed");
        EXPECT_EQ(failure_lines(second), "");

        EXPECT_EQ(placement_of("one"), c.held);
    }
}

// A destination folder deleted while the run was stopped that cannot be made again fails the
// items still to be filed there, each with the folder and the reason; the rest of the run is
// copied. A refusal that may pass fails the attempt instead, and nothing.
TEST_F(RunTest, GoneDestinationFolderThatCannotBeMadeAgainFailsItsItemsByName) {
    struct Case {
        const char* name;
        ProviderError refusal;
    };
    const std::string reason =
        "The destination folder of \"Work\" was gone and could not be made again: ";
    const std::vector<Case> cases = {
        {"refused", ProviderError::refused("Too many folders")},
        {"network", ProviderError::network("reset")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // A stop just before the first import, once every folder is mapped.
        std::shared_ptr<CrashPoint> crash = CrashPoint::install(journal(), std::nullopt);
        std::optional<std::uint64_t> stop;
        destination->set_import_transform([&](std::string text) {
            if (!stop)
                stop = crash->events();
            return text;
        });
        auto reference = start();
        ASSERT_EQ(run_to_rest(reference), "completed");
        ASSERT_TRUE(stop);
        destination->set_import_transform(nullptr);

        reset();
        auto run = start();
        crash = CrashPoint::install(journal(), *stop);
        source->set_crash_point(crash);
        destination->set_crash_point(crash);
        EXPECT_FALSE(run_engine(run).has_value());
        journal::set_probe(journal(), nullptr);
        source->set_crash_point(nullptr);
        destination->set_crash_point(nullptr);
        reopen();
        ASSERT_EQ(destination->call_count("import_message"), 0u);
        for (const auto& folder : destination->folders())
            if (folder.full_path == "Inbox/Work")
                destination->remove_folder(folder.remote.remote_id);
        destination->fail_next("create_folder", c.refusal);

        auto outcome = run_engine(run);
        if (c.refusal.kind() == ProviderError::Kind::Network) {
            EXPECT_FALSE(outcome.has_value());
            EXPECT_EQ(view_of(run).counts.failed, 0u);
            EXPECT_EQ(destination->call_count("import_message"), 0u);
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        auto failures = ok(journal().failures(run));
        ASSERT_EQ(failures.size(), 2u) << failure_lines(run);
        for (const auto& failure : failures) {
            EXPECT_THAT(failure.reason, ::testing::StartsWith(reason));
            EXPECT_THAT(failure.reason, ::testing::HasSubstr("Too many folders"));
        }
        EXPECT_EQ(view_of(run).counts.verified, kItems - 2);
        auto one = message_with(*destination, message_text("one"));
        EXPECT_TRUE(one);
        EXPECT_FALSE(message_with(*destination, message_text("two")));
        EXPECT_FALSE(message_with(*destination, message_text("three")));
    }
}

// While listing, only failures that may pass by themselves hold the run back; one that would
// come back on every try is charged to its collection and the run goes on.
TEST_F(RunTest, InventoryFailuresSuspendOnlyWhenTheyMayPass) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Seconds from the failure to the retry time, when the run waits.
        std::optional<std::int64_t> wait;
        // The failure recorded for the collection, when the run goes on without it.
        std::optional<std::string> collection_failure;
        std::string final_state;
    };
    auto fail = [this](std::string operation, ProviderError error) {
        return [this, operation, error] { source->fail_next(operation, error); };
    };
    // The collection by name, the server's words, and that nothing of it was listed.
    auto unlisted = [](std::string_view name, std::string_view items, std::string reason) {
        return fmt::format(
            "\"{}\" could not be read to its end: {}. None of its {} were listed, "
            "so none are copied. Retry failed to try again.",
            name, reason, items);
    };
    const std::vector<Case> cases = {
        {"network",
         fail("migration_inventory", ProviderError::network("reset")),
         61,
         {},
         "completed"},
        {"throttled",
         fail("list_events", ProviderError::throttled(seconds(10))),
         11,
         {},
         "completed"},
        {"conflict restarts the collection",
         fail("migration_inventory", ProviderError::conflict()),
         61,
         {},
         "completed"},
        {"sign-in",
         fail("list_contacts", ProviderError::auth(contracts::provider::AuthKind::SignInRequired)),
         {},
         {},
         "auth_required"},
        {"protocol",
         fail("list_events", ProviderError::protocol("bad listing")),
         {},
         unlisted("Calendar", "events", ProviderError::protocol("bad listing").message()),
         "completed_with_errors"},
        {"unsupported",
         fail("list_tasks", ProviderError::unsupported("Task listing")),
         {},
         unlisted("Tasks", "tasks", ProviderError::unsupported("Task listing").message()),
         "completed_with_errors"},
        {"not found",
         fail("list_contacts", ProviderError::not_found()),
         {},
         unlisted("Contacts", "contacts", ProviderError::not_found().message()),
         "completed_with_errors"},
        {"too large",
         fail("list_events", ProviderError::too_large(10)),
         {},
         unlisted("Calendar", "events", ProviderError::too_large(10).message()),
         "completed_with_errors"},
        {"page that does not advance",
         [this] {
             source->set_page_size(201);
             for (int i = 0; i < 201; ++i)
                 source->add_message({"work"}, message_text("bulk"));
         },
         {},
         unlisted("Work", "messages", "Source inventory did not advance"),
         "completed_with_errors"},
        {"task the reader refuses",
         [this] { source->add_task("todo", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"); },
         {},
         ProviderError::protocol("Task UID is required").message(),
         "completed_with_errors"},
        {"source folder gone",
         [this] { source->remove_folder("work"); },
         {},
         unlisted("Work", "messages", "Source folder disappeared; refresh the migration"),
         "completed_with_errors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.arrange();
        auto run = start();
        auto retry_at = record_first_retry(run);
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        EXPECT_EQ(state_of(run), c.final_state);
        if (c.wait) {
            ASSERT_TRUE(retry_at->has_value());
            EXPECT_EQ(**retry_at, kNow + *c.wait);
        } else {
            EXPECT_EQ(clock->sleeps(), 0u);
        }
        auto failures = ok(journal().failures(run));
        if (c.collection_failure) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].reason, *c.collection_failure);
            EXPECT_EQ(view_of(run).counts.failed, 1u);
        } else {
            EXPECT_TRUE(failures.empty());
        }
        if (c.final_state == "completed") {
            EXPECT_EQ(destination_content(), expected_content());
            EXPECT_EQ(destination->copies(), kItems);
        }
        if (c.final_state == "auth_required")
            ok(journal().control(run, "cancel"));
    }
}

// A listing that fails part way fails its folder by name, saying what of it stayed behind:
// the messages it listed are copied, those the source counted beyond them are not.
TEST_F(RunTest, AFailedListingNamesItsFolderAndWhatStayedBehind) {
    const auto endless =
        ProviderError::protocol("The source kept answering pages that bring nothing new");
    struct Case {
        const char* name;
        std::optional<std::uint32_t> count;  // the folder's count in the catalog
        std::size_t fails_after;             // messages listed before the failure
        std::string left;
    };
    const std::vector<Case> cases = {
        {"part listed", 6, 2,
         "4 of its 6 messages were not listed and are not copied; the 2 listed are copied."},
        {"no count", std::nullopt, 2,
         "The 2 messages listed before that are copied; any others are not."},
        {"a count below what was listed", 1, 4,
         "The 4 messages listed before that are copied; any others are not."},
        {"all listed before the failure", 4, 4,
         "All 4 of its messages were listed before that and are copied."},
        {"nothing listed", 6, 0, "None of its 6 messages were listed, so none are copied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // "work" holds six messages, listed two a page.
        for (int n = 0; n < 4; ++n)
            source->add_message({"work"}, message_text("bulk " + std::to_string(n)));
        source->set_page_size(2);
        if (c.fails_after == 0)
            source->fail_next("migration_inventory", endless);
        source->set_inventory_hook(
            [this, &c, endless](const std::string& folder, std::size_t offset) {
                if (folder == "work" && offset == c.fails_after)
                    source->fail_next("migration_inventory", endless);
            });
        auto work = collection(model::DataKind::Mail, "work", "Work", std::nullopt);
        if (c.count) {
            work.folder = contracts::support::RemoteFolder{.remote = work.remote, .name = "Work"};
            work.folder->counts.total = *c.count;
        }
        auto run = create(plan({work}));
        ASSERT_EQ(run_to_rest(run), "completed_with_errors");
        auto failures = ok(journal().failures(run));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].reason,
                  "\"Work\" could not be read to its end: " + endless.message() + ". " + c.left +
                      " Retry failed to try again.");
        EXPECT_EQ(view_of(run).counts.verified, c.fails_after);
        EXPECT_EQ(destination->messages().size(), c.fails_after);
    }
}

// A failure that may pass by itself but comes back for one item while the source answers
// otherwise fails that item after five attempts in a row (an HTTP 5xx answered as a wait after
// kThrottleLimit, each wait longer, failing by the server's answer); the rest of the run goes on,
// and "retry failed" copies it. A source that answers nothing keeps the run waiting.
TEST_F(RunTest, ReadFailingTheSameWayEveryTimeFailsOnlyItsItem) {
    read_ahead = false;  // the source answers below are scripted read by read, in turn
    const auto timeout = ProviderError::network("Timed out");
    contracts::provider::ThrottleDetail busy{"gmail.example", 500, false, false};
    busy.words = "Backend Error";
    const auto server_error = ProviderError::throttled(seconds(1), busy);
    const auto rate_limit = ProviderError::throttled(
        seconds(1), contracts::provider::ThrottleDetail{"gmail.example", 429, true, false});
    struct Case {
        const char* name;
        std::vector<ProviderError> reads;  // failures of the message read, in turn
        int silent_listings;               // source listings that fail meanwhile
        std::uint64_t failed;
    };
    const std::vector<Case> cases = {
        {"read times out at every attempt", std::vector(5, timeout), 0, 1},
        {"four times, then it reads", std::vector(4, timeout), 0, 0},
        {"the source answers nothing meanwhile", std::vector(6, timeout), 6, 0},
        {"the failure changes",
         {timeout, ProviderError::network("reset"), timeout, timeout, timeout, timeout},
         0,
         0},
        {"a server error answered as a wait", std::vector(engine::kThrottleLimit, server_error), 0,
         1},
        {"a server error that passes at the last attempt",
         std::vector(engine::kThrottleLimit - 1, server_error), 0, 0},
        {"a rate limit is the account's", std::vector(5, rate_limit), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto run =
            create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", ref(2, "d-inbox"))}));
        source->fail_next("fetch_flags", c.reads);
        if (c.silent_listings > 0)
            source->fail_next("list_folders", ProviderError::network("down"), c.silent_listings);

        ASSERT_EQ(run_to_rest(run, 1), c.failed ? "completed_with_errors" : "completed");
        EXPECT_GT(clock->sleeps(), 0u) << "the run waited between attempts";
        EXPECT_EQ(view_of(run).counts.failed, c.failed);
        EXPECT_EQ(view_of(run).counts.verified, 2 - c.failed);
        if (c.failed == 0)
            continue;
        auto failures = ok(journal().failures(run));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_THAT(failures[0].reason, ::testing::HasSubstr(c.reads.front().message()));
        EXPECT_THAT(failures[0].reason, ::testing::HasSubstr("\"Inbox\""));
        if (c.reads.front().kind() == ProviderError::Kind::Throttled) {
            EXPECT_THAT(failures[0].reason,
                        ::testing::HasSubstr("the source answered HTTP 500 (\"Backend Error\") to "
                                             "the read of this message"));
        }

        ok(journal().control(run, "retry_failed"));
        ASSERT_EQ(run_to_rest(run, 1), "completed");
        EXPECT_EQ(view_of(run).counts.verified, 2u);
    }
}

// A message the source answers "not found" is read again once the folders were read again, and
// fails only if it is still not found then: as gone when its folder no longer lists it, else
// by the source's answer while its folder still lists it.
TEST_F(RunTest, NotFoundIsReadAgainBeforeItFails) {
    read_ahead = false;  // the source answers below are scripted read by read, in turn
    const std::string still_listed =
        "The source answered \"not found\" to the read of this message at two looks (Item not "
        "found), while its folder \"Inbox\" still lists it. Retry failed to try again.";
    const std::string gone =
        "not found: deleted or moved out of the selected folders at the source";
    enum class Source { OnceNotFound, NeverFound, Deleted };
    struct Case {
        const char* name;
        Source source;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"not found once", Source::OnceNotFound, std::nullopt},
        {"not found at every look, still listed", Source::NeverFound, still_listed},
        {"deleted after the listing", Source::Deleted, gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        source->add_folder("news", "News");
        const std::string id = source->add_message({"inbox"}, message_text("lost"));
        auto run = create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                                collection(model::DataKind::Mail, "news", "News", std::nullopt)}));
        if (c.source == Source::OnceNotFound) {
            source->fail_reads_of(id, ProviderError::not_found());
            // The first look fails; the look after the folders' next read finds it.
            source->set_inventory_hook([this, id](const std::string& folder, std::size_t) {
                if (folder == "inbox" && source->reads_of(id) > 0)
                    source->fail_reads_of(id, std::nullopt);
            });
        } else if (c.source == Source::NeverFound) {
            source->fail_reads_of(id, ProviderError::not_found());
        } else {
            auto removed = std::make_shared<bool>(false);
            source->set_inventory_hook([this, id, removed](const std::string& folder, std::size_t) {
                if (folder == "news" && !*removed) {
                    *removed = true;
                    source->remove_message(id);
                }
            });
        }

        ASSERT_EQ(run_to_rest(run, 1), c.failure ? "completed_with_errors" : "completed");
        EXPECT_EQ(source->reads_of(id), 2u) << "read again once";
        auto failures = ok(journal().failures(run));
        ASSERT_EQ(failures.size(), c.failure ? 1u : 0u);
        if (c.failure) {
            EXPECT_EQ(failures[0].source_id, id);
            EXPECT_EQ(failures[0].reason, *c.failure);
        }
        EXPECT_EQ(view_of(run).counts.verified, c.failure ? 2u : 3u);
    }
}

// A server that refuses a share of its requests as a wait (503 or 429) only slows the run: the
// refused request goes again after the wait, the batch goes on from there, and nothing fails,
// is copied twice or is read back twice beyond the refused requests.
TEST_F(RunTest, ThrottlesThatComeAndGoFailNothing) {
    const auto unavailable = ProviderError::throttled(
        seconds(1), contracts::provider::ThrottleDetail{"mail.example", 503, true});
    const auto rate_limit = ProviderError::throttled(
        seconds(2), contracts::provider::ThrottleDetail{"mail.example", 429, true});
    const auto read_backs = [](const FakeAccount& account) {
        std::size_t n = 0;
        for (const auto& call : account.calls())
            n += call.starts_with("fetch") ? 1 : 0;
        return n;
    };
    reset();
    ASSERT_EQ(run_to_rest(start(), 1), "completed");
    const std::size_t unrefused = read_backs(*destination);
    struct Case {
        const char* name;
        bool at_destination;
        std::size_t every;
        ProviderError refusal;
    };
    const std::vector<Case> cases = {
        {"destination answers every 7th request 503", true, 7, unavailable},
        {"destination answers every 3rd request 503", true, 3, unavailable},
        {"destination answers every 5th request 429", true, 5, rate_limit},
        {"source answers every 6th request 503", false, 6, unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto run = start();
        (c.at_destination ? destination : source)->refuse_every(c.every, c.refusal);

        ASSERT_EQ(run_to_rest(run, 1), "completed") << failure_lines(run);
        EXPECT_GT(clock->sleeps(), 0u) << "the run waited";
        EXPECT_EQ(view_of(run).counts.failed, 0u);
        EXPECT_EQ(destination_content(), expected_content());
        EXPECT_EQ(destination->copies(), kItems);
        const std::size_t refused = destination->calls().size() / c.every;
        EXPECT_LE(read_backs(*destination), unrefused + (c.at_destination ? refused : 0));
    }
}

// 300 messages into a destination that refuses every 20th request: the run completes with every
// message copied once, none failed.
TEST_F(RunTest, ThreeHundredMessagesIntoADestinationRefusingEveryTwentiethRequest) {
    constexpr std::size_t kMessages = 300;
    for (const std::uint16_t status : {503, 429}) {
        SCOPED_TRACE(status);
        reset();
        source->add_folder("bulk", "Bulk");
        for (std::size_t i = 0; i < kMessages; ++i)
            source->add_message({i % 3 == 0 ? "bulk" : "inbox"},
                                message_text("m" + std::to_string(i)));
        destination->refuse_every(
            20, ProviderError::throttled(
                    seconds(1), contracts::provider::ThrottleDetail{"mail.example", status, true}));
        auto run = create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                                collection(model::DataKind::Mail, "bulk", "Bulk", std::nullopt)}));

        ASSERT_EQ(run_to_rest(run, 1), "completed") << failure_lines(run);
        const auto view = view_of(run);
        EXPECT_EQ(view.counts.verified, kMessages + 2);
        EXPECT_EQ(view.counts.failed, 0u);
        EXPECT_EQ(destination->copies(), kMessages + 2);
    }
}

// The folder line names the folder of the message whose read begins, also when it is read
// ahead while the messages before it, of another folder, go up.
TEST_F(RunTest, FolderLineNamesTheFolderWhoseMessageIsRead) {
    replace_accounts();
    source->add_folder("a", "Alpha");
    source->add_folder("b", "Beta");
    source->add_message({"a"}, message_text("a1"));
    source->add_message({"b"}, message_text("b1"));
    source->add_message({"b"}, message_text("b2"));
    destination->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    auto run = create(plan({collection(model::DataKind::Mail, "a", "Alpha", std::nullopt),
                            collection(model::DataKind::Mail, "b", "Beta", std::nullopt)}));
    auto shown = std::make_shared<std::map<std::string, std::string>>();
    source->set_fetch_transform([this, run, shown](contracts::support::Bytes& raw) {
        const std::string text(raw.begin(), raw.end());
        for (const char* subject : {"a1", "b1", "b2"})
            if (text.find(std::string("Subject: ") + subject + "\r\n") != std::string::npos &&
                !shown->contains(subject))
                (*shown)[subject] = quoted("SELECT current_collection FROM runs WHERE id=" + run);
    });

    ASSERT_EQ(run_to_rest(run, 1), "completed");
    EXPECT_EQ(*shown, (std::map<std::string, std::string>{
                          {"a1", "'Alpha'"}, {"b1", "'Beta'"}, {"b2", "'Beta'"}}));
}

// A journal that cannot be written during the run ends the attempt instead of waiting for ever:
// after one more go from what the journal holds, the run is held with what to do; a journal that
// cannot take even that ends the attempt with its failure.
TEST_F(RunTest, JournalThatCannotBeWrittenHoldsTheRunWithWhatToDo) {
    const std::string refuse_items =
        "CREATE TRIGGER stuck BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'cut'); END";
    const std::string refuse_runs =
        "CREATE TRIGGER stuck_run BEFORE UPDATE ON runs BEGIN SELECT RAISE(ABORT, 'cut'); END";
    struct Case {
        const char* name;
        std::vector<std::string> statements;  // run at the first import
        bool held;
    };
    const std::vector<Case> cases = {
        {"its items cannot be written", {refuse_items}, true},
        {"nothing can be written", {refuse_items, refuse_runs}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto run = start();
        auto cut = std::make_shared<bool>(false);
        destination->set_import_transform([this, &c, cut](std::string raw) {
            if (!*cut) {
                *cut = true;
                for (const auto& statement : c.statements)
                    exec(statement);
            }
            return raw;
        });

        auto outcome = run_engine(run);
        EXPECT_EQ(clock->sleeps(), 0u) << "no wait";
        if (!c.held) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().fmt(), unavailable());
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        EXPECT_EQ(state_of(run), "paused");
        EXPECT_EQ(view_of(run).detail,
                  unavailable() +
                      ". Nothing more is copied until it can be written: check that the disk has "
                      "free space and that the profile folder can be written, then resume the "
                      "run; an import the journal did not record is looked for at the "
                      "destination before it is sent again.");
        // Once the journal takes writes again, resuming the run copies the rest once.
        exec("DROP TRIGGER stuck");
        destination->set_import_transform(nullptr);
        ok(journal().control(run, "resume"));
        ASSERT_EQ(run_to_rest(run), "completed");
        EXPECT_EQ(destination_content(), expected_content());
    }
}

// The journal's write-ahead file cut short while the run goes on: the run goes on or ends held
// with what to do, never waiting for ever, and copies nothing twice.
TEST_F(RunTest, JournalLogCutDuringTheRunEndsTheAttempt) {
    auto run = start();
    auto cut = std::make_shared<bool>(false);
    destination->set_import_transform([this, cut](std::string raw) {
        const std::filesystem::path log = db_path().string() + "-wal";
        if (!*cut && std::filesystem::exists(log)) {
            *cut = true;
            std::filesystem::resize_file(log, std::filesystem::file_size(log) / 2);
        }
        return raw;
    });
    auto outcome = run_engine(run);
    ASSERT_TRUE(*cut);
    if (outcome) {
        const auto state = state_of(run);
        EXPECT_TRUE(state == "completed" || state == "paused") << state;
    } else {
        EXPECT_EQ(outcome.error().fmt(), unavailable());
    }
    EXPECT_LE(destination->copies(), kItems);
}

// A folder the destination will not create fails its collection, naming it and saying what to
// do: at once when the name is refused, after five attempts when the server fails each time.
TEST_F(RunTest, RefusedFolderFailsItsCollectionNamingIt) {
    const auto refused = ProviderError::protocol("Server refused the folder (invalidProperties)");
    const auto server = ProviderError::network("Mail server could not create the folder");
    struct Case {
        const char* name;
        std::vector<ProviderError> creations;  // failures of the folder creation, in turn
        std::optional<ProviderError> reported;
        bool waited;
    };
    const std::vector<Case> cases = {
        {"name refused", {refused}, refused, false},
        {"server failure at every attempt", std::vector(5, server), server, true},
        {"server failure that passes", std::vector(4, server), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        auto run = start();
        destination->fail_next("create_folder", c.creations);

        ASSERT_EQ(run_to_rest(run, 1), c.reported ? "completed_with_errors" : "completed");
        EXPECT_EQ(clock->sleeps() > 0, c.waited);
        auto failures = ok(journal().failures(run));
        if (!c.reported) {
            EXPECT_TRUE(failures.empty());
            EXPECT_EQ(destination_content(), expected_content());
            continue;
        }
        ASSERT_EQ(failures.size(), 1u);
        // A name refused is named as such; a server failing each time, as the folder it could
        // not make.
        EXPECT_EQ(failures[0].reason,
                  std::string("The destination refused the folder ") + (c.waited ? "" : "name ") +
                      "\"Work\": " + c.reported->message() + ". Rename the folder and retry.");
        EXPECT_EQ(view_of(run).counts.verified, kItems - 1);  // "three" is only in Work
    }
}

// A message in more selected folders than the destination holds one message in is copied
// once, not failed: into as many folders as it takes (the inbox first, then in the plan's
// order), with the names of the others as keywords where the keyword limit leaves room, and a
// note. A message within the limit keeps all its folders; a second run finds both in place.
TEST_F(RunTest, MessageInMoreFoldersThanTheDestinationTakesIsCopiedOnce) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> keyword_limit;
        std::string kept_as_keywords;
    };
    const std::vector<Case> cases = {
        {"every folder left out as a keyword", std::nullopt, " #A #B"},
        // "$seen" and the message's own "$label1" take two of three.
        {"keywords up to the limit", 3, " #A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        replace_accounts();
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        for (const char* f : {"a", "b", "c", "d"})
            source->add_folder(f, std::string(1, static_cast<char>(f[0] - 'a' + 'A')));
        contracts::model::MessageMeta seen;
        seen.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
        seen.flags.seen = true;
        seen.keywords = {"$label1"};
        source->add_message({"inbox", "a", "b", "c", "d"}, message_text("many"), seen);
        source->add_message({"a", "b"}, message_text("pair"));
        destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                contracts::model::FolderRole::Inbox);
        destination->set_folders_per_message(3);
        auto caps = await(destination->capabilities());
        caps.keyword_limit = c.keyword_limit;
        destination->set_capabilities(caps);

        auto inbox = collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt);
        inbox.folder =
            contracts::support::RemoteFolder{.remote = ref(1, "inbox"),
                                             .name = "Inbox",
                                             .full_path = "Inbox",
                                             .role = contracts::model::FolderRole::Inbox};
        auto folder = [](const char* id, const char* name) {
            return collection(model::DataKind::Mail, id, name, std::nullopt);
        };
        const auto selection =
            plan({folder("d", "D"), folder("c", "C"), inbox, folder("b", "B"), folder("a", "A")});
        const std::vector<std::string> expected = {
            "mail " + message_text("many") + " seen=1 in C D Inbox #$label1" + c.kept_as_keywords,
            "mail " + message_text("pair") + " seen=0 in A B",
        };
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto run = create(selection);
            ASSERT_EQ(run_to_rest(run), "completed");
            EXPECT_TRUE(ok(journal().failures(run)).empty());
            EXPECT_EQ(view_of(run).counts.verified, 2u);
            EXPECT_EQ(destination_content(), expected);
            EXPECT_EQ(destination->copies(), 2u);
            const auto notes = ok(journal().notes(run));
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_THAT(notes[0], ::testing::HasSubstr("at most 3 folders"));
        }
    }
}

TEST_F(RunTest, RetryFailedListsAFailedCollectionAgainAndCopiesAFailedItem) {
    read_ahead = false;  // the source answers below are scripted read by read, in turn
    source->fail_next("list_events", ProviderError::protocol("bad listing"));
    source->fail_next("fetch_flags", ProviderError::protocol("garbled answer"));
    auto run = start();
    ASSERT_EQ(run_to_rest(run), "completed_with_errors");
    auto first = view_of(run);
    EXPECT_EQ(first.counts.failed, 2u);
    EXPECT_EQ(first.counts.total, kItems - 2 + 1);  // the calendar's stand-in, no events yet

    ok(journal().control(run, "retry_failed"));
    auto state = ok(journal().run_state(run));
    EXPECT_EQ(state.state, journal::RunState::Running);
    EXPECT_FALSE(state.inventory_complete);

    ASSERT_EQ(run_to_rest(run), "completed");
    auto view = view_of(run);
    EXPECT_EQ(view.counts.total, kItems);
    EXPECT_EQ(view.counts.verified, kItems);
    EXPECT_EQ(view.counts.failed, 0u);
    EXPECT_TRUE(ok(journal().failures(run)).empty());
    EXPECT_EQ(destination_content(), expected_content());
    EXPECT_EQ(destination->copies(), kItems);
    EXPECT_EQ(source->call_count("list_events"), 2u);
}

// A mail listing the source answered without its result fails that folder, under the folder's
// id and with the source's words; the other folders are copied and the run says it has errors,
// rather than listing the folder empty and completing.
TEST_F(RunTest, AMailListingWithoutItsResultFailsThatFolderAlone) {
    const auto unanswered = ProviderError::protocol(
        "IMAP server ended the search without its result. The IMAP server answered: done");
    source->fail_next("migration_inventory", unanswered);
    auto run = start();
    ASSERT_EQ(run_to_rest(run), "completed_with_errors");
    const auto failures = ok(journal().failures(run));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, "mail");
    EXPECT_EQ(failures[0].source_id, "inbox");
    EXPECT_THAT(failures[0].reason, ::testing::HasSubstr(unanswered.message()));
    auto view = view_of(run);
    EXPECT_EQ(view.counts.failed, 1u);
    EXPECT_EQ(view.counts.verified, kItems - 1);  // "two" is in Work as well
    auto copied = destination_content();
    EXPECT_EQ(std::count_if(copied.begin(), copied.end(),
                            [](const std::string& line) {
                                return line.find("Subject: one") != std::string::npos;
                            }),
              0);
    EXPECT_EQ(copied.size(), kItems - 1);
}

// Runs the loop as a task of its own, so that the test can act while it waits.
runtime::Task<void> run_into(engine::EngineContext context, std::string run,
                             std::promise<std::expected<void, JournalError>>* done) {
    auto outcome = co_await engine::run(std::move(context), std::move(run));
    done->set_value(std::move(outcome));
}

TEST_F(RunTest, ControlActionsTakeEffectWhileTheRunWaits) {
    read_ahead = false;  // the source answers below are scripted read by read, in turn
    struct Case {
        const char* action;
        std::string state_after;
        std::size_t sleeps;
    };
    const std::vector<Case> cases = {
        {"pause", "paused", 1},
        {"cancel", "cancelled", 1},
        {"retry_now", "completed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        reset();
        source->fail_next("fetch_flags", ProviderError::network("reset"));
        auto run = start();
        // The first sleep of the wait stops until the test has taken its action.
        std::promise<void> sleeping;
        std::promise<void> acted;
        auto acted_future = acted.get_future().share();
        bool first = true;
        clock->on_sleep([&, acted_future] {
            if (!first)
                return;
            first = false;
            sleeping.set_value();
            acted_future.wait();
        });
        std::promise<std::expected<void, JournalError>> done;
        auto finished = done.get_future();
        runtime_.spawn(run_into(context(), run, &done));

        sleeping.get_future().wait();
        ok(journal().control(run, c.action));
        acted.set_value();
        auto outcome = finished.get();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        EXPECT_EQ(state_of(run), c.state_after);
        EXPECT_EQ(clock->sleeps(), c.sleeps);
        if (c.state_after == "paused") {
            ok(journal().control(run, "resume"));
            EXPECT_EQ(run_to_rest(run), "completed");
        }
        if (c.state_after == "cancelled") {
            EXPECT_LT(view_of(run).counts.verified, kItems);
        } else {
            EXPECT_EQ(destination_content(), expected_content());
        }
    }
}

// What a run shows while the rounds over the listed folders go on beside the copy, and where a
// new attempt takes the rounds up.
class PhaseTest : public RunFixture {
  protected:
    // Inbox and Work, listed a message a page with a change log; each read of the Inbox after its
    // listing files a new message in Work, so the rounds go on to the last one while the Inbox
    // is settled and copied meanwhile. `each` runs after every listing call with the folder and
    // how many calls it had.
    std::string start_changing(std::function<void(const std::string&, int)> each) {
        source->set_page_size(1);
        source->set_lists_changes(true);
        source->set_lists_identities(true);
        auto calls = std::make_shared<std::map<std::string, int>>();
        source->set_inventory_hook([this, calls, each](const std::string& folder, std::size_t) {
            const int n = ++(*calls)[folder];
            if (folder == "inbox" && n > 2)
                source->add_message({"work"}, message_text("late " + std::to_string(n)));
            each(folder, n);
        });
        return create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                            collection(model::DataKind::Mail, "work", "Work", std::nullopt)}));
    }
};

// From the end of the listing the run is in its copy phase, the rounds a line of their own, and
// the folder line names what the copy takes: the settled Inbox, never Work, which the rounds
// read again and whose messages wait for their end.
TEST_F(PhaseTest, CopyPhaseBeginsWithTheListingsEndAndTheFolderLineIsTheCopys) {
    // The run's row at each listing call, read beside the engine.
    struct Seen {
        std::string phase;
        std::int64_t complete = 0;
        std::optional<journal::RoundsRecord> rounds;
        std::string folder;
    };
    std::vector<Seen> seen;
    auto run = start_changing([&](const std::string&, int) {
        Seen now{quoted("SELECT phase FROM runs"), number("SELECT inventory_complete FROM runs"),
                 std::nullopt, quoted("SELECT current_collection FROM runs")};
        auto rounds = raw().query_one<std::optional<std::string>>("SELECT rounds FROM runs");
        ASSERT_TRUE(rounds.has_value());
        if (*rounds)
            now.rounds = journal::codec::parse_rounds(**rounds).value();
        seen.push_back(std::move(now));
    });
    EXPECT_EQ(run_to_rest(run), "completed");

    std::size_t first_round = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].complete != 0) {
            first_round = i;
            break;
        }
    }
    ASSERT_GT(first_round, 0u);
    ASSERT_LT(first_round, seen.size());
    for (std::size_t i = 0; i < first_round; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].phase, "'inventory'");
        EXPECT_FALSE(seen[i].rounds);
    }
    bool copied_meanwhile = false;
    for (std::size_t i = first_round; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].phase, "'copy'");
        // Work's messages wait for the rounds' end: only the Inbox is copied meanwhile.
        EXPECT_THAT(seen[i].folder, ::testing::AnyOf("NULL", "'Inbox'"));
        if (i > first_round) {
            ASSERT_TRUE(seen[i].rounds);
            EXPECT_FALSE(seen[i].rounds->ended);
            // At the bound, the last look at the folders read before Work goes on.
            EXPECT_LE(seen[i].rounds->rounds, engine::kCatchUpRounds);
            EXPECT_EQ(seen[i].rounds->folders, 2u);
            EXPECT_LT(seen[i].rounds->read.size(), 2u);
        }
        copied_meanwhile = copied_meanwhile || seen[i].folder == "'Inbox'";
    }
    EXPECT_TRUE(copied_meanwhile);
    auto end = view_of(run);
    EXPECT_FALSE(end.rounds);
    EXPECT_EQ(end.phase, "finished");
    EXPECT_EQ(end.counts.verified, end.counts.total);
}

// While the rounds go on the view names the round under way and its folders read.
TEST_F(PhaseTest, ViewNamesTheRoundUnderWay) {
    auto run = start_changing([](const std::string&, int) {});
    journal::RoundsRecord record;
    record.rounds = 1;
    record.folders = 26;
    record.read = {"mail:a", "mail:b", "mail:c"};
    ok(journal().store_rounds(run, record));
    EXPECT_EQ(view_of(run).rounds, (model::Rounds{2, 3, 26}));
    record.ended = true;
    ok(journal().store_rounds(run, record));
    EXPECT_FALSE(view_of(run).rounds);
}

// A run stopped in the middle of the rounds takes them up where they stood: the resumed attempt
// reads the round under way again, not the rounds before it, and the rounds end with their one
// note as in a run that was never stopped.
TEST_F(PhaseTest, StoppedRunGoesOnWithTheRoundsWhereTheyStood) {
    std::shared_ptr<CrashPoint> crash;
    std::optional<std::uint64_t> stop;
    auto reference = start_changing([&](const std::string& folder, int n) {
        // Work's read in the third round: Work is listed in 2 pages, then read once a round.
        if (folder == "work" && n == 2 + 3 && !stop)
            stop = crash->events();
    });
    crash = CrashPoint::install(journal(), std::nullopt);
    ASSERT_EQ(run_to_rest(reference), "completed");
    ASSERT_TRUE(stop);
    const auto whole = source->call_count("migration_inventory");
    const auto notes = ok(journal().notes(reference)).size();
    ASSERT_EQ(notes, 1u);

    reset();
    auto run = start_changing([](const std::string&, int) {});
    crash = CrashPoint::install(journal(), *stop);
    source->set_crash_point(crash);
    destination->set_crash_point(crash);
    EXPECT_FALSE(run_engine(run).has_value());
    journal::set_probe(journal(), nullptr);
    source->set_crash_point(nullptr);
    destination->set_crash_point(nullptr);
    reopen();
    auto kept = ok(journal().rounds(run));
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->ended);
    EXPECT_GE(kept->rounds, 2);

    EXPECT_EQ(run_to_rest(run), "completed");
    // The round under way is read again (two folders) and the stopped call asked again; the
    // rounds ended before are not.
    EXPECT_LE(source->call_count("migration_inventory"), whole + 3);
    EXPECT_EQ(ok(journal().notes(run)).size(), notes);
    auto report = ok(journal().report(run));
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.run.counts.verified, report.run.counts.total);
    EXPECT_FALSE(report.run.rounds);
}

// A failed message is named by its subject, sender and arrival: from its listing where the
// listing names it, else from what the source tells of it once it failed.
TEST_F(RunTest, AFailedMessageIsNamedByItsListingElseByItsSource) {
    const std::string refused = "Refused by the source";
    const std::string name = " (\"one\", from ann@example.test, received " +
                             contracts::json::format_rfc3339(
                                 contracts::model::Timestamp(std::chrono::seconds(1'600'000'000))) +
                             ")";
    struct Case {
        const char* name;
        bool lists;      // the listing names each message
        bool describes;  // the source describes a message asked about
        bool describe_fails;
        bool named;
        int descriptions;  // describe_messages calls
    };
    const std::vector<Case> cases = {
        {"named by the listing, the source not asked", true, true, false, true, 0},
        {"listing names nothing, the source describes it", false, true, false, true, 1},
        {"neither names it", false, false, false, false, 1},
        {"the description fails: unnamed, the run goes on", false, true, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // One message alone, whose every read the source refuses.
        replace_accounts();
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        contracts::model::MessageMeta meta;
        meta.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
        source->add_message({"inbox"}, message_text("one"), meta);
        destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                contracts::model::FolderRole::Inbox);
        source->set_lists_identities(c.lists);
        source->set_describes_messages(c.describes);
        if (c.describe_fails)
            source->fail_next("describe_messages",
                              contracts::provider::ProviderError::network("Connection reset"));
        source->fail_next("fetch_flags", contracts::provider::ProviderError::protocol(refused), 10);
        auto run =
            create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt)}));
        auto outcome = run_engine(run);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        auto report = ok(journal().report(run));
        EXPECT_EQ(report.run.state, journal::RunState::CompletedWithErrors);
        ASSERT_EQ(report.failures.size(), 1u);
        const std::string reason = report.failures.front().reason;
        EXPECT_NE(reason.find(refused), std::string::npos) << reason;
        EXPECT_EQ(reason.ends_with(name), c.named) << reason;
        const auto calls = source->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "describe_messages"), c.descriptions);
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
