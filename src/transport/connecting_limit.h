// A bound on viewer connections that have not connected yet. Each one holds ICE sockets and waits
// up to 30 s for a peer that may never come, so without a bound a flood of offers exhausts the
// host's descriptors. Connected viewers do not count: they are bounded by who actually watches.
#pragma once

#include <memory>

#include "error.h"
#include "transport/counted_slots.h"

namespace vt::transport {

inline constexpr int kMaxConnectingViewers = 16;

class ConnectingLimit {
 public:
  explicit ConnectingLimit(int max = kMaxConnectingViewers) : max_(max), slots_(max) {}
  // A slot for one more connecting viewer, or an Overloaded error when all are taken. Thread-safe.
  Result<std::shared_ptr<CountedSlot>> admit();
  int in_use() const { return slots_.in_use(); }

 private:
  int max_;
  CountedSlots slots_;
};

}  // namespace vt::transport
