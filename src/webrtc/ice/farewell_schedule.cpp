/*
 * All three times start at the end; on_peer_heard advances them, and over_at derives the deadline
 * from them.
 */
#include "webrtc/ice/farewell_schedule.h"

#include <algorithm>

namespace vt::webrtc {

FarewellSchedule::FarewellSchedule(Clock::time_point ended_at)
    : ended_at_(ended_at), last_sent_(ended_at), last_heard_(ended_at) {}

bool FarewellSchedule::on_peer_heard(Clock::time_point now) {
  if (over(now)) return false;
  last_heard_ = now;
  if (now - last_sent_ < kRepeatEvery) return false;
  last_sent_ = now;
  ++repeats_;
  return true;
}

FarewellSchedule::Clock::time_point FarewellSchedule::over_at() const {
  if (repeats_ >= kMostRepeats) return last_sent_;
  // For example, ended at 0 s and last heard at 12 s gives over at min(30 s, 17 s) = 17 s.
  return std::min(ended_at_ + kTellFor, last_heard_ + kQuietBeforeForgetting);
}

}  // namespace vt::webrtc
