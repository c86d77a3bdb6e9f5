// The time between two pictures at a frame rate: what the capture loop paces by and stamps on
// every sample, and what the encoder's budget counts as one picture's time.
#pragma once

#include <chrono>
#include <cstdint>

namespace vt::capture {

// 1/fps seconds, rounded to the nearest nanosecond; fps must be at least 1.
inline std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
  return std::chrono::nanoseconds((1'000'000'000ull + fps / 2) / fps);
}

}  // namespace vt::capture
