// Abandoning a task at each kind of waiting point: the task is destroyed there, and the object
// it waited on keeps working for the next caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "quillmere/runtime/broadcast.hpp"
#include "quillmere/runtime/channel.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/oneshot.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/rw_lock.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/runtime/watch.hpp"
#include "test_support.hpp"

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;

// Destructors of locals prove the frame was torn down at the waiting point.
struct Tracer {
    std::atomic<int>* destroyed;
    ~Tracer() { ++*destroyed; }
};

class Abandon : public ::testing::Test {
  protected:
    Runtime rt{Runtime::Options{.workers = 4, .blocking_threads = 2}};
    std::atomic<int> destroyed{0};
    std::atomic<bool> ran_past_wait{false};

    template <class T>
    void expect_abandoned(Task<T> waiting) {
        auto result = rt.block_on(with_timeout(std::move(waiting), 5ms));
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_FALSE(ran_past_wait.load());
    }
};

TEST_F(Abandon, WithTimeoutPassesAFastResultThrough) {
    auto fast = []() -> Task<std::string> { co_return "done"; };
    auto result = rt.block_on(with_timeout(fast(), 1s));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "done");
    auto fast_void = rt.block_on(with_timeout(sleep(1ms), 1s));
    EXPECT_TRUE(fast_void.has_value());

    // Results that cannot be default-constructed (a connected stream, say) pass through too.
    struct Connected {
        explicit Connected(std::unique_ptr<int> v) : value(std::move(v)) {}
        std::unique_ptr<int> value;
    };
    auto connect = []() -> Task<Connected> { co_return Connected(std::make_unique<int>(3)); };
    auto connected = rt.block_on(with_timeout(connect(), 1s));
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(*connected->value, 3);
    auto never = []() -> Task<Connected> {
        co_await sleep(10s);
        co_return Connected(nullptr);
    };
    EXPECT_FALSE(rt.block_on(with_timeout(never(), 5ms)).has_value());
}

TEST_F(Abandon, WhileSleepingOnATimer) {
    expect_abandoned([this]() -> Task<void> {
        Tracer t{&destroyed};
        co_await sleep(10s);
        ran_past_wait = true;
    }());
}

TEST_F(Abandon, WhileReceivingFromAChannel) {
    auto [tx, rx] = channel<int>(4);
    expect_abandoned([this, rx = rx]() -> Task<void> {
        Tracer t{&destroyed};
        co_await rx.recv();
        ran_past_wait = true;
    }());
    // The abandoned receiver left the line: the next value reaches the next receiver.
    ASSERT_TRUE(rt.block_on(tx.send(7)).has_value());
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(7));
}

TEST_F(Abandon, WhileSendingToAFullChannel) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    expect_abandoned([this, tx = tx]() -> Task<void> {
        Tracer t{&destroyed};
        co_await tx.send(2);
        ran_past_wait = true;
    }());
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
    // The abandoned value never entered the queue; the queue takes new ones.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(tx.try_send(3).has_value());
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(3));
}

TEST_F(Abandon, WhileWaitingForAMutex) {
    Mutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    expect_abandoned([this, &mutex]() -> Task<void> {
        Tracer t{&destroyed};
        auto guard = co_await mutex.lock();
        ran_past_wait = true;
    }());
    EXPECT_EQ(mutex.queued(), 0u);
    held.reset();
    auto again = rt.block_on(with_timeout(mutex.lock(), 1s));
    EXPECT_TRUE(again.has_value());
}

TEST_F(Abandon, WhileWaitingForAReadWriteLock) {
    RwLock lock;
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    expect_abandoned([this, &lock]() -> Task<void> {
        Tracer t{&destroyed};
        auto guard = co_await lock.write();
        ran_past_wait = true;
    }());
    // The abandoned writer no longer holds back readers.
    EXPECT_TRUE(lock.try_read());
    reader.reset();
    EXPECT_TRUE(lock.try_write());
}

TEST_F(Abandon, WhileWaitingForSemaphorePermits) {
    Semaphore semaphore(1);
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit);
    expect_abandoned([this, &semaphore]() -> Task<void> {
        Tracer t{&destroyed};
        auto p = co_await semaphore.acquire();
        ran_past_wait = true;
    }());
    EXPECT_EQ(semaphore.queued(), 0u);
    *permit = SemaphorePermit{};  // gives the held permit back
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_TRUE(rt.block_on(semaphore.acquire()).has_value());
}

TEST_F(Abandon, WhileWaitingOnAOneshot) {
    auto [tx, rx] = oneshot<std::string>();
    expect_abandoned([this, &rx]() -> Task<void> {
        Tracer t{&destroyed};
        co_await rx.recv();
        ran_past_wait = true;
    }());
    ASSERT_TRUE(std::move(tx).send("late").has_value());
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::string>("late"));
}

TEST_F(Abandon, WhileWaitingOnABroadcastAndAWatch) {
    Broadcast<int> broadcast(4);
    auto rx = broadcast.subscribe();
    auto [cell, watcher] = watch<int>(0);
    expect_abandoned([this, &rx, &watcher]() -> Task<void> {
        Tracer t{&destroyed};
        co_await rx.recv();
        co_await watcher.changed();
        ran_past_wait = true;
    }());
    EXPECT_EQ(broadcast.send(5), 1u);
    EXPECT_EQ(rt.block_on(rx.recv()), (std::expected<int, BroadcastError>(5)));
    destroyed = 0;
    expect_abandoned([this, &watcher]() -> Task<void> {
        Tracer t{&destroyed};
        co_await watcher.changed();
        ran_past_wait = true;
    }());
    cell.send(9);
    EXPECT_TRUE(rt.block_on(watcher.changed()));
    EXPECT_EQ(watcher.borrow(), 9);
}

TEST_F(Abandon, WhileABlockingJobRuns) {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    expect_abandoned([this, &release, &finished]() -> Task<void> {
        Tracer t{&destroyed};
        co_await spawn_blocking(rt.blocking(), [&release, &finished] {
            while (!release)
                std::this_thread::sleep_for(100us);
            finished = true;
        });
        ran_past_wait = true;
    }());
    // The job runs on in the background; the pool stays usable for the next job.
    release = true;
    auto next = rt.block_on(spawn_blocking(rt.blocking(), [] { return 11; }));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, 11);
    EXPECT_TRUE(testing::eventually([&finished] { return finished.load(); }));
}

// An outer deadline that fires while the inner one's race ends on its own strand: the
// cancellation reaches that strand after the caller resumed. Thousands of such races, timings
// spread over the same few microseconds, so the sanitizer sees any write into a freed slot.
TEST_F(Abandon, NestedDeadlinesRacingEachOtherLeaveNothingDangling) {
    std::atomic<int> finished{0};
    constexpr int kRaces = 4000;
    auto race = [&finished](int i) -> Task<void> {
        auto work = [](std::chrono::microseconds d) -> Task<int> {
            co_await sleep(d);
            co_return 1;
        };
        auto inner = with_timeout(work(std::chrono::microseconds((i * 7) % 40)),
                                  std::chrono::microseconds((i * 3) % 40));
        (void)co_await with_timeout(std::move(inner), std::chrono::microseconds(i % 40));
        ++finished;
    };
    auto all = [&race]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        for (int i = 0; i < kRaces; i += 4)
            co_await (race(i) && race(i + 1) && race(i + 2) && race(i + 3));
    };
    rt.block_on(all());
    EXPECT_EQ(finished.load(), kRaces);
}

}  // namespace
}  // namespace quillmere::runtime
