/*
 * Checks the RTCP compound parser and the sender-report writer of the WebRTC layer. A hand-built,
 * browser-style compound must parse into five typed packets. Malformed or truncated input must
 * fail with a message instead of reading past the end. A written sender report with a CNAME must
 * come back intact through parse_compound. Each packet is one variant entry read with std::get, so
 * an unexpected alternative throws and fails the test.
 */
#include "webrtc/rtp/rtcp_packet.h"

#include <gtest/gtest.h>

#include "webrtc/rtp/rtcp_writer.h"

namespace vt::webrtc::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Narrows each value to one byte, so a value above 255 would wrap modulo 256; every literal here
// fits in a byte, and character literals such as 'R' add their character codes.
void append(Bytes& out, std::initializer_list<unsigned> bytes) {
  for (unsigned b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

// RR with one block (fraction lost 40), PLI, FIR, generic NACK, REMB: what a browser sends.
Bytes browser_compound() {
  Bytes b;
  append(b, {0x81, 201, 0, 7, 0, 0, 0, 1});                   // RR, 1 block, sender 1
  append(b, {0xA, 0xB, 0xC, 0xD, 40, 0, 0, 3, 0, 0, 0x10, 0,  // SSRC, fraction, lost 3, highest seq
             0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0});            // jitter, LSR, DLSR
  append(b, {0x81, 206, 0, 2, 0, 0, 0, 1, 0xA, 0xB, 0xC, 0xD});  // PLI
  append(b, {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0xA, 0xB, 0xC, 0xD, 7, 0, 0, 0});  // FIR seq 7
  append(b, {0x81, 205, 0, 3, 0, 0, 0, 1, 0xA, 0xB, 0xC, 0xD, 0x12, 0x34, 0x00, 0x05});  // NACK
  append(b, {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0, 0, 0});  // REMB
  return b;
}

TEST(RtcpParse, ReadsEveryPacketOfABrowserCompound) {
  auto packets = parse_compound(browser_compound());
  ASSERT_TRUE(packets) << packets.error().message();
  // The first two append calls together build the one receiver report, so the compound holds five
  // packets, not six.
  ASSERT_EQ(packets->size(), 5u);
  auto& rr = std::get<ReceiverReport>((*packets)[0]);
  ASSERT_EQ(rr.reports.size(), 1u);
  EXPECT_EQ(rr.reports[0].ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(rr.reports[0].fraction_lost, 40);
  EXPECT_EQ(rr.reports[0].total_lost, 3u);
  EXPECT_EQ(rr.reports[0].jitter, 9u);
  EXPECT_EQ(std::get<PictureLossIndication>((*packets)[1]).media_ssrc, 0x0A0B0C0Du);
  auto& fir = std::get<FullIntraRequest>((*packets)[2]);
  ASSERT_EQ(fir.entries.size(), 1u);
  EXPECT_EQ(fir.entries[0].sequence_number, 7);
  auto& nack = std::get<Nack>((*packets)[3]);
  ASSERT_EQ(nack.pairs.size(), 1u);
  EXPECT_EQ(nack.pairs[0].packet_id, 0x1234);
  EXPECT_EQ(nack.pairs[0].lost_packets, 5);
  // REMB has no typed alternative here: it comes back as Other, keeping the packet type and the
  // count/format field as read from its header.
  EXPECT_EQ(std::get<Other>((*packets)[4]).packet_type, 206);
  EXPECT_EQ(std::get<Other>((*packets)[4]).count_or_format, 15);
}

TEST(RtcpParse, RefusesMalformedInputWithoutReadingPastIt) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case must fail and carry a non-empty message; 'good then garbage' shows that a single
  // trailing byte after a complete packet is enough to refuse the whole compound.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", {0x80, 201, 0}},
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}},
      {"length past the end", {0x80, 201, 0, 5, 0, 0, 0, 1}},
      {"report block missing", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"zero padding", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding larger than body", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
      {"PLI without SSRCs", {0x81, 206, 0, 0}},
      {"sender report cut", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"good then garbage", {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_compound(c.bytes);
    EXPECT_FALSE(parsed) << c.name;
    // Guarded so that a case which wrongly parses does not also call error() on a success value.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message().empty()) << c.name;
    }
  }
  // Every truncation of a valid compound ends in an error or in fewer packets; never a crash.
  const Bytes full = browser_compound();
  // Cuts at every length from 0 to one byte short of the full compound; a cut that ends on a
  // packet boundary may still parse, but then only as a shorter list, so the check is fewer than
  // five packets rather than failure.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto parsed = parse_compound(cut);
    if (parsed) {
      EXPECT_LT(parsed->size(), 5u);
    }
  }
}

TEST(RtcpWrite, SenderReportWithCnameParsesBack) {
  SenderInfo info{0x11223344, 0xE000000180000000ULL, 90000, 12, 3456};
  Bytes bytes = write_sender_report(info, "abcdefghij");
  // RTCP packets are whole 32-bit words, so the written compound's size must be a multiple of 4.
  EXPECT_EQ(bytes.size() % 4, 0u);
  auto packets = parse_compound(bytes);
  ASSERT_TRUE(packets) << packets.error().message();
  // The writer emits two packets: the sender report, then a type 202 packet carrying the CNAME,
  // which the parser returns as Other.
  ASSERT_EQ(packets->size(), 2u);
  auto& sr = std::get<SenderReport>((*packets)[0]);
  EXPECT_EQ(sr.ssrc, info.ssrc);
  // The 64-bit NTP timestamp must come back bit for bit, both the seconds half and the fraction
  // half.
  EXPECT_EQ(sr.ntp_time, info.ntp_time);
  EXPECT_EQ(sr.rtp_time, 90000u);
  EXPECT_EQ(sr.packet_count, 12u);
  EXPECT_EQ(sr.octet_count, 3456u);
  EXPECT_EQ(std::get<Other>((*packets)[1]).packet_type, 202);
  // NTP: seconds since 1900 in the upper half.
  EXPECT_EQ(to_ntp(std::chrono::system_clock::time_point{}) >> 32, 2208988800ULL);
}

}  // namespace
}  // namespace vt::webrtc::rtcp
