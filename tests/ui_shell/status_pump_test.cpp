/*
 * Tests the status pump's pure parts: the exact warning text, the rule that decides when the
 * capture warning applies, and collect_host_status. That function copies a run's shared status
 * into the payload sent to the page. The boundary table pins the rule: the warning needs a started
 * run, more than 5 s elapsed and a measured fps below 5, and NaN fps gives no warning. An
 * abandoned status lock must make collection throw rather than read the status.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "ui_shell/status_pump.h"

namespace vt::ui_shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StatusPump, WarningTextIsExact) {
  // string_view::size counts bytes, so each multi-byte character adds more than one to this total.
  EXPECT_EQ(kCaptureWarning.size(), 262u);
  EXPECT_NE(kCaptureWarning.find("limitations \xE2\x80\x94 try"), std::string_view::npos);
  EXPECT_NE(kCaptureWarning.find("can't"), std::string_view::npos);
}

TEST(StatusPump, WarningBoundaries) {
  // A fixed time point makes every case independent of the real clock.
  const Clock::time_point start{1000s};
  struct Case {
    std::optional<Clock::time_point> started;
    Clock::duration elapsed;
    double fps;
    bool warns;
  };
  // The pairs straddle each edge: 5 s gives no warning but 5 s plus 1 ns does, and 4.9 fps warns
  // while 5.0 does not.
  const Case cases[] = {
      {std::nullopt, 60s, 0.0, false},   // no run started, or stopped
      {start, 1s, 0.0, false},           // grace period
      {start, 5s, 0.0, false},           // exactly 5 s does not count
      {start, 5s + 1ns, 0.0, true},
      {start, 10s, 4.9, true},
      {start, 10s, 5.0, false},
      {start, 10s, 60.0, false},
      {start, 10s, std::nan(""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_warning_applies(c.started, start + c.elapsed, c.fps), c.warns)
        << "elapsed " << c.elapsed.count() << "ns fps " << c.fps;
}

TEST(StatusPump, SnapshotCopiesTheStatusAndDecidesTheWarning) {
  auto app = new_app_state(HostConfig{}, nullptr);
  const Clock::time_point start{50s};
  {
    auto state = app->lock();
    state->stream_started = start;
    auto status = state->status->lock();
    status->running = true;
    status->room_code = "ROOM";
    status->error = "capture failed";
    status->measured_fps = 2.0;
    status->port_forward = "198.51.100.4";
  }
  // At start plus 5 s the fps of 2.0 is already below 5, yet there is no warning because exactly 5
  // s is still grace. At plus 6 s the warning applies.
  HostStatusDto early = collect_host_status(*app, start + 5s);
  EXPECT_TRUE(early.running);
  EXPECT_EQ(early.room_code, "ROOM");
  EXPECT_EQ(early.error, "capture failed");
  EXPECT_EQ(early.port_forward, "198.51.100.4");
  EXPECT_EQ(early.capture_warning, std::nullopt);
  EXPECT_EQ(collect_host_status(*app, start + 6s).capture_warning, std::string(kCaptureWarning));
}

TEST(StatusPump, AbandonedStatusLockEndsThePump) {
  auto app = new_app_state(HostConfig{}, nullptr);
  try {
    // The guard is destroyed during unwinding. The test expects the lock to record that its holder
    // left by an exception.
    auto lock = app->lock()->status->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(collect_host_status(*app, Clock::now()), AbandonedLockError);
}

}  // namespace
}  // namespace vt::ui_shell
