// Queues, one-shots, broadcasts and watch cells: delivery, back-pressure, closing and lag.
#include "quillmere/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quillmere/runtime/broadcast.hpp"
#include "quillmere/runtime/oneshot.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/runtime/watch.hpp"
#include "test_support.hpp"

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class Channels : public ::testing::Test {
  protected:
    Runtime rt{Runtime::Options{.workers = 4, .blocking_threads = 1}};
};

// Runs the same load through a queue of 1, a queue of 8 and an unbounded one, for which 0 stands
// here. Each round sends 4 x 200 = 800 values to 3 competing consumers.
TEST_F(Channels, ManyProducersAndConsumersOnSeveralThreadsDeliverEachValueOnce) {
    for (std::size_t capacity : {std::size_t{1}, std::size_t{8}, std::size_t{0}}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = capacity == 0 ? unbounded_channel<int>() : channel<int>(capacity);
        constexpr int kProducers = 4;
        constexpr int kPerProducer = 200;
        std::mutex mutex;
        // A multiset keeps duplicates, so a value delivered twice fails the comparison just as a
        // lost one does.
        std::multiset<int> received;
        std::atomic<int> consumers_done{0};
        auto produce = [](Sender<int> out, int base) -> Task<void> {
            for (int i = 0; i < kPerProducer; ++i) {
                auto sent = co_await out.send(base + i);
                EXPECT_TRUE(sent.has_value());
            }
        };
        // The captures live in the lambda object, not in the coroutine frame, so `consume` and the
        // locals it refers to must outlast the three tasks. The wait for consumers_done provides
        // that.
        auto consume = [&mutex, &received, &consumers_done](Receiver<int> in) -> Task<void> {
            while (auto value = co_await in.recv()) {
                std::lock_guard lock(mutex);
                received.insert(*value);
            }
            ++consumers_done;
        };
        for (int c = 0; c < 3; ++c)
            rt.spawn(consume(rx));
        // Bases 1000 apart with 200 values each give ranges that never overlap: 0..199,
        // 1000..1199, 2000..2199 and 3000..3199.
        for (int p = 0; p < kProducers; ++p)
            rt.spawn(produce(tx, p * 1000));
        // Dropping our copies lets the consumers see the end once the producers finish.
        {
            // Left in place, `tx` would keep the channel open for the whole round and the
            // consumers would never leave their loops.
            auto gone_tx = std::move(tx);
            auto gone_rx = std::move(rx);
        }
        // Each consumer counts itself after its last insert, so once the count is 3, `received`
        // can be read below without the mutex.
        ASSERT_TRUE(eventually([&] { return consumers_done.load() == 3; }));
        std::multiset<int> expected;
        for (int p = 0; p < kProducers; ++p) {
            for (int i = 0; i < kPerProducer; ++i)
                expected.insert(p * 1000 + i);
        }
        EXPECT_EQ(received, expected);
    }
}

// Fills a queue of 2 and parks two more senders behind it, then checks that all four values come
// out in the order they were offered.
TEST_F(Channels, BoundedQueueMakesSendersWaitInOrder) {
    auto [tx, rx] = channel<std::string>(2);
    ASSERT_TRUE(tx.try_send("a").has_value());
    ASSERT_TRUE(tx.try_send("b").has_value());
    auto full = tx.try_send("x");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::Full);
    // A refused value is handed back inside the error, so the caller can try again with it. "x"
    // never entered the queue and is absent from the result below.
    EXPECT_EQ(full.error().value, "x");
    auto blocked = [](Sender<std::string> out, std::string v) -> Task<void> {
        co_await out.send(std::move(v));
    };
    rt.spawn(blocked(tx, "c"));
    // "d" is spawned only once "c" is in line. With several workers, spawning both at once would
    // leave their order open.
    ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
    rt.spawn(blocked(tx, "d"));
    ASSERT_TRUE(eventually([&] { return tx.waiting() == 2; }));
    std::vector<std::string> got;
    // Each receive frees a slot for a waiting sender, so four receives get through although the
    // queue holds only two.
    for (int i = 0; i < 4; ++i)
        got.push_back(*rt.block_on(rx.recv()));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(Channels, ReceiversDrainThenSeeTheEndWhenSendersAreGone) {
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(1).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
    // With the queue empty and the sender gone, the error is Closed and not Empty: no value can
    // come any more.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

// Covers both ways a send can fail once the receivers are gone: one already waiting for room, and
// one started afterwards. Both must return the value unsent.
TEST_F(Channels, SendersGetTheirValueBackWhenReceiversAreGone) {
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("queued").has_value());
    std::atomic<bool> refused{false};
    auto waiting_send = [&refused](Sender<std::string> out) -> Task<void> {
        auto sent = co_await out.send("waiting");
        if (!sent && sent.error().value == "waiting")
            refused = true;
    };
    rt.spawn(waiting_send(tx));
    // Gives the task time to park in send(). The check doesn't depend on it: a send that starts
    // after the receiver is gone is refused with its value as well.
    std::this_thread::sleep_for(2ms);
    { auto gone = std::move(rx); }
    ASSERT_TRUE(eventually([&] { return refused.load(); }));
    EXPECT_TRUE(tx.is_closed());
    auto late = rt.block_on(tx.send("late"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().value, "late");
}

TEST_F(Channels, ClosedReceiverStillReadsWhatIsQueued) {
    auto [tx, rx] = channel<int>(4);
    ASSERT_TRUE(tx.try_send(5).has_value());
    // Closing from the receiving side stops new values at once, but the 5 queued before it can
    // still be read.
    rx.close();
    EXPECT_EQ(tx.try_send(6).error().kind, TrySendError<int>::Kind::Closed);
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(5));
}

// Goes through the three ways a one-shot can end: the value arrives, the sender goes away without
// sending, or the receiver goes away first.
TEST_F(Channels, OneshotDeliversOnceOrReportsADroppedSender) {
    {
        auto [tx, rx] = oneshot<std::string>();
        auto deliver = [](OneshotSender<std::string> out) -> Task<void> {
            // The delay makes it likely that recv() is already waiting, so the wake-up is
            // exercised and not just the pick-up of a stored value.
            co_await sleep(1ms);
            EXPECT_TRUE(std::move(out).send("answer").has_value());
        };
        rt.spawn(deliver(std::move(tx)));
        EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::string>("answer"));
    }
    {
        auto [tx, rx] = oneshot<int>();
        auto drop = [](OneshotSender<int> out) -> Task<void> {
            co_await sleep(1ms);
            // The sender is destroyed here unused, which the waiting receiver sees as an empty
            // optional.
            auto gone = std::move(out);
        };
        rt.spawn(drop(std::move(tx)));
        EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        // The error is the unsent value itself, with no wrapper around it.
        EXPECT_EQ(std::move(tx).send(3).error(), 3);
    }
}

TEST_F(Channels, BroadcastReachesEveryReceiver) {
    Broadcast<int> broadcast(8);
    auto a = broadcast.subscribe();
    auto b = broadcast.subscribe();
    // send() returns how many receivers the message went to, here `a` and `b`.
    EXPECT_EQ(broadcast.send(1), 2u);
    EXPECT_EQ(broadcast.send(2), 2u);
    for (auto* rx : {&a, &b}) {
        EXPECT_EQ(rt.block_on(rx->recv()), (std::expected<int, BroadcastError>(1)));
        EXPECT_EQ(rt.block_on(rx->recv()), (std::expected<int, BroadcastError>(2)));
    }
    // A late subscriber starts with the next message; with no receiver a message goes nowhere.
    auto late = broadcast.subscribe();
    // Messages 1 and 2 were sent before this subscription, so there is nothing for it to read.
    EXPECT_FALSE(late.try_recv().has_value());
    { auto gone = std::move(a), gone_b = std::move(b), gone_late = std::move(late); }
    EXPECT_EQ(broadcast.send(3), 0u);
}

TEST_F(Channels, BroadcastReportsHowManyMessagesASlowReceiverLost) {
    Broadcast<int> broadcast(4);
    auto slow = broadcast.subscribe();
    auto fast = broadcast.subscribe();
    // Nobody reads during these sends, and they don't wait for room: with 4 slots and 10 messages,
    // the oldest 10 - 4 = 6 are overwritten.
    for (int i = 0; i < 10; ++i)
        broadcast.send(i);
    // Slots hold 6..9: the slow receiver missed 0..5, once, then reads on from the oldest held.
    EXPECT_EQ(rt.block_on(slow.recv()),
              (std::expected<int, BroadcastError>(
                  std::unexpect, BroadcastError{BroadcastError::Kind::Lagged, 6})));
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(rt.block_on(slow.recv()), (std::expected<int, BroadcastError>(i)));
    EXPECT_FALSE(slow.try_recv().has_value());
    // Closed at a point where `slow` has read everything and `fast` nothing, so the two show the
    // different effects of closing.
    broadcast.close();
    EXPECT_EQ(rt.block_on(slow.recv()).error().kind, BroadcastError::Kind::Closed);
    // Closing does not take away what a receiver has not read yet.
    EXPECT_EQ(rt.block_on(fast.recv()).error(), (BroadcastError{BroadcastError::Kind::Lagged, 6}));
    EXPECT_EQ(rt.block_on(fast.recv()), (std::expected<int, BroadcastError>(6)));
}

TEST_F(Channels, BroadcastWakesAWaitingReceiver) {
    Broadcast<std::string> broadcast(2);
    auto rx = broadcast.subscribe();
    auto later = [](Broadcast<std::string> out) -> Task<void> {
        co_await sleep(2ms);
        out.send("status");
    };
    rt.spawn(later(broadcast));
    // The deadline turns a missed wake-up into a failed assertion instead of a test that hangs.
    auto got = rt.block_on(with_timeout(rx.recv(), 1s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::expected<std::string, BroadcastError>("status")));
}

TEST_F(Channels, WatchShowsTheLatestValueAndWakesOnChange) {
    auto [cell, rx] = watch<int>(1);
    EXPECT_EQ(rx.borrow(), 1);
    auto writer = [](WatchSender<int>* out) -> Task<void> {
        co_await sleep(1ms);
        out->send(2);
        out->send(3);
    };
    // The task gets a plain pointer to `cell`, so `cell` has to stay where it is until the writer
    // has sent its last value.
    rt.spawn(writer(&cell));
    // May wake on 2 or already on 3, as the two sends follow each other directly. The next line
    // therefore waits for the 3 before the value is checked.
    EXPECT_TRUE(rt.block_on(rx.changed()));
    ASSERT_TRUE(eventually([&] { return cell.borrow() == 3; }));
    // Also marks 3 as seen. Otherwise the last changed() in this test could report that value
    // instead of the end.
    EXPECT_EQ(rx.borrow_and_update(), 3);
    // Nothing new: a wait would block; a dropped sender ends it with false.
    auto other = cell.subscribe();
    // has_value() is false only when the deadline passed. Had changed() itself returned false, the
    // result would hold that false and has_value() would be true.
    EXPECT_FALSE(rt.block_on(with_timeout(other.changed(), 2ms)).has_value());
    { auto gone = std::move(cell); }
    EXPECT_FALSE(rt.block_on(rx.changed()));
}

}  // namespace
}  // namespace quillmere::runtime
