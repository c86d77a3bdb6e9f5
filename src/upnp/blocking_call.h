// Runs a blocking call (the UPnP client's HTTP and SOAP requests) on a thread of its own, so that
// it never occupies a worker of the runtime, and waits for it at most a given time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace vt::upnp {

// True when `work` finished within `limit`. A call that overruns is abandoned: its thread goes on
// until the call returns by itself, so `work` must own everything it touches.
boost::asio::awaitable<bool> run_detached_with_limit(std::function<void()> work,
                                                     std::chrono::milliseconds limit);

template <class T>
boost::asio::awaitable<std::optional<T>> run_blocking(std::function<T()> call,
                                                      std::chrono::milliseconds limit) {
  auto slot = std::make_shared<std::optional<T>>();
  // Named rather than a temporary inside the co_await expression: g++ 12 destroys such temporaries
  // twice.
  std::function<void()> work = [slot, call = std::move(call)] { *slot = call(); };
  bool finished = co_await run_detached_with_limit(std::move(work), limit);
  if (!finished) co_return std::nullopt;
  co_return std::move(*slot);
}

}  // namespace vt::upnp
