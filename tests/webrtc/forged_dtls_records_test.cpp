// Someone on a real Chromium viewer's network sends DTLS records that do not authenticate, with
// the viewer's own address and port as source: a connected viewer keeps watching, and one whose
// handshake flights are answered with forged alerts or other plaintext records still connects.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <iostream>
#include <regex>
#include <thread>

#include "chromium_lan.h"
#include "chromium_viewer.h"
#include "forged_dtls_records.h"
#include "spoofed_udp.h"
#include "udp_sniffer.h"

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
  auto answer = connect_viewer(peer, viewer);
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());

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

// What the host sends before its keys change opens with a plaintext handshake record: the
// ClientHello, its retransmissions and the host's second flight.
bool opens_with_plaintext_handshake(const Bytes& payload) {
  return payload.size() >= 13 && payload[0] == 22 && payload[3] == 0 && payload[4] == 0;
}

// The attacker sees each handshake datagram of the host and answers it at once, ahead of the
// browser, with `forged` from the browser's address and port. The viewer must connect on its first
// try and get pictures.
void connects_while_each_flight_is_answered_with(const Bytes& forged) {
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  SendingPeer peer({}, &lan.host);

  UdpSniffer sniffer(lan.viewer);
  SpoofedUdpSender attacker(lan.viewer);
  std::atomic<int> forgeries_sent{0};
  std::jthread attack([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto seen = sniffer.next(std::chrono::milliseconds(100));
      if (!seen || seen->from.ip != Lan::kHostIp || !opens_with_plaintext_handshake(seen->payload)) continue;
      attacker.send(seen->to, seen->from, forged);
      ++forgeries_sent;
    }
  });

  auto answer = peer.answer(viewer.wait_offer());
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  ASSERT_EQ(viewer.apply_answer(*answer), "");
  const bool settled = peer.wait_states(
      [](auto& s) {
        return !s.empty() && (s.back() == PeerConnectionState::Connected || s.back() == PeerConnectionState::Failed);
      },
      std::chrono::seconds(60));
  attack.request_stop();
  attack.join();
  ASSERT_TRUE(settled);
  // The ClientHello and our last flight were both answered.
  EXPECT_GE(forgeries_sent, 2);
  ASSERT_FALSE(peer.saw(PeerConnectionState::Failed));
  ASSERT_EQ(peer.connection().connection_state(), PeerConnectionState::Connected);

  H264TestEncoder encoder(320, 240, 30);
  nlohmann::json stats;
  stream_until(peer, encoder, [&] { return (stats = viewer.stats()).value("framesDecoded", 0) >= 15; },
               std::chrono::seconds(30));
  EXPECT_GE(stats.value("framesDecoded", 0), 15) << stats.dump();
  EXPECT_EQ(stats.value("connectionState", ""), "connected") << stats.dump();
}

TEST(ChromiumEndToEnd, ForgedAlertsDuringTheHandshakeDoNotKeepTheViewerOut) {
  connects_while_each_flight_is_answered_with(dtls_record(21, 0xfefd, 0, {2, 40}));
}

// A ServerHello that a forger sends in answer to the host's ClientHello with the right message
// number but a body OpenSSL cannot take, while the browser's own answers are held back: nothing
// before Finished can tell it from the browser's, so the handshake fails, and the connection's
// failure says why in OpenSSL's words.
TEST(ChromiumEndToEnd, AHandshakeThatAForgedServerHelloEndsSaysWhy) {
  // Marks the forged record for the filter: a number below the handshake's bound that the
  // browser's few records never reach.
  constexpr std::uint16_t kForgedSequence = 0xab1e;
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  SendingPeer peer({}, &lan.host);
  lan.viewer.run(fmt::format(
      "nft 'add table inet held; "
      "add chain inet held out {{ type filter hook output priority 0; policy accept; }}; "
      "add rule inet held out meta l4proto udp @th,64,8 20-63 @th,136,16 != {:#06x} drop'",
      kForgedSequence));
  const Bytes forged = plaintext_record(22, handshake_fragment(2, 40, 0, 0, 40), kForgedSequence);

  UdpSniffer sniffer(lan.viewer);
  SpoofedUdpSender attacker(lan.viewer);
  std::jthread attack([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto seen = sniffer.next(std::chrono::milliseconds(100));
      if (seen && seen->from.ip == Lan::kHostIp && opens_with_plaintext_handshake(seen->payload))
        attacker.send(seen->to, seen->from, forged);
    }
  });
  auto answer = peer.answer(viewer.wait_offer());
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  ASSERT_EQ(viewer.apply_answer(*answer), "");
  ASSERT_TRUE(peer.wait_states([](auto& s) { return !s.empty() && s.back() == PeerConnectionState::Failed; },
                               std::chrono::seconds(60)))
      << fmt::format("still {}", peer.connection().connection_state());
  attack.request_stop();

  const auto reason = peer.connection().failure_reason();
  ASSERT_TRUE(reason) << "the failure does not say why";
  EXPECT_TRUE(reason->message().starts_with("DTLS handshake failed: error:")) << reason->message();
  EXPECT_EQ(reason->message().find("no further detail"), std::string::npos) << reason->message();
  std::cerr << "the failure: " << reason->message() << "\n";
}

class ForgedHandshakeRecords : public testing::TestWithParam<Forged> {};

TEST_P(ForgedHandshakeRecords, DoNotKeepTheViewerOut) {
  connects_while_each_flight_is_answered_with(GetParam().datagram);
}

INSTANTIATE_TEST_SUITE_P(ChromiumEndToEnd, ForgedHandshakeRecords, testing::ValuesIn(forged_handshake_datagrams()),
                         [](const testing::TestParamInfo<Forged>& info) {
                           // "a HelloRequest numbered 2^47" -> "AHelloRequestNumbered247"
                           std::string name;
                           bool word_start = true;
                           for (const unsigned char c : info.param.what) {
                             if (!std::isalnum(c)) {
                               word_start = true;
                               continue;
                             }
                             name += static_cast<char>(word_start ? std::toupper(c) : c);
                             word_start = false;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vt::test
