// The host's own IPv4 address on the interface that the routing table picks toward a gateway.
#pragma once

#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vt::upnp {

// Connects a UDP socket (which sends nothing) so that the system picks the outgoing interface, and
// reads the socket's local address. Nothing when any step fails or the address is not IPv4.
std::optional<boost::asio::ip::address_v4> local_ipv4_toward(
    const boost::asio::ip::udp::endpoint& gateway);

}  // namespace vt::upnp
