// A host behind a masquerading NAT learns its server-reflexive address from a real STUN server
// outside (coturn as Debian ships it), announces it in the answer without a long wait, and a real
// Chromium viewer outside reaches it through that address.
#include <gtest/gtest.h>

#include <regex>

#include "chromium_lan.h"
#include "chromium_viewer.h"
#include "natted_host.h"
#include "test_paths.h"

namespace vt::test {
namespace {

using webrtc::PeerConnectionState;
using namespace std::chrono_literals;

constexpr const char* kHostIp = NattedHost::kHostIp;
constexpr const char* kNatOutsideIp = NattedHost::kNatOutsideIp;
constexpr const char* kOutsideIp = NattedHost::kOutsideIp;  // the viewer and the STUN server

struct Candidate {
  std::string ip;
  std::uint16_t port = 0;
  std::string base_ip;
  std::uint16_t base_port = 0;
};

std::vector<Candidate> server_reflexive_candidates(const std::string& sdp) {
  std::vector<Candidate> out;
  const std::regex line(R"(a=candidate:\S+ 1 udp \d+ (\S+) (\d+) typ srflx raddr (\S+) rport (\d+))",
                        std::regex::icase);
  for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], static_cast<std::uint16_t>(std::stoi((*it)[2])), (*it)[3],
                   static_cast<std::uint16_t>(std::stoi((*it)[4]))});
  }
  return out;
}

TEST(ServerReflexive, AHostBehindANatIsReachedThroughTheAddressTheStunServerSaw) {
  NattedHost net;
  const std::string stun = std::string(kOutsideIp) + ":3478";
  const auto stun_server = start_stun_server(net.outside, kOutsideIp);

  // The browser uses the same server, as the viewer page does: its own address then shows in a
  // candidate, and the host's checks to it open the NAT for the browser's checks.
  ChromiumViewer viewer({.netns = net.outside.name(), .stun_server = stun});
  const std::string offer = viewer.wait_offer();
  SendingPeer peer({}, &net.host, webrtc::StunServerAddress{kOutsideIp, 3478});
  const auto asked = std::chrono::steady_clock::now();
  auto answer = peer.answer(offer);
  const auto answer_time = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  // A STUN round trip here takes well under a millisecond; a generous bound still tells it from
  // the 2 s that waiting out unanswered retransmissions took.
  EXPECT_LT(answer_time, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(answer_time).count() << " ms";

  const auto reflexive = server_reflexive_candidates(*answer);
  ASSERT_EQ(reflexive.size(), 1u) << *answer;
  EXPECT_EQ(reflexive[0].ip, kNatOutsideIp);
  EXPECT_EQ(reflexive[0].base_ip, kHostIp);
  EXPECT_NE(answer->find(fmt::format(" {} {} typ host", kHostIp, reflexive[0].base_port)), std::string::npos)
      << "the base is not a host candidate: " << *answer;

  ASSERT_EQ(viewer.apply_answer(*answer), "");
  ASSERT_TRUE(peer.wait_states([](auto& s) { return !s.empty() && s.back() == PeerConnectionState::Connected; }, 30s))
      << *answer;
  H264TestEncoder encoder(320, 240, 30);
  nlohmann::json stats;
  stream_until(peer, encoder, [&] { return (stats = viewer.stats()).value("framesDecoded", 0) >= 30; }, 30s);
  EXPECT_GE(stats.value("framesDecoded", 0), 30) << stats.dump();
  // The browser's media comes from the announced candidate, not from an address it only learned
  // from the host's checks.
  EXPECT_EQ(stats.value("remoteType", ""), "srflx") << stats.dump();
  EXPECT_EQ(stats.value("remoteAddress", ""), kNatOutsideIp) << stats.dump();
  EXPECT_EQ(stats.value("remotePort", 0), reflexive[0].port) << stats.dump();
}

}  // namespace
}  // namespace vt::test
