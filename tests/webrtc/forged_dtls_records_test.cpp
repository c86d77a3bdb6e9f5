// A connected real Chromium viewer keeps watching while someone on its network sends DTLS records
// that do not authenticate, with the viewer's own address and port as source.
#include <gtest/gtest.h>

#include <regex>

#include "chromium_lan.h"
#include "chromium_viewer.h"
#include "spoofed_udp.h"

namespace vt::test {
namespace {

using webrtc::PeerConnectionState;
using Bytes = std::vector<std::uint8_t>;

Bytes filler(std::size_t length, std::uint8_t seed) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 37);
  return out;
}

// A DTLS record: type, version, epoch, 48-bit sequence number, length, body. `length` overrides the
// length field when given.
Bytes record(std::uint8_t type, std::uint16_t version, std::uint16_t epoch, const Bytes& body,
             std::optional<std::uint16_t> length = std::nullopt) {
  const std::uint16_t declared = length.value_or(static_cast<std::uint16_t>(body.size()));
  Bytes out = {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
               static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 0, 0x40, 0x01,
               static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes first_bytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

struct Forged {
  std::string what;
  Bytes datagram;
};

std::vector<Forged> forged_datagrams() {
  constexpr std::uint16_t kDtls12 = 0xfefd;
  const Bytes fatal_alert = {2, 40};  // level fatal, handshake_failure
  std::vector<Forged> all = {
      {"epoch-1 alert of 2 bytes", record(21, kDtls12, 1, fatal_alert)},
      {"epoch-1 alert of 23 bytes", record(21, kDtls12, 1, filler(23, 1))},
      {"plaintext fatal alert in epoch 0", record(21, kDtls12, 0, fatal_alert)},
      {"handshake garbage in epoch 0", record(22, kDtls12, 0, filler(60, 2))},
      {"epoch 2", record(23, kDtls12, 2, filler(40, 3))},
      {"epoch 65535", record(21, kDtls12, 0xffff, filler(40, 4))},
      {"TLS version", record(23, 0x0303, 1, filler(40, 5))},
      {"DTLS 1.0 version", record(21, 0xfeff, 1, filler(40, 6))},
      {"truncated header, 1 byte", {22}},
      {"truncated header, 5 bytes", first_bytes(record(23, kDtls12, 1, {}), 5)},
      {"truncated header, 12 bytes", first_bytes(record(21, kDtls12, 1, {}), 12)},
      {"length 65535 with 30 bytes", record(23, kDtls12, 1, filler(30, 7), 0xffff)},
      {"length beyond any record, body present", record(23, kDtls12, 1, filler(1400, 8), 18433)},
      {"garbage record then a short alert", concat(record(23, kDtls12, 1, filler(40, 9)), record(21, kDtls12, 1, fatal_alert))},
  };
  // Garbage of every content type, long enough to reach decryption and too short to.
  for (std::uint8_t type : {20, 21, 22, 23, 24, 25, 63}) {
    for (std::size_t length : {0u, 8u, 24u, 64u}) {
      all.push_back({fmt::format("type {} with {} bytes", type, length), record(type, kDtls12, 1, filler(length, type))});
    }
  }
  return all;
}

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
