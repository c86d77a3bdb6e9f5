// The two start-up steps of a run's signaling front end: the LAN HTTP server (direct mode) and the
// first connection to the signaling backend (mesh mode). Each first creates the run's transport
// state (with the UPnP step), then starts its long-lived task detached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "transport/transport_state.h"
#include "webrtc/ice_server.h"
#include "webrtc/ice/stun_server.h"

namespace vt::transport {

// Binds 0.0.0.0:{port}, prints where it listens and starts the server. A failed bind is the
// operating system's error, with no context of its own.
boost::asio::awaitable<Result<std::shared_ptr<TransportState>>> start_lan_server(
    std::vector<webrtc::IceServer> ice_servers, std::optional<webrtc::StunServer> stun_server,
    std::uint32_t bitrate_bps, std::uint16_t port);

struct BackendSession {
  std::shared_ptr<TransportState> state;
  std::string room_code;
};

// Opens the first backend connection (no room code), prints the room and starts the signaling
// task that serves and re-establishes the connection.
boost::asio::awaitable<Result<BackendSession>> connect_backend(
    std::string websocket_base_url, std::vector<webrtc::IceServer> ice_servers,
    std::optional<webrtc::StunServer> stun_server, std::uint32_t bitrate_bps);

}  // namespace vt::transport
