#include "quillmere/runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace quillmere::runtime {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(std::max<std::size_t>(options.workers, 1))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(options.blocking_threads) {
  const std::size_t workers = std::max<std::size_t>(options.workers, 1);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

boost::asio::any_io_executor Runtime::make_strand() { return boost::asio::make_strand(io_); }

BlockingPool& Runtime::blocking() { return blocking_; }

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(make_strand(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) return;
      std::terminate();
    } catch (...) {
      std::terminate();
    }
  });
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Dropped blocking jobs post WorkerLost to their callers while the workers still run.
  blocking_.stop();
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  blocking_.join();
}

}  // namespace quillmere::runtime
