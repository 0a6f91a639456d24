// Mutex, read-write lock and semaphore: exclusion and first-come first-served order with
// waiters on several worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/poison.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/rw_lock.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "test_support.hpp"

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Records the order in which tasks got in, and the threads they ran on.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> order;
    std::set<std::thread::id> threads;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(entry));
        threads.insert(std::this_thread::get_id());
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return order;
    }
};

void raise_to(std::atomic<int>& highest, int value) {
    int seen = highest.load();
    while (seen < value && !highest.compare_exchange_weak(seen, value)) {
    }
}

class Locks : public ::testing::Test {
  protected:
    Runtime rt{Runtime::Options{.workers = 4, .blocking_threads = 1}};
    Journal journal;

    // Starts tasks one after another, each on its own strand, and waits until each is in line,
    // so that the arrival order is known.
    // `make` must outlive the tasks: a coroutine lambda reaches its captures through itself.
    template <class MakeTask, class Queued>
    void line_up(int count, MakeTask& make, Queued queued) {
        for (int i = 0; i < count; ++i) {
            const std::size_t before = queued();
            rt.spawn(make(i));
            ASSERT_TRUE(eventually([&] { return queued() == before + 1; }))
                << "task " << i << " never queued";
        }
    }
};

TEST_F(Locks, MutexServesWaitersInArrivalOrder) {
    Mutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto make = [&](int i) -> Task<void> {
        auto guard = co_await mutex.lock();
        journal.add(std::to_string(i));
        co_await sleep(200us);  // hold across a waiting point, maybe moving threads
    };
    line_up(8, make, [&] { return mutex.queued(); });
    // Nobody barges in ahead of the line.
    EXPECT_FALSE(mutex.try_lock());
    held.reset();
    ASSERT_TRUE(eventually([&] { return journal.snapshot().size() == 8; }));
    EXPECT_EQ(journal.snapshot(),
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

TEST_F(Locks, MutexExcludesUnderContentionFromSeveralThreads) {
    Mutex mutex;
    int counter = 0;  // unsynchronised on purpose: only the mutex protects it
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> done{0};
    constexpr int kTasks = 8;
    constexpr int kRounds = 150;
    auto worker = [&]() -> Task<void> {
        for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0)
                ++overlap;
            const int seen = counter;
            if (r % 16 == 0)
                co_await sleep(50us);
            counter = seen + 1;
            journal.add({});
            inside.fetch_sub(1);
        }
        ++done;
    };
    for (int t = 0; t < kTasks; ++t)
        rt.spawn(worker());
    ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }));
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(counter, kTasks * kRounds);
    EXPECT_GT(journal.threads.size(), 1u) << "contention should have spanned worker threads";
}

TEST_F(Locks, ReadWriteLockKeepsArrivalOrderBetweenReadersAndWriters) {
    RwLock lock;
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);
    // Line: W0 R1 R2 W3 R4. The waiting writer holds back the readers behind it, even though a
    // reader holds the lock.
    const std::vector<char> kinds{'W', 'R', 'R', 'W', 'R'};
    std::atomic<int> readers_inside{0};
    std::atomic<int> max_readers{0};
    std::atomic<int> finished{0};
    auto make = [&](int i) -> Task<void> {
        if (kinds[static_cast<std::size_t>(i)] == 'W') {
            auto guard = co_await lock.write();
            journal.add("W" + std::to_string(i));
            EXPECT_EQ(readers_inside.load(), 0);
            co_await sleep(300us);
        } else {
            auto guard = co_await lock.read();
            const int now = ++readers_inside;
            raise_to(max_readers, now);
            journal.add("R" + std::to_string(i));
            // R1 and R2 were let in together: each waits (a bounded while) to see the other.
            for (int spin = 0; i < 3 && max_readers.load() < 2 && spin < 1000; ++spin) {
                co_await sleep(1ms);
                raise_to(max_readers, readers_inside.load());
            }
            --readers_inside;
        }
        ++finished;
    };
    line_up(static_cast<int>(kinds.size()), make, [&] { return lock.queued(); });
    EXPECT_FALSE(lock.try_read()) << "a reader must not overtake the waiting writer";
    first_reader.reset();
    ASSERT_TRUE(eventually([&] { return journal.snapshot().size() == kinds.size(); }))
        << ::testing::PrintToString(journal.snapshot()) << " readers inside "
        << readers_inside.load();
    // The last task still runs after its journal entry; it uses this frame's locals.
    ASSERT_TRUE(eventually([&] { return finished.load() == static_cast<int>(kinds.size()); }));
    auto order = journal.snapshot();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "W0");
    // R1 and R2 enter together, in either order, then W3, then R4.
    EXPECT_EQ((std::set<std::string>{order[1], order[2]}), (std::set<std::string>{"R1", "R2"}));
    EXPECT_EQ(order[3], "W3");
    EXPECT_EQ(order[4], "R4");
    EXPECT_EQ(max_readers.load(), 2);
}

TEST_F(Locks, SemaphoreServesInOrderAndABigRequestHoldsBackSmallOnes) {
    Semaphore semaphore(3);
    auto taken = semaphore.try_acquire(3);
    ASSERT_TRUE(taken);
    // Line: A wants 2, B wants 3, C wants 1. C must wait behind B although a permit would do.
    const std::vector<std::size_t> wants{2, 3, 1};
    std::vector<SemaphorePermit> kept(3);
    std::mutex kept_mutex;
    std::atomic<int> finished{0};
    auto make = [&](int i) -> Task<void> {
        auto permit = co_await semaphore.acquire(wants[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(permit.has_value());
        {
            // Kept before it is reported, so the test can give it back right after.
            std::lock_guard lock(kept_mutex);
            kept[static_cast<std::size_t>(i)] = std::move(*permit);
            journal.add(std::string(1, static_cast<char>('A' + i)));
        }
        ++finished;
    };
    line_up(3, make, [&] { return semaphore.queued(); });
    taken->forget();
    semaphore.add_permits(2);  // enough for A only
    ASSERT_TRUE(eventually([&] { return journal.snapshot().size() == 1; }));
    EXPECT_EQ(semaphore.try_acquire().error(), TryAcquireError::NoPermits);
    semaphore.add_permits(1);  // 1 free, B still needs 3: C must not pass B
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(journal.snapshot(), std::vector<std::string>{"A"});
    {
        std::lock_guard lock(kept_mutex);
        kept[0] = SemaphorePermit{};  // A gives back 2: B gets 3
    }
    ASSERT_TRUE(eventually([&] { return journal.snapshot().size() == 2; }));
    {
        std::lock_guard lock(kept_mutex);
        kept[1] = SemaphorePermit{};
    }
    ASSERT_TRUE(eventually([&] { return journal.snapshot().size() == 3; }));
    // The last task still unlocks this frame's mutex after its journal entry.
    ASSERT_TRUE(eventually([&] { return finished.load() == 3; }));
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST_F(Locks, ClosingASemaphoreFailsItsWaitersAndLaterAcquires) {
    Semaphore semaphore(1);
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit);
    std::atomic<int> failed{0};
    auto make = [&](int) -> Task<void> {
        auto result = co_await semaphore.acquire();
        if (!result)
            ++failed;
    };
    line_up(3, make, [&] { return semaphore.queued(); });
    semaphore.close();
    ASSERT_TRUE(eventually([&] { return failed.load() == 3; }));
    EXPECT_FALSE(rt.block_on(semaphore.acquire()).has_value());
    EXPECT_EQ(semaphore.try_acquire().error(), TryAcquireError::Closed);
    // A permit taken before the close is still given back cleanly.
    *permit = SemaphorePermit{};
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST_F(Locks, PoisonedLockRefusesLaterAndQueuedHolders) {
    PoisonLock<std::vector<int>> lock(std::vector<int>{1});
    auto first = rt.block_on(lock.lock());
    ASSERT_TRUE(first.has_value());
    (*first)->push_back(2);
    std::atomic<int> refused{0};
    auto later_holder = [&]() -> Task<void> {
        auto later = co_await lock.lock();
        if (!later)
            ++refused;
    };
    rt.spawn(later_holder());
    std::this_thread::sleep_for(2ms);
    first->poison();
    first->unlock();
    ASSERT_TRUE(eventually([&] { return refused.load() == 1; }));
    EXPECT_TRUE(lock.is_poisoned());
    EXPECT_EQ(rt.block_on(lock.lock()).error(), Poisoned{});
}

TEST_F(Locks, UnpoisonedLockHandsOutTheValue) {
    PoisonLock<int> lock(1);
    {
        auto guard = rt.block_on(lock.lock());
        ASSERT_TRUE(guard.has_value());
        **guard += 1;
    }
    auto again = rt.block_on(lock.lock());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, 2);
    EXPECT_FALSE(lock.is_poisoned());
}

}  // namespace
}  // namespace quillmere::runtime
