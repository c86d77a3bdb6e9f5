/*
 * Turns a connection state into the lowercase W3C name that logs and the fmt formatter print.
 */
#include "webrtc/peer_connection_state.h"

namespace vt::webrtc {

std::string_view display_text(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
    // Unspecified falls through to the fallback below, which also catches any value outside the
    // enumerators.
    case PeerConnectionState::Unspecified: break;
  }
  return "Unspecified";
}

}  // namespace vt::webrtc
