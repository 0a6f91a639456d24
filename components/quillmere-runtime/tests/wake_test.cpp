// A waiter that is woken and then abandoned before it resumes: what it was given (a value, a
// lock, permits, a change) must reach the next waiter or the next call, never vanish.
//
// The schedule is forced rather than hoped for: the grant and the cancellation run in one step
// on the woken waiter's strand, so the waiter always resumes already claimed and cancelled.
// Each test repeats it for a bounded number of rounds with the other waiter on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "quillmere/runtime/broadcast.hpp"
#include "quillmere/runtime/channel.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/oneshot.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/rw_lock.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/runtime/watch.hpp"
#include "test_support.hpp"

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr int kRounds = 60;

// A task on a strand of its own under a cancellation signal the test may fire. Constructed
// once the task has reached its first wait.
class Waiting {
  public:
    Waiting(Runtime& rt, Task<void> task)
        : strand_(rt.make_strand()),
          signal_(std::make_shared<boost::asio::cancellation_signal>()),
          finished_(std::make_shared<std::atomic<bool>>(false)) {
        boost::asio::co_spawn(strand_, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  signal_->slot(), [signal = signal_, finished = finished_](
                                                       std::exception_ptr) { *finished = true; }));
        // The task runs up to its first wait before anything posted after it.
        on_strand([] {});
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { EXPECT_TRUE(finished()) << "a waiter never finished"; }

    bool finished() const {
        return eventually([finished = finished_] { return finished->load(); });
    }

    // `grant` wakes this task's wait; the task is cancelled before it can resume.
    void grant_then_abandon(const std::function<void()>& grant) {
        on_strand([&] {
            grant();
            signal_->emit(boost::asio::cancellation_type::terminal);
        });
    }

  private:
    void on_strand(const std::function<void()>& f) {
        std::promise<void> ran;
        boost::asio::post(strand_, [&] {
            f();
            ran.set_value();
        });
        ran.get_future().wait();
    }

    boost::asio::any_io_executor strand_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

// Holds what the wait handed over until the task is abandoned at its next wait.
template <class T>
Task<void> take_and_hold(Task<T> wait) {
    [[maybe_unused]] auto got = co_await std::move(wait);
    co_await sleep(1h);
}

// Keeps what the wait handed over in `out`.
template <class T>
Task<void> take_into(Task<T> wait, std::shared_ptr<std::optional<T>> out) {
    auto got = co_await std::move(wait);
    *out = std::move(got);
}

template <class T>
bool arrives(const std::shared_ptr<std::optional<T>>& out) {
    return eventually([&out] { return out->has_value(); });
}

class WokenThenAbandoned : public ::testing::Test {
  protected:
    Runtime rt{Runtime::Options{.workers = 4, .blocking_threads = 1}};
    // A second call on the same object, which must find what the abandoned wait left.
    template <class T>
    std::optional<T> at_once(Task<T> task) {
        auto outcome = rt.block_on(with_timeout(std::move(task), 2s));
        if (!outcome)
            return std::nullopt;
        return std::move(*outcome);
    }
};

TEST_F(WokenThenAbandoned, ChannelValueGoesToTheNextReceiver) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto [tx, rx] = channel<int>(4);
        auto second_got = std::make_shared<std::optional<std::optional<int>>>();
        Waiting first(rt, take_and_hold(rx.recv()));
        Waiting second(rt, take_into(rx.recv(), second_got));
        first.grant_then_abandon([&tx, round] { ASSERT_TRUE(tx.try_send(round).has_value()); });
        ASSERT_TRUE(arrives(second_got)) << "value lost";
        EXPECT_EQ(**second_got, std::optional<int>(round));
    }
}

TEST_F(WokenThenAbandoned, MutexPassesToTheNextWaiter) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Mutex mutex;
        auto held = mutex.try_lock();
        ASSERT_TRUE(held);
        auto second_got = std::make_shared<std::optional<MutexGuard>>();
        Waiting first(rt, take_and_hold(mutex.lock()));
        Waiting second(rt, take_into(mutex.lock(), second_got));
        first.grant_then_abandon([&held] { held->unlock(); });
        ASSERT_TRUE(arrives(second_got)) << "lock lost";
        second_got->reset();
        EXPECT_TRUE(mutex.try_lock());
    }
}

TEST_F(WokenThenAbandoned, SemaphorePermitsGoToTheNextWaiter) {
    using Acquired = std::expected<SemaphorePermit, SemaphoreClosed>;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Semaphore semaphore(2);
        auto held = semaphore.try_acquire(2);
        ASSERT_TRUE(held);
        auto second_got = std::make_shared<std::optional<Acquired>>();
        Waiting first(rt, take_and_hold(semaphore.acquire(2)));
        Waiting second(rt, take_into(semaphore.acquire(2), second_got));
        first.grant_then_abandon([&held] { *held = SemaphorePermit{}; });
        ASSERT_TRUE(arrives(second_got)) << "permits lost";
        EXPECT_TRUE(second_got->value().has_value());
        second_got->reset();
        EXPECT_EQ(semaphore.available(), 2u);
    }
}

TEST_F(WokenThenAbandoned, ReadWriteLockPassesToTheNextWaiter) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        RwLock lock;
        auto held = lock.try_write();
        ASSERT_TRUE(held);
        auto second_got = std::make_shared<std::optional<ReadGuard>>();
        Waiting first(rt, take_and_hold(lock.write()));
        Waiting second(rt, take_into(lock.read(), second_got));
        first.grant_then_abandon([&held] { held->unlock(); });
        ASSERT_TRUE(arrives(second_got)) << "lock lost";
        second_got->reset();
        EXPECT_TRUE(lock.try_write());
    }
}

TEST_F(WokenThenAbandoned, OneshotValueStaysForTheNextReceive) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto [tx, rx] = oneshot<std::string>();
        {
            Waiting first(rt, take_and_hold(rx.recv()));
            first.grant_then_abandon(
                [&tx] { ASSERT_TRUE(std::move(tx).send("sent").has_value()); });
        }
        EXPECT_EQ(at_once(rx.recv()), std::optional<std::optional<std::string>>("sent"));
    }
}

TEST_F(WokenThenAbandoned, WatchAndBroadcastChangesStayUnseen) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto [cell, watcher] = watch<int>(0);
        {
            Waiting first(rt, take_and_hold(watcher.changed()));
            first.grant_then_abandon([&cell, round] { cell.send(round + 1); });
        }
        EXPECT_EQ(at_once(watcher.changed()), std::optional<bool>(true));
        EXPECT_EQ(watcher.borrow(), round + 1);

        Broadcast<int> broadcast(4);
        auto rx = broadcast.subscribe();
        {
            Waiting first(rt, take_and_hold(rx.recv()));
            first.grant_then_abandon([&broadcast, round] { broadcast.send(round); });
        }
        EXPECT_EQ(at_once(rx.recv()), (std::optional<std::expected<int, BroadcastError>>(round)));
    }
}

}  // namespace
}  // namespace quillmere::runtime
