// A sending peer connection: answers a browser's offer with one H.264 video track over ICE
// (libnice, controlled role, no trickle), DTLS-SRTP (we are the DTLS client) and RTP/RTCP muxed
// on one component.
//
// State: "connecting" until ICE and DTLS are up ("connected"), or "failed" when that takes longer
// than the connect timeout (SettingEngine). Once connected, ICE's further checks (a viewer that
// moved, a captured check replayed from elsewhere) do not move the state: only the peer's
// authenticated RTCP (a few seconds without it: "disconnected"; 10 s: "failed"; receiver reports
// that show our media no longer arriving: "failed", MediaArrivalCheck) and a real ICE failure end
// the connection, and DTLS tells the peer first.
//
// Lifetime: once set_local_description has succeeded the connection keeps itself alive until it
// reaches "failed" or "closed", so a caller may drop its handle after negotiation. Before that,
// dropping the last handle closes it. Destroying the io_context of the executor given at creation
// closes the connection too (its state handler is not called then), whatever holds it still.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "webrtc/configuration.h"
#include "webrtc/peer_connection_state.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/session_description.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::webrtc {

class Api;
struct PeerConnectionCore;  // internal

class PeerConnection {
 public:
  // Called once for every change of the connection state, in order, on the executor given when
  // the connection was created; never concurrently with itself.
  using StateHandler = PeerConnectionStateHandler;

  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Adds the (only) video track. Fails when a track was already added or the connection is closed.
  Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<TrackLocalStaticSample> track);

  void on_peer_connection_state_change(StateHandler handler);

  // Applies the viewer's offer. Fails with a clear error when the text is larger than 64 KiB, is
  // not an offer, is malformed, lacks ICE credentials, a fingerprint, rtcp-mux or a video section,
  // or offers no H.264 with packetization-mode=1.
  Status set_remote_description(const SessionDescription& offer);
  // Builds the answer (sendonly video, setup:active, our fingerprint, the matched codec under the
  // offer's payload type). Candidates are added by gathering, see local_description().
  Result<SessionDescription> create_answer();
  // Takes the answer as local description and starts ICE gathering.
  Status set_local_description(const SessionDescription& answer);

  // Completes when ICE gathering is complete (at once if it already is), or when the connection is
  // closed. Completes on the awaiting coroutine's executor.
  boost::asio::awaitable<void> gathering_complete_promise();

  // The local description with every candidate gathered so far and, once gathering is complete,
  // a=end-of-candidates; nothing before set_local_description.
  std::optional<SessionDescription> local_description() const;

  PeerConnectionState connection_state() const;
  // Why the connection failed, when it did for a known cause (no free UDP port for ICE, say).
  std::optional<Error> failure_reason() const;

  // Closes the connection (DTLS close_notify, ICE stopped); the state becomes "closed". Idempotent.
  void close();

 private:
  friend class Api;
  explicit PeerConnection(std::shared_ptr<PeerConnectionCore> core);
  std::shared_ptr<PeerConnectionCore> core_;
};

}  // namespace vt::webrtc
