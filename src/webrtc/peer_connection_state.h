// The connection state of a peer connection (W3C RTCPeerConnectionState plus "unspecified").
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace vt::webrtc {

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view display_text(PeerConnectionState state);

}  // namespace vt::webrtc

template <>
struct fmt::formatter<vt::webrtc::PeerConnectionState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vt::webrtc::PeerConnectionState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vt::webrtc::display_text(s), ctx);
  }
};
