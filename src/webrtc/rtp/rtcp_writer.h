// RTCP that the sender writes: a sender report followed by an SDES CNAME chunk (RFC 3550 6.4.1,
// 6.5) as one compound packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vt::webrtc::rtcp {

struct SenderInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
};

// 64-bit NTP timestamp (seconds since 1900 in the upper half) of a wall-clock time.
std::uint64_t to_ntp(std::chrono::system_clock::time_point time);

std::vector<std::uint8_t> write_sender_report(const SenderInfo& info, std::string_view cname);

}  // namespace vt::webrtc::rtcp
