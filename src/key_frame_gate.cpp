/*
 * Keeps the allowance as a lazily counted token bucket: allowance_ is the balance at counted_at_,
 * allowance_at adds the refill since then up to kJoinAllowance, and encoded writes the balance
 * back only for key frames that requests caused.
 */
#include "key_frame_gate.h"

#include <algorithm>

namespace vt {

// The last key frame is dated one floor back, so a first lost-picture request is served at once.
KeyFrameGate::KeyFrameGate(Clock::time_point start)
    : last_key_frame_(start - kFloor), counted_at_(start) {}

double KeyFrameGate::allowance_at(Clock::time_point now) const {
  const std::chrono::duration<double> refill = now - counted_at_;
  const std::chrono::duration<double> floor = kFloor;
  return std::min(kJoinAllowance, allowance_ + std::max(0.0, refill / floor));
}

bool KeyFrameGate::key_frame_due(Clock::time_point now) const {
  if (!request_waiting() || allowance_at(now) < 1) return false;
  return join_waiting_ || now - last_key_frame_ >= kFloor;
}

void KeyFrameGate::encoded(Clock::time_point now, bool key_frame, bool for_requests) {
  if (!key_frame) return;
  join_waiting_ = false;
  lost_picture_waiting_ = false;
  last_key_frame_ = now;
  if (!for_requests) return;
  allowance_ = allowance_at(now) - 1;
  counted_at_ = now;
}

}  // namespace vt
