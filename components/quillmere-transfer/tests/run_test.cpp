/*
 * Runs whole transfer jobs and checks what they leave behind: job and item states, the messages on
 * both sides, the calls each provider got and the time waited. Waiting happens on a manual clock
 * that records its sleeps, so minutes of delay cost no real time and its on_sleep hook can change
 * the store in the middle of a wait. A probe is told of store writes and provider writes, which
 * lets a test pause the job or alter the source at a chosen point. A job paused this way is set
 * back to queued through control_job before it is run again.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "quillmere/store/outbound_lock.hpp"

namespace quillmere::transfer::testing {
namespace {

using PE = contracts::provider::ProviderError;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Compared as a whole with the item's last_error, so it has to match the engine's sentence to the
// letter.
constexpr std::string_view kTooLarge =
    "Message exceeds the destination size limit. Source mail was retained.";

// Runs the same two messages as a copy and as a move. Both end alike at the destination, and only
// the source side differs.
TEST_F(EngineTest, CopyAndMoveEndDoneWithVerifiedCopies) {
    for (const std::string_view kind : {"CopyMessages", "MoveMessages"}) {
        SCOPED_TRACE(kind);
        accounts(AccountKind::Imap, AccountKind::Tarvexo);
        const auto a = add_source(mail("First"));
        const auto b = add_source(mail("Second"));
        const auto job_id = job(kind, {a, b});
        auto r = run(job_id);
        ASSERT_TRUE(r.has_value()) << failure_text(r.error());
        EXPECT_EQ(job_state(job_id), "done");
        // This column counts finished items; it is not the state of the same name read above.
        EXPECT_EQ(count(fmt::format("SELECT done FROM jobs WHERE id={}", job_id)), 2);
        EXPECT_EQ(count(fmt::format("SELECT error IS NULL FROM jobs WHERE id={}", job_id)), 1);
        const auto copies = destination->messages_in("Dest");
        ASSERT_EQ(copies.size(), 2u);
        // The copies lie in the order of the job's items and equal the source byte for byte.
        EXPECT_EQ(copies[0].raw, mail("First"));
        EXPECT_EQ(copies[1].raw, mail("Second"));
        // The destination copies are local messages of the destination account too.
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE account_id={} AND "
                                    "folder_id={} AND blob_hash IS NOT NULL",
                                    dst_, dest_folder_)),
                  2);
        // A copy leaves both originals and their rows, a move removes both. The call counts follow
        // per item: a move asks fetch_flags once for staging and once more afterwards, 2 * 2 = 4
        // against 2 for a copy, and it sends one deletion for each message, not one for the batch.
        const bool move = kind == "MoveMessages";
        EXPECT_EQ(source->messages_in("INBOX").size(), move ? 0u : 2u);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE account_id={}", src_)),
                  move ? 0 : 2);
        // A copy asks the source nothing after staging.
        EXPECT_EQ(source->call_count("fetch_flags"), move ? 4u : 2u);
        EXPECT_EQ(source->call_count("delete_messages"), move ? 2u : 0u);
    }
}

// A job that cannot work with its accounts is refused as an error from run() itself. It stays
// queued and its item pending, without a request for flags, unlike a failure met while
// transferring an item, where run() returns normally and the state tells the story.
TEST_F(EngineTest, RefusalsBeforeAnyItem) {
    struct Case {
        const char* name;
        AccountKind from;
        const char* kind;
        std::function<void(EngineTest&)> arrange;
        const char* text;
    };
    // Each capability case starts from a default set and switches on just one flag, so the outcome
    // hangs on the one left out: the destination needs mail_import, the source needs mail. Both
    // give the same text, while a provider without a mail view gives another.
    const std::vector<Case> cases = {
        {"move from POP3", AccountKind::Pop3, "MoveMessages", nullptr,
         "Read-only sources require Copy"},
        {"destination without import", AccountKind::Imap, "CopyMessages",
         [](EngineTest& t) {
             contracts::provider::CapabilitySet caps;
             caps.mail = true;
             t.destination->set_capabilities(caps);
         },
         "Mail import/export"},
        {"source without mail", AccountKind::Imap, "CopyMessages",
         [](EngineTest& t) {
             contracts::provider::CapabilitySet caps;
             caps.mail_import = true;
             t.source->set_capabilities(caps);
         },
         "Mail import/export"},
        {"no mail view", AccountKind::Imap, "CopyMessages",
         [](EngineTest& t) { t.destination->set_views({.mail = false}); }, "Mail transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accounts(c.from, AccountKind::Tarvexo);
        // Has to come after accounts(), which sets up the providers that the case changes, and
        // before the run that looks at them.
        if (c.arrange)
            c.arrange(*this);
        const auto job_id = job(c.kind, {add_source(mail(c.name))});
        auto r = run(job_id);
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().provider(), nullptr);
        EXPECT_EQ(r.error().provider()->message().find(c.text) != std::string::npos, true)
            << r.error().provider()->message();
        EXPECT_EQ(job_state(job_id), "queued");
        EXPECT_EQ(item(job_id, 0), "pending");
        EXPECT_EQ(source->call_count("fetch_flags"), 0u);
        // The refused job is still queued, so it is cancelled and settled before the next case.
        // value_or(false) makes an error fail the assertion just as a false result does.
        sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", job_id));
        ASSERT_TRUE(await(lib::finish_transfer(context(), job_id)).value_or(false));
    }
    // The same job as a copy from POP3 runs.
    accounts(AccountKind::Pop3, AccountKind::Tarvexo);
    const auto copy = job("CopyMessages", {add_source(mail("Pop copy"))});
    ASSERT_TRUE(run(copy).has_value());
    EXPECT_EQ(job_state(copy), "done");
}

// The bound in force is the smaller of the destination's own limit and 100 MiB: 104,857,601 bytes
// are skipped both without a limit and with one of 200 MiB. It is inclusive, as 10 MiB passes a
// limit of 10 MiB. A limit of 0 is a real limit and not the absence of one, so even 100 bytes are
// too many.
TEST_F(EngineTest, DestinationSizeBound) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> limit;
        std::uint64_t planned;  // the size the plan gives
        bool real;              // the source bytes really have that size
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"12 MiB over 10 MiB", 10 * MiB, 12 * MiB, false, "skipped"},
        {"10 MiB at 10 MiB", 10 * MiB, 10 * MiB, true, "done"},
        {"no limit, one byte over 100 MiB", std::nullopt, 104'857'601, false, "skipped"},
        {"larger limit, one byte over 100 MiB", 200 * MiB, 104'857'601, false, "skipped"},
        {"limit 0, a small message", 0, 100, false, "skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accounts(AccountKind::Imap, AccountKind::Tarvexo);
        contracts::provider::CapabilitySet caps;
        caps.mail = true;
        caps.mail_import = true;
        caps.max_message_size = c.limit;
        destination->set_capabilities(caps);
        std::string raw = mail(c.name);
        // Finds the body length that makes the whole message as long as planned. The first mail()
        // has the 12 bytes of "Hello there." as its body, so raw.size() - 12 is the length of the
        // rest, and the new body gets the planned size less that. This depends on the default body
        // of mail(), which the ASSERT on the size below guards.
        if (c.real)
            raw = mail(c.name, c.planned - raw.size() + std::string("Hello there.").size());
        auto s = add_source(raw);
        // For the other cases only the size in the plan is raised and the bytes stay small. That
        // is enough because the skip is decided from the plan, before the source is asked for
        // anything.
        if (!c.real)
            s.size = c.planned;
        else
            ASSERT_EQ(raw.size(), c.planned);
        const auto job_id = job("CopyMessages", {s});
        ASSERT_TRUE(run(job_id).has_value());
        EXPECT_EQ(item(job_id, 0), c.outcome);
        // The outcome is a char pointer; wrapping it in a string_view compares the text and not
        // the addresses.
        if (std::string_view(c.outcome) == "skipped") {
            EXPECT_EQ(item(job_id, 0, "last_error"), kTooLarge);
            EXPECT_EQ(source->call_count("fetch_flags"), 0u);
            EXPECT_EQ(count(fmt::format("SELECT skipped FROM jobs WHERE id={}", job_id)), 1);
        }
    }
    // An item already imported is never skipped for size.
    accounts(AccountKind::Imap, AccountKind::Tarvexo);
    contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.mail_import = true;
    // With a limit of 0 a message not yet imported would be skipped, as the last case above shows,
    // so reaching "done" proves that the limit is not applied again.
    caps.max_message_size = 0;
    destination->set_capabilities(caps);
    const auto s = add_source(mail("Imported already"));
    const auto job_id = job("CopyMessages", {s});
    // Staged and imported by a run without the limit, paused right after the import.
    contracts::provider::CapabilitySet open = caps;
    open.max_message_size.reset();
    destination->set_capabilities(open);
    // Looks at the item on each event and pauses the job as soon as the store shows "imported".
    // The run then stops with the copy made but not yet verified. An ASSERT inside such a lambda
    // leaves only the lambda, so the test itself goes on.
    probe = std::make_shared<CountingProbe>([this, job_id](std::uint64_t) {
        if (item(job_id, 0) == "imported") {
            ASSERT_TRUE(
                store::transfers::control_job(store(), job_id, store::transfers::JobState::Paused));
        }
    });
    ASSERT_TRUE(run(job_id).has_value());
    ASSERT_EQ(item(job_id, 0), "imported");
    // Left in place, the probe would pause the job again at the first event of the next run, since
    // the item still stands at "imported".
    probe.reset();
    destination->set_capabilities(caps);
    ASSERT_TRUE(store::transfers::control_job(store(), job_id, store::transfers::JobState::Queued));
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(item(job_id, 0), "done");
}

// Five tries fail in a row. The first four are followed by waits of 5, 15, 60 and 300 seconds, 380
// in all, and the fifth pauses the job instead of waiting again. The run still returns normally,
// and the reason is found in the job's error column.
TEST_F(EngineTest, TransientFailuresWaitThenPause) {
    const auto s = add_source(mail("Flaky"));
    const auto job_id = job("CopyMessages", {s});
    // Exactly as many failures are queued as the first run uses up, so the resumed run gets real
    // answers.
    source->fail_next("fetch_flags", PE::network("down"), 5);
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(job_state(job_id), "paused");
    EXPECT_EQ(value<std::string>(fmt::format("SELECT error FROM jobs WHERE id={}", job_id)),
              "The account is temporarily unavailable. Verified copies and transfer progress are "
              "retained.");
    EXPECT_EQ(item(job_id, 0, "attempts"), "5");
    // The failures hit the staging step, so the item never left its first state and starts there
    // when resumed.
    EXPECT_EQ(item(job_id, 0), "pending");
    // 5, 15, 60 and 300 seconds, each waited in pieces of at most a second.
    EXPECT_EQ(clock->slept(), seconds(5 + 15 + 60 + 300));
    for (auto piece : clock->sleeps())
        EXPECT_LE(piece, milliseconds(1000));

    // Resumed, the next try transfers it.
    ASSERT_TRUE(store::transfers::control_job(store(), job_id, store::transfers::JobState::Queued));
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(job_state(job_id), "done");
}

// An authentication error pauses the job at its first occurrence, without a wait. A throttling
// error brings its own delay, and a delay of 0 is taken as it stands and not replaced by the 5
// seconds of the usual first wait.
TEST_F(EngineTest, AuthPausesAtOnceAndThrottlingWaitsItsDelay) {
    struct Case {
        const char* name;
        PE error;
        std::chrono::milliseconds waited;
        const char* job;
    };
    const std::vector<Case> cases = {
        {"auth", PE::auth(contracts::provider::AuthKind{}), milliseconds(0), "paused"},
        {"throttled, retry-after 0", PE::throttled(milliseconds(0)), milliseconds(0), "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accounts(AccountKind::Imap, AccountKind::Tarvexo);
        // slept() adds up over the life of a clock, so each case gets a new one.
        clock = std::make_shared<ManualClock>();
        const auto job_id = job("CopyMessages", {add_source(mail(c.name))});
        destination->fail_next("import_message", c.error);
        ASSERT_TRUE(run(job_id).has_value());
        EXPECT_EQ(job_state(job_id), c.job);
        EXPECT_EQ(clock->slept(), c.waited);
        if (std::string_view(c.job) == "paused") {
            EXPECT_EQ(item(job_id, 0, "attempts"), "1");
            // The failure came from import_message, after staging had been recorded, so the item
            // waits at "staged" and not at "pending".
            EXPECT_EQ(item(job_id, 0), "staged");
            EXPECT_EQ(value<std::string>(fmt::format("SELECT error FROM jobs WHERE id={}", job_id)),
                      "Account authentication or permission is required. Transfer progress is "
                      "retained.");
        }
    }
}

// A Retry-After of 4294967295 s waits the longest delay a throttling error carries, not 136
// years.
TEST_F(EngineTest, ThrottlingDelayIsCapped) {
    const auto job_id = job("CopyMessages", {add_source(mail("Throttled"))});
    destination->fail_next("import_message", PE::throttled(seconds(4294967295LL)));
    const auto cap =
        std::chrono::duration_cast<milliseconds>(contracts::provider::kMaxThrottleDelay);
    // Leaps over most of the wait during its first piece. That piece of 1 s, the leap of cap - 3 s
    // and two more pieces of 1 s add up to the cap, so three sleeps are recorded in all. This
    // works only because the wait goes by the clock's time and does not count its own pieces.
    // advance() shows in elapsed() but not in sleeps().
    clock->on_sleep = [this, cap](std::size_t n) {
        if (n == 1)
            clock->advance(cap - seconds(3));
    };
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(job_state(job_id), "done");
    EXPECT_EQ(clock->elapsed(), cap);
    EXPECT_EQ(clock->sleeps(), std::vector<milliseconds>(3, milliseconds(1000)));
    // One try was throttled and the second went through.
    EXPECT_EQ(item(job_id, 0, "attempts"), "2");
}

TEST_F(EngineTest, PausingDuringAWaitEndsTheRunWithinASecond) {
    const auto job_id = job("CopyMessages", {add_source(mail("Waiting"))});
    // The fourth failure starts the wait of 300 seconds, which is the one to be interrupted.
    source->fail_next("fetch_flags", PE::network("down"), 4);
    clock->on_sleep = [this, job_id](std::size_t) {
        // The waits of 5, 15 and 60 seconds pass whole, 80 in all, and the pause is set 100
        // seconds into the fourth. The hook sees the current piece already counted. The total is
        // still 180 after the run, so not one more piece was slept, and the attempts stay at 4
        // because no fifth try began.
        if (clock->slept() == seconds(5 + 15 + 60 + 100)) {
            ASSERT_TRUE(
                store::transfers::control_job(store(), job_id, store::transfers::JobState::Paused));
        }
    };
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(job_state(job_id), "paused");
    EXPECT_EQ(clock->slept(), seconds(5 + 15 + 60 + 100));
    EXPECT_EQ(item(job_id, 0, "attempts"), "4");
    EXPECT_EQ(item(job_id, 0), "pending");
}

// While another holder has the destination's outbound lock, the run asks again every 250 ms
// without counting a try or contacting the source. Between two polls it must hold neither lock, or
// it would block other work on the source account while it waits.
TEST_F(EngineTest, HeldLockIsPolledUntilTheJobIsCancelled) {
    const auto job_id = job("MoveMessages", {add_source(mail("Locked"))});
    // The lock is held for as long as this variable lives, which is until the end of the test, so
    // the run never gets it.
    auto held = store::outbox::lock_outbound(store(), dst_);
    ASSERT_TRUE(held.has_value());
    clock->on_sleep = [this, job_id](std::size_t n) {
        // The source's lock was taken and given back before each Busy.
        EXPECT_TRUE(store::outbox::lock_outbound(store(), src_).has_value());
        // The job is cancelled during the third sleep and the run ends without a fourth. Settling
        // then turns the untouched item into "skipped" with the reason for it.
        if (n == 3) {
            ASSERT_TRUE(store::transfers::control_job(store(), job_id,
                                                      store::transfers::JobState::Cancelled));
        }
    };
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(clock->sleeps(), std::vector<milliseconds>(3, milliseconds(250)));
    EXPECT_EQ(job_state(job_id), "cancelled");
    EXPECT_EQ(item(job_id, 0), "skipped");
    EXPECT_EQ(item(job_id, 0, "last_error"), "Transfer cancelled");
    EXPECT_EQ(item(job_id, 0, "attempts"), "0");
    EXPECT_EQ(source->call_count("fetch_flags"), 0u);
}

// An operation still in flight on the destination account holds the run back just as a taken lock
// does, with the same polls of 250 ms. The row is deleted during the second sleep, so two sleeps
// are recorded, and the waiting does not count as a try.
TEST_F(EngineTest, PendingOutboundWorkIsWaitedFor) {
    const auto job_id = job("CopyMessages", {add_source(mail("After outbox"))});
    // The kind column holds a JSON string, hence the double quotes inside the SQL quotes, and the
    // doubled braces leave fmt as an empty JSON object.
    sql(
        fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
                    "VALUES(1,{},'\"SetFlags\"','{{}}','inflight',0)",
                    dst_));
    clock->on_sleep = [this](std::size_t n) {
        if (n == 2)
            sql("DELETE FROM local_ops");
    };
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(clock->sleeps(), std::vector<milliseconds>(2, milliseconds(250)));
    EXPECT_EQ(job_state(job_id), "done");
    EXPECT_EQ(item(job_id, 0, "attempts"), "1");
}

// The journal writes (w) and provider writes (s) of a run, in order: an item writes where a
// kill could tell the states apart and nowhere else. Staging (the local body when the source
// row has none yet, then the staged item counting its try) before the import; the receipt
// after it; the verified copy ending a copy's item in the same write; for a move, the
// confirmed removal with its cleanup and the item's end in one write after the source is
// deleted. One write opens the run, one ends it.
TEST_F(EngineTest, EachItemWritesOnlyWhereAKillCanTellTheStepsApart) {
    // Keeps one letter per event in the order of arrival, so the whole course of a run can be
    // compared as one string.
    class Trace final : public TransferProbe {
      public:
        void wrote() override { events += 'w'; }
        void side_effect() override { events += 's'; }
        std::string events;
    };
    struct Case {
        std::string_view kind;
        bool envelope;  // the source row has no body yet
        std::string item;
    };
    // Read letter by letter, "wsww" is staged, import, receipt, and verified with the copy's end.
    // A move has "wswwsw": the fourth letter is only the verified copy, then come the deletion and
    // the closing write. An envelope row puts one more w in front for the local body.
    for (const auto& c :
         {Case{"CopyMessages", false, "wsww"}, Case{"CopyMessages", true, "wwsww"},
          Case{"MoveMessages", false, "wswwsw"}, Case{"MoveMessages", true, "wwswwsw"}}) {
        SCOPED_TRACE(fmt::format("{} envelope {}", c.kind, c.envelope));
        accounts(AccountKind::Imap, AccountKind::Tarvexo);
        auto trace = std::make_shared<Trace>();
        probe = trace;
        const auto job_id = job(c.kind, {add_source(mail("One"), false, c.envelope),
                                         add_source(mail("Two"), false, c.envelope)});
        ASSERT_TRUE(run(job_id).has_value());
        // Two items show that nothing is written between one item and the next. For plain copies
        // the string is w + wsww + wsww + w, ten events.
        EXPECT_EQ(trace->events, "w" + c.item + c.item + "w");
        EXPECT_EQ(job_state(job_id), "done");
        for (const std::uint32_t seq : {0u, 1u})
            EXPECT_EQ(item(job_id, seq, "attempts"), "1");
    }
}

// Pauses the job right after the n-th store write or provider write of a run, then resumes it:
// whatever the checkpoint, the message ends copied once and, for a move, removed once.
TEST_F(EngineTest, ResumesFromEveryCheckpoint) {
    // A first, undisturbed run counts the events of this kind of job, and its number sets how many
    // stopping points the inner loop tries.
    for (const std::string_view kind : {"CopyMessages", "MoveMessages"}) {
        accounts(AccountKind::Imap, AccountKind::Tarvexo);
        auto counting = std::make_shared<CountingProbe>();
        probe = counting;
        const auto full = job(kind, {add_source(mail(fmt::format("Count {}", kind)))});
        ASSERT_TRUE(run(full).has_value());
        const auto events = counting->events();
        // Even the shortest item above gives 1 + 4 + 1 = 6 events. Fewer would mean that the probe
        // missed some and that the loop below tested less than it seems to.
        ASSERT_GT(events, 5u);
        // Stops one short of the total, because the last event is the write that ends the run and
        // leaves nothing to resume.
        for (std::uint64_t stop = 1; stop < events; ++stop) {
            SCOPED_TRACE(fmt::format("{} paused after event {}", kind, stop));
            accounts(AccountKind::Imap, AccountKind::Tarvexo);
            const auto raw = mail(fmt::format("Resume {} {}", kind, stop));
            const auto job_id = job(kind, {add_source(raw)});
            probe = std::make_shared<CountingProbe>([this, job_id, stop](std::uint64_t n) {
                if (n == stop) {
                    ASSERT_TRUE(store::transfers::control_job(store(), job_id,
                                                              store::transfers::JobState::Paused));
                }
            });
            ASSERT_TRUE(run(job_id).has_value());
            // The counter has done its work, and the resumed run is to go through without
            // interference.
            probe.reset();
            // A pause set after the item's last write need not leave the job paused, so it is
            // resumed only if it is. The checks below hold either way.
            if (job_state(job_id) == "paused") {
                ASSERT_TRUE(store::transfers::control_job(store(), job_id,
                                                          store::transfers::JobState::Queued));
                ASSERT_TRUE(run(job_id).has_value());
            }
            EXPECT_EQ(job_state(job_id), "done");
            EXPECT_EQ(item(job_id, 0), "done");
            ASSERT_EQ(destination->messages_in("Dest").size(), 1u);
            EXPECT_EQ(destination->messages_in("Dest")[0].raw, raw);
            EXPECT_EQ(source->messages_in("INBOX").size(), kind == "MoveMessages" ? 0u : 1u);
        }
    }
}

// The server-side move is used only when the job is a move and both folders belong to the same
// account. A copy inside that account and a move between two Graph accounts both go through an
// import.
TEST_F(EngineTest, MovesWithinOneGraphAccountAreServerMoves) {
    struct Case {
        const char* name;
        bool one_account;
        const char* kind;
        std::size_t moves;    // server-side moves asked
        std::size_t imports;  // imports asked
    };
    const std::vector<Case> cases = {
        {"move within one account", true, "MoveMessages", 2, 0},
        {"copy within one account", true, "CopyMessages", 0, 1},
        {"move between two accounts", false, "MoveMessages", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.one_account)
            one_account(AccountKind::MicrosoftGraph);
        else
            accounts(AccountKind::MicrosoftGraph, AccountKind::MicrosoftGraph);
        const auto s = add_source(mail(c.name));
        const auto job_id = job(c.kind, {s});
        ASSERT_TRUE(run(job_id).has_value());
        EXPECT_EQ(item(job_id, 0), "done");
        EXPECT_EQ(destination->call_count("move_messages"), c.moves);
        EXPECT_EQ(destination->call_count("import_message"), c.imports);
        const bool move = std::string_view(c.kind) == "MoveMessages";
        ASSERT_EQ(destination->messages_in("Dest").size(), 1u);
        EXPECT_EQ(source->messages_in("INBOX").size(), move ? 0u : 1u);
        if (c.one_account && move) {
            // The message kept its identity and its store row, now filed in Dest.
            EXPECT_EQ(destination->messages_in("Dest")[0].id, s.remote.remote_id);
            EXPECT_EQ(
                count(fmt::format("SELECT folder_id FROM messages WHERE id={}", s.id.value())),
                dest_folder_);
            // No new message came into being, so the receipt is the source's own id. Nothing is
            // deleted afterwards, because the move already took the message out of INBOX.
            EXPECT_EQ(item(job_id, 0, "target_remote_id"), s.remote.remote_id);
            EXPECT_EQ(source->call_count("delete_messages"), 0u);
        }
    }
}

// A move looks at the source again after the copy is verified and before it deletes anything. If
// the bytes differ by then, the item fails and neither message is removed.
TEST_F(EngineTest, MoveOfASourceThatChangedKeepsBoth) {
    const auto s = add_source(mail("Changing"));
    const auto job_id = job("MoveMessages", {s});
    // Once the copy is verified, the source server serves other bytes.
    probe = std::make_shared<CountingProbe>([this, job_id](std::uint64_t) {
        // Flipping one bit keeps the length, so only a comparison of the content can notice the
        // change.
        if (item(job_id, 0) == "verified")
            source->set_fetch_transform([](contracts::support::Bytes& raw) { raw.back() ^= 1; });
    });
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(item(job_id, 0), "failed");
    // The reason records how far the item had got, which tells that a verified copy exists at the
    // destination.
    EXPECT_EQ(item(job_id, 0, "reason"), "verified");
    EXPECT_EQ(item(job_id, 0, "last_error"),
              "The message or destination changed during transfer. The original was retained; "
              "refresh and retry.");
    EXPECT_EQ(source->messages_in("INBOX").size(), 1u);
    EXPECT_EQ(destination->messages_in("Dest").size(), 1u);
    EXPECT_EQ(source->call_count("delete_messages"), 0u);
    // A failed item ends the job like a finished one; it does not pause it.
    EXPECT_EQ(job_state(job_id), "done");
}

// An original that has vanished is not treated as a changed one: a move wants it gone anyway, so
// the item ends as "done".
TEST_F(EngineTest, MoveOfASourceAlreadyGoneFinishes) {
    const auto s = add_source(mail("Gone"));
    const auto job_id = job("MoveMessages", {s});
    probe = std::make_shared<CountingProbe>([this, job_id, id = s.remote.remote_id](std::uint64_t) {
        if (item(job_id, 0) == "verified")
            source->remove_message(id);
    });
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(item(job_id, 0), "done");
    // The permanent deletion is still asked, and its NotFound accepted.
    EXPECT_EQ(source->call_count("delete_messages"), 1u);
    // The local row of the source goes too, although the server had no message left to delete.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", s.id.value())), 0);
}

TEST_F(EngineTest, BytesFetchedForStagingBecomeTheLocalBody) {
    // The row starts without a body, and a copy leaves it in place, so a body found there
    // afterwards came from the fetch made for staging.
    const auto s = add_source(mail("Envelope only"), false, true);
    const auto job_id = job("CopyMessages", {s});
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(item(job_id, 0), "done");
    EXPECT_EQ(count(fmt::format("SELECT body_cached=1 AND blob_hash IS NOT NULL FROM messages "
                                "WHERE id={}",
                                s.id.value())),
              1);
}

TEST_F(EngineTest, StagingFromTheStoreAndItemFailures) {
    // A cached source is staged from the store without asking its server.
    const auto cached = add_source(mail("Cached"), true);
    // Bytes that outgrew the plan's size fail the item; the run goes on.
    auto outgrown = add_source(mail("Outgrown"));
    // The plan now promises one byte less than the source really has, which makes the fetched
    // bytes too long.
    outgrown.size -= 1;
    const auto job_id = job("CopyMessages", {cached, outgrown});
    ASSERT_TRUE(run(job_id).has_value());
    EXPECT_EQ(item(job_id, 0), "done");
    EXPECT_EQ(item(job_id, 1), "failed");
    // The item failed before anything was staged, so the state it had reached is still the first
    // one.
    EXPECT_EQ(item(job_id, 1, "reason"), "pending");
    EXPECT_EQ(item(job_id, 1, "last_error"),
              "The message or destination changed during transfer. The original was retained; "
              "refresh and retry.");
    // The single call belongs to the outgrown message; the cached one adds none.
    EXPECT_EQ(source->call_count("fetch_flags"), 1u);
    EXPECT_EQ(job_state(job_id), "done");
    // The job ends as "done" even with a failed item, and this summary in the error column is what
    // sets it apart from a job in which each item succeeded, where the column is NULL.
    EXPECT_EQ(value<std::string>(fmt::format("SELECT error FROM jobs WHERE id={}", job_id)),
              store::transfers::kUnfinishedSummary);
}

}  // namespace
}  // namespace quillmere::transfer::testing
