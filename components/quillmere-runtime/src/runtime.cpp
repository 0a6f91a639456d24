#include "quillmere/runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

namespace quillmere::runtime {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(std::max<std::size_t>(options.workers, 1))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(options.blocking_threads) {
    const std::size_t workers = std::max<std::size_t>(options.workers, 1);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    shutdown();
}

boost::asio::any_io_executor Runtime::executor() {
    return io_.get_executor();
}

boost::asio::any_io_executor Runtime::make_strand() {
    return boost::asio::make_strand(io_);
}

BlockingPool& Runtime::blocking() {
    return blocking_;
}

void Runtime::start(Task<void> task, boost::asio::any_io_executor strand,
                    std::function<void(std::exception_ptr)> done,
                    std::shared_ptr<boost::asio::cancellation_signal> signal) {
    if (!signal)
        signal = std::make_shared<boost::asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
        std::unique_lock lock(tasks_mutex_);
        // The workers are stopping or gone: the task could never run, nor could `done`.
        if (stopping_) {
            lock.unlock();
            done(std::make_exception_ptr(
                boost::system::system_error(boost::asio::error::operation_aborted)));
            return;
        }
        id = next_task_++;
        tasks_.emplace(id, Tracked{signal, strand});
    }
    auto slot = signal->slot();
    boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            slot, [this, id, signal, done = std::move(done)](std::exception_ptr error) {
                done(error);
                std::lock_guard lock(tasks_mutex_);
                tasks_.erase(id);
                tasks_done_.notify_all();
            }));
    // A task started after shutdown began is cancelled at its first waiting point. Posted
    // after co_spawn, so that the task's slot is connected when the signal fires.
    std::lock_guard lock(tasks_mutex_);
    if (!accepting_) {
        boost::asio::post(strand,
                          [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    }
}

namespace {

// Waits raced or joined by the awaitable operators that all end in failure come back as one
// multiple_exceptions holding the first of them (itself possibly another one): a shutdown that
// cancels such a task ends it this way.
bool is_cancellation(std::exception_ptr error) {
    for (int depth = 0; error && depth < 64; ++depth) {
        try {
            std::rethrow_exception(error);
        } catch (const boost::asio::multiple_exceptions& e) {
            error = e.first_exception();
        } catch (const boost::system::system_error& e) {
            return e.code() == boost::asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace

void Runtime::spawn(Task<void> task) {
    start(std::move(task), make_strand(), [](std::exception_ptr error) {
        if (error && !is_cancellation(error))
            std::terminate();
    });
}

std::exception_ptr Runtime::as_cancellation(std::exception_ptr error) {
    if (error && is_cancellation(error))
        return std::make_exception_ptr(
            boost::system::system_error(boost::asio::error::operation_aborted));
    return error;
}

TaskHandle Runtime::spawn_owned(Task<void> task) {
    auto state = std::make_shared<TaskHandle::State>();
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    state->signal = signal;
    auto strand = make_strand();
    state->strand = strand;
    // The completion keeps only a weak reference: a handle nobody holds any more needs no news.
    std::weak_ptr<TaskHandle::State> weak = state;
    start(
        std::move(task), std::move(strand),
        [weak](std::exception_ptr) {
            if (auto alive = weak.lock()) {
                {
                    std::lock_guard lock(alive->mutex);
                    alive->strand.reset();
                    alive->signal.reset();
                }
                alive->finished.send(true);
            }
        },
        std::move(signal));
    return TaskHandle(std::move(state));
}

bool TaskHandle::is_finished() const {
    return !state_ || state_->finished.borrow();
}

void TaskHandle::abort() const {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    if (!state_->strand)
        return;
    // Fired on the task's strand, never beside the task itself; the task's end (on the same
    // strand) empties the signal first when it comes earlier.
    boost::asio::post(*state_->strand, [state = state_] {
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        {
            std::lock_guard lock(state->mutex);
            signal = state->signal;
        }
        if (signal)
            signal->emit(boost::asio::cancellation_type::terminal);
    });
}

Task<void> TaskHandle::join() const {
    if (!state_)
        co_return;
    auto state = state_;
    auto seen = state->finished.subscribe();
    while (!seen.borrow_and_update()) {
        if (!co_await seen.changed())
            co_return;
    }
}

void Runtime::shutdown() {
    if (shut_down_)
        return;
    shut_down_ = true;
    {
        std::unique_lock lock(tasks_mutex_);
        accepting_ = false;
        // Each signal is fired on its task's strand, never beside the task itself.
        for (const auto& [id, tracked] : tasks_) {
            boost::asio::post(tracked.strand, [signal = tracked.signal] {
                signal->emit(boost::asio::cancellation_type::terminal);
            });
        }
        tasks_done_.wait_for(lock, std::chrono::seconds(5), [this] { return tasks_.empty(); });
        stopping_ = true;
    }
    // Dropped blocking jobs post WorkerLost to their callers while the workers still run.
    blocking_.stop();
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable())
            worker.join();
    }
    blocking_.join();
}

}  // namespace quillmere::runtime
