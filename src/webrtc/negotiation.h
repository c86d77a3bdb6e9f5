// What the caller's threads and the loop thread share of one connection: its state and who hears
// of it, the track and its sender, the offer and the answer, and the candidates gathered. A
// connection keeps it behind one lock (Guarded<Negotiation>), so nothing reaches it without.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "error.h"
#include "webrtc/peer_connection_state.h"
#include "webrtc/rtp/media_sender.h"
#include "webrtc/sdp.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::webrtc {

struct Negotiation {
  // "closed" and "failed" end a connection.
  bool ended() const { return state == PeerConnectionState::Failed || state == PeerConnectionState::Closed; }
  // Moves to `next` unless the state is already that, or the connection has ended ("failed" may
  // still become "closed"). True when the state changed.
  bool advance(PeerConnectionState next);

  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;  // none once the runtime is gone
  PeerConnectionState state = PeerConnectionState::New;
  std::optional<Error> failure;  // set with the change to "failed", when its cause is known
  std::shared_ptr<PeerConnectionStateHandler> handler;
  std::shared_ptr<TrackLocalStaticSample> track;
  std::shared_ptr<MediaSender> sender;
  std::optional<sdp::SessionDescriptionData> offer;
  std::optional<sdp::OfferedVideo> video;
  std::optional<sdp::AnswerParameters> answer_parameters;
  std::string answer_sdp;
  bool local_set = false;
  bool gathering_complete = false;
  std::vector<std::string> candidate_lines;
  std::vector<std::move_only_function<void()>> gathering_waiters;
  std::shared_ptr<boost::asio::steady_timer> keep_alive;
};

}  // namespace vt::webrtc
