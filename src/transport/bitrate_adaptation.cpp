/*
 * Implements loss-based bitrate adaptation for each viewer and publishes the minimum over all
 * viewers as the encoder target. BitrateAdaptation keeps current between a floor and a ceiling.
 * The floor is a quarter of the maximum, but never below 1 Mbps, and the ceiling is the maximum.
 * apply turns each report's 8-bit loss fraction into a multiplicative step. publish_viewer_bitrate
 * records a viewer's value under the ViewerBitrates lock and swaps the resulting minimum into the
 * atomic target. bitrate_adapt_line formats the log line for a target change.
 */
#include "transport/bitrate_adaptation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "peer_text.h"

namespace vt::transport {
namespace {

// current x factor in double precision, truncated toward zero and saturated to 32 bits.
std::uint32_t scaled(std::uint32_t current, double factor) {
  const double product = static_cast<double>(current) * factor;
  // The negated comparison also sends a NaN product to 0, along with zero and negative products.
  if (!(product > 0.0)) return 0;
  if (product >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(product);
}

// The fraction is a count out of 256. For example, 26 gives about 0.102 (a heavy cut), 25 gives
// about 0.098 and 6 gives about 0.023 (both moderate cuts), and 5 gives about 0.0195 (clean).
double loss_fraction(std::uint8_t fraction_lost) { return fraction_lost / 256.0; }

}  // namespace

BitrateAdaptation::BitrateAdaptation(std::uint32_t max_bitrate)
    : floor_(std::max(max_bitrate / 4, kMinimumBitrateFloor)),
      ceiling_(max_bitrate),
      current_(max_bitrate) {}

std::uint32_t BitrateAdaptation::apply(std::uint8_t fraction_lost) {
  const double f = loss_fraction(fraction_lost);
  std::uint32_t candidate = current_;
  // Any lossy report restarts the clean streak.
  if (f > 0.1) {
    clean_streak_ = 0;
    candidate = scaled(current_, 0.7);
  } else if (f > 0.02) {
    clean_streak_ = 0;
    candidate = scaled(current_, 0.85);
  } else if (++clean_streak_ == 3) {
    clean_streak_ = 0;
    candidate = scaled(current_, 1.05);
  }
  // Floor first, ceiling last: a configured bitrate below the floor's minimum keeps the ceiling.
  current_ = std::min(std::max(candidate, floor_), ceiling_);
  return current_;
}

std::optional<TargetChange> publish_viewer_bitrate(const std::string& viewer_id, std::uint32_t current,
                                                   ViewerBitrates& viewer_bitrates,
                                                   std::atomic<std::uint32_t>& target_bitrate,
                                                   std::uint32_t max_bitrate) {
  std::uint32_t target = 0;
  {
    auto bitrates = viewer_bitrates.lock();
    (*bitrates)[viewer_id] = current;
    // The minimum is taken while the lock is still held, so it reflects the value just recorded.
    target = min_bitrate_or(*bitrates, max_bitrate);
  }
  // exchange returns the value this call replaced. An unchanged target returns nothing, so it is
  // not logged.
  const std::uint32_t old = target_bitrate.exchange(target);
  if (old == target) return std::nullopt;
  return TargetChange{old, target};
}

std::string bitrate_adapt_line(const std::string& viewer_id, TargetChange change, std::uint8_t fraction_lost) {
  // Rates are shown in kbps by integer division: 2,150,000 shows as 2150.
  return fmt::format("[transport] bitrate adapt (viewer={}): target {}kbps -> {}kbps (fraction_lost={:.1f}%)",
                     peer_text(viewer_id), change.old_target / 1000, change.new_target / 1000,
                     loss_fraction(fraction_lost) * 100);
}

}  // namespace vt::transport
