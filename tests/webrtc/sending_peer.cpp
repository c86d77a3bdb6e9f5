/*
 * Runs the sending peer for end-to-end tests: a WebRTC peer connection with the host's H.264 codec
 * and one static-sample video track, driven by its own io_context on two threads. The constructor
 * wires two things. A state-change callback appends to a mutex-guarded list and wakes waiters, and
 * a coroutine counts the RTCP that the track's sender reads. answer then walks the offer/answer
 * steps and blocks until ICE gathering ends. The destructor closes the connection before stopping
 * and joining the threads.
 */
#include "sending_peer.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

namespace vt::test {

// Mode-1 H.264 under payload type 125 with five feedback entries; the SDP tests expect matched
// feedback in exactly this order.
webrtc::RtpCodecParameters host_h264_codec() {
  webrtc::RtpCodecParameters codec;
  codec.capability.mime_type = "video/H264";
  codec.capability.clock_rate = 90000;
  codec.capability.sdp_fmtp_line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f";
  codec.capability.rtcp_feedback = {{"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  codec.payload_type = 125;
  return codec;
}

SendingPeer::SendingPeer(const webrtc::SettingEngine& settings, const NetworkNamespace* ns,
                         std::optional<webrtc::StunServerAddress> stun_server)
    : work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  webrtc::MediaEngine engine;
  if (!engine.register_codec(host_h264_codec(), webrtc::CodecKind::Video)) throw std::runtime_error("codec");
  webrtc::InterceptorRegistry registry;
  if (!webrtc::register_default_interceptors(engine, registry)) throw std::runtime_error("interceptors");
  webrtc::Api api(std::move(engine), registry, settings);
  {
    // Only creating the connection happens inside the namespace; the entry object's scope ends at
    // the closing brace, before the track is added.
    std::optional<ScopedNamespaceEntry> inside;
    if (ns) inside.emplace(*ns);
    auto pc = api.new_peer_connection({std::move(stun_server)}, io_.get_executor());
    if (!pc) throw std::runtime_error(fmt::format("new_peer_connection: {:#}", pc.error()));
    connection_ = *pc;
  }
  track_ = std::make_shared<webrtc::TrackLocalStaticSample>(
      webrtc::RtpCodecCapability{"video/H264", 90000, 0, "", {}}, "video", "veltrasol");
  auto sender = connection_->add_track(track_);
  if (!sender) throw std::runtime_error("add_track");
  sender_ = *sender;
  // Runs on an io thread; the lock and notify_all pair with wait_states waiting on the test
  // thread.
  connection_->on_peer_connection_state_change([this](webrtc::PeerConnectionState s) {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    changed_.notify_all();
  });
  boost::asio::co_spawn(
      io_,
      [this, sender = sender_]() -> boost::asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(1500);
        for (;;) {
          // A failed read ends the loop and sets reader_ended. The counters are atomics because
          // the test thread reads them while this coroutine runs on an io thread.
          auto packets = co_await sender->read_rtcp(buffer);
          if (!packets) break;
          for (const auto& p : *packets) {
            if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(p) ||
                std::holds_alternative<webrtc::rtcp::FullIntraRequest>(p)) {
              ++picture_loss_requests;
            } else if (auto* rr = std::get_if<webrtc::rtcp::ReceiverReport>(&p)) {
              ++receiver_reports;
              if (!rr->reports.empty()) ++reports_with_blocks;
            }
          }
        }
        reader_ended = true;
      },
      boost::asio::detached);
}

SendingPeer::~SendingPeer() {
  // Closes the connection first, while the io threads still run, and then drops the references.
  // Resetting the work guard and stopping io_ lets both run() calls return, so the joins can
  // finish.
  connection_->close();
  connection_.reset();
  sender_.reset();
  track_.reset();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

Result<std::string> SendingPeer::answer(const std::string& offer_sdp) {
  if (auto s = connection_->set_remote_description({"offer", offer_sdp}); !s) return fail(s.error());
  auto answer = connection_->create_answer();
  if (!answer) return fail(answer.error());
  if (auto s = connection_->set_local_description(*answer); !s) return fail(s.error());
  // The promise is spawned on io_ and bridged to a std::future, so the calling thread blocks here
  // without running the io_context itself; if 30 seconds pass without completion, an error is
  // returned.
  auto done = boost::asio::co_spawn(io_, connection_->gathering_complete_promise(), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("gathering timed out");
  // Read only after gathering, so the returned SDP is the local description as it stands once
  // gathering is complete.
  auto local = connection_->local_description();
  if (!local) return fail("local_description not set");
  return local->sdp;
}

std::vector<webrtc::PeerConnectionState> SendingPeer::states() {
  std::lock_guard lock(mutex_);
  return states_;
}

bool SendingPeer::wait_states(const std::function<bool(const std::vector<webrtc::PeerConnectionState>&)>& predicate,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked once on entry and again after each notification, under the lock; on
  // time-out the result is the predicate's last value.
  return changed_.wait_for(lock, timeout, [&] { return predicate(states_); });
}

bool SendingPeer::saw(webrtc::PeerConnectionState state) {
  // Searches a copy taken under the lock, so the search itself needs no lock.
  auto all = states();
  return std::find(all.begin(), all.end(), state) != all.end();
}

}  // namespace vt::test
