#include "transport/viewer_removal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "log_line.h"
#include "peer_text.h"

namespace vt::transport {
namespace {

// The bitrate half of a removal: drop the viewer's entry, then publish the new minimum by store.
void remove_viewer_bitrate(TransportState& state, const std::string& viewer_id) {
  std::uint32_t target = 0;
  {
    auto bitrates = state.viewer_bitrates->lock();
    bitrates->erase(viewer_id);
    target = min_bitrate_or(*bitrates, state.max_bitrate);
  }
  state.target_bitrate->store(target);
}

// "[transport] PeerConnection(viewer={}) failed: {}", through the run's summed log of causes.
void log_failure_cause(const ViewerConnectionContext& context, const Error& cause) {
  const std::string line = fmt::format("[transport] PeerConnection(viewer={}) failed: {}", peer_text(context.viewer_id),
                                       peer_text(fmt::format("{:#}", cause)));
  if (auto shared = context.state.lock())
    shared->failure_causes->write(line, line, context.executor);
  else
    log_line(stdout, "{}", line);
}

}  // namespace

bool is_removal_state(webrtc::PeerConnectionState state) {
  using enum webrtc::PeerConnectionState;
  return state == Failed || state == Closed;
}

boost::asio::awaitable<void> remove_viewer(std::shared_ptr<TransportState> state,
                                           std::string viewer_id) {
  ViewerTrack removed;  // released after the lock, so no track is destroyed under it
  {
    auto tracks = state->viewer_tracks.lock();
    if (auto it = tracks->find(viewer_id); it != tracks->end()) {
      removed = std::move(it->second);
      tracks->erase(it);
    }
  }
  close_removed_viewer(removed);
  remove_viewer_bitrate(*state, viewer_id);
  co_return;
}

void remove_all_viewers(TransportState& state) {
  std::unordered_map<std::string, ViewerTrack> removed;  // closed after the lock
  state.viewer_tracks.lock()->swap(removed);
  state.viewer_bitrates->lock()->clear();
  for (const auto& [id, viewer] : removed) close_replaced_viewer(viewer);
}

bool holds_own_track(TransportState& state, const std::string& viewer_id,
                     const std::shared_ptr<webrtc::TrackLocalStaticSample>& track) {
  auto tracks = state.viewer_tracks.lock();
  auto it = tracks->find(viewer_id);
  return track && it != tracks->end() && it->second.track == track;
}

void on_peer_state_change(const ViewerConnectionContext& context,
                          webrtc::PeerConnectionState state) {
  if (state == webrtc::PeerConnectionState::Failed && context.failure_cause) {
    if (auto cause = context.failure_cause()) log_failure_cause(context, *cause);
  }
  if (context.log)
    context.log->state_changed(state);
  else
    log_line(stdout, "[transport] PeerConnectionState(viewer={}): {}", peer_text(context.viewer_id), state);
  if (context.connecting && (state == webrtc::PeerConnectionState::Connected || is_removal_state(state)))
    context.connecting->release();
  // The key frame that the set-up asked for was sent while the connection was still coming up and
  // reached nobody; on a screen that stands still no other frame follows, so ask again now that the
  // viewer receives (and after a break that mended, which may have cost it pictures).
  if (state == webrtc::PeerConnectionState::Connected) {
    if (auto shared = context.state.lock()) shared->keyframe_request->store(true);
  }
  if (!is_removal_state(state)) return;
  boost::asio::co_spawn(context.executor, run_viewer_cleanup(context), boost::asio::detached);
}

boost::asio::awaitable<void> run_viewer_cleanup(ViewerConnectionContext context) {
  auto state = context.state.lock();
  auto track = context.track.lock();
  if (!state || !track) co_return;
  ViewerTrack removed;
  {
    auto tracks = state->viewer_tracks.lock();
    auto it = tracks->find(context.viewer_id);
    if (it == tracks->end() || it->second.track != track) co_return;
    removed = std::move(it->second);
    tracks->erase(it);
  }
  close_removed_viewer(removed);
  remove_viewer_bitrate(*state, context.viewer_id);
}

}  // namespace vt::transport
