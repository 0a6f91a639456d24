#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/detail/waiter.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

// A blocking job that never delivered its result. Callers turn it into their own
// "<Name> worker stopped" text.
struct WorkerLost {
    enum class Reason {
        PoolStopped,  // the pool stopped before the job ran
        JobFailed,    // the job threw
    };
    Reason reason;

    const char* describe() const noexcept {
        return reason == Reason::PoolStopped ? "blocking pool stopped" : "blocking job failed";
    }
    friend bool operator==(const WorkerLost&, const WorkerLost&) = default;
};

namespace detail {

// Shared by the queued job and the waiting caller. Whoever claims the waiter first (the job
// finishing, the job being dropped, the caller being cancelled) completes it; the others
// do nothing.
template <class R>
class BlockingJob {
  public:
    explicit BlockingJob(std::shared_ptr<Waiter<std::expected<R, WorkerLost>>> waiter)
        : waiter_(std::move(waiter)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (waiter_)
            finish(std::unexpected(WorkerLost{WorkerLost::Reason::PoolStopped}));
    }

    void finish(std::expected<R, WorkerLost> result) {
        auto waiter = std::move(waiter_);
        if (waiter && waiter->claim())
            waiter->complete({}, std::move(result));
    }

  private:
    std::shared_ptr<Waiter<std::expected<R, WorkerLost>>> waiter_;
};

// The queued job. `f` and what it captured (locks, handles) are destroyed before the caller
// resumes, so a caller that goes on at once finds them released. Members go in reverse order,
// so a job dropped unrun also releases `f` first.
template <class F, class R>
struct BlockingRun {
    BlockingJob<R> job;
    std::optional<F> f;

    void operator()() {
        using Result = std::expected<R, WorkerLost>;
        std::optional<Result> result;
        try {
            if constexpr (std::is_void_v<R>) {
                (*f)();
                result.emplace();
            } else {
                result.emplace(std::in_place, (*f)());
            }
        } catch (...) {
            result.emplace(std::unexpected(WorkerLost{WorkerLost::Reason::JobFailed}));
        }
        f.reset();
        job.finish(std::move(*result));
    }
};

}  // namespace detail

// Runs `f` on `pool` and resumes the caller with its result. A job that cannot deliver (the
// pool stopped first, or `f` threw) yields WorkerLost. Abandoning the caller while the job runs
// lets the job finish in the background and drops its result.
namespace detail {
template <class R>
Task<R> unwrap_blocking(Task<std::optional<R>> waiting) {
    std::optional<R> result = co_await std::move(waiting);
    co_return std::move(*result);
}
}  // namespace detail

// Runs `f` on `pool` and resumes the caller with its result. A job that cannot deliver (the
// pool stopped first, or `f` threw) yields WorkerLost. Abandoning the caller while the job runs
// lets the job finish in the background and drops its result. Nothing runs until awaited.
template <class F>
Task<std::expected<std::invoke_result_t<F&>, WorkerLost>> spawn_blocking(BlockingPool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    using Result = std::expected<R, WorkerLost>;
    // Not a coroutine itself: `f` moves straight into the job.
    auto initiate = [&pool, f = std::move(f)](auto handler) mutable {
        auto waiter = detail::make_waiter<Result>(std::move(handler));
        detail::on_cancel(waiter, [] {});
        pool.post(detail::BlockingRun<F, R>{detail::BlockingJob<R>(waiter), std::move(f)});
    };
    return detail::unwrap_blocking<Result>(
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                    void(boost::system::error_code, std::optional<Result>)>(
            std::move(initiate), boost::asio::use_awaitable));
}

}  // namespace quillmere::runtime
