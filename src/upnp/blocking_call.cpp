#include "upnp/blocking_call.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::upnp {
namespace {

// Shared by the waiting coroutine and the worker thread; the thread only ever touches this (never
// an asio object), so it may outlive the coroutine and even the runtime safely.
struct Completion {
  std::atomic<bool> finished{false};
  int write_fd = -1;
  ~Completion() {
    if (write_fd >= 0) ::close(write_fd);
  }
};

}  // namespace

boost::asio::awaitable<bool> run_detached_with_limit(std::function<void()> work,
                                                     std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) co_return false;
  asio::posix::stream_descriptor wakeup(executor, fds[0]);
  auto completion = std::make_shared<Completion>();
  completion->write_fd = fds[1];

  try {
    std::thread([completion, work = std::move(work)] {
      work();
      completion->finished.store(true, std::memory_order_release);
      const char byte = 1;
      [[maybe_unused]] auto written = ::write(completion->write_fd, &byte, 1);
    }).detach();
  } catch (const std::system_error&) {
    co_return false;
  }

  asio::steady_timer timer(executor, limit);
  co_await (wakeup.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return completion->finished.load(std::memory_order_acquire);
}

}  // namespace vt::upnp
