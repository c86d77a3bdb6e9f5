// Helpers of the transport tests that run a real connection: a runtime whose workers live in a
// network namespace of the test's own, and a poll for shared state that has no event of its own.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "netns.h"
#include "runtime.h"

namespace vt::transport {

inline std::unique_ptr<Runtime> runtime_inside(const test::NetworkNamespace& ns) {
  test::ScopedNamespaceEntry inside(ns);  // the workers, and all they create, stay inside
  auto runtime = Runtime::create(2);
  if (!runtime) throw std::runtime_error("no runtime");
  return std::move(*runtime);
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
