// What a viewer is registered under in the run's TransportState: its video track, which the sample
// writer feeds, and its peer connection, which is closed when the viewer id is registered again.
#pragma once

#include <memory>

#include "webrtc/peer_connection.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::transport {

struct ViewerTrack {
  std::shared_ptr<webrtc::TrackLocalStaticSample> track;
  std::shared_ptr<webrtc::PeerConnection> connection;
};

}  // namespace vt::transport
