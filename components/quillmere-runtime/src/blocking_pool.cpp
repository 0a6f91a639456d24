/*
 * Runs queued jobs in arrival order on a fixed set of threads that share one queue, one mutex and
 * one stop flag. Stopping discards the jobs not yet started, while join also waits for those
 * already running.
 */
#include "quillmere/runtime/blocking_pool.hpp"

#include <algorithm>

namespace quillmere::runtime {

BlockingPool::BlockingPool(std::size_t threads) {
    // A request for 0 threads still gets one, since otherwise posted jobs would never run.
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
    join();
}

bool BlockingPool::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return true;
        }
    }
    // Destroyed outside the lock: a job's destructor may report to its caller.
    job = nullptr;
    return false;
}

void BlockingPool::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(jobs_);
        wake_.notify_all();
    }
    // Jobs are destroyed after the lock is released, as in post.
    dropped.clear();
}

void BlockingPool::join() {
    stop();
    for (auto& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    threads_.clear();
}

bool BlockingPool::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void BlockingPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
            // Woken with an empty queue means stopped, because stop empties it under the same
            // lock.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace quillmere::runtime
