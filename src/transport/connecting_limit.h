// A bound on viewer connections that have not connected yet. Each one holds ICE sockets and waits
// up to 30 s for a peer that may never come, so without a bound a flood of offers exhausts the
// host's descriptors. Connected viewers do not count: they are bounded by who actually watches.
#pragma once

#include <atomic>
#include <memory>

#include "error.h"

namespace vt::transport {

inline constexpr int kMaxConnectingViewers = 16;

// One connection's place among the connecting ones; given back by release() or when destroyed.
class ConnectingSlot {
 public:
  explicit ConnectingSlot(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  ~ConnectingSlot() { release(); }
  ConnectingSlot(const ConnectingSlot&) = delete;
  ConnectingSlot& operator=(const ConnectingSlot&) = delete;
  void release();

 private:
  std::shared_ptr<std::atomic<int>> count_;
  std::atomic<bool> released_ = false;
};

class ConnectingLimit {
 public:
  explicit ConnectingLimit(int max = kMaxConnectingViewers) : max_(max) {}
  // A slot for one more connecting viewer, or an Overloaded error when all are taken. Thread-safe.
  Result<std::shared_ptr<ConnectingSlot>> admit();
  int in_use() const { return count_->load(); }

 private:
  int max_;
  // Shared with the slots: a connection may outlive the run that admitted it.
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vt::transport
