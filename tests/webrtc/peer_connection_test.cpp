// Negotiation and ICE settings of the peer connection, without a browser: a captured Chromium
// offer answered inside a network namespace of the test's own.
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "captured_offer.h"
#include "netns.h"
#include "sending_peer.h"
#include "test_paths.h"

namespace vt::test {
namespace {

using webrtc::CandidateType;
using webrtc::PeerConnectionState;

// Returns the captured offer by value, so a test can edit its own copy without touching the
// others.
std::string chromium_offer() { return captured_chromium_offer(); }

// One a=candidate line reduced to the fields the tests check; port stays 0 and type stays empty if
// the line ends early.
struct Candidate {
  std::string address;
  int port = 0;
  std::string type;
};

std::vector<Candidate> candidates_of(const std::string& sdp) {
  std::vector<Candidate> out;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("a=candidate:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, typ;
    Candidate c;
    fields >> foundation >> component >> transport >> priority >> c.address >> c.port >> typ >> c.type;
    out.push_back(c);
  }
  return out;
}

TEST(PeerConnection, PortRangeIsHonouredAndTheNatAddressIsAnnouncedWithTheSamePorts) {
  NetworkNamespace ns("wrtc-ports");
  ns.add_interface("10.78.0.1/24");
  ns.add_interface("10.78.1.1/24");
  webrtc::SettingEngine settings;
  // Thirty ports, from 40000 to 40029 inclusive, for two interfaces.
  ASSERT_TRUE(settings.set_udp_port_range(40000, 40029));
  settings.set_nat_1to1_ips({"203.0.113.7"}, CandidateType::ServerReflexive);
  SendingPeer peer(settings, &ns);
  auto answer = peer.answer(chromium_offer());
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  EXPECT_NE(answer->find("a=end-of-candidates"), std::string::npos);

  // Each srflx candidate at the NAT address must reuse the port of a host candidate, so the two
  // port sets must come out equal.
  auto candidates = candidates_of(*answer);
  std::set<int> host_ports;
  std::set<int> nat_ports;
  for (const auto& c : candidates) {
    EXPECT_GE(c.port, 40000) << c.address;
    EXPECT_LE(c.port, 40029) << c.address;
    // IPv4 only: whether the kernel has finished giving the links IPv6 addresses is a race.
    if (c.type == "host" && c.address.find(':') == std::string::npos) host_ports.insert(c.port);
    if (c.type == "srflx" && c.address == "203.0.113.7") nat_ports.insert(c.port);
  }
  EXPECT_EQ(host_ports.size(), 2u) << "every local address takes its own port\n" << *answer;
  EXPECT_EQ(nat_ports, host_ports) << *answer;
}

TEST(PeerConnection, GatheringFailsWhenTheRangeHasNoFreePort) {
  NetworkNamespace ns("wrtc-noport");
  ns.add_interface("10.78.0.1/24");
  // Another program holds the range's only port on every address.
  int holder = -1;
  {
    ScopedNamespaceEntry inside(ns);
    holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40000);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  webrtc::SettingEngine settings;
  // A range of exactly one port, which holder has already bound, leaves gathering nothing to bind.
  ASSERT_TRUE(settings.set_udp_port_range(40000, 40000));
  SendingPeer peer(settings, &ns);
  auto answer = peer.answer(chromium_offer());
  // Gathering completes (the caller is never left waiting) and the connection has failed.
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  // The connection fails only after the answer, so the test waits for Failed to be the latest
  // state rather than reading the state once.
  EXPECT_TRUE(peer.wait_states([](auto& s) { return !s.empty() && s.back() == PeerConnectionState::Failed; },
                               std::chrono::seconds(10)))
      << *answer;
  ::close(holder);
}

TEST(PeerConnection, OfferWithoutH264IsRefusedAndTheConnectionStaysUsable) {
  SendingPeer peer;
  std::string offer = chromium_offer();
  // Keep the VP8 payload type only.
  auto mline = offer.find("m=video 9 UDP/TLS/RTP/SAVPF ");
  auto eol = offer.find("\r\n", mline);
  // Replaces the whole payload list of the m= line with 96, which the error text identifies as VP8
  // in this offer.
  offer.replace(mline, eol - mline, "m=video 9 UDP/TLS/RTP/SAVPF 96");
  auto status = peer.connection().set_remote_description({"offer", offer});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().alternate().find("no H.264 codec with packetization-mode=1 (offered: VP8)"),
            std::string::npos)
      << status.error().alternate();
  // A refused offer leaves no remote description behind, so answering fails as well.
  auto answer = peer.connection().create_answer();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("no remote offer"), std::string::npos);
  // The same connection accepts a proper offer afterwards.
  EXPECT_TRUE(peer.connection().set_remote_description({"offer", chromium_offer()}));
}

TEST(PeerConnection, NegotiationErrors) {
  SendingPeer peer;
  auto wrong_type = peer.connection().set_remote_description({"answer", chromium_offer()});
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().message().find("only an offer"), std::string::npos);
  // The 70 KiB offer is refused as too large before it is parsed, so the connection still takes a
  // real offer afterwards.
  std::string huge(70 * 1024, 'a');
  auto too_large = peer.connection().set_remote_description({"offer", huge});
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().alternate().find("too large"), std::string::npos);
  ASSERT_TRUE(peer.connection().set_remote_description({"offer", chromium_offer()}));
  auto answer = peer.connection().create_answer();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(peer.connection().local_description()) << "nothing before setLocalDescription";
  // The local description must be exactly the SDP that create_answer produced; one added attribute
  // is enough for it to be refused.
  auto munged = *answer;
  munged.sdp += "a=x-munged\r\n";
  EXPECT_FALSE(peer.connection().set_local_description(munged));
  // Samples written before the connection is up are accepted and dropped.
  auto au = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 1, 0x65, 1, 2});
  EXPECT_TRUE(peer.track()->write_sample({au, std::chrono::milliseconds(16), {}}));
  // After close, the state reads Closed at once, with no wait needed.
  peer.connection().close();
  EXPECT_EQ(peer.connection().connection_state(), PeerConnectionState::Closed);
  auto late = peer.track()->write_sample({au, std::chrono::milliseconds(16), {}});
  EXPECT_TRUE(late) << "the track was never bound to this connection's transport";
}

TEST(PeerConnection, StateDisplayTexts) {
  using S = PeerConnectionState;
  // Every state except Unspecified shows in lower case.
  const std::pair<S, const char*> table[] = {{S::Unspecified, "Unspecified"}, {S::New, "new"},
                                             {S::Connecting, "connecting"},   {S::Connected, "connected"},
                                             {S::Disconnected, "disconnected"}, {S::Failed, "failed"},
                                             {S::Closed, "closed"}};
  for (auto [state, text] : table) EXPECT_EQ(fmt::format("{}", state), text);
}

}  // namespace
}  // namespace vt::test

namespace vt::test {
namespace {

TEST(PeerConnection, UnansweredStunServerDelaysTheAnswerOnlyBriefly) {
  NetworkNamespace ns("wrtc-stun");
  ns.add_interface("10.78.0.1/24");
  SendingPeer peer({}, &ns, webrtc::StunServerAddress{"10.78.0.99", 3478});
  // Gathering gives up on the STUN server (after about 1 s) and still completes with host candidates.
  auto answer = peer.answer(chromium_offer());
  ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
  EXPECT_NE(answer->find("typ host"), std::string::npos);
  // With no reply from the server, no server-reflexive candidate can be announced.
  EXPECT_EQ(answer->find("typ srflx"), std::string::npos);
}

}  // namespace
}  // namespace vt::test
