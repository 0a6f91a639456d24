/*
 * Checks the order in which competing writers get their turn, and what ends the queue's service. A
 * thread asks for a turn, waits on a ticket if another holds it, and passes it on by releasing or
 * destroying it; a scope mark set beforehand makes the request a synchronization one. Foreground
 * writers go first in ticket order, but after eight foreground grants in a row a waiting
 * synchronization writer is next. An exception begun during a turn poisons the queue, and later
 * requests fail. A registry gives stores on the same directory one common queue.
 */
#include "quillmere/store/writer_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"

namespace qs = quillmere::store;
using qs::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Waits until the queue holds `n` waiting tickets.
void wait_for_waiting(const qs::WriterQueue& q, std::size_t n) {
    // Gives up after roughly two seconds, so a stuck queue becomes a failure and not a hang.
    for (int i = 0; i < 2000; ++i) {
        auto s = q.snapshot();
        if (s.foreground_waiting + s.sync_waiting == n)
            return;
        std::this_thread::sleep_for(1ms);
    }
    // FAIL returns from this helper only; the calling test carries on with the failure recorded.
    FAIL() << "queue never reached " << n << " waiting tickets";
}

// Queues `writers` (true = synchronization writer) one after another behind a held turn and
// returns the order in which they were served.
std::vector<int> serve_order(const std::vector<bool>& writers, std::uint8_t initial_foreground = 0,
                             bool blocker_is_sync = true) {
    auto q = std::make_shared<qs::WriterQueue>();
    for (std::uint8_t i = 0; i < initial_foreground; ++i) {
        // Each turn is dropped at the end of its round, so these grants never block one another
        // but do count towards the foreground streak.
        auto t = qs::writer::acquire_turn(q);
        EXPECT_TRUE(t);
    }
    std::optional<qs::writer::SyncWriterScope> blocker_mark;
    // A synchronization blocker keeps its own grant out of the streak, so a burst behind it starts
    // from 0. A foreground blocker would use up one of the eight.
    if (blocker_is_sync)
        blocker_mark.emplace();
    auto blocker = qs::writer::acquire_turn(q);
    // The mark is needed only while the blocker asks for its turn.
    blocker_mark.reset();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        threads.emplace_back([&, i] {
            std::optional<qs::writer::SyncWriterScope> mark;
            if (writers[i])
                mark.emplace();
            auto t = qs::writer::acquire_turn(q);
            EXPECT_TRUE(t);
            // The turn is still held here and is destroyed after the lock, so indexes are recorded
            // in the order of service.
            std::lock_guard lock(m);
            order.push_back(static_cast<int>(i));
        });
        // The next thread starts only once this one is waiting, which makes ticket order equal
        // index order.
        wait_for_waiting(*q, i + 1);
    }
    blocker->release();
    for (auto& t : threads)
        t.join();
    return order;
}

TEST(WriterQueue, ForegroundBurstThenSynchronization) {
    std::vector<bool> writers(20, false);
    writers.push_back(true);  // #20, the synchronization writer, queued last
    auto order = serve_order(writers);
    std::vector<int> expected;
    // Writers 0 to 7 fill the streak of eight, then #20 overtakes the twelve foreground writers
    // still waiting, who follow in order.
    for (int i = 0; i < 8; ++i)
        expected.push_back(i);
    expected.push_back(20);
    for (int i = 8; i < 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(WriterQueue, SynchronizationWriterAfterALongStreakGoesNext) {
    // 8 foreground grants already happened: the synchronization writer queued after two
    // foreground writers is served first.
    auto order = serve_order({false, false, true}, 8, false);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

TEST(WriterQueue, OnlySynchronizationWritersInTicketOrder) {
    auto q = std::make_shared<qs::WriterQueue>();
    {
        // Synchronization turns must leave the foreground streak at 0, however many are granted.
        qs::writer::SyncWriterScope mark;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(qs::writer::acquire_turn(q));
    }
    EXPECT_EQ(q->snapshot().foreground_streak, 0);
    EXPECT_EQ(serve_order({true, true, true, true}), (std::vector<int>{0, 1, 2, 3}));
}

TEST(WriterQueue, MarkIsRestored) {
    EXPECT_FALSE(qs::writer::is_sync_writer());
    {
        // Ending the inner scope must restore the mark it found, not clear it, or the rest of the
        // outer scope would count as foreground.
        qs::writer::SyncWriterScope a;
        { qs::writer::SyncWriterScope b; }
        EXPECT_TRUE(qs::writer::is_sync_writer());
    }
    EXPECT_FALSE(qs::writer::is_sync_writer());
}

TEST(WriterQueue, WaitingTicketsAreBounded) {
    auto q = std::make_shared<qs::WriterQueue>();
    auto blocker = qs::writer::acquire_turn(q);
    std::vector<std::thread> threads;
    // One thread more than may wait. The surplus thread is not refused: it waits for room and gets
    // its turn in the end.
    for (std::size_t i = 0; i < qs::WriterQueue::kMaxWaiting + 1; ++i)
        threads.emplace_back([&] { EXPECT_TRUE(qs::writer::acquire_turn(q)); });
    wait_for_waiting(*q, qs::WriterQueue::kMaxWaiting);
    std::this_thread::sleep_for(20ms);
    auto s = q->snapshot();
    EXPECT_EQ(s.foreground_waiting, qs::WriterQueue::kMaxWaiting);
    // Tickets start at 0: the blocker took 0 and the waiters 1 to 512, so the next is 513.
    EXPECT_EQ(s.next_ticket, qs::WriterQueue::kMaxWaiting + 1);  // the 513th took no ticket
    blocker->release();
    for (auto& t : threads)
        t.join();
    // The surplus thread has now taken ticket 513, which leaves 514 as the next.
    EXPECT_EQ(q->snapshot().next_ticket, qs::WriterQueue::kMaxWaiting + 2);
}

TEST(WriterQueue, Failures) {
    auto q = std::make_shared<qs::WriterQueue>();
    // At the largest value the next ticket would wrap to 0 and break the order, so the request is
    // refused and leaves no waiter behind.
    q->set_next_ticket_for_testing(std::numeric_limits<std::uint64_t>::max());
    auto exhausted = qs::writer::acquire_turn(q);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().debug_text(), "Conflict(\"Writer sequence exhausted\")");
    EXPECT_EQ(q->snapshot().foreground_waiting, 0u);

    auto p = std::make_shared<qs::WriterQueue>();
    auto held = qs::writer::acquire_turn(p);
    std::thread waiter([&] {
        auto t = qs::writer::acquire_turn(p);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), "Writer queue unavailable");
    });
    // The waiter must already be queued, so that poisoning is shown to wake a sleeping request and
    // not just to refuse a new one.
    wait_for_waiting(*p, 1);
    p->poison();
    waiter.join();
    EXPECT_EQ(qs::writer::acquire_turn(p).error().text(), "Writer queue unavailable");

    qs::writer::poison_registry_for_testing(true);
    auto r = qs::writer::registry_get_or_create("/nowhere");
    // Switched back before the assertion: a failed ASSERT leaves the test at once and would leave
    // the process-wide registry poisoned for later tests.
    qs::writer::poison_registry_for_testing(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Writer registry unavailable");
}

TEST(WriterQueue, ReleaseWhileUnwindingPoisons) {
    auto q = std::make_shared<qs::WriterQueue>();
    try {
        auto t = qs::writer::acquire_turn(q);
        // The turn is destroyed while this exception unwinds, and that is what poisons the queue.
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(q->snapshot().poisoned);
    EXPECT_FALSE(qs::writer::acquire_turn(q));
}

// A turn taken in a destructor that runs while an exception unwinds (a reservation dropped on
// the way out of a failed operation) is an ordinary turn; only an exception that starts during
// the turn poisons the queue.
TEST(WriterQueue, OnlyExceptionsBegunDuringTheTurnPoison) {
    struct TakesATurnWhenDropped {
        std::shared_ptr<qs::WriterQueue> queue;
        bool throw_inside_turn;
        ~TakesATurnWhenDropped() {
            // The inner exception must be caught here, because one that escapes a destructor
            // during unwinding ends the program.
            try {
                auto t = qs::writer::acquire_turn(queue);
                EXPECT_TRUE(t);
                if (throw_inside_turn)
                    throw std::logic_error("inner");
            } catch (const std::logic_error&) {
            }
        }
    };
    // One exception is already in flight when the turn is taken. In the false case there is still
    // one at its release; in the true case there are two, and only that increase poisons.
    for (const bool throw_inside_turn : {false, true}) {
        auto q = std::make_shared<qs::WriterQueue>();
        try {
            TakesATurnWhenDropped guard{q, throw_inside_turn};
            throw std::runtime_error("caught by the caller");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(q->snapshot().poisoned, throw_inside_turn) << throw_inside_turn;
        EXPECT_EQ(qs::writer::acquire_turn(q).has_value(), !throw_inside_turn);
    }
}

TEST(WriterQueue, RegistrySharesOneQueuePerDirectory) {
    auto a = qs::writer::registry_get_or_create("/tmp/x/profile");
    auto b = qs::writer::registry_get_or_create(std::filesystem::path("/tmp/x") / "profile");
    auto c = qs::writer::registry_get_or_create("/tmp/x/other");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    std::weak_ptr<qs::WriterQueue> weak = *a;
    // These two held the only strong references to the shared queue.
    a->reset();
    b->reset();
    EXPECT_TRUE(weak.expired());  // the registry keeps no queue alive
}

TEST(WriterQueue, TwoStoresOnOneProfileShareTheQueueAndWritersAreOrdered) {
    TempDir tmp;
    auto s1 = qs::Store::open(tmp.path());
    auto s2 = qs::Store::open(tmp.path());
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->writer_queue(), s2->writer_queue());

    {
        auto w = s1->writer();
        ASSERT_TRUE(w);
        // The block ends this turn before the threads start; keeping it would block them all.
        ASSERT_TRUE(w->connection().exec("CREATE TABLE log(n INTEGER, thread INTEGER)"));
    }
    // Writers of both handles from many threads: each transaction reads the last number and
    // appends the next, so an interleaving would show as a repeated number.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Odd threads use one store and even ones the other, so the order must hold across
            // both handles.
            const qs::Store& s = t % 2 ? *s1 : *s2;
            for (int i = 0; i < 10; ++i) {
                auto w = s.writer();
                ASSERT_TRUE(w);
                auto& c = w->connection();
                ASSERT_TRUE(c.exec("BEGIN IMMEDIATE"));
                auto last = c.query_one<std::int64_t>("SELECT coalesce(max(n),0) FROM log");
                ASSERT_TRUE(last);
                ASSERT_TRUE(c.execute("INSERT INTO log VALUES(?1,?2)", *last + 1, std::int64_t{t}));
                ASSERT_TRUE(qs::sqlite::commit(c));
            }
        });
    for (auto& t : threads)
        t.join();
    auto r = s1->reader();
    // 8 threads with 10 rounds make 80 rows. 80 distinct numbers with a maximum of 80 mean that 1
    // to 80 each occur once.
    EXPECT_EQ(*r->connection().query_one<std::int64_t>("SELECT count(DISTINCT n) FROM log"), 80);
    EXPECT_EQ(*r->connection().query_one<std::int64_t>("SELECT max(n) FROM log"), 80);
}

TEST(WriterQueue, ForegroundWritersAreServedFirstInFirstOut) {
    // Five stays below the streak limit and no synchronization writer waits, so plain ticket order
    // is expected.
    auto order = serve_order({false, false, false, false, false});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
