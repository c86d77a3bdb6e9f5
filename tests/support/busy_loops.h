// Threads that do nothing but spin, as other programs keep a machine busy, until the object goes.
// They run where the thread that makes them may run (its CPU affinity is theirs).
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace vt::test {

class BusyLoops {
 public:
  explicit BusyLoops(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vt::test
