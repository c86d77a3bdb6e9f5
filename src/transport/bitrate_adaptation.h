// The loss-based step rule by which each viewer's feedback adapts its own target bitrate, and the
// publication of the minimum over all viewers as the encoder's target.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "transport/transport_state.h"

namespace vt::transport {

inline constexpr std::uint32_t kMinimumBitrateFloor = 1'000'000;

// Cut hard on heavy loss (x0.7 above 10 %), gently on moderate loss (x0.85 above 2 %), and raise by
// 5 % on every third consecutive clean report, always within [floor, max_bitrate].
class BitrateAdaptation {
 public:
  explicit BitrateAdaptation(std::uint32_t max_bitrate);

  // Applies one reception report block; returns the new current bitrate.
  std::uint32_t apply(std::uint8_t fraction_lost);

  std::uint32_t floor() const { return floor_; }
  std::uint32_t current() const { return current_; }

 private:
  std::uint32_t floor_;
  std::uint32_t ceiling_;
  std::uint32_t current_;
  std::uint32_t clean_streak_ = 0;
};

// A change of the encoder's target, in bits per second.
struct TargetChange {
  std::uint32_t old_target;
  std::uint32_t new_target;
};

// Records `current` as the viewer's bitrate and makes the minimum over all viewers the encoder's
// target; gives back the change when that moved the target.
std::optional<TargetChange> publish_viewer_bitrate(const std::string& viewer_id, std::uint32_t current,
                                                   ViewerBitrates& viewer_bitrates,
                                                   std::atomic<std::uint32_t>& target_bitrate,
                                                   std::uint32_t max_bitrate);

// "[transport] bitrate adapt (viewer={}): target {}kbps -> {}kbps (fraction_lost={:.1}%)", naming
// the viewer whose report block (with `fraction_lost`) moved the target.
std::string bitrate_adapt_line(const std::string& viewer_id, TargetChange change, std::uint8_t fraction_lost);

}  // namespace vt::transport
