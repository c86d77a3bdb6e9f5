// A real Chromium viewer whose DTLS answers never reach the host: ICE connects, the handshake
// stalls, and the connect timeout (shortened here) ends the connection. A browser that may still be
// there hears of it: a DTLS alert leaves the host, though OpenSSL itself sends none mid-handshake.
#include <gtest/gtest.h>

#include "chromium_lan.h"
#include "dtls_alert_counter.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using webrtc::PeerConnectionState;

TEST(ChromiumEndToEnd, TheConnectTimeoutEndsAStalledHandshakeWithAnAlert) {
  constexpr auto kConnectTimeout = 4s;
  Lan lan;
  ChromiumViewer viewer({.netns = lan.viewer.name()});
  // The browser's DTLS records (first byte 20-63) never leave its namespace; its STUN does.
  lan.viewer.run(
      "nft 'add table inet no_dtls; "
      "add chain inet no_dtls out { type filter hook output priority 0; policy accept; }; "
      "add rule inet no_dtls out meta l4proto udp @th,64,8 20-63 drop'");
  webrtc::SettingEngine settings;
  settings.set_connect_timeout(kConnectTimeout);
  SendingPeer peer(settings, &lan.host);
  DtlsAlertCounter alerts(lan.host);

  const std::string offer = viewer.wait_offer();
  const auto negotiated = std::chrono::steady_clock::now();  // no later than the connection's own count
  auto answer = peer.answer(offer);
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  ASSERT_EQ(viewer.apply_answer(*answer), "");
  ASSERT_TRUE(peer.wait_states([](auto& s) { return !s.empty() && s.back() == PeerConnectionState::Failed; }, 60s))
      << fmt::format("still {}", peer.connection().connection_state());
  const auto ended_after = std::chrono::steady_clock::now() - negotiated;

  EXPECT_FALSE(peer.saw(PeerConnectionState::Connected));
  EXPECT_GE(ended_after, kConnectTimeout);
  EXPECT_LT(ended_after, kConnectTimeout + 20s) << "the timeout was not the one set";
  const auto reason = peer.connection().failure_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->message(), "not connected within 4 s of negotiation");
  EXPECT_GE(alerts.packets(), 1) << "no alert left the host";
}

}  // namespace
}  // namespace vt::test
