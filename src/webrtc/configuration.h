// The configuration of a new peer connection. Certificates are generated per connection (ECDSA
// P-256); bundle and rtcp-mux are always required.
#pragma once

#include <vector>

#include "webrtc/ice_server.h"

namespace vt::webrtc {

struct Configuration {
  std::vector<IceServer> ice_servers;
};

}  // namespace vt::webrtc
