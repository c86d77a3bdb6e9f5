// Every UDP payload byte the host sends into a namespace, counted as it arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "netns.h"
#include "udp_sniffer.h"

namespace vt::test {

class WireBytes {
 public:
  explicit WireBytes(const NetworkNamespace& ns);
  ~WireBytes();
  WireBytes(const WireBytes&) = delete;
  WireBytes& operator=(const WireBytes&) = delete;
  std::uint64_t bytes() const { return bytes_; }

 private:
  UdpSniffer sniffer_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread reader_;
};

}  // namespace vt::test
