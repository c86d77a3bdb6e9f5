#include "webrtc/rtp/media_arrival_check.h"

namespace vt::webrtc {

void MediaArrivalCheck::sent(std::uint16_t sequence, Clock::time_point now) {
  last_sent_ = last_sent_ ? *last_sent_ + static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(*last_sent_))
                          : std::int64_t{sequence};
  if (!first_sent_) first_sent_ = last_sent_;
  if (!unacknowledged_since_) {
    unacknowledged_since_ = now;
    overdue_ = false;
  }
}

std::int64_t MediaArrivalCheck::step_of_uncounted_wrap(std::uint32_t extended_highest) const {
  const bool no_wraps_counted = (extended_highest >> 16) == 0 && (acknowledged_report_ >> 16) == 0;
  if (!no_wraps_counted) return 0;
  return static_cast<std::uint16_t>(extended_highest - acknowledged_report_);
}

std::optional<std::int64_t> MediaArrivalCheck::covered_by(std::uint32_t extended_highest) const {
  std::int64_t covered = 0;
  if (acknowledged_) {
    // The peer's count runs on from the report that set acknowledged_; the signed step keeps
    // following it past its own 32-bit wrap.
    const auto step = static_cast<std::int32_t>(extended_highest - acknowledged_report_);
    covered = *acknowledged_ + (step > 0 ? step : step_of_uncounted_wrap(extended_highest));
  } else {
    // Not learned yet: only the low 16 bits are ours, read as the packet at or below the last one
    // sent (a peer's report covers what arrived a round trip ago, far less than a wrap).
    const auto behind = static_cast<std::uint16_t>(static_cast<std::uint16_t>(*last_sent_) -
                                                   static_cast<std::uint16_t>(extended_highest));
    covered = *last_sent_ - behind;
  }
  if (covered < *first_sent_ || covered > *last_sent_) return std::nullopt;
  return covered;
}

void MediaArrivalCheck::reported(std::uint32_t extended_highest, Clock::time_point now) {
  if (!last_sent_) return;
  const auto covered = covered_by(extended_highest);
  if (covered && (!acknowledged_ || *covered > *acknowledged_)) {
    acknowledged_ = *covered;
    acknowledged_report_ = extended_highest;
    overdue_ = false;
    // Which of the packets after `covered` left when is not kept; they left by now at the latest,
    // which can only make the check later, never early.
    if (*covered >= *last_sent_)
      unacknowledged_since_.reset();
    else
      unacknowledged_since_ = now;
    return;
  }
  if (unacknowledged_since_ && now - *unacknowledged_since_ >= kReportLag) overdue_ = true;
}

std::optional<MediaArrivalCheck::Clock::duration> MediaArrivalCheck::stopped_for(Clock::time_point now) const {
  if (!overdue_ || !unacknowledged_since_) return std::nullopt;
  const auto silence = now - *unacknowledged_since_;
  if (silence < kSilence) return std::nullopt;
  return silence;
}

}  // namespace vt::webrtc
