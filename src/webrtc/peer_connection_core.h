// The inside of a peer connection: ICE agent, DTLS session and SRTP on the loop thread that all
// connections share (LoopSide, confined to that thread); negotiation state and the connection
// state under one lock (Negotiation); state changes delivered in order on a strand of the caller's
// executor, which the connection lets go of when the executor's io_context is destroyed (see
// runtime_connections.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "guarded.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/dtls/dtls_session.h"
#include "webrtc/ice/farewell_schedule.h"
#include "webrtc/ice/ice_agent.h"
#include "webrtc/interceptor_registry.h"
#include "webrtc/loop/glib_loop.h"
#include "webrtc/loop/loop_confined.h"
#include "webrtc/media_engine.h"
#include "webrtc/negotiation.h"
#include "webrtc/peer_connection_state.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/session_description.h"
#include "webrtc/setting_engine.h"
#include "webrtc/srtp/srtp_inbound.h"
#include "webrtc/ice/stun_server.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::webrtc {

struct PeerConnectionCore : std::enable_shared_from_this<PeerConnectionCore> {
  using Clock = std::chrono::steady_clock;

  static Result<std::shared_ptr<PeerConnectionCore>> create(const MediaEngine& engine,
                                                            const InterceptorRegistry& registry,
                                                            const SettingEngine& settings,
                                                            std::optional<StunServerAddress> stun,
                                                            boost::asio::any_io_executor executor);
  explicit PeerConnectionCore(boost::asio::any_io_executor executor) {
    negotiation.lock()->strand = boost::asio::make_strand(executor);
  }
  ~PeerConnectionCore();

  // Caller side (any thread).
  Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<TrackLocalStaticSample> track);
  void set_handler(PeerConnectionStateHandler handler);
  Status set_remote_description(const SessionDescription& offer);
  Result<SessionDescription> create_answer();
  Status set_local_description(const SessionDescription& answer);
  boost::asio::awaitable<void> wait_for_gathering();
  std::optional<SessionDescription> local_description();
  PeerConnectionState connection_state();
  void close();
  // The io_context of `strand` is being destroyed: closes the connection and lets go of everything
  // that refers to the io_context, so whichever thread drops the last reference later touches none
  // of it.
  void release_runtime();

  // State machine (any thread). `reason` says why, when the connection fails for a known cause.
  void set_state(PeerConnectionState next, std::optional<Error> reason = std::nullopt);
  std::optional<Error> failure_reason();

  // Loop thread only.
  void start_gathering();
  void on_gathering_done();
  void on_ice_state(NiceComponentState state);
  void start_dtls();
  void on_datagram(std::span<const std::uint8_t> datagram);
  void handle_dtls(DtlsSession::Event event);
  void schedule_dtls_timer();
  // Once a second: the connect timeout until the connection has connected, consent after.
  bool on_watchdog();
  // Ends the connection for `reason`: DTLS tells the peer first (close_notify, or the plaintext
  // one that ends a handshake under way), then "failed".
  void end_on_loop(Error reason);
  // The agent goes: what is left of the farewell carries on from the same socket on its own.
  void hand_over_farewell();
  void stop_loop_work();
  // Runs `fn` on the loop thread if the connection still exists then.
  void on_loop(std::function<void(PeerConnectionCore&)> fn);

  // Immutable after create().
  MediaEngine engine;
  InterceptorRegistry registry;
  SettingEngine settings;
  std::optional<StunServerAddress> stun;
  std::optional<Certificate> certificate;
  std::shared_ptr<GlibLoop> loop;
  // Alive as long as the connection; closures queued by on_loop run only while it is.
  std::shared_ptr<const void> loop_closure_guard = std::make_shared<const bool>(true);
  std::unique_ptr<IceAgent> ice;  // created here, used and destroyed on the loop thread
  std::string local_ufrag;
  std::string local_pwd;
  std::uint64_t session_id = 0;

  // The transport chain above ICE as the loop thread drives it: DTLS, the SRTP check of what the
  // peer sends, the timers that drive DTLS and watch the peer.
  struct LoopSide {
    std::unique_ptr<DtlsSession> dtls;
    std::unique_ptr<SrtpInbound> srtp_in;
    guint dtls_timer = 0;
    guint watchdog_timer = 0;
    Clock::time_point last_received;  // the peer's last authenticated RTCP (or DTLS connected)
    Clock::time_point negotiated_at;
    bool dtls_started = false;
    // Set once DTLS has connected; from then on only consent and ICE failure end the connection.
    bool connected_once = false;
    // Set when the connection ends: DTLS's last record goes to the peer's verified addresses, and
    // again to the selected pair's address while the peer is still heard there, once the
    // connection has gone (see FarewellSchedule, FarewellSocket).
    bool ending = false;
    std::vector<std::uint8_t> last_record;
    std::optional<FarewellSchedule> farewell;
  };
  LoopConfined<LoopSide> loop_side;
  LoopSide& loop_state() { return loop_side.on(*loop); }

  Guarded<Negotiation> negotiation;
};

}  // namespace vt::webrtc
