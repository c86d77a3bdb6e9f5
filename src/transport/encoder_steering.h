// What the viewers' feedback tells the encoder: a request for a key frame and the target bitrate.
// The capture loop needs only this of a run's transport state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vt::transport {

struct EncoderSteering {
  std::shared_ptr<std::atomic<bool>> keyframe_request;        // taken (set false) by the encoder
  std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate;  // bits per second
};

}  // namespace vt::transport
