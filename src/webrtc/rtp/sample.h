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
  // The frame interval; advances the RTP timestamp after this sample (at the codec's clock).
  std::chrono::nanoseconds duration{0};
  std::chrono::system_clock::time_point timestamp{};
};

}  // namespace vt::webrtc
