/*
 * Keeps a track's codec and ids and forwards each written sample to whichever MediaSender is
 * currently bound, with a mutex guarding the binding.
 */
#include "webrtc/track_local_static_sample.h"

#include "webrtc/rtp/media_sender.h"

namespace vt::webrtc {

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability capability, std::string id,
                                               std::string stream_id)
    : capability_(std::move(capability)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

void TrackLocalStaticSample::bind(std::shared_ptr<MediaSender> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

Status TrackLocalStaticSample::write_sample(const Sample& sample) {
  std::shared_ptr<MediaSender> sender;
  {
    std::lock_guard lock(mutex_);
    // The shared_ptr is copied under the lock, so send_sample runs outside it and the sender stays
    // alive even if bind replaces or clears it meanwhile.
    sender = sender_;
  }
  if (!sender) return {};  // not added to a negotiated connection yet
  return sender->send_sample(sample);
}

}  // namespace vt::webrtc
