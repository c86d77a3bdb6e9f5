// A multi-threaded asynchronous runtime for one streaming run: an io_context served by a pool of
// worker threads, with a blocking entry for a whole coroutine. Dropping the runtime stops the
// io_context and joins its threads, which cancels every task of the run still pending.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "error.h"

namespace vt {

class Runtime {
 public:
  // Fails with the system's description when a worker thread cannot be started.
  static Result<std::unique_ptr<Runtime>> create(unsigned worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and blocks the calling thread until it completes. An exception that
  // escapes the task (an aborted task) is returned as an error naming the abort.
  template <class T>
  Result<T> block_on(boost::asio::awaitable<Result<T>> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    try {
      return future.get();
    } catch (const std::exception& e) {
      return fail(Error(fmt::format("task aborted: {}", e.what())));
    }
  }

  // Stops the io_context and joins the workers; pending tasks are dropped. Idempotent.
  void shutdown();

 private:
  Runtime() : work_(io_.get_executor()) {}

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace vt
