/*
 * Checks the shared run-state holders. A new stream status, stop flag and target slot start empty,
 * and the slot keeps only the last target written to it. A Guarded value whose holder was left by
 * an exception stays marked abandoned. After that, lock() still hands the value out with the mark
 * visible, and lock_or_abort() throws AbandonedLockError. A lock taken and released inside a
 * destructor during unwinding leaves no mark.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "run_control.h"

namespace vt {
namespace {

TEST(StreamStatus, StartsWithTheInitialValues) {
  auto status = new_stream_status();
  auto s = status->lock();
  EXPECT_FALSE(s.abandoned());
  EXPECT_FALSE(s->running);
  EXPECT_EQ(s->room_code, "");
  EXPECT_EQ(s->viewer_url, "");
  EXPECT_EQ(s->measured_fps, 0.0);
  EXPECT_EQ(s->width, 0u);
  EXPECT_EQ(s->height, 0u);
  EXPECT_EQ(s->current_bitrate_bps, 0u);
  EXPECT_FALSE(s->port_forward);
  EXPECT_FALSE(s->switch_error);
  EXPECT_FALSE(s->error);
  EXPECT_FALSE(new_stop_flag()->load());
  EXPECT_FALSE(*new_pending_target_slot()->lock());
}

TEST(PendingTargetSlot, LastRequestWinsAndTakingEmptiesIt) {
  auto slot = new_pending_target_slot();
  *slot->lock() = CaptureTarget{MonitorTarget{0, 1}};
  *slot->lock() = CaptureTarget{WindowTarget{-42}};
  // Exchanging under one lock reads and clears in a single step, so a request can be taken only
  // once.
  std::optional<CaptureTarget> taken = std::exchange(*slot->lock(), std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<WindowTarget>(*taken).hwnd, -42);
  EXPECT_FALSE(*slot->lock());
}

TEST(AbandonedLock, AHolderLeftByAnExceptionMarksTheValueForGood) {
  auto status = new_stream_status();
  // The thread is joined before the main thread locks, so the mark is already set when it looks.
  std::thread([&] {
    try {
      auto s = status->lock();
      s->running = true;
      throw std::runtime_error("holder aborted");
    } catch (const std::exception&) {
    }
  }).join();

  // Skip sites see the mark and leave the value alone; abort sites throw.
  auto s = status->lock();
  EXPECT_TRUE(s.abandoned());
  // The write made before the throw remains, so marking does not roll the value back.
  EXPECT_TRUE(s->running);
  auto moved = std::move(s);  // moving keeps the mark
  EXPECT_TRUE(moved.abandoned());
}

TEST(AbandonedLock, AbortSitesThrowAndANormalReleaseNeverMarks) {
  auto slot = new_pending_target_slot();
  { auto l = slot->lock_or_abort(); }
  EXPECT_FALSE(slot->abandoned());
  try {
    auto l = slot->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(slot->abandoned());
  // The throw does not clear the mark, as the next check shows.
  EXPECT_THROW((void)slot->lock_or_abort(), AbandonedLockError);
  EXPECT_TRUE(slot->abandoned());
}

TEST(AbandonedLock, ALockTakenDuringUnwindingIsNotBlamedForIt) {
  auto status = new_stream_status();
  struct WritesWhileUnwinding {
    Guarded<StreamStatus>& g;
    ~WritesWhileUnwinding() {
      auto s = g.lock();  // taken and released during unwinding, not left by it
      s->running = false;
    }
  };
  try {
    WritesWhileUnwinding w{*status};
    throw 1;
  } catch (int) {
  }
  // Only a lock whose own scope the exception leaves sets the mark. The destructor of w takes its
  // lock after the throw has begun and releases it normally.
  EXPECT_FALSE(status->abandoned());
}

}  // namespace
}  // namespace vt
