#include "webrtc/loop/loop_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "tsan_annotations.h"

namespace vt::webrtc {
namespace {

// The callback lives in the source, so a dispatch that is running while the owner goes away on
// another thread still finds it; the timerfd closes when GLib drops its last reference.
struct TimerSource {
  GSource base;
  int fd;
  std::function<void()>* fire;
};

void fire_once_due(TimerSource* timer) {
  if (timer->fd < 0) {
    g_source_set_ready_time(&timer->base, -1);  // one-shot, as the timerfd
    (*timer->fire)();
    return;
  }
  std::uint64_t expirations = 0;
  if (::read(timer->fd, &expirations, sizeof expirations) == sizeof expirations) (*timer->fire)();
}

// The source is made and armed on one thread and dispatched on the loop's: GLib orders these with
// futexes ThreadSanitizer cannot see, so the marks on the source say it for the tool.
gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  tsan_acquire(source);
  fire_once_due(reinterpret_cast<TimerSource*>(source));
  tsan_release(source);
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* source) {
  tsan_acquire(source);
  auto* timer = reinterpret_cast<TimerSource*>(source);
  delete timer->fire;
  if (timer->fd >= 0) ::close(timer->fd);
}

GSourceFuncs kFuncs = {nullptr, nullptr, dispatch, finalize, nullptr, nullptr};

void set_timer(int fd, const itimerspec& spec) { ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr); }

}  // namespace

LoopTimer::LoopTimer(GMainContext* context, std::function<void()> fire)
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  source_ = g_source_new(&kFuncs, sizeof(TimerSource));
  auto* timer = reinterpret_cast<TimerSource*>(source_);
  timer->fd = fd_;
  timer->fire = new std::function<void()>(std::move(fire));
  g_source_set_priority(source_, G_PRIORITY_HIGH);
  if (fd_ >= 0) g_source_add_unix_fd(source_, fd_, G_IO_IN);
  tsan_release(source_);
  g_source_attach(source_, context);
}

LoopTimer::~LoopTimer() {
  tsan_release(source_);
  disarm();
  g_source_destroy(source_);
  g_source_unref(source_);
}

void LoopTimer::arm(Clock::time_point at) {
  tsan_release(source_);  // what the caller set up for the firing happens before it
  const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  if (fd_ < 0) {  // no descriptor to spare: GLib's own clock (same monotonic base), whole milliseconds
    g_source_set_ready_time(source_, std::max<gint64>(0, since_boot / 1000));
    return;
  }
  itimerspec spec{};
  // Zero would disarm: a time already past is given as the earliest one.
  spec.it_value.tv_sec = since_boot > 0 ? since_boot / 1'000'000'000 : 0;
  spec.it_value.tv_nsec = since_boot > 0 ? since_boot % 1'000'000'000 : 1;
  set_timer(fd_, spec);
}

void LoopTimer::disarm() {
  if (fd_ < 0) {
    g_source_set_ready_time(source_, -1);
    return;
  }
  set_timer(fd_, itimerspec{});
}

}  // namespace vt::webrtc
