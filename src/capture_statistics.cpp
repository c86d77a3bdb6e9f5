/*
 * Fills in the statistics window's own operations: restarting it, tracking the extremes of encoded
 * sizes, and turning the counters and duration totals, which the caller adds to directly, into a
 * rate and one report line.
 */
#include "capture_statistics.h"

#include <algorithm>

#include <fmt/format.h>

namespace vt {

// Assigning a fresh object also puts smallest_size back to its maximum sentinel.
void CaptureStatistics::restart(Clock::time_point now) { *this = CaptureStatistics{.window_start = now}; }

void CaptureStatistics::add_encoded_size(std::uint64_t bytes) {
  smallest_size = std::min(smallest_size, bytes);
  largest_size = std::max(largest_size, bytes);
}

double CaptureStatistics::measured_fps(Clock::duration elapsed) const {
  return frames / std::chrono::duration<double>(elapsed).count();
}

std::string CaptureStatistics::line(Clock::duration elapsed) const {
  // Averages over the frames, or over one when none was encoded, so that a window without
  // frames shows its whole wait.
  const double n = frames == 0 ? 1.0 : frames;
  const auto average_ms = [n](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / n;
  };
  // A smallest_size still at the sentinel means no size was added, and it is shown as 0.
  const std::uint64_t smallest = smallest_size == std::numeric_limits<std::uint64_t>::max() ? 0 : smallest_size;
  return fmt::format(
      "[capture] measured encode fps: {:.1f}  (avg: wait={:.2f}ms convert={:.2f}ms encode={:.2f}ms send={:.3f}ms)"
      "  frame size: min={} max={} avg={:.0f} bytes",
      measured_fps(elapsed), average_ms(wait_total), average_ms(convert_total), average_ms(encode_total),
      average_ms(send_total), smallest, largest_size, static_cast<double>(total_size) / n);
}

}  // namespace vt
