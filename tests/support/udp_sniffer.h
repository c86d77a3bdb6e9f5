// Sees the UDP datagrams that arrive in a network namespace, as an attacker on the viewer's network
// would: a raw socket (the tests run as root) gets a copy of every IPv4 UDP datagram delivered
// there, whichever program's port it is for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "netns.h"
#include "spoofed_udp.h"

namespace vt::test {

struct SniffedDatagram {
  UdpEndpoint from;
  UdpEndpoint to;
  std::vector<std::uint8_t> payload;
};

class UdpSniffer {
 public:
  // The raw socket lives in `ns`. Throws std::runtime_error when it cannot be made.
  explicit UdpSniffer(const NetworkNamespace& ns);
  ~UdpSniffer();
  UdpSniffer(const UdpSniffer&) = delete;
  UdpSniffer& operator=(const UdpSniffer&) = delete;

  // The next datagram that arrives within `timeout`, or nothing.
  std::optional<SniffedDatagram> next(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace vt::test
