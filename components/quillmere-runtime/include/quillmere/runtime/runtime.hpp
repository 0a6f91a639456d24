#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/detail/run_into.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/runtime/watch.hpp"

namespace quillmere::runtime {

class Runtime;

// The handle of a task started by Runtime::spawn_owned: tells whether the task has ended
// (finished, failed or cancelled), asks it to stop, and waits for its end. Copies share the
// task; dropping every copy leaves the task running.
class TaskHandle {
  public:
    TaskHandle() = default;

    // False for an empty handle.
    bool valid() const { return state_ != nullptr; }
    bool is_finished() const;
    // Cancels the task at its waiting point. Does nothing once it has ended.
    void abort() const;
    // Completes once the task has ended, whatever its outcome. At once for an empty handle.
    Task<void> join() const;

  private:
    friend class Runtime;
    struct State {
        std::mutex mutex;
        // The task's signal and strand until it ends: a handle may outlive the runtime, and
        // neither of them may (both hold the runtime's executor).
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        std::optional<boost::asio::any_io_executor> strand;
        WatchSender<bool> finished = watch<bool>(false).first;
    };
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The process's asynchronous runtime: one io_context run by a few worker threads, plus a pool
// of threads for blocking work.
//
// Start every top-level task on a strand of its own (spawn and block_on do): a task and the
// sub-tasks it races or joins then never run on two threads at once, which per-operation
// cancellation relies on. Between two waiting points a task may still move to another worker.
class Runtime {
  public:
    struct Options {
        std::size_t workers = 4;
        std::size_t blocking_threads = 4;
    };

    Runtime();
    explicit Runtime(Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // shutdown()

    // The io_context's executor.
    boost::asio::any_io_executor executor();
    // A new strand on the io_context, for a task of its own.
    boost::asio::any_io_executor make_strand();
    BlockingPool& blocking();

    // Starts `task` on a strand of its own and forgets it. A task that ends by throwing anything
    // but a cancellation is a programmer error and terminates the process.
    void spawn(Task<void> task);

    // Like spawn, and answers the task's handle. A task that ends by throwing counts as ended;
    // unlike spawn, its failure is not fatal (the handle only reports that it ended).
    TaskHandle spawn_owned(Task<void> task);

    // Runs `task` to completion and returns its result. Only from a thread outside the runtime
    // (main, tests): a worker thread calling it would wait on itself. A task cancelled by
    // shutdown() ends it with boost::system::system_error (operation_aborted), and so does a
    // call after shutdown().
    template <class T>
    T block_on(Task<T> task);

    // Cancels every task started through spawn and block_on, so each is destroyed at its waiting
    // point and releases what it holds; waits for them (up to a few seconds for one that ignores
    // cancellation), then stops the blocking pool (queued jobs report WorkerLost), stops the
    // workers and joins every thread. Idempotent; not from a runtime thread.
    void shutdown();

  private:
    struct Tracked {
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        boost::asio::any_io_executor strand;
    };

    // A cancellation that ended raced or joined waits, as the operation_aborted it stands for;
    // any other failure unchanged.
    static std::exception_ptr as_cancellation(std::exception_ptr error);

    // Starts `task` on `strand` under a cancellation signal that shutdown() fires.
    void start(Task<void> task, boost::asio::any_io_executor strand,
               std::function<void(std::exception_ptr)> done,
               std::shared_ptr<boost::asio::cancellation_signal> signal = nullptr);

    std::mutex tasks_mutex_;
    std::condition_variable tasks_done_;
    std::unordered_map<std::uint64_t, Tracked> tasks_;
    std::uint64_t next_task_ = 0;
    bool accepting_ = true;
    bool stopping_ = false;  // from the end of the cancelled tasks' wait on

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

template <class T>
T Runtime::block_on(Task<T> task) {
    // From a worker this would wait for itself.
    if (io_.get_executor().running_in_this_thread())
        std::terminate();
    std::promise<void> finished;
    auto done = finished.get_future();
    auto complete = [&finished](std::exception_ptr error) {
        if (error) {
            finished.set_exception(as_cancellation(error));
        } else {
            finished.set_value();
        }
    };
    if constexpr (std::is_void_v<T>) {
        start(std::move(task), make_strand(), complete);
        done.get();
    } else {
        std::optional<T> result;
        start(detail::run_into(std::move(task), &result), make_strand(), complete);
        done.get();
        return std::move(*result);
    }
}

}  // namespace quillmere::runtime
