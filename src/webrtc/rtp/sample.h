// What a track is fed with: one encoded access unit and its timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vt::webrtc {

struct Sample {
  // One Annex-B access unit, shared between all tracks it is written to.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  // The frame interval: the pacer sends a frame out within it.
  std::chrono::nanoseconds duration{0};
  std::chrono::system_clock::time_point timestamp{};
  // When the picture was captured (monotonic clock); the RTP timestamp follows it at the codec's
  // clock (RFC 3550 5.1). Left empty, the instant the sample is written stands in for it.
  std::chrono::steady_clock::time_point captured_at{};
};

}  // namespace vt::webrtc
