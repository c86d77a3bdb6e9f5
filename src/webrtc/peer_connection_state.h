// The connection state of a peer connection (W3C RTCPeerConnectionState plus "unspecified").
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace vt::webrtc {

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view display_text(PeerConnectionState state);

// Hears of every change of a connection's state (see PeerConnection::on_peer_connection_state_change).
using PeerConnectionStateHandler = std::function<void(PeerConnectionState)>;

}  // namespace vt::webrtc

template <>
struct fmt::formatter<vt::webrtc::PeerConnectionState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vt::webrtc::PeerConnectionState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vt::webrtc::display_text(s), ctx);
  }
};
