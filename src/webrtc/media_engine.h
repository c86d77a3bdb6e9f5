// The codecs and RTP header extensions one peer connection may negotiate. The engine starts empty:
// only what is registered is ever offered to or accepted from a peer.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "webrtc/rtp_codec.h"

namespace vt::webrtc {

// The transport-wide sequence number extension (draft-holmer-rmcat-transport-wide-cc-extensions).
inline constexpr const char* kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The playout delay limits extension: the sender bounds the delay a receiver adds before it shows
// a picture. The stack uses it whenever it is offered (see rtp/header_extensions.h).
inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

class MediaEngine {
 public:
  // Registers a codec. Only H.264 video (clock rate 90000) can be sent by this stack; anything
  // else is refused with an error, as is a payload type outside the dynamic range 96..127.
  Status register_codec(RtpCodecParameters codec, CodecKind kind);
  // Adds an RTCP feedback entry to every registered codec of the kind (no duplicates).
  void add_feedback(const RtcpFeedback& feedback, CodecKind kind);
  // Marks an RTP header extension as supported; it is used when the offer carries it too.
  void register_header_extension(std::string uri, CodecKind kind);

  const std::vector<RtpCodecParameters>& video_codecs() const { return video_codecs_; }
  const std::vector<std::string>& video_header_extensions() const { return video_extensions_; }

 private:
  std::vector<RtpCodecParameters> video_codecs_;
  std::vector<std::string> video_extensions_;
};

}  // namespace vt::webrtc
