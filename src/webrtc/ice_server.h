// One ICE server entry of a run's list, as the viewer page gets it ("stun:host:port" URLs; TURN is
// not used).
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
