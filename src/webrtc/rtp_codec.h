// Codec descriptions as registered with the media engine and negotiated in SDP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::webrtc {

enum class CodecKind { Audio, Video };

// One a=rtcp-fb entry: type ("nack", "ccm", "goog-remb", "transport-cc") and optional parameter.
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecCapability {
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
};

struct RtpCodecParameters {
  RtpCodecCapability capability;
  std::uint8_t payload_type = 0;
  std::string stats_id;
};

}  // namespace vt::webrtc
