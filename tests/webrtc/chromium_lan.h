// What the Chromium end-to-end tests share: a host and a viewer namespace joined like two machines
// on a LAN, and a sender that streams test frames to a connection until a condition holds.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "chromium_viewer.h"
#include "h264_test_stream.h"
#include "netns.h"
#include "sending_peer.h"

namespace vt::test {

struct Lan {
  NetworkNamespace host{"wrtc-host"};
  NetworkNamespace viewer{"wrtc-view"};
  static constexpr const char* kHostIp = "10.77.0.1";
  static constexpr const char* kViewerIp = "10.77.0.2";
  Lan() {
    connect_as_lan(host, kHostIp, viewer, kViewerIp);
  }
};

// Answers the viewer's offer with `peer`, applies the answer and waits until the connection is
// up: the answer, or what went wrong.
inline Result<std::string> connect_viewer(SendingPeer& peer, ChromiumViewer& viewer) {
  auto answer = peer.answer(viewer.wait_offer());
  if (!answer) return fail(std::move(answer.error()));
  if (auto refused = viewer.apply_answer(*answer); !refused.empty())
    return fail("the browser refused the answer: " + refused);
  if (!peer.wait_states([](auto& s) { return !s.empty() && s.back() == webrtc::PeerConnectionState::Connected; },
                        std::chrono::seconds(30)))
    return fail("the connection did not come up");
  return answer;
}

// Sends ~30 fps until `done` holds or `timeout` passes.
template <class Done>
void stream_until(SendingPeer& peer, H264TestEncoder& encoder, Done done, std::chrono::seconds timeout);

// Connects `viewer`, then streams until it has decoded `frames` frames (30 s at most): the
// viewer's stats by then, or what went wrong.
inline Result<nlohmann::json> connect_and_watch(SendingPeer& peer, ChromiumViewer& viewer, H264TestEncoder& encoder,
                                                int frames = 15) {
  if (auto connected = connect_viewer(peer, viewer); !connected) return fail(std::move(connected.error()));
  nlohmann::json stats;
  stream_until(peer, encoder, [&] { return (stats = viewer.stats()).value("framesDecoded", 0) >= frames; },
               std::chrono::seconds(30));
  if (stats.value("framesDecoded", 0) < frames) return fail("too few frames decoded: " + stats.dump());
  return stats;
}

// Sends ~30 fps until `done` holds or `timeout` passes.
template <class Done>
void stream_until(SendingPeer& peer, H264TestEncoder& encoder, Done done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto next_check = std::chrono::steady_clock::now();
  int answered_requests = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Answer the viewer's key-frame requests as the host's capture loop does.
    const int requests = peer.picture_loss_requests;
    auto au = std::make_shared<const std::vector<std::uint8_t>>(encoder.encode_next(requests > answered_requests));
    answered_requests = requests;
    auto status = peer.track()->write_sample({au, std::chrono::milliseconds(33), std::chrono::system_clock::now()});
    if (!status) return;
    if (std::chrono::steady_clock::now() >= next_check) {
      if (done()) return;
      next_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(33));  // frame pacing, not synchronisation
  }
}

}  // namespace vt::test
