// A real Chromium viewer stops getting our media while everything else on its path still works
// (its consent checks, its RTCP, our sender reports): its receiver reports then show the stream
// standing still, and the connection is ended with that reason and a close_notify, so that the
// page can reconnect rather than watch a frozen picture while consent holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "chromium_lan.h"
#include "dtls_alert_counter.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using webrtc::PeerConnectionState;

TEST(ChromiumEndToEnd, AViewerWhoseReportsShowNoMediaArrivingIsEndedAndTold) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  SendingPeer peer({}, &lan.host);
  H264TestEncoder encoder(320, 240, 30);
  const auto watching = connect_and_watch(peer, viewer, encoder);
  ASSERT_TRUE(watching) << fmt::format("{:#}", watching.error());
  // A stretch of normal watching ends nothing.
  stream_until(peer, encoder, [] { return false; }, 8s);
  ASSERT_FALSE(peer.saw(PeerConnectionState::Failed)) << fmt::format("{:#}", *peer.connection().failure_reason());

  // RTP (version 2, a payload type of 96 or more) no longer reaches the browser; STUN, DTLS and
  // RTCP (payload types 200-206) still do, and everything it sends still reaches the host.
  lan.viewer.run(
      "nft 'add table inet cut; "
      "add chain inet cut in { type filter hook input priority 0; policy accept; }; "
      "add rule inet cut in meta l4proto udp @th,64,2 == 2 @th,73,7 >= 96 drop'");
  DtlsAlertCounter alerts(lan.host);
  const auto cut_at = std::chrono::steady_clock::now();
  stream_until(peer, encoder, [&] { return peer.saw(PeerConnectionState::Failed); }, 25s);
  const auto ended_after = std::chrono::steady_clock::now() - cut_at;
  // Streaming stops as soon as the ended connection refuses a sample; the state that ended it is
  // announced just after, through the connection's executor.
  peer.wait_states([](auto& s) { return std::find(s.begin(), s.end(), PeerConnectionState::Failed) != s.end(); }, 5s);

  ASSERT_TRUE(peer.saw(PeerConnectionState::Failed)) << fmt::format("still {}", peer.connection().connection_state());
  const auto reason = peer.connection().failure_reason();
  ASSERT_TRUE(reason);
  EXPECT_THAT(fmt::format("{:#}", *reason), testing::HasSubstr("the viewer's reports show no media arriving for"));
  EXPECT_GE(ended_after, 5s);
  EXPECT_LE(ended_after, 15s);
  EXPECT_GE(alerts.packets(), 1) << "no close_notify left the host";
}

}  // namespace
}  // namespace vt::test
