// Taking a viewer out of the run: its track and bitrate entries go, its connection is closed, and
// the encoder's target is recomputed. Started by the viewer's connection-state handler when the connection ends, and by the
// backend signaling task when the backend reports the viewer gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "transport/transport_state.h"
#include "webrtc/peer_connection_state.h"

namespace vt::transport {

// Removes the viewer's entries from both maps (one lock at a time), closes its connection and stores
// the new target: the smallest remaining viewer bitrate, or max_bitrate when none is left. Never
// fails.
boost::asio::awaitable<void> remove_viewer(std::shared_ptr<TransportState> state,
                                           std::string viewer_id);

// Empties both maps (one lock at a time) and closes every connection that was in them, as replaced
// by the newer one that comes; the target is left as it is.
void remove_all_viewers(TransportState& state);

// Failed or closed: the viewer counts as gone from the first of them. "disconnected" is a break
// that may mend (a few seconds of Wi-Fi trouble); the connection turns it into "failed" itself
// when it does not, and closes towards the browser as it does.
bool is_removal_state(webrtc::PeerConnectionState state);

// What a connection's state handler holds: the viewer id and which track it registered. The state
// is held weakly: the handler lives as long as its connection, which may outlive the run.
struct ViewerConnectionContext {
  std::string viewer_id;
  std::weak_ptr<TransportState> state;
  std::weak_ptr<webrtc::TrackLocalStaticSample> track;
  boost::asio::any_io_executor executor;
  // Held while the connection has neither connected nor ended.
  std::shared_ptr<CountedSlot> connecting = nullptr;
  // Where its state lines go (written whole when there is none).
  std::shared_ptr<ConnectionLog> log = nullptr;
  // Why the connection failed, when it knows (the connection's failure_reason).
  std::function<std::optional<Error>()> failure_cause = nullptr;
};

// True while viewer_tracks holds this connection's own track under its viewer id.
bool holds_own_track(TransportState& state, const std::string& viewer_id,
                     const std::shared_ptr<webrtc::TrackLocalStaticSample>& track);

// Prints the state line, on failed after a line with the cause when the connection knows it
// ("[transport] PeerConnection(viewer={}) failed: {}", the cause escaped as peer text and summed
// with the run's other causes); gives back the connecting slot once connected or ended; on connected
// raises the key-frame flag; on failed or closed spawns run_viewer_cleanup detached.
void on_peer_state_change(const ViewerConnectionContext& context, webrtc::PeerConnectionState state);

// Removes the viewer, and closes its connection, only while its entry is still this connection's own
// track, so that an earlier connection under a reused viewer id can never take out the newer
// connection's entries.
boost::asio::awaitable<void> run_viewer_cleanup(ViewerConnectionContext context);

}  // namespace vt::transport
