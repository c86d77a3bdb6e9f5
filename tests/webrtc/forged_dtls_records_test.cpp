// A connected real Chromium viewer keeps watching while someone on its network sends DTLS records
// that do not authenticate, with the viewer's own address and port as source.
#include <gtest/gtest.h>

#include <regex>

#include "chromium_lan.h"
#include "chromium_viewer.h"
#include "forged_dtls_records.h"
#include "spoofed_udp.h"

namespace vt::test {
namespace {

using webrtc::PeerConnectionState;
std::uint16_t host_candidate_port(const std::string& answer, const std::string& ip) {
  std::smatch match;
  const std::regex line("a=candidate:\\S+ 1 (?:UDP|udp) \\d+ " + ip + " (\\d+) typ host");
  if (!std::regex_search(answer, match, line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

TEST(ChromiumEndToEnd, ForgedDtlsRecordsFromTheViewersAddressLeaveTheConnectionUp) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  SendingPeer peer({}, &lan.host);
  auto answer = peer.answer(viewer.wait_offer());
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  ASSERT_EQ(viewer.apply_answer(*answer), "");
  ASSERT_TRUE(peer.wait_states([](auto& s) { return !s.empty() && s.back() == PeerConnectionState::Connected; },
                               std::chrono::seconds(30)));

  H264TestEncoder encoder(320, 240, 30);
  nlohmann::json stats;
  stream_until(peer, encoder, [&] { return (stats = viewer.stats()).value("framesDecoded", 0) >= 15; },
               std::chrono::seconds(30));
  ASSERT_GE(stats.value("framesDecoded", 0), 15) << stats.dump();
  const UdpEndpoint viewer_end{Lan::kViewerIp, static_cast<std::uint16_t>(stats.value("localPort", 0))};
  const UdpEndpoint host_end{Lan::kHostIp, host_candidate_port(*answer, Lan::kHostIp)};
  ASSERT_NE(viewer_end.port, 0) << stats.dump();
  ASSERT_NE(host_end.port, 0) << *answer;

  SpoofedUdpSender attacker(lan.viewer);
  for (const auto& forged : forged_datagrams()) {
    SCOPED_TRACE(forged.what);
    attacker.send(viewer_end, host_end, forged.datagram);
  }

  const int before = stats.value("framesDecoded", 0);
  stream_until(peer, encoder, [&] { return (stats = viewer.stats()).value("framesDecoded", 0) >= before + 60; },
               std::chrono::seconds(20));
  EXPECT_GE(stats.value("framesDecoded", 0), before + 60) << stats.dump();
  EXPECT_EQ(stats.value("connectionState", ""), "connected") << stats.dump();
  EXPECT_EQ(peer.connection().connection_state(), PeerConnectionState::Connected);
  const auto states = peer.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), PeerConnectionState::Connected), 1);
  EXPECT_FALSE(peer.saw(PeerConnectionState::Failed));
  EXPECT_FALSE(peer.saw(PeerConnectionState::Closed));
}

}  // namespace
}  // namespace vt::test
