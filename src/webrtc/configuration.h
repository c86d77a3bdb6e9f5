// The configuration of a new peer connection. Certificates are generated per connection (ECDSA
// P-256); bundle and rtcp-mux are always required.
#pragma once

#include <optional>

#include "webrtc/ice/stun_server.h"

namespace vt::webrtc {

struct Configuration {
  // The STUN server of server-reflexive discovery, already resolved: gathering never waits for a
  // name lookup. Without it the connection gathers host candidates only.
  std::optional<StunServerAddress> stun_server;
};

}  // namespace vt::webrtc
