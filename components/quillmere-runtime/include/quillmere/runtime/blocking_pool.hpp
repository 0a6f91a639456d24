#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::runtime {

// Threads for work that blocks (SQLite steps, file I/O, the keyring), kept off the async
// workers. A job that is still queued when the pool stops is destroyed without running; jobs
// rely on their destructor to tell their caller (see spawn_blocking).
class BlockingPool {
  public:
    using Job = std::move_only_function<void()>;

    explicit BlockingPool(std::size_t threads);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues `job`. Returns false, destroying the job unrun, once the pool has stopped.
    bool post(Job job);

    // Refuses new jobs and drops the queued ones; running jobs finish. Idempotent.
    void stop();
    // Stops and waits for the threads to end. Must not be called from a pool thread.
    void join();
    bool stopped() const;

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quillmere::runtime
