#include "webrtc/peer_connection.h"

#include <openssl/rand.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_text.h"
#include "webrtc/ice/candidate_line.h"
#include "webrtc/ice/farewell_socket.h"
#include "webrtc/loop/shared_glib_loop.h"
#include "webrtc/peer_connection_core.h"
#include "webrtc/remote_offer.h"
#include "webrtc/rtp/rtcp_packet.h"
#include "webrtc/runtime_connections.h"

namespace vt::webrtc {
namespace {

// Consent to send (RFC 7675) as the peer's own RTCP shows it: a browser that receives a stream
// sends receiver reports about every second, authenticated by the SRTP keys only it holds, and
// only from an address that passed the ICE checks. A few seconds without them is a break that may
// mend ("disconnected", media goes on); a break of a few seconds more ends the connection
// ("failed"), well within the 30 s that RFC 7675 allows without consent.
constexpr auto kSilenceBeforeDisconnected = std::chrono::seconds(4);
constexpr auto kSilenceBeforeFailed = std::chrono::seconds(10);

// "30 s", "2.5 s".
std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000.0);
}

bool terminal(PeerConnectionState s) { return s == PeerConnectionState::Failed || s == PeerConnectionState::Closed; }

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

std::string random_token(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  std::string out;
  for (auto b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

Error closed_error() { return Error("connection closed"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and teardown

Result<std::shared_ptr<PeerConnectionCore>> PeerConnectionCore::create(const MediaEngine& engine,
                                                                       const InterceptorRegistry& registry,
                                                                       const SettingEngine& settings,
                                                                       std::optional<StunServerAddress> stun,
                                                                       boost::asio::any_io_executor executor) {
  auto core = std::make_shared<PeerConnectionCore>(executor);
  boost::asio::use_service<RuntimeConnections>(boost::asio::query(executor, boost::asio::execution::context))
      .add(core);
  core->engine = engine;
  core->registry = registry;
  core->settings = settings;
  core->stun = std::move(stun);
  auto certificate = Certificate::generate();
  if (!certificate) return fail(certificate.error());
  core->certificate = std::move(*certificate);
  core->session_id = random_u64() >> 1;
  core->loop = shared_glib_loop();
  PeerConnectionCore* raw = core.get();  // the agent is destroyed on the loop before the core goes
  auto agent = IceAgent::create(core->loop->context(),
                                {.on_state = [raw](NiceComponentState s) { raw->on_ice_state(s); },
                                 .on_gathering_done = [raw] { raw->on_gathering_done(); },
                                 .on_datagram = [raw](std::span<const std::uint8_t> d) { raw->on_datagram(d); }});
  if (!agent) return fail(agent.error());
  core->ice = std::move(*agent);
  auto credentials = core->ice->local_credentials();
  core->local_ufrag = std::move(credentials.ufrag);
  core->local_pwd = std::move(credentials.pwd);
  return core;
}

PeerConnectionCore::~PeerConnectionCore() {
  loop_closure_guard.reset();  // closures still queued on the loop find it gone and do nothing
  std::shared_ptr<MediaSender> media = negotiation.lock()->sender;
  if (media) media->close();  // from here on nothing sends through the agent from other threads
  // The loop is shared with other connections and goes on; what of this connection lives there
  // (timers, agent, DTLS) goes now, before the memory that their callbacks use.
  if (loop) {
    loop->invoke_and_wait([this] {
      // A close() whose own closure was still queued when the last handle went (the run's end
      // drops handles and closes at once) is done here: the browser must still be told.
      LoopSide& side = loop_state();
      if (side.dtls) side.dtls->shutdown();
      stop_loop_work();
      hand_over_farewell();
      side.dtls.reset();
      side.srtp_in.reset();
      ice.reset();
    });
  }
  auto waiters = std::move(negotiation.lock()->gathering_waiters);
  for (auto& waiter : waiters) waiter();
}

void PeerConnectionCore::on_loop(std::function<void(PeerConnectionCore&)> fn) {
  // A queued closure must neither run on a freed connection nor keep one alive. Were it to hold a
  // reference while it runs, the connection would end on the loop's thread whenever its owner let
  // go meanwhile, and nobody waits for that thread: the process could be exiting (OpenSSL cleaning
  // up) while the thread still frees the connection's DTLS objects. So it holds only the guard,
  // which the destructor drops before it waits for the loop: a closure runs either before the
  // connection goes or not at all.
  loop->invoke([this, guard = std::weak_ptr<const void>(loop_closure_guard), fn = std::move(fn)] {
    if (!guard.expired()) fn(*this);
  });
}

void PeerConnectionCore::release_runtime() {
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> runtime_strand;
  std::shared_ptr<PeerConnectionStateHandler> runtime_handler;
  std::shared_ptr<boost::asio::steady_timer> runtime_keep_alive;
  {
    auto n = negotiation.lock();
    runtime_strand = std::exchange(n->strand, std::nullopt);
    runtime_handler = std::move(n->handler);
    runtime_keep_alive = std::move(n->keep_alive);
  }
  close();
  // They go here, while the io_context's services still exist.
}

void PeerConnectionCore::stop_loop_work() {
  LoopSide& side = loop_state();
  if (side.dtls_timer) loop->remove_timer(std::exchange(side.dtls_timer, 0));
  if (side.watchdog_timer) loop->remove_timer(std::exchange(side.watchdog_timer, 0));
}

// ---------------------------------------------------------------------------------------------
// State

void PeerConnectionCore::set_state(PeerConnectionState next, std::optional<Error> reason) {
  std::vector<std::move_only_function<void()>> waiters;
  {
    auto n = negotiation.lock();
    if (!n->advance(next)) return;
    if (next == PeerConnectionState::Failed) n->failure = std::move(reason);
    if (n->ended()) {
      // Before anyone hears of the state: a write after "closed" must fail, not slip through.
      if (n->sender) n->sender->close();
      waiters = std::move(n->gathering_waiters);
      n->gathering_waiters.clear();
    }
    // Without a strand the runtime is gone, and with it the handler and the keep-alive timer.
    if (n->handler && n->strand) {
      boost::asio::post(*n->strand, [h = n->handler, next] { (*h)(next); });
    }
    if (n->ended() && n->keep_alive) {
      // Ends the keep-alive wait; the connection goes away once the caller's handles are gone too.
      // The timer is handed over whole: no copy of it may go on this (maybe the loop's) thread.
      boost::asio::post(*n->strand, [alive = std::move(n->keep_alive)] { alive->cancel(); });
    }
  }
  for (auto& waiter : waiters) waiter();
}

PeerConnectionState PeerConnectionCore::connection_state() { return negotiation.lock()->state; }

std::optional<Error> PeerConnectionCore::failure_reason() { return negotiation.lock()->failure; }

void PeerConnectionCore::set_handler(PeerConnectionStateHandler h) {
  auto n = negotiation.lock();
  if (!n->strand) return;  // the runtime it would run on is gone
  n->handler = std::make_shared<PeerConnectionStateHandler>(std::move(h));
}

void PeerConnectionCore::close() {
  set_state(PeerConnectionState::Closed);
  on_loop([](PeerConnectionCore& self) {
    if (auto& dtls = self.loop_state().dtls) dtls->shutdown();  // close_notify tells the peer at once
    self.stop_loop_work();
  });
}

// ---------------------------------------------------------------------------------------------
// Negotiation (caller side)

Result<std::shared_ptr<RtpSender>> PeerConnectionCore::add_track(std::shared_ptr<TrackLocalStaticSample> t) {
  if (!t) return fail("addTrack needs a track");
  auto n = negotiation.lock();
  if (n->ended()) return fail(closed_error());
  if (n->track) return fail("the connection already has a track (one video track per connection)");
  n->track = std::move(t);
  n->sender = std::make_shared<MediaSender>(random_token(16));
  return std::make_shared<RtpSender>(n->sender);
}

Status PeerConnectionCore::set_remote_description(const SessionDescription& description) {
  const bool transport_cc =
      registry.transport_wide_cc &&
      std::find(engine.video_header_extensions().begin(), engine.video_header_extensions().end(),
                kTransportWideCcUri) != engine.video_header_extensions().end();
  auto offer = read_remote_offer(description, engine.video_codecs(), transport_cc);
  if (!offer) return fail(std::move(offer.error()));
  const sdp::OfferedVideo& matched = offer->video;
  std::shared_ptr<MediaSender> media;
  {
    auto n = negotiation.lock();
    if (n->ended()) return fail(closed_error());
    if (n->offer) return fail("setRemoteDescription: a remote description is already set (renegotiation is not supported)");
    n->offer = std::move(offer->parsed);
    n->video = matched;
    media = n->sender;
  }
  if (media) {
    const bool nack = registry.nack_responder &&
                      std::find(matched.feedback.begin(), matched.feedback.end(), RtcpFeedback{"nack", ""}) !=
                          matched.feedback.end();
    const HeaderExtensionIds extensions{.transport_cc = matched.transport_cc ? matched.transport_cc->id : 0,
                                        .playout_delay = matched.playout_delay ? matched.playout_delay->id : 0};
    media->configure(static_cast<std::uint8_t>(matched.payload_type), extensions, nack);
  }
  return ice->set_remote(matched.ice_ufrag, matched.ice_pwd, matched.candidates);
}

Result<SessionDescription> PeerConnectionCore::create_answer() {
  auto n = negotiation.lock();
  if (n->ended()) return fail(closed_error());
  if (!n->offer || !n->video) return fail("createAnswer: no remote offer has been set");
  if (!n->track || !n->sender) return fail("createAnswer: the connection has no track to send");
  sdp::AnswerParameters p;
  p.session_id = session_id;
  p.ice_ufrag = local_ufrag;
  p.ice_pwd = local_pwd;
  p.fingerprint_sha256 = certificate->sha256_fingerprint();
  p.ssrc = n->sender->ssrc();
  p.cname = n->sender->cname();
  p.stream_id = n->track->stream_id();
  p.track_id = n->track->id();
  n->answer_parameters = p;
  n->answer_sdp = sdp::write_answer(*n->offer, *n->video, p, {}, false);
  return SessionDescription{"answer", n->answer_sdp};
}

Status PeerConnectionCore::set_local_description(const SessionDescription& description) {
  {
    auto n = negotiation.lock();
    if (n->ended() || !n->strand) return fail(closed_error());
    if (description.type != "answer") {
      return fail(fmt::format("setLocalDescription: only an answer can be set (got type \"{}\")",
                                peer_text(description.type)));
    }
    if (n->answer_sdp.empty() || description.sdp != n->answer_sdp) {
      return fail("setLocalDescription: the description is not the answer created by createAnswer");
    }
    if (n->local_set) return fail("setLocalDescription: the local description is already set");
    n->local_set = true;
    // Lives as long as the caller's runtime or until the connection ends, whichever is first:
    // the host drops its handles once negotiation is done.
    n->keep_alive =
        std::make_shared<boost::asio::steady_timer>(*n->strand, boost::asio::steady_timer::time_point::max());
    n->keep_alive->async_wait([self = shared_from_this(), timer = n->keep_alive](boost::system::error_code) {});
    n->track->bind(n->sender);
  }
  on_loop([](PeerConnectionCore& self) { self.start_gathering(); });
  return {};
}

boost::asio::awaitable<void> PeerConnectionCore::wait_for_gathering() {
  // `self` keeps the core alive across the wait; the initiation captures a plain pointer because
  // g++ 12 may destroy temporaries of a co_await expression twice.
  auto owner = shared_from_this();
  PeerConnectionCore* self = owner.get();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [self](auto handler) {
        auto complete = [handler = std::move(handler)]() mutable {
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, std::move(handler));
        };
        {
          auto n = self->negotiation.lock();
          if (!n->gathering_complete && !n->ended()) {
            n->gathering_waiters.emplace_back(std::move(complete));
            return;
          }
        }
        complete();
      },
      boost::asio::use_awaitable);
}

std::optional<SessionDescription> PeerConnectionCore::local_description() {
  auto n = negotiation.lock();
  if (!n->local_set || !n->answer_parameters) return std::nullopt;
  return SessionDescription{"answer", sdp::write_answer(*n->offer, *n->video, *n->answer_parameters,
                                                        n->candidate_lines, n->gathering_complete)};
}

// ---------------------------------------------------------------------------------------------
// Loop thread

void PeerConnectionCore::start_gathering() {
  LoopSide& side = loop_state();
  side.negotiated_at = Clock::now();
  side.watchdog_timer = loop->add_timer(std::chrono::milliseconds(1000), [this] { return on_watchdog(); });
  if (auto s = ice->gather(settings.udp_port_range(), stun); !s) {
    negotiation.lock()->gathering_complete = true;
    set_state(PeerConnectionState::Failed, std::move(s.error()));
  }
}

void PeerConnectionCore::on_gathering_done() {
  std::vector<std::string> lines;
  auto candidates = ice->local_candidates();
  for (const auto& c : candidates) lines.push_back(c.line);
  // A one-to-one NAT forwards its address's ports to ours: announce it beside each host candidate.
  if (settings.nat_1to1_candidate_type() == CandidateType::ServerReflexive) {
    int index = 0;
    for (const auto& ip : settings.nat_1to1_ips()) {
      const bool v6 = ip.find(':') != std::string::npos;
      for (const auto& c : candidates) {
        if (!c.host || (c.address.find(':') != std::string::npos) != v6) continue;
        lines.push_back(server_reflexive_candidate_line("nat", index, ip, c.port, c.address, c.port));
        ++index;
      }
    }
  } else if (!settings.nat_1to1_ips().empty()) {
    const std::string& ip = settings.nat_1to1_ips().front();
    for (auto& line : lines) {
      auto c = std::find_if(candidates.begin(), candidates.end(), [&](auto& x) { return x.line == line; });
      if (c != candidates.end() && c->host) {
        auto at = line.find(" " + c->address + " ");
        if (at != std::string::npos) line.replace(at + 1, c->address.size(), ip);
      }
    }
  }
  std::vector<std::move_only_function<void()>> waiters;
  {
    auto n = negotiation.lock();
    n->candidate_lines = std::move(lines);
    n->gathering_complete = true;
    waiters = std::move(n->gathering_waiters);
    n->gathering_waiters.clear();
  }
  for (auto& waiter : waiters) waiter();
}

void PeerConnectionCore::on_ice_state(NiceComponentState ice_state) {
  // Once connected, ICE's own progress no longer moves the connection's state: a check from a new
  // address (a viewer that moved, or a captured check replayed by someone else) makes libnice check
  // a new pair and step back through "connecting", while the pair that carries the media still
  // works. Consent and a real ICE failure end such a connection, nothing else.
  const bool connected_once = loop_state().connected_once;
  switch (ice_state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      if (!connected_once) set_state(PeerConnectionState::Connecting);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (!connected_once) set_state(PeerConnectionState::Connecting);
      if (!loop_state().dtls_started) start_dtls();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      // Before media flows libnice may give up on the pairs it knows while the browser's checks
      // (from mDNS-hidden addresses) are still to come; the connect timeout decides then.
      if (connected_once) end_on_loop(Error("ICE failed: no working candidate pair is left"));
      break;
    default:
      break;
  }
}

void PeerConnectionCore::start_dtls() {
  loop_state().dtls_started = true;
  std::optional<Fingerprint> expected;
  {
    auto n = negotiation.lock();
    if (n->video) expected = n->video->fingerprint;
  }
  if (!expected) return;
  auto session = DtlsSession::create_client(*certificate, *expected, [this](std::span<const std::uint8_t> d) {
    LoopSide& side = loop_state();
    if (side.ending) {
      side.last_record.assign(d.begin(), d.end());
      ice->send_to_verified_addresses(d);
    } else {
      ice->send(d);
    }
  });
  if (!session) {
    set_state(PeerConnectionState::Failed, std::move(session.error()));
    return;
  }
  loop_state().dtls = std::move(*session);
  handle_dtls(loop_state().dtls->start());
}

void PeerConnectionCore::handle_dtls(DtlsSession::Event event) {
  switch (event) {
    case DtlsSession::Event::Connected: {
      const SrtpKeys& keys = loop_state().dtls->keys();
      auto out = SrtpOutbound::create(keys.profile, keys.local);
      auto in = SrtpInbound::create(keys.profile, keys.remote);
      if (!out || !in) {
        set_state(PeerConnectionState::Failed, !out ? std::move(out.error()) : std::move(in.error()));
        return;
      }
      loop_state().srtp_in = std::move(*in);
      std::shared_ptr<MediaSender> media = negotiation.lock()->sender;
      if (media) {
        media->start(std::move(*out),
                     {.send = [this](std::span<const std::uint8_t> d) { ice->send(d); },
                      .selected_path = [this] { return ice->selected_udp_path(); }},
                     loop->context());
      }
      loop_state().last_received = Clock::now();
      loop_state().connected_once = true;
      set_state(PeerConnectionState::Connected);
      break;
    }
    case DtlsSession::Event::Failed:
      set_state(PeerConnectionState::Failed, Error(loop_state().dtls->failure()));
      break;
    case DtlsSession::Event::Closed:
      set_state(PeerConnectionState::Closed);
      break;
    case DtlsSession::Event::None:
      break;
  }
  schedule_dtls_timer();
}

void PeerConnectionCore::schedule_dtls_timer() {
  LoopSide& side = loop_state();
  if (side.dtls_timer) loop->remove_timer(std::exchange(side.dtls_timer, 0));
  if (!side.dtls) return;
  auto due = side.dtls->timeout();
  if (!due) return;
  side.dtls_timer = loop->add_timer(std::max(*due, std::chrono::milliseconds(1)), [this] {
    loop_state().dtls_timer = 0;
    handle_dtls(loop_state().dtls->on_timer());
    return false;
  });
}

void PeerConnectionCore::on_datagram(std::span<const std::uint8_t> datagram) {
  LoopSide& side = loop_state();
  // Once ended, what the peer sends is answered after the connection has gone, by the farewell
  // (FarewellSocket), which sees where each datagram came from; libnice does not say.
  if (side.ending || datagram.size() < 2) return;
  const std::uint8_t first = datagram[0];
  if (first >= 20 && first <= 63) {
    if (side.dtls) handle_dtls(side.dtls->on_datagram(datagram));
    return;
  }
  if (first < 128 || first > 191 || !side.srtp_in) return;
  const std::uint8_t type = datagram[1];
  if (type < 192 || type > 223) return;  // RTP from the peer: we receive no media
  std::vector<std::uint8_t> packet(datagram.begin(), datagram.end());
  std::size_t length = packet.size();
  if (!side.srtp_in->unprotect_rtcp(packet.data(), length)) return;
  side.last_received = Clock::now();  // only what the peer could have sent shows its consent
  auto parsed = rtcp::parse_compound({packet.data(), length});
  if (!parsed) return;  // a malformed compound packet is dropped as a whole
  std::shared_ptr<MediaSender> media = negotiation.lock()->sender;
  if (media) media->on_rtcp({packet.data(), length}, std::move(*parsed));
}

bool PeerConnectionCore::on_watchdog() {
  LoopSide& side = loop_state();
  const auto now = Clock::now();
  if (terminal(connection_state())) {
    side.watchdog_timer = 0;
    return false;
  }
  if (!side.connected_once) {
    if (now - side.negotiated_at > settings.connect_timeout()) {
      end_on_loop(Error(fmt::format("not connected within {} of negotiation", seconds_text(settings.connect_timeout()))));
    }
    return true;
  }
  std::shared_ptr<MediaSender> media = negotiation.lock()->sender;
  if (media) media->send_sender_report();
  const auto silence = now - side.last_received;
  if (silence > kSilenceBeforeFailed) {
    end_on_loop(Error(fmt::format("no authenticated RTCP from the peer for {}", seconds_text(kSilenceBeforeFailed))));
  } else if (auto stopped = media ? media->media_stopped_for(now) : std::nullopt) {
    // Consent holds but the path our media takes is broken (the viewer's address changed and
    // libnice kept the old pair): the page reconnects once told.
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(*stopped).count();
    end_on_loop(Error(fmt::format("the viewer's reports show no media arriving for {} s", whole_seconds)));
  } else if (silence > kSilenceBeforeDisconnected) {
    set_state(PeerConnectionState::Disconnected);
  } else {
    set_state(PeerConnectionState::Connected);  // a break that mended
  }
  return true;
}

void PeerConnectionCore::end_on_loop(Error reason) {
  // The peer hears of the end from our close_notify, sent now through the selected pair: once the
  // state says "failed" the owner may tear the connection down, and a browser that is not told
  // shows a frozen picture until its own consent runs out, half a minute later. A handshake still
  // under way is ended towards the peer the same way. The alert also goes to the peer's other
  // verified addresses: a viewer that moved (a NAT that mapped it anew onto a path that ranks
  // lower) still reaches us, but the selected pair no longer reaches it. A path that is cut towards
  // the peer loses the alert, so it goes again while the peer is still heard (FarewellSchedule),
  // once the connection has gone (FarewellSocket), and then only to the selected pair's address.
  LoopSide& side = loop_state();
  side.ending = true;
  if (side.dtls) side.dtls->shutdown();
  if (!side.last_record.empty()) side.farewell.emplace(Clock::now());
  set_state(PeerConnectionState::Failed, std::move(reason));
}

void PeerConnectionCore::hand_over_farewell() {
  LoopSide& side = loop_state();
  if (!side.farewell || side.farewell->over(Clock::now())) return;
  const auto peer = ice->answering_address();
  if (!peer) return;
  const int fd = ice->duplicate_selected_socket();
  if (fd < 0) return;
  FarewellSocket::start(loop, fd, *peer, std::move(side.last_record), *side.farewell);
  side.farewell.reset();
}

// ---------------------------------------------------------------------------------------------
// Public facade

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionCore> core) : core_(std::move(core)) {}
PeerConnection::~PeerConnection() = default;

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<TrackLocalStaticSample> track) {
  return core_->add_track(std::move(track));
}
void PeerConnection::on_peer_connection_state_change(StateHandler handler) { core_->set_handler(std::move(handler)); }
Status PeerConnection::set_remote_description(const SessionDescription& offer) {
  return core_->set_remote_description(offer);
}
Result<SessionDescription> PeerConnection::create_answer() { return core_->create_answer(); }
Status PeerConnection::set_local_description(const SessionDescription& answer) {
  return core_->set_local_description(answer);
}
boost::asio::awaitable<void> PeerConnection::gathering_complete_promise() { return core_->wait_for_gathering(); }
std::optional<SessionDescription> PeerConnection::local_description() const { return core_->local_description(); }
PeerConnectionState PeerConnection::connection_state() const { return core_->connection_state(); }
std::optional<Error> PeerConnection::failure_reason() const { return core_->failure_reason(); }
void PeerConnection::close() { core_->close(); }

}  // namespace vt::webrtc
