// The result of a successful UPnP mapping: every UDP port first_port..=last_port (always starting at
// 40000) is forwarded by the gateway to this host, which the gateway reaches at external_ip.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace vt::upnp {

inline constexpr std::uint16_t kFirstMappedPort = 40000;
inline constexpr std::uint16_t kLastMappedPort = 40029;

struct PortMapping {
  boost::asio::ip::address external_ip;
  std::uint16_t first_port = kFirstMappedPort;
  std::uint16_t last_port = kFirstMappedPort;
  bool operator==(const PortMapping&) const = default;
};

}  // namespace vt::upnp
