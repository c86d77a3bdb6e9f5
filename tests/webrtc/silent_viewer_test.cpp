// A real Chromium viewer stops sending while the host streams to it: the connection gives it up
// about 10 s later and tells the browser so itself, with a close_notify, whoever owns the
// connection. Only RTCP that authenticates shows that the viewer still wants the stream, so
// someone on its network who forges RTCP from its address and port cannot keep the host sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "chromium_lan.h"
#include "dtls_alert_counter.h"
#include "spoofed_udp.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using webrtc::PeerConnectionState;

// A receiver report whose sender SSRC marks it as forged, with room for an SRTCP trailer that
// cannot authenticate.
constexpr std::uint32_t kForgedSsrc = 0x5ca1ab1e;
std::vector<std::uint8_t> forged_receiver_report() {
  std::vector<std::uint8_t> report = {0x80, 0xc9, 0x00, 0x01, 0x5c, 0xa1, 0xab, 0x1e, 0x80, 0x00, 0x00, 0x01};
  report.resize(report.size() + 10, 0xa5);
  return report;
}

TEST(ChromiumEndToEnd, ASilentViewerIsToldOfItsEndAndForgedRtcpDoesNotKeepIt) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  SendingPeer peer({}, &lan.host);
  H264TestEncoder encoder(320, 240, 30);
  const auto watching = connect_and_watch(peer, viewer, encoder);
  ASSERT_TRUE(watching) << fmt::format("{:#}", watching.error());
  const nlohmann::json& stats = *watching;
  const UdpEndpoint viewer_end{Lan::kViewerIp, static_cast<std::uint16_t>(stats.value("localPort", 0))};
  const UdpEndpoint host_end{Lan::kHostIp, static_cast<std::uint16_t>(stats.value("remotePort", 0))};
  ASSERT_NE(viewer_end.port, 0) << stats.dump();
  ASSERT_NE(host_end.port, 0) << stats.dump();

  // Nothing the browser sends leaves its namespace any more; the forged reports do.
  lan.viewer.run(fmt::format(
      "nft 'add table inet silent; "
      "add chain inet silent out {{ type filter hook output priority 0; policy accept; }}; "
      "add rule inet silent out meta l4proto udp @th,96,32 != {:#010x} drop'",
      kForgedSsrc));
  DtlsAlertCounter alerts(lan.host);
  const auto silent_from = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread forger([&] {
    SpoofedUdpSender attacker(lan.viewer);
    const auto report = forged_receiver_report();
    while (!stop) {
      attacker.send(viewer_end, host_end, report);
      std::this_thread::sleep_for(100ms);  // a browser's pace of feedback, not synchronisation
    }
  });
  stream_until(peer, encoder, [&] { return peer.saw(PeerConnectionState::Failed); }, 25s);
  const auto silent_for = std::chrono::steady_clock::now() - silent_from;
  stop = true;
  forger.join();

  // The state that ended the connection is announced just after the refused sample.
  peer.wait_states([](auto& s) { return std::find(s.begin(), s.end(), PeerConnectionState::Failed) != s.end(); }, 5s);
  EXPECT_TRUE(peer.saw(PeerConnectionState::Failed)) << fmt::format("still {}", peer.connection().connection_state());
  EXPECT_GE(silent_for, 9s) << "a break of a few seconds must not end the connection";
  EXPECT_GE(alerts.packets(), 1) << "no close_notify left the host";
}

}  // namespace
}  // namespace vt::test
