// One ICE server entry of a peer connection's configuration.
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
