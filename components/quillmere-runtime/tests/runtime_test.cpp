/*
 * Follows a Runtime from running a task to its result, through shutdown with tasks still parked,
 * to handing jobs to its blocking pool. The two kinds of failure reach the caller differently:
 * block_on cut off by shutdown throws operation_aborted, while a job the pool could not complete
 * comes back as a WorkerLost value. Where a call might hang, the tests start it on another thread
 * or poll a flag, so that the test thread keeps control.
 */
#include "quillmere/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillmere/runtime/channel.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "test_support.hpp"

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheTaskResult) {
    Runtime rt;
    auto answer = []() -> Task<int> { co_return 42; };
    EXPECT_EQ(rt.block_on(answer()), 42);
    rt.block_on([]() -> Task<void> { co_return; }());
}

TEST(Runtime, CallingATaskDoesNoWorkUntilAwaited) {
    Runtime rt;
    std::atomic<int> runs{0};
    // The closure has a name because the coroutine reaches runs through it, and the body runs only
    // later, inside block_on.
    auto count = [&runs]() -> Task<void> {
        ++runs;
        co_return;
    };
    auto task = count();
    EXPECT_EQ(runs.load(), 0);
    rt.block_on(std::move(task));
    EXPECT_EQ(runs.load(), 1);
    // A task dropped without being awaited never runs.
    { auto dropped = count(); }
    EXPECT_EQ(runs.load(), 1);
}

TEST(Runtime, ShutdownJoinsAndIsIdempotent) {
    Runtime rt(Runtime::Options{.workers = 3, .blocking_threads = 2});
    rt.block_on(sleep(1ms));
    rt.shutdown();
    rt.shutdown();
}

TEST(Runtime, BlockOnAfterShutdownFailsInsteadOfWaiting) {
    Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1});
    rt.shutdown();
    // A bounded wait needs block_on on another thread; called directly, a hang would stop the test
    // before any check. Each outcome becomes a string, so a mismatch prints what happened instead.
    auto late = std::async(std::launch::async, [&rt] {
        try {
            rt.block_on([]() -> Task<int> { co_return 1; }());
            return std::string("ran");
        } catch (const boost::system::system_error& e) {
            return e.code() == boost::asio::error::operation_aborted ? std::string("aborted")
                                                                     : e.code().message();
        }
    });
    ASSERT_EQ(late.wait_for(2s), std::future_status::ready) << "block_on hangs";
    EXPECT_EQ(late.get(), "aborted");
    rt.spawn([]() -> Task<void> { co_return; }());  // dropped quietly
}

TEST(Runtime, BlockOnOfRacedWaitsEndsAbortedAtShutdown) {
    Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1});
    std::atomic<bool> waiting{false};
    auto racing = [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Shutdown begins only after this flag is seen, so block_on is cut off with its task
        // already started, unlike the call made after shutdown in the test above.
        waiting = true;
        co_await (sleep(std::chrono::hours(1)) || sleep(std::chrono::hours(2)));
    };
    auto caller = std::async(std::launch::async, [&] {
        try {
            rt.block_on(racing());
            return std::string("ran");
        } catch (const boost::system::system_error& e) {
            return e.code() == boost::asio::error::operation_aborted ? std::string("aborted")
                                                                     : e.code().message();
        } catch (...) {
            // A multiple_exceptions from the raced waits is no system_error: passed on to the
            // caller unconverted, it would land here and fail the comparison.
            return std::string("another exception");
        }
    });
    ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
    rt.shutdown();
    ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(caller.get(), "aborted");
}

TEST(Runtime, ShutdownWithTasksStillWaitingIsClean) {
    // Tasks parked on a timer, a queue and a lock when the runtime goes away are destroyed with
    // it, releasing what they hold (the sanitizers check the rest).
    auto [tx, rx] = channel<int>(1);
    // The mutex, the channel ends and the lambdas are declared outside the runtime's scope so that
    // they outlive the task frames, which still refer to them when they are destroyed with the
    // runtime.
    Mutex mutex;
    std::atomic<int> parked{0};
    auto holder = [&]() -> Task<void> {
        auto guard = co_await mutex.lock();
        ++parked;
        // Nothing is ever sent and tx stays alive, so this wait keeps the guard held until
        // shutdown.
        co_await rx.recv();
    };
    auto waiter = [&]() -> Task<void> {
        ++parked;
        auto guard = co_await mutex.lock();
    };
    // Two waits raced or joined both end cancelled, which the operators report as one
    // multiple_exceptions: still a cancellation, never a reason to end the process.
    auto racing = [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        ++parked;
        co_await (sleep(std::chrono::hours(1)) || sleep(std::chrono::hours(2)));
    };
    auto joined = [&]() -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        ++parked;
        co_await (sleep(std::chrono::hours(1)) &&
                  (sleep(std::chrono::hours(2)) || sleep(std::chrono::hours(3))));
    };
    {
        Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1});
        rt.spawn(holder());
        // The holder counts itself only once it owns the lock. Started together, the waiter might
        // get the lock first and the intended queue would not form.
        ASSERT_TRUE(testing::eventually([&] { return parked.load() == 1; }));
        rt.spawn(waiter());
        rt.spawn(sleep(std::chrono::hours(1)));
        rt.spawn(racing());
        rt.spawn(joined());
        // The count of 4 is holder, waiter, racing and joined; the plain sleep does not count
        // itself. The waiter adds itself before asking for the lock, so queued() has to confirm
        // that it is really in line.
        ASSERT_TRUE(testing::eventually([&] { return mutex.queued() == 1 && parked == 4; }));
    }
    // Succeeds only if the holder's guard was released and the lock did not stay with the
    // cancelled waiter.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(SpawnBlocking, RunsOffTheWorkersAndResumesWithTheResult) {
    Runtime rt;
    auto task = [&rt]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        auto here = std::this_thread::get_id();
        auto there =
            co_await spawn_blocking(rt.blocking(), [] { return std::this_thread::get_id(); });
        co_return std::pair{here, there.value()};
    };
    auto [worker, pool] = rt.block_on(task());
    EXPECT_NE(worker, pool);
}

TEST(SpawnBlocking, CarriesItsCapturesIntoTheJobAndIsLazy) {
    Runtime rt;
    std::atomic<int> runs{0};
    // At 100 characters the text outgrows the usual in-object string buffer and lives on the heap,
    // while "ab" fits inside the object; both kinds of capture must survive the move into the job.
    std::string long_text(100, 'x');
    auto task = spawn_blocking(rt.blocking(), [text = long_text, small = std::string("ab"), &runs] {
        ++runs;
        return text + small;
    });
    // Leaves an eagerly started job time to show itself before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(runs.load(), 0);
    auto joined = rt.block_on(std::move(task));
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, long_text + "ab");
}

TEST(SpawnBlocking, AJobStillQueuedWhenThePoolStopsReportsWorkerLost) {
    // With a single blocking thread, one job that does not return keeps every later job in the
    // queue.
    Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1});
    std::atomic<bool> release{false};
    std::atomic<bool> busy{false};
    auto occupy = [&]() -> Task<void> {
        co_await spawn_blocking(rt.blocking(), [&] {
            busy = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
    };
    rt.spawn(occupy());
    ASSERT_TRUE(testing::eventually([&] { return busy.load(); }));
    std::promise<std::expected<int, WorkerLost>> outcome;
    auto queued = [&]() -> Task<void> {
        outcome.set_value(co_await spawn_blocking(rt.blocking(), [] { return 1; }));
    };
    rt.spawn(queued());
    // Lets the second job reach the queue before the pool stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // This call and the wait for the outcome both come before release is set, so each must
    // complete while the only pool thread is still busy.
    rt.blocking().stop();
    auto lost = outcome.get_future().get();
    // Set ahead of the assertions, since a failing ASSERT returns at once and would leave the job
    // looping.
    release = true;
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().reason, WorkerLost::Reason::PoolStopped);
}

TEST(SpawnBlocking, LostJobsReportWorkerLost) {
    Runtime rt;
    // The exception does not cross to the caller: a throwing job is reported as JobFailed, with
    // its own reason apart from a stopped pool.
    auto throws = rt.block_on(
        spawn_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(throws.has_value());
    EXPECT_EQ(throws.error().reason, WorkerLost::Reason::JobFailed);

    rt.blocking().stop();
    auto stopped = rt.block_on(spawn_blocking(rt.blocking(), [] { return std::string("never"); }));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().reason, WorkerLost::Reason::PoolStopped);
}

// A capture that outlives the caller's resumption (a file lock, say) would still be held when
// the caller goes on; the slow destructor widens that window.
TEST(SpawnBlocking, CapturesAreReleasedBeforeTheCallerResumes) {
    // Moving empties the source's pointer, so moved-from shells return from the destructor at once
    // and only the last owner sleeps and sets the flag.
    struct SlowRelease {
        std::shared_ptr<std::atomic<bool>> released;
        SlowRelease(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
        SlowRelease(SlowRelease&& o) noexcept : released(std::move(o.released)) {}
        ~SlowRelease() {
            if (!released)
                return;
            // The flag is set after the pause, so a caller resumed while the capture is still
            // being destroyed would read false.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *released = true;
        }
    };
    // Captures have two ways to end: after the job has run, or with a job that a stopped pool
    // never runs. The promise holds for both.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "dropped unrun" : "run");
        Runtime rt;
        if (stopped)
            rt.blocking().stop();
        // Shared ownership keeps the flag alive for whichever of the guard and the task is last to
        // use it.
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto task = [&]() -> Task<bool> {
            // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
            auto job = [guard = SlowRelease(released)] { return 1; };
            (void)co_await spawn_blocking(rt.blocking(), std::move(job));
            co_return released->load();
        };
        EXPECT_TRUE(rt.block_on(task()));
    }
}

}  // namespace
}  // namespace quillmere::runtime
