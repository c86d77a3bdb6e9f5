// One ICE server of a peer connection's configuration ("stun:host:port" URLs; TURN is not used).
#pragma once

#include <string>
#include <vector>

namespace vt::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

}  // namespace vt::webrtc
