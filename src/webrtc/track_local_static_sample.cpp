#include "webrtc/track_local_static_sample.h"

namespace vt::webrtc {

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability capability, std::string id,
                                               std::string stream_id)
    : capability_(std::move(capability)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

void TrackLocalStaticSample::bind(std::shared_ptr<MediaSender> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

Status TrackLocalStaticSample::write_sample(const Sample&) { return {}; }

}  // namespace vt::webrtc
