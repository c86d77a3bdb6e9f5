// The one STUN server of the host's peer connections, as configured: a host name or address and a
// port, in the "host:port" form of the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "webrtc/ice/server_reflexive_discovery.h"

namespace vt::webrtc {

struct StunServer {
  std::string host;
  std::uint16_t port = 3478;
};

// Where the server is reached: its IPv4 address and the port.
using StunServerAddress = ServerReflexiveDiscovery::Endpoint;

// "host", "host:port" or "[v6]:port"; without a port, 3478.
Result<StunServer> parse_stun_server(std::string_view text);

}  // namespace vt::webrtc
