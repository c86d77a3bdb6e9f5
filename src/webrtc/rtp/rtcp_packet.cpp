/*
 * Splits a decrypted compound RTCP datagram into typed packets. parse_compound checks each
 * packet's common header, length and padding, then hands the body to parse_body. parse_body turns
 * sender and receiver reports (with blocks from read_reports), NACK, PLI and FIR into their
 * structs, and anything else into Other. The first malformed packet fails the whole datagram.
 */
#include "webrtc/rtp/rtcp_packet.h"

#include "webrtc/wire/byte_io.h"

namespace vt::webrtc::rtcp {
namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;
constexpr std::uint8_t kPayloadFeedback = 206;

// Each block is 24 bytes and the size is checked before every block, so a count larger than the
// body fails instead of reading past it.
Result<std::vector<ReceptionReport>> read_reports(ByteReader& in, unsigned count) {
  std::vector<ReceptionReport> reports;
  reports.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    if (in.remaining() < 24) return fail("RTCP report block truncated");
    ReceptionReport r;
    r.ssrc = *in.u32();
    r.fraction_lost = *in.u8();
    std::uint32_t lost = *in.u24();
    r.total_lost = (lost & 0x800000) ? 0 : lost;  // a negative count means duplicates: no loss
    r.last_sequence_number = *in.u32();
    r.jitter = *in.u32();
    r.last_sender_report = *in.u32();
    r.delay = *in.u32();
    reports.push_back(r);
  }
  return reports;
}

// Parses the body of one packet (after its 4-byte header); `body` is exactly its length.
Result<Packet> parse_body(std::uint8_t type, std::uint8_t count, std::span<const std::uint8_t> body) {
  ByteReader in(body);
  switch (type) {
    case kSenderReport: {
      // The sender info is 24 bytes: SSRC 4, NTP time 8, RTP time 4, and packet and octet counts 4
      // each; the report blocks follow.
      if (in.remaining() < 24) return fail("RTCP sender report truncated");
      SenderReport sr;
      sr.ssrc = *in.u32();
      sr.ntp_time = *in.u64();
      sr.rtp_time = *in.u32();
      sr.packet_count = *in.u32();
      sr.octet_count = *in.u32();
      auto reports = read_reports(in, count);
      if (!reports) return fail(reports.error());
      sr.reports = std::move(*reports);
      return sr;
    }
    case kReceiverReport: {
      if (in.remaining() < 4) return fail("RTCP receiver report truncated");
      ReceiverReport rr;
      rr.ssrc = *in.u32();
      auto reports = read_reports(in, count);
      if (!reports) return fail(reports.error());
      rr.reports = std::move(*reports);
      return rr;
    }
    case kTransportFeedback:
      // In feedback packets the count field is the format: 1 is a generic NACK, and any other
      // format falls through to Other.
      if (count == 1) {
        if (in.remaining() < 8) return fail("RTCP NACK truncated");
        Nack nack;
        nack.sender_ssrc = *in.u32();
        // Each following 4-byte word is one pair; 1 to 3 trailing bytes are ignored.
        nack.media_ssrc = *in.u32();
        while (in.remaining() >= 4) nack.pairs.push_back({*in.u16(), *in.u16()});
        return nack;
      }
      break;
    case kPayloadFeedback:
      if (count == 1) {
        if (in.remaining() < 8) return fail("RTCP PLI truncated");
        PictureLossIndication pli;
        pli.sender_ssrc = *in.u32();
        pli.media_ssrc = *in.u32();
        return pli;
      }
      if (count == 4) {
        if (in.remaining() < 8) return fail("RTCP FIR truncated");
        FullIntraRequest fir;
        fir.sender_ssrc = *in.u32();
        in.u32();  // media source SSRC: unused in FIR (RFC 5104 4.3.1.2)
        // Each entry takes 8 bytes: SSRC, sequence number and 3 reserved bytes.
        while (in.remaining() >= 8) {
          FullIntraRequest::Entry entry;
          entry.ssrc = *in.u32();
          entry.sequence_number = *in.u8();
          in.skip(3);
          fir.entries.push_back(entry);
        }
        return fir;
      }
      break;
    default:
      break;
  }
  return Other{type, count};
}

}  // namespace

Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> data) {
  if (data.empty()) return fail("empty RTCP packet");
  std::vector<Packet> packets;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return fail("RTCP header truncated");
    const std::uint8_t first = data[pos];
    if ((first >> 6) != 2) return fail("RTCP version is not 2");
    const bool padding = (first & 0x20) != 0;
    const std::uint8_t count = first & 0x1f;
    const std::uint8_t type = data[pos + 1];
    // The length field counts 32-bit words minus one, header included: 6 gives 28 bytes. Every
    // packet therefore spans at least 4 bytes, and pos always advances.
    const std::size_t length = (std::size_t{get_u16(&data[pos + 2])} + 1) * 4;
    if (length > data.size() - pos) return fail("RTCP length runs past the datagram");
    std::size_t body_length = length - 4;
    if (padding) {
      // The last byte is the pad count. It must be non-zero and fit the body: 28 bytes with pad 4
      // leave a 20-byte body.
      const std::uint8_t pad = data[pos + length - 1];
      if (pad == 0 || pad > body_length) return fail("RTCP padding is invalid");
      body_length -= pad;
    }
    auto packet = parse_body(type, count, data.subspan(pos + 4, body_length));
    if (!packet) return fail(packet.error());
    packets.push_back(std::move(*packet));
    pos += length;
  }
  return packets;
}

}  // namespace vt::webrtc::rtcp
