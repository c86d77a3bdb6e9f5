// Sends UDP datagrams that carry a source address and port of the sender's choosing, from inside a
// network namespace, as an attacker on the viewer's network would: a raw socket (the tests run as
// root) that writes the UDP header itself, so the source port can be one another program owns.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "netns.h"

namespace vt::test {

struct UdpEndpoint {
  std::string ip;  // dotted IPv4
  std::uint16_t port = 0;
};

class SpoofedUdpSender {
 public:
  // The raw socket lives in `ns`. Throws std::runtime_error when it cannot be made.
  explicit SpoofedUdpSender(const NetworkNamespace& ns);
  ~SpoofedUdpSender();
  SpoofedUdpSender(const SpoofedUdpSender&) = delete;
  SpoofedUdpSender& operator=(const SpoofedUdpSender&) = delete;

  // One datagram from `from` to `to`. Throws std::runtime_error when the kernel refuses it.
  void send(const UdpEndpoint& from, const UdpEndpoint& to, std::span<const std::uint8_t> payload);

 private:
  int fd_ = -1;
};

}  // namespace vt::test
