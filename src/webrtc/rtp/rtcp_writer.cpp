/*
 * Builds the compound RTCP the sender emits. to_ntp converts wall-clock time for the report, and
 * write_sender_report writes a block-less sender report followed by one SDES CNAME chunk.
 */
#include "webrtc/rtp/rtcp_writer.h"

#include <algorithm>

#include "webrtc/wire/byte_io.h"

namespace vt::webrtc::rtcp {

std::uint64_t to_ntp(std::chrono::system_clock::time_point time) {
  constexpr std::uint64_t kUnixToNtp = 2208988800ULL;
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Times before the Unix epoch clamp to it.
  if (since_epoch < 0) since_epoch = 0;
  const auto ns = static_cast<std::uint64_t>(since_epoch);
  const std::uint64_t seconds = ns / 1'000'000'000ULL + kUnixToNtp;
  // Scales leftover nanoseconds to 2^-32 s units (500,000,000 gives 2^31); the shift stays below
  // 2^62.
  const std::uint64_t fraction = ((ns % 1'000'000'000ULL) << 32) / 1'000'000'000ULL;
  return seconds << 32 | fraction;
}

std::vector<std::uint8_t> write_sender_report(const SenderInfo& info, std::string_view cname) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  ByteWriter w(out);
  w.u8(0x80);  // V=2, no padding, no report blocks: we receive no media
  w.u8(200);
  // The 4-byte header plus 24 bytes of sender info make 28 bytes.
  w.u16(6);
  w.u32(info.ssrc);
  w.u64(info.ntp_time);
  w.u32(info.rtp_time);
  w.u32(info.packet_count);
  w.u32(info.octet_count);

  // The item length is one byte.
  const std::size_t cname_length = std::min<std::size_t>(cname.size(), 255);
  // chunk: SSRC, CNAME item (type, length, text), END item, padded to 32 bits
  const std::size_t chunk = 4 + 2 + cname_length + 1;
  const std::size_t padded = (chunk + 3) / 4 * 4;
  w.u8(0x81);
  w.u8(202);
  w.u16(static_cast<std::uint16_t>(padded / 4));  // (4 + padded) / 4 - 1
  w.u32(info.ssrc);
  w.u8(1);
  w.u8(static_cast<std::uint8_t>(cname_length));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(cname_length));
  // A 16-byte CNAME gives chunk 23 and padded 24, so two zero bytes follow: END and one pad byte.
  out.resize(out.size() + (padded - chunk) + 1, 0);  // END item and padding
  return out;
}

}  // namespace vt::webrtc::rtcp
