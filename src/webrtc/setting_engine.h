// Per-connection settings beyond the configuration: the UDP port range and the addresses of a
// one-to-one NAT in front of the host, and how long a connection may take to come up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "webrtc/ice/port_range.h"

namespace vt::webrtc {

enum class CandidateType { Host, ServerReflexive };

class SettingEngine {
 public:
  // Restricts every local UDP candidate to min..=max. Every local address takes a port of its
  // own, and gathering fails when an address finds no free port in the range.
  // Fails for min > max or min == 0.
  Status set_udp_port_range(std::uint16_t min, std::uint16_t max);
  // Addresses (IPv4 or IPv6 text) that map one-to-one onto the host's addresses with the same
  // ports. ServerReflexive announces each as an extra candidate beside every host candidate;
  // Host replaces the host candidates' addresses in the SDP.
  void set_nat_1to1_ips(std::vector<std::string> ips, CandidateType type);
  // How long after negotiation a connection that has never connected (ICE and DTLS) is given
  // before it fails; 30 s unless set. A connection that has connected once is never timed out by
  // it: consent (the peer's authenticated RTCP) and ICE failure end it.
  void set_connect_timeout(std::chrono::milliseconds timeout) { connect_timeout_ = timeout; }

  const std::optional<PortRange>& udp_port_range() const { return port_range_; }
  const std::vector<std::string>& nat_1to1_ips() const { return nat_ips_; }
  CandidateType nat_1to1_candidate_type() const { return nat_type_; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }

 private:
  std::optional<PortRange> port_range_;
  std::vector<std::string> nat_ips_;
  CandidateType nat_type_ = CandidateType::Host;
  std::chrono::milliseconds connect_timeout_ = std::chrono::seconds(30);
};

}  // namespace vt::webrtc
