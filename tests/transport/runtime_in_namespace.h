// Helpers of the transport tests that run a real connection: a runtime whose workers live in a
// network namespace of the test's own, a wait for what the runtime has queued, and a poll for
// shared state that has no event of its own.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netns.h"
#include "runtime.h"

namespace vt::transport {

inline std::unique_ptr<Runtime> runtime_inside(const test::NetworkNamespace& ns) {
  test::ScopedNamespaceEntry inside(ns);  // the workers, and all they create, stay inside
  auto runtime = Runtime::create(2);
  if (!runtime) throw std::runtime_error("no runtime");
  return std::move(*runtime);
}

// Returns once the runtime's workers have taken up what was queued on them before the call (such as
// the clean-up a state handler spawns right after the line it logs); twice round the queue, so
// that one a worker was just about to queue is taken up too.
inline void pass_queued_work(Runtime& runtime) {
  auto round_trips = []() -> boost::asio::awaitable<Result<bool>> {
    for (int round = 0; round < 2; ++round) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return true;
  };
  (void)runtime.block_on(round_trips());
}

// Waits, checking every 100 ms, until `done` holds; false after `timeout`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling, not synchronisation
  }
  return true;
}

}  // namespace vt::transport
