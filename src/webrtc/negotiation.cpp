/*
 * Applies one state change: Failed to Connected returns false and stays Failed, while Failed to
 * Closed returns true.
 */
#include "webrtc/negotiation.h"

namespace vt::webrtc {

bool Negotiation::advance(PeerConnectionState next) {
  if (state == next || state == PeerConnectionState::Closed) return false;
  if (state == PeerConnectionState::Failed && next != PeerConnectionState::Closed) return false;
  state = next;
  return true;
}

}  // namespace vt::webrtc
