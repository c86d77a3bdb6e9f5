/*
 * Checks how H.264 access units in Annex B form are cut into RTP payloads: split_annex_b finds the
 * NAL units between start codes, and packetize_h264 sends each unit alone or as FU-A fragments,
 * drops delimiters and flags the last packet of the unit. The helpers build synthetic units and
 * streams, and packetize turns each callback into one Packet so the assertions can compare whole
 * byte strings.
 */
#include "webrtc/rtp/h264_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::webrtc {
namespace {

struct Packet {
  std::vector<std::uint8_t> bytes;
  bool marker;
};

std::vector<Packet> packetize(const std::vector<std::uint8_t>& au, std::size_t max_payload) {
  std::vector<Packet> out;
  packetize_h264(au, max_payload, [&](const H264Payload& p) {
    // A packet's bytes are the first prefix_length bytes of prefix followed by body, which is what
    // the tests compare with whole NAL units or with FU-A indicator, header and slice.
    Packet packet{{p.prefix.begin(), p.prefix.begin() + p.prefix_length}, p.last_of_access_unit};
    packet.bytes.insert(packet.bytes.end(), p.body.begin(), p.body.end());
    out.push_back(std::move(packet));
  });
  return out;
}

std::vector<std::uint8_t> nal(std::uint8_t header, std::size_t size) {
  std::vector<std::uint8_t> n(size);
  n[0] = header;
  // Fill bytes are zero only every 256 positions (first at i = 73, since 73 * 7 + 1 = 512) and
  // never twice in a row, so no start code forms inside a unit.
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(i * 7 + 1);  // no 00 00 01
  return n;
}

std::vector<std::uint8_t> annex_b(const std::vector<std::vector<std::uint8_t>>& nals, bool long_codes = true) {
  std::vector<std::uint8_t> out;
  for (const auto& n : nals) {
    // The extra leading zero turns the three-byte start code into the four-byte form.
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

TEST(H264Packetizer, SplitsAnnexBWithShortAndLongStartCodesAndTrailingZeros) {
  // The third unit follows five bytes, 00 00 00 00 01, and a zero trails the stream; neither may
  // end up inside a unit.
  std::vector<std::uint8_t> stream = {0x00, 0x00, 0x00, 0x01, 0x67, 0xAA, 0x00, 0x00, 0x01, 0x68, 0xBB, 0x00, 0x00,
                                      0x00, 0x00, 0x01, 0x65, 0xCC, 0xDD, 0x00};
  auto nals = split_annex_b(stream);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(nals[0].begin(), nals[0].end()), (std::vector<std::uint8_t>{0x67, 0xAA}));
  EXPECT_EQ(std::vector<std::uint8_t>(nals[1].begin(), nals[1].end()), (std::vector<std::uint8_t>{0x68, 0xBB}));
  EXPECT_EQ(std::vector<std::uint8_t>(nals[2].begin(), nals[2].end()), (std::vector<std::uint8_t>{0x65, 0xCC, 0xDD}));
  // Bytes with no start code yield no units, as does an empty stream.
  EXPECT_TRUE(split_annex_b(std::vector<std::uint8_t>{0x00, 0x00}).empty());
  EXPECT_TRUE(split_annex_b(std::vector<std::uint8_t>{}).empty());
}

TEST(H264Packetizer, SmallNalUnitsGoAloneWithTheMarkerOnTheLastAndDelimitersDropped) {
  auto au = annex_b({nal(0x09, 2), nal(0x67, 20), nal(0x68, 5), nal(0x65, 300)}, false);
  auto packets = packetize(au, 1200);
  // The access unit delimiter (type 9) produces no packet, so three are left.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].bytes, nal(0x67, 20));
  EXPECT_EQ(packets[1].bytes, nal(0x68, 5));
  EXPECT_EQ(packets[2].bytes, nal(0x65, 300));
  EXPECT_FALSE(packets[0].marker);
  EXPECT_FALSE(packets[1].marker);
  EXPECT_TRUE(packets[2].marker);
}

TEST(H264Packetizer, LargeNalUnitsBecomeFuAFragmentsThatReassemble) {
  struct Case {
    std::size_t nal_size;
    std::size_t expected_packets;
  };
  // At the limit a NAL unit still fits; one byte more needs FU-A. Fragments carry max - 2 bytes.
  for (Case c : {Case{1200, 1}, Case{1201, 2}, Case{2397, 2}, Case{2398, 3}, Case{10000, 9}}) {
    SCOPED_TRACE(c.nal_size);
    const auto original = nal(0x65, c.nal_size);  // NRI 3, IDR slice
    // The SPS always goes first as one packet, so the unit under test starts at packets[1].
    auto packets = packetize(annex_b({nal(0x67, 10), original}), 1200);
    ASSERT_EQ(packets.size(), 1 + c.expected_packets);
    for (const auto& p : packets) EXPECT_LE(p.bytes.size(), 1200u);
    if (c.expected_packets == 1) {
      EXPECT_EQ(packets[1].bytes, original);
      continue;
    }
    // The header byte is not carried in fragment bodies; rebuilding starts from it.
    std::vector<std::uint8_t> rebuilt = {0x65};
    for (std::size_t i = 1; i < packets.size(); ++i) {
      const auto& b = packets[i].bytes;
      const bool first = i == 1;
      const bool last = i + 1 == packets.size();
      // 0x65 has F 0 and NRI 3, so the indicator is 0x60 with type 28, FU-A.
      EXPECT_EQ(b[0], 0x60 | 28) << "FU indicator keeps F and NRI";
      EXPECT_EQ((b[1] & 0x80) != 0, first) << "start bit";
      EXPECT_EQ((b[1] & 0x40) != 0, last) << "end bit";
      EXPECT_EQ(b[1] & 0x1f, 5) << "original type";
      EXPECT_EQ(packets[i].marker, last);
      rebuilt.insert(rebuilt.end(), b.begin() + 2, b.end());
    }
    EXPECT_EQ(rebuilt, original);
  }
}

TEST(H264Packetizer, MarkerStaysOnTheLastSentPacketWhenTheUnitEndsWithADelimiter) {
  // The trailing delimiter is dropped, so the marker moves to the slice packet.
  auto packets = packetize(annex_b({nal(0x41, 50), nal(0x09, 2)}), 1200);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].marker);
}

}  // namespace
}  // namespace vt::webrtc
