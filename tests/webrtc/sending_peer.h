// The sending side of the end-to-end tests: one peer connection of the WebRTC layer with the
// host's H.264 codec, its state changes and the RTCP its reader gets, on an io_context of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "netns.h"
#include "webrtc/api.h"

namespace vt::test {

webrtc::RtpCodecParameters host_h264_codec();

class SendingPeer {
 public:
  // Builds the connection inside `ns` (when given), so that ICE gathers there.
  explicit SendingPeer(const webrtc::SettingEngine& settings = {}, const NetworkNamespace* ns = nullptr,
                       std::optional<webrtc::StunServerAddress> stun_server = {});
  ~SendingPeer();

  // setRemoteDescription, createAnswer, setLocalDescription, wait for gathering, localDescription.
  Result<std::string> answer(const std::string& offer_sdp);

  webrtc::PeerConnection& connection() { return *connection_; }
  std::shared_ptr<webrtc::TrackLocalStaticSample> track() { return track_; }

  std::vector<webrtc::PeerConnectionState> states();
  // Waits until `predicate(states())` holds; false on time-out.
  bool wait_states(const std::function<bool(const std::vector<webrtc::PeerConnectionState>&)>& predicate,
                   std::chrono::milliseconds timeout);
  bool saw(webrtc::PeerConnectionState state);

  std::atomic<int> picture_loss_requests{0};  // PLI + FIR
  std::atomic<int> receiver_reports{0};
  std::atomic<int> reports_with_blocks{0};
  std::atomic<bool> reader_ended{false};

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<webrtc::PeerConnection> connection_;
  std::shared_ptr<webrtc::TrackLocalStaticSample> track_;
  std::shared_ptr<webrtc::RtpSender> sender_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<webrtc::PeerConnectionState> states_;
};

}  // namespace vt::test
