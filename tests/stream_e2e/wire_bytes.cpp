/*
 * A background thread polls the sniffer in 100 ms steps and adds up the payload sizes of datagrams
 * from kHostAddress until the object is destroyed.
 */
#include "wire_bytes.h"

#include <chrono>

#include "direct_lan.h"

namespace vt::test {

WireBytes::WireBytes(const NetworkNamespace& ns) : sniffer_(ns) {
  reader_ = std::thread([this] {
    while (!stop_)
      if (auto d = sniffer_.next(std::chrono::milliseconds(100)); d && d->from.ip == kHostAddress)
        bytes_ += d->payload.size();
  });
}

WireBytes::~WireBytes() {
  // The 100 ms poll bounds how long the join waits after stop_ is set.
  stop_ = true;
  reader_.join();
}

}  // namespace vt::test
