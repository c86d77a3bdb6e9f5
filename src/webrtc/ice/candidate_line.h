// Candidate lines the layer announces itself, beside those libnice gathered: server-reflexive
// candidates of component 1 for a one-to-one NAT address or an address a STUN server reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vt::webrtc {

// "candidate:<foundation><index> 1 udp <priority> <ip> <port> typ srflx raddr <base> rport <port>"
// with the server-reflexive type preference 100 (RFC 8445 5.1.2.2) and a local preference that
// falls with `index`, so that each such candidate of a connection has a priority of its own.
inline std::string server_reflexive_candidate_line(std::string_view foundation, int index, std::string_view ip,
                                                   std::uint16_t port, std::string_view base_ip,
                                                   std::uint16_t base_port) {
  const std::uint32_t priority = (100u << 24) | ((65535u - static_cast<std::uint32_t>(index)) << 8) | 255u;
  return fmt::format("candidate:{}{} 1 udp {} {} {} typ srflx raddr {} rport {}", foundation, index, priority, ip,
                     port, base_ip, base_port);
}

}  // namespace vt::webrtc
