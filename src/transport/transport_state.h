// The shared state of the network side of one streaming run: ICE servers, the registry of viewers
// (their tracks and their adapted bitrates), the key-frame flag and the encoder's target bitrate
// through which viewers steer the encoder, the configured bitrate and the UPnP result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "guarded.h"
#include "transport/connecting_limit.h"
#include "transport/encoder_steering.h"
#include "transport/share_end.h"
#include "transport/viewer_track.h"
#include "upnp/port_mapping.h"
#include "webrtc/ice_server.h"
#include "webrtc/ice/stun_server.h"
#include "webrtc/ice/stun_server_lookup.h"

namespace vt::transport {

// Viewer id -> that viewer's target bitrate (bits per second) as its own feedback computed it.
using ViewerBitrates = Guarded<std::unordered_map<std::string, std::uint32_t>>;
// Viewer id -> the track to which encoded frames are written.
using ViewerTracks = Guarded<std::unordered_map<std::string, ViewerTrack>>;

// The two map locks are each held for one map operation only, never across a wait and never
// together: an operation on both takes and releases viewer_tracks before it takes viewer_bitrates.
// The capture loop never takes them; it only uses the two atomics.
struct TransportState {
  std::vector<webrtc::IceServer> ice_servers;
  // The STUN server's address, looked up once for the run: every connection's gathering uses it
  // without a lookup of its own. None without a server.
  std::shared_ptr<webrtc::StunServerLookup> stun_lookup;
  // Shared on their own (not through the state) because each viewer's feedback task holds exactly
  // these three and not the whole state.
  std::shared_ptr<ViewerBitrates> viewer_bitrates;
  // A viewer joined (its registration, its connection coming up).
  std::shared_ptr<std::atomic<bool>> keyframe_request;
  // A viewer lost pictures (its picture-loss and full-intra requests): kept apart from joins,
  // because the encoder answers these at most once per key-frame floor and joins at once.
  std::shared_ptr<std::atomic<bool>> lost_picture_request;
  std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;
  ViewerTracks viewer_tracks;
  // Admits each new viewer connection until it has connected or ended.
  ConnectingLimit connecting_viewers;
  std::uint32_t max_bitrate = 0;
  std::optional<upnp::PortMapping> port_mapping;
  // Where connections that a newer one replaced write their lines.
  SummedConnectionLogs replaced_connection_logs;
  // Where connections write theirs until they connect: anyone on the LAN can make handshakes fail
  // one after the other.
  SummedConnectionLogs unconnected_connection_logs;
  // Where the causes of failed connections go (standard output): anyone on the LAN can make
  // handshakes fail one after the other, so a flood of them is summed up.
  std::shared_ptr<SummedLog> failure_causes = SummedLog::create(stdout, SummedLog::more_like_it());
  // Announced by the run when it ends, so that the viewers' pages hear of it before their
  // connections close.
  std::shared_ptr<ShareEnd> share_end = ShareEnd::create();

  EncoderSteering encoder_steering() const { return {keyframe_request, lost_picture_request, target_bitrate}; }
  // The address for a connection made now: nothing while the lookup has no answer, the server's
  // address from its answer on, however late it came.
  std::optional<webrtc::StunServerAddress> stun_address() const {
    return stun_lookup ? stun_lookup->address() : std::nullopt;
  }
};

// Builds the fresh state of a run with the given port mapping and STUN server lookup; no network
// traffic of its own.
std::shared_ptr<TransportState> make_transport_state(std::vector<webrtc::IceServer> ice_servers,
                                                     std::uint32_t configured_bitrate,
                                                     std::optional<upnp::PortMapping> port_mapping,
                                                     std::shared_ptr<webrtc::StunServerLookup> stun_lookup = nullptr);

// How long a run's start waits for the STUN server's address (alongside the UPnP step). A later
// answer still serves the connections made after it.
inline constexpr std::chrono::seconds kStunLookupBound{2};

// Creates the state of a run: empty maps, flags false, target and ceiling at the configured bitrate,
// the router's port mapping and the STUN server's lookup (the UPnP step and the lookup run here,
// side by side, so the run waits for both; for the lookup at most kStunLookupBound, after which a
// missing address is logged). Never fails.
boost::asio::awaitable<std::shared_ptr<TransportState>> new_transport_state(
    std::vector<webrtc::IceServer> ice_servers, std::optional<webrtc::StunServer> stun_server,
    std::uint32_t configured_bitrate);

// The smallest viewer bitrate, or max_bitrate when no viewer has one: the encoder's target.
std::uint32_t min_bitrate_or(const std::unordered_map<std::string, std::uint32_t>& bitrates,
                             std::uint32_t max_bitrate);

}  // namespace vt::transport
