// The capture loop's statistics window: what happened since the last statistics line.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace vt {

struct CaptureStatistics {
  using Clock = std::chrono::steady_clock;

  Clock::time_point window_start;
  std::uint32_t frames = 0;  // encoded in the window, sent or dropped
  Clock::duration wait_total{};
  Clock::duration convert_total{};
  Clock::duration encode_total{};
  Clock::duration send_total{};
  std::uint64_t smallest_size = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t largest_size = 0;
  std::uint64_t total_size = 0;

  // Starts a new window at `now` with everything else back to its initial value.
  void restart(Clock::time_point now);
  void add_encoded_size(std::uint64_t bytes);
  // Frames per second over `elapsed`.
  double measured_fps(Clock::duration elapsed) const;
  // The "[capture] measured encode fps: ..." line for a window that lasted `elapsed`.
  std::string line(Clock::duration elapsed) const;
};

}  // namespace vt
