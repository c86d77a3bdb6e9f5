// What a viewer is registered under in the run's TransportState: its video track, which the sample
// writer feeds, and its peer connection, which is closed as soon as no map holds the viewer: a live
// connection that gets no media would leave its browser with a frozen picture and no reason to
// reconnect, and would keep its sockets.
#pragma once

#include <memory>

#include "webrtc/peer_connection.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::transport {

struct ViewerTrack {
  std::shared_ptr<webrtc::TrackLocalStaticSample> track;
  std::shared_ptr<webrtc::PeerConnection> connection;
};

// Ends the connection of a viewer that was taken out of the map (nothing for an empty entry).
inline void close_removed_viewer(const ViewerTrack& removed) {
  if (removed.connection) removed.connection->close();
}

}  // namespace vt::transport
