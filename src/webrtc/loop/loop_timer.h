// A one-shot timer with microsecond precision on a GLib main context (a timerfd: GLib's own
// timeouts round up to whole milliseconds, too coarse for pacing; they serve only when no
// descriptor is left). It runs its callback on the context's thread; it owns no thread and no
// lifetime besides its own source.
#pragma once

#include <chrono>
#include <functional>

#include <glib.h>

namespace vt::webrtc {

class LoopTimer {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timerfd

  LoopTimer(GMainContext* context, std::function<void()> fire);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Any thread. Fires once at `at` (at once if it has passed); replaces an earlier arming.
  void arm(Clock::time_point at);
  void disarm();

 private:
  GSource* source_ = nullptr;
  int fd_ = -1;
};

}  // namespace vt::webrtc
