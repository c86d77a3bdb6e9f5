// The latest STUN Binding request that a viewer's address sends to the host, as an attacker who
// sees the host's traffic captures it (a raw socket in the host's namespace): a check with valid
// integrity that anyone may send again, unchanged, from another source.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "udp_sniffer.h"

namespace vt::test {

// A STUN Binding request (RFC 5389); with `nominating`, only one that carries USE-CANDIDATE
// (RFC 8445 7.1.2).
bool binding_request(const std::vector<std::uint8_t>& m, bool nominating);

class CheckCapture {
 public:
  // Keeps the latest check from `from_ip` to `to_ip` (only nominating ones with `nominating`).
  CheckCapture(const NetworkNamespace& host_ns, std::string from_ip, std::string to_ip, bool nominating);
  std::optional<SniffedDatagram> latest();

 private:
  UdpSniffer sniffer_;
  std::mutex mutex_;
  std::optional<SniffedDatagram> latest_;
  std::jthread thread_;  // last: stops before what it uses goes
};

}  // namespace vt::test
