// What the viewers' feedback tells the encoder: requests for a key frame and the target bitrate.
// The capture loop needs only this of a run's transport state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vt::transport {

struct EncoderSteering {
  // A viewer joined: raised when its track is registered and when its connection comes up. Taken
  // (set false) by the encoder on a picture that no rule of its own makes a key frame.
  std::shared_ptr<std::atomic<bool>> keyframe_request;
  // A viewer lost pictures: raised by its picture-loss and full-intra requests. Taken on every
  // picture; the encoder answers these at most once per key-frame floor (see KeyFrameGate).
  std::shared_ptr<std::atomic<bool>> lost_picture_request;
  std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;  // bits per second
};

}  // namespace vt::transport
