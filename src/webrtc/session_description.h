// A session description as exchanged with a viewer: its type ("offer" or "answer") and SDP text.
#pragma once

#include <string>

namespace vt::webrtc {

struct SessionDescription {
  std::string type;
  std::string sdp;
};

}  // namespace vt::webrtc
