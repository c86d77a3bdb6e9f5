// One viewer's peer connection: built from the viewer's offer with the run's ICE servers and port
// mapping, its track registered for the sample writer once the answer (with every candidate) is
// ready.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "transport/transport_state.h"
#include "webrtc/ice_server.h"
#include "webrtc/media_engine.h"
#include "webrtc/session_description.h"

namespace vt::transport {

inline constexpr const char* kVideoTrackId = "video";
inline constexpr const char* kVideoStreamId = "veltrasol";

// Sets up the viewer's connection and returns its answer. When the viewer id is already registered,
// the earlier connection under it is closed and replaced. Fails with an Overloaded error when too
// many viewers are connecting already, and when the connection ended before it was registered; a
// connection that is not registered is closed. Prints nothing; a stack error is returned unchanged.
boost::asio::awaitable<Result<webrtc::SessionDescription>> setup_viewer_connection(
    webrtc::SessionDescription offer, std::string viewer_id, std::shared_ptr<TransportState> state);
// The same with a connecting slot the caller was admitted with already.
boost::asio::awaitable<Result<webrtc::SessionDescription>> setup_viewer_connection(
    webrtc::SessionDescription offer, std::string viewer_id, std::shared_ptr<TransportState> state,
    std::shared_ptr<CountedSlot> slot);

// A media engine that knows exactly one codec: H.264 High profile, payload type 125.
Result<webrtc::MediaEngine> build_media_engine();

// One STUN entry "stun:{stun_server}", the text used unchanged.
std::vector<webrtc::IceServer> ice_server_list(const std::string& stun_server);

}  // namespace vt::transport
