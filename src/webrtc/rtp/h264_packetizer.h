// H.264 RTP payloads (RFC 6184, packetization-mode=1) from one Annex-B access unit: a NAL unit
// that fits goes as one packet; a larger one as FU-A fragments. Access unit delimiters are
// dropped. The bytes are not copied here: each payload is a short prefix plus a view of the
// access unit, which the sender copies once into its packet buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vt::webrtc {

// Largest RTP payload: with the RTP header (12 bytes), the largest header extension block (12) and
// the largest SRTP tag (16) a packet is 1232 bytes, which with UDP and IPv6 headers fills the 1280
// bytes that every IPv6 path carries.
inline constexpr std::size_t kMaxH264Payload = 1192;

struct H264Payload {
  std::array<std::uint8_t, 2> prefix{};  // FU indicator and FU header, for FU-A fragments
  std::uint8_t prefix_length = 0;
  std::span<const std::uint8_t> body;
  bool last_of_access_unit = false;  // the RTP marker bit
  std::size_t size() const { return prefix_length + body.size(); }
};

// The NAL units of an Annex-B stream (start codes 00 00 01 or 00 00 00 01), without start codes
// and trailing zero bytes; bytes before the first start code are ignored.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

// Calls emit(const H264Payload&) for every RTP payload of the access unit, in order.
template <class Emit>
void packetize_h264(std::span<const std::uint8_t> access_unit, std::size_t max_payload, Emit&& emit) {
  auto nals = split_annex_b(access_unit);
  // Find the last NAL that will be sent, to place the marker bit.
  std::size_t last = nals.size();
  for (std::size_t i = nals.size(); i-- > 0;) {
    if ((nals[i][0] & 0x1f) != 9) {
      last = i;
      break;
    }
  }
  for (std::size_t i = 0; i < nals.size(); ++i) {
    auto nal = nals[i];
    const std::uint8_t header = nal[0];
    if ((header & 0x1f) == 9) continue;  // access unit delimiter
    const bool last_nal = i == last;
    if (nal.size() <= max_payload) {
      H264Payload p;
      p.body = nal;
      p.last_of_access_unit = last_nal;
      emit(p);
      continue;
    }
    const std::size_t fragment = max_payload - 2;
    auto rest = nal.subspan(1);  // the NAL header travels in the FU indicator and header
    bool first = true;
    while (!rest.empty()) {
      const std::size_t n = rest.size() < fragment ? rest.size() : fragment;
      const bool end = n == rest.size();
      H264Payload p;
      p.prefix[0] = static_cast<std::uint8_t>((header & 0xe0) | 28);
      p.prefix[1] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | (header & 0x1f));
      p.prefix_length = 2;
      p.body = rest.first(n);
      p.last_of_access_unit = last_nal && end;
      emit(p);
      rest = rest.subspan(n);
      first = false;
    }
  }
}

}  // namespace vt::webrtc
