// What a viewer is registered under in the run's TransportState: its video track, which the sample
// writer feeds, and its peer connection, which is closed as soon as no map holds the viewer: a live
// connection that gets no media would leave its browser with a frozen picture and no reason to
// reconnect, and would keep its sockets.
#pragma once

#include <memory>

#include "transport/connection_log.h"
#include "webrtc/peer_connection.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::transport {

struct ViewerTrack {
  std::shared_ptr<webrtc::TrackLocalStaticSample> track;
  std::shared_ptr<webrtc::PeerConnection> connection;
  std::shared_ptr<ConnectionLog> log = nullptr;
};

// Ends the connection of a viewer that was taken out of the map (nothing for an empty entry).
inline void close_removed_viewer(const ViewerTrack& removed) {
  if (removed.connection) removed.connection->close();
}

// The same for a viewer whose place a newer connection takes: what it writes from now on is
// summed up.
inline void close_replaced_viewer(const ViewerTrack& replaced) {
  if (replaced.log) replaced.log->mark_replaced();
  close_removed_viewer(replaced);
}

}  // namespace vt::transport
