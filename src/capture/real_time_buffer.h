// The receiver's coded-picture buffer as real time fills it: a leaky bucket of the stream's
// buffer size that refills at the bitrate for the time that really passed between pictures, and
// empties by each picture's size, so that it tells what a pause really gave back whatever the
// frame rate. Pure logic: the caller passes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vt::capture {

class RealTimeBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // A buffer of `size_bits` refilled at `bitrate_bps`, `initial_share` of it full before the
  // first picture.
  RealTimeBuffer(double size_bits, double bitrate_bps, double initial_share);

  // What the buffer holds at `at`, before the picture captured then: below 0 while a picture
  // larger than the buffer held is still being paid for.
  double bits_at(Clock::time_point at) const;

  // A picture of `bytes` captured at `at` has been sent.
  void spend(Clock::time_point at, std::size_t bytes);

  // A new bitrate and buffer size from now on; what the buffer holds stays, up to its new size.
  void resize(double size_bits, double bitrate_bps);

 private:
  double size_bits_;
  double bitrate_bps_;
  double bits_;
  std::optional<Clock::time_point> last_at_;
};

}  // namespace vt::capture
