// A fixed number of places, taken one at a time and given back when their holder is done (the
// connecting viewers). The LAN server's connections are counted by ConnectionAdmission instead,
// which must also choose a connection to close when its places are all taken.
#pragma once

#include <atomic>
#include <memory>

namespace vt::transport {

// One taken place; given back by release() or when destroyed. It shares the count with the slots
// it came from, so it may outlive them.
class CountedSlot {
 public:
  explicit CountedSlot(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  ~CountedSlot() { release(); }
  CountedSlot(const CountedSlot&) = delete;
  CountedSlot& operator=(const CountedSlot&) = delete;
  // Idempotent; safe from any thread.
  void release();

 private:
  std::shared_ptr<std::atomic<int>> count_;
  std::atomic<bool> released_ = false;
};

class CountedSlots {
 public:
  explicit CountedSlots(int capacity) : capacity_(capacity) {}
  // One more place, or nothing when all are taken. Thread-safe.
  std::unique_ptr<CountedSlot> take();
  int in_use() const { return count_->load(); }

 private:
  int capacity_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vt::transport
