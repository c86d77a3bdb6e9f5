// A real headless Chromium watches H.264 sent by the WebRTC layer. The two sides live in two
// network namespaces joined by a veth pair, like two machines on a LAN: Chromium hides its
// address behind an mDNS name, so the host learns it from Chromium's connectivity checks.
#include <gtest/gtest.h>

#include <thread>

#include "chromium_viewer.h"
#include "h264_test_stream.h"
#include "netns.h"
#include "sending_peer.h"

namespace vt::test {
namespace {

using webrtc::PeerConnectionState;

struct Lan {
  NetworkNamespace host{"wrtc-host"};
  NetworkNamespace viewer{"wrtc-view"};
  Lan() {
    connect_with_veth(host, "10.77.0.1/24", viewer, "10.77.0.2/24");
    // Without a default route Chromium offers no host candidate at all.
    viewer.run("ip route add default via 10.77.0.1");
    host.run("ip route add default via 10.77.0.2");
  }
};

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

TEST(ChromiumEndToEnd, ChromiumDecodesTheStreamAndReportsBack) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  const std::string offer = viewer.wait_offer();
  ASSERT_NE(offer.find("m=video"), std::string::npos);

  SendingPeer peer({}, &lan.host);
  auto answer = peer.answer(offer);
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  EXPECT_NE(answer->find("a=candidate:"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=setup:active"), std::string::npos);
  ASSERT_EQ(viewer.apply_answer(*answer), "") << *answer;

  ASSERT_TRUE(peer.wait_states(
      [](auto& s) { return std::find(s.begin(), s.end(), PeerConnectionState::Connected) != s.end(); },
      std::chrono::seconds(30)))
      << "never connected";

  // Join the stream after its key frame, as a viewer joining a running stream does: the browser
  // cannot decode and asks for a key frame.
  H264TestEncoder encoder(640, 360, 30);
  for (int i = 0; i < 3; ++i) encoder.encode_next();
  nlohmann::json stats;
  stream_until(
      peer, encoder,
      [&] {
        stats = viewer.stats();
        return stats.value("framesDecoded", 0) >= 45 && peer.receiver_reports > 0 && peer.picture_loss_requests > 0;
      },
      std::chrono::seconds(40));

  EXPECT_GE(stats.value("framesDecoded", 0), 45) << stats.dump();
  EXPECT_EQ(stats.value("frameWidth", 0), 640) << stats.dump();
  EXPECT_EQ(stats.value("frameHeight", 0), 360) << stats.dump();
  EXPECT_EQ(stats.value("codec", ""), "video/H264") << stats.dump();
  EXPECT_GT(peer.picture_loss_requests.load(), 0) << "no PLI or FIR read back";
  EXPECT_GT(peer.reports_with_blocks.load(), 0) << "no receiver report with a block read back";

  auto states = peer.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], PeerConnectionState::Connecting);
  EXPECT_EQ(states[1], PeerConnectionState::Connected);

  viewer.close_connection();
  EXPECT_TRUE(peer.wait_states(
      [](auto& s) {
        return std::find(s.begin(), s.end(), PeerConnectionState::Closed) != s.end() ||
               std::find(s.begin(), s.end(), PeerConnectionState::Failed) != s.end();
      },
      std::chrono::seconds(45)));
  // The reader ends with the connection, and writing gives an error from then on.
  auto au = std::make_shared<const std::vector<std::uint8_t>>(encoder.encode_next());
  auto late = peer.track()->write_sample({au, std::chrono::milliseconds(33), {}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "connection closed");
  for (int i = 0; i < 100 && !peer.reader_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(peer.reader_ended);
}

TEST(ChromiumEndToEnd, ForgedFingerprintFailsTheConnectionAndNoMediaFlows) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  std::string offer = viewer.wait_offer();
  // Change one hex digit of the browser's certificate fingerprint, as a man in the middle would.
  auto at = offer.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  char& digit = offer[at + 22];
  digit = digit == 'A' ? 'B' : 'A';

  SendingPeer peer({}, &lan.host);
  auto answer = peer.answer(offer);
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  ASSERT_EQ(viewer.apply_answer(*answer), "");

  H264TestEncoder encoder(320, 240, 30);
  stream_until(peer, encoder, [&] { return peer.saw(PeerConnectionState::Failed); }, std::chrono::seconds(30));
  EXPECT_TRUE(peer.saw(PeerConnectionState::Failed));
  EXPECT_FALSE(peer.saw(PeerConnectionState::Connected));
  auto stats = viewer.stats();
  EXPECT_EQ(stats.value("framesDecoded", 0), 0) << stats.dump();
  EXPECT_EQ(stats.value("packetsReceived", 0), 0) << stats.dump();
}

}  // namespace
}  // namespace vt::test
