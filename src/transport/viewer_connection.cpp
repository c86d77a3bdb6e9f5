#include "transport/viewer_connection.h"

#include <boost/asio/this_coro.hpp>

#include "transport/rtcp_feedback.h"
#include "transport/viewer_removal.h"
#include "webrtc/api.h"
#include "webrtc/interceptor_registry.h"
#include "webrtc/setting_engine.h"

namespace vt::transport {
namespace {

webrtc::SettingEngine connection_settings(const std::optional<upnp::PortMapping>& mapping) {
  webrtc::SettingEngine settings;
  if (!mapping) return settings;
  // Only the mapped ports are reachable from outside, and the router's external address is the one
  // that viewers on other networks can reach them at.
  if (mapping->last_port >= mapping->first_port)
    (void)settings.set_udp_port_range(mapping->first_port, mapping->last_port);
  settings.set_nat_1to1_ips({mapping->external_ip.to_string()},
                            webrtc::CandidateType::ServerReflexive);
  return settings;
}

// Puts the track under the viewer id; returns the entry it replaced (an empty one if none).
ViewerTrack register_viewer(TransportState& state, const std::string& viewer_id, ViewerTrack viewer) {
  auto tracks = state.viewer_tracks.lock();
  return std::exchange((*tracks)[viewer_id], std::move(viewer));
}

// The error of a connection that ended before it was registered, with the cause of its end when
// the connection knows it.
Error ended_before_registration(const webrtc::PeerConnection& peer, webrtc::PeerConnectionState now) {
  std::string message = fmt::format("the connection was {} before it could be registered", now);
  if (auto reason = peer.failure_reason()) return std::move(*reason).context(std::move(message));
  return Error(std::move(message));
}

// Offer in, answer out, without trickle ICE: the answer is taken once it carries every candidate.
boost::asio::awaitable<Result<webrtc::SessionDescription>> negotiate(webrtc::PeerConnection& peer,
                                                                     webrtc::SessionDescription offer) {
  if (auto applied = peer.set_remote_description(offer); !applied)
    co_return fail(std::move(applied.error()));
  auto answer = peer.create_answer();
  if (!answer) co_return fail(std::move(answer.error()));
  if (auto applied = peer.set_local_description(*answer); !applied)
    co_return fail(std::move(applied.error()));
  co_await peer.gathering_complete_promise();
  auto local = peer.local_description();
  if (!local) co_return fail("local_description not set");
  co_return std::move(*local);
}

}  // namespace

Result<webrtc::MediaEngine> build_media_engine() {
  webrtc::MediaEngine engine;
  webrtc::RtpCodecParameters h264{
      .capability = {.mime_type = "video/H264",
                     .clock_rate = 90000,
                     .channels = 0,
                     .sdp_fmtp_line =
                         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
                     .rtcp_feedback = {{"goog-remb", ""},
                                       {"transport-cc", ""},
                                       {"ccm", "fir"},
                                       {"nack", ""},
                                       {"nack", "pli"}}},
      .payload_type = 125,
      .stats_id = ""};
  if (auto registered = engine.register_codec(std::move(h264), webrtc::CodecKind::Video);
      !registered)
    return fail(std::move(registered.error()));
  return engine;
}

std::vector<webrtc::IceServer> ice_server_list(const std::string& stun_server) {
  return {webrtc::IceServer{.urls = {fmt::format("stun:{}", stun_server)},
                            .username = "",
                            .credential = ""}};
}

boost::asio::awaitable<Result<webrtc::SessionDescription>> setup_viewer_connection(
    webrtc::SessionDescription offer, std::string viewer_id, std::shared_ptr<TransportState> state) {
  auto slot = state->connecting_viewers.admit();
  if (!slot) co_return fail(std::move(slot.error()));
  co_return co_await setup_viewer_connection(std::move(offer), std::move(viewer_id), std::move(state),
                                             std::move(*slot));
}

boost::asio::awaitable<Result<webrtc::SessionDescription>> setup_viewer_connection(
    webrtc::SessionDescription offer, std::string viewer_id, std::shared_ptr<TransportState> state,
    std::shared_ptr<CountedSlot> slot) {
  auto executor = co_await boost::asio::this_coro::executor;

  auto engine = build_media_engine();
  if (!engine) co_return fail(std::move(engine.error()));
  webrtc::InterceptorRegistry registry;
  if (auto registered = webrtc::register_default_interceptors(*engine, registry); !registered)
    co_return fail(std::move(registered.error()));
  webrtc::Api api(std::move(*engine), registry, connection_settings(state->port_mapping));

  auto connection =
      api.new_peer_connection(webrtc::Configuration{.stun_server = state->stun_address()}, executor);
  if (!connection) co_return fail(std::move(connection.error()));
  auto& peer = *connection;

  auto track = std::make_shared<webrtc::TrackLocalStaticSample>(
      webrtc::RtpCodecCapability{.mime_type = "video/H264", .clock_rate = 90000, .channels = 0},
      kVideoTrackId, kVideoStreamId);
  auto sender = peer->add_track(track);
  if (!sender) co_return fail(std::move(sender.error()));

  // The reader and the handler act only while this connection's own track is the one registered
  // under the id, so a replaced or removed connection can no longer speak for the viewer.
  std::weak_ptr<TransportState> weak_state = state;
  std::weak_ptr<webrtc::TrackLocalStaticSample> weak_track = track;
  auto log = std::make_shared<ConnectionLog>(viewer_id, state->replaced_connection_logs,
                                             state->unconnected_connection_logs, executor);
  spawn_rtcp_feedback(executor, viewer_id, *sender, state->lost_picture_request, state->viewer_bitrates,
                      state->target_bitrate, state->max_bitrate,
                      [weak_state, viewer_id, weak_track] {
                        auto s = weak_state.lock();
                        return s && holds_own_track(*s, viewer_id, weak_track.lock());
                      },
                      log);
  const ViewerConnectionContext context{
      viewer_id, weak_state, weak_track, executor, std::move(slot), log,
      [weak_peer = std::weak_ptr<webrtc::PeerConnection>(peer)]() -> std::optional<Error> {
        auto held = weak_peer.lock();
        return held ? held->failure_reason() : std::nullopt;
      }};
  peer->on_peer_connection_state_change(
      [context](webrtc::PeerConnectionState new_state) { on_peer_state_change(context, new_state); });

  auto local = co_await negotiate(*peer, std::move(offer));
  if (!local) {
    peer->close();  // nothing will ever hold it: its sockets go now rather than at its time-out
    co_return fail(std::move(local.error()));
  }

  {
    const ViewerTrack replaced = register_viewer(*state, viewer_id, ViewerTrack{track, peer, log});
    if (replaced.connection != peer) close_replaced_viewer(replaced);
  }
  // A connection that ended before it was registered (gathering failed, say) had its clean-up run
  // while there was nothing to remove; it must not stay registered, fed with every frame.
  if (const auto now = peer->connection_state(); is_removal_state(now)) {
    co_await run_viewer_cleanup(context);
    co_return fail(ended_before_registration(*peer, now));
  }
  state->keyframe_request->store(true, std::memory_order_seq_cst);
  co_return std::move(*local);
}

}  // namespace vt::transport
