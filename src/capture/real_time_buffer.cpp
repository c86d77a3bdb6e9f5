#include "capture/real_time_buffer.h"

#include <algorithm>

namespace vt::capture {

RealTimeBuffer::RealTimeBuffer(double size_bits, double bitrate_bps, double initial_share)
    : size_bits_(size_bits), bitrate_bps_(bitrate_bps), bits_(size_bits * initial_share) {}

double RealTimeBuffer::bits_at(Clock::time_point at) const {
  if (!last_at_ || at <= *last_at_) return bits_;
  const double seconds = std::chrono::duration<double>(at - *last_at_).count();
  return std::min(size_bits_, bits_ + seconds * bitrate_bps_);
}

// An oversized picture leaves the buffer below empty, as a receiver would be behind by that much.
void RealTimeBuffer::spend(Clock::time_point at, std::size_t bytes) {
  bits_ = bits_at(at) - 8.0 * static_cast<double>(bytes);
  if (!last_at_ || at > *last_at_) last_at_ = at;
}

void RealTimeBuffer::resize(double size_bits, double bitrate_bps) {
  size_bits_ = size_bits;
  bitrate_bps_ = bitrate_bps;
  bits_ = std::min(bits_, size_bits_);
}

}  // namespace vt::capture
