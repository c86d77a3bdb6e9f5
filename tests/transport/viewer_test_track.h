// A viewer's video track as the peer set-up creates it, not bound to any connection.
#pragma once

#include <memory>

#include "transport/viewer_connection.h"
#include "webrtc/track_local_static_sample.h"

namespace vt::transport {

inline std::shared_ptr<webrtc::TrackLocalStaticSample> new_viewer_track() {
  return std::make_shared<webrtc::TrackLocalStaticSample>(
      webrtc::RtpCodecCapability{.mime_type = "video/H264", .clock_rate = 90000}, kVideoTrackId,
      kVideoStreamId);
}

}  // namespace vt::transport
