// A wait for a count that stops growing, such as the frames a viewer decodes once its stream has
// been taken away. Standing still has no event of its own, so this one samples.
#pragma once

#include <chrono>
#include <thread>

namespace vt::test {

// True once `count()` has kept one value for `window`; false when it has not by `timeout`.
template <class Count>
bool comes_to_rest(Count count, std::chrono::milliseconds window, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto value = count();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling, not synchronisation
    const auto now_value = count();
    const auto now = std::chrono::steady_clock::now();
    if (now_value != value) {
      value = now_value;
      since = now;
    } else if (now - since >= window) {
      return true;
    }
  }
  return false;
}

}  // namespace vt::test
