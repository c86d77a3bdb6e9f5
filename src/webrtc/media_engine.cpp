/*
 * Checks and stores the codecs and header extensions a connection may negotiate; feedback and
 * extension calls for a kind other than video do nothing.
 */
#include "webrtc/media_engine.h"

#include <algorithm>
#include <strings.h>

namespace vt::webrtc {

Status MediaEngine::register_codec(RtpCodecParameters codec, CodecKind kind) {
  // The MIME type is compared without regard to case, so "video/h264" passes too.
  if (kind != CodecKind::Video || strcasecmp(codec.capability.mime_type.c_str(), "video/H264") != 0) {
    return fail(fmt::format("codec {} is not supported (only video/H264)", codec.capability.mime_type));
  }
  if (codec.capability.clock_rate != 90000) {
    return fail(fmt::format("H264 needs a clock rate of 90000, not {}", codec.capability.clock_rate));
  }
  if (codec.payload_type < 96 || codec.payload_type > 127) {
    return fail(fmt::format("payload type {} is outside the dynamic range 96..127", codec.payload_type));
  }
  video_codecs_.push_back(std::move(codec));
  return {};
}

void MediaEngine::add_feedback(const RtcpFeedback& feedback, CodecKind kind) {
  if (kind != CodecKind::Video) return;
  for (auto& codec : video_codecs_) {
    auto& list = codec.capability.rtcp_feedback;
    // Only codecs present now get the entry; a codec registered later starts with just its own
    // list.
    if (std::find(list.begin(), list.end(), feedback) == list.end()) list.push_back(feedback);
  }
}

void MediaEngine::register_header_extension(std::string uri, CodecKind kind) {
  if (kind != CodecKind::Video) return;
  // A repeated URI is kept once.
  if (std::find(video_extensions_.begin(), video_extensions_.end(), uri) == video_extensions_.end()) {
    video_extensions_.push_back(std::move(uri));
  }
}

}  // namespace vt::webrtc
