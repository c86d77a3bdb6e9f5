// The GLib loop thread that serves ICE and DTLS: who stops it and who frees it must not matter.
#include "webrtc/loop/glib_loop.h"
#include "webrtc/loop/shared_glib_loop.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "process_counts.h"

namespace vt::test {
namespace {

using webrtc::GlibLoop;

// Waits until the process runs `count` threads; false when it still runs more after `timeout`.
bool threads_come_down_to(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (thread_count(::getpid()) > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // /proc has no event to wait on
  }
  return true;
}

// A connection closed from its own callback stops the loop on the loop's thread; its owner may free
// the loop object right after, while the thread is still leaving the loop. The thread must leave
// it all the same: stopping from inside quits the loop, it does not merely let go of the thread.
TEST(GlibLoop, StoppedFromItsOwnThreadAndFreedAtOnceByItsOwner) {
  GlibLoop().stop();  // whatever GLib starts once for itself is there before the count
  const int threads_before = thread_count(::getpid());
  for (int round = 0; round < 20; ++round) {
    auto loop = std::make_unique<GlibLoop>();
    std::promise<void> stopped;
    loop->invoke([&] {
      loop->stop();
      stopped.set_value();
      // The owner frees the object now; the thread leaves the loop afterwards.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    stopped.get_future().wait();
    loop.reset();
    ASSERT_TRUE(threads_come_down_to(threads_before, std::chrono::seconds(5))) << "round " << round;
  }
}

TEST(GlibLoop, StoppedFromAnotherThreadRunsWhatWasInvokedFirst) {
  auto loop = std::make_unique<GlibLoop>();
  bool ran = false;
  loop->invoke([&] { ran = true; });
  loop->stop();
  EXPECT_TRUE(ran);
  loop->stop();  // idempotent
}

TEST(SharedGlibLoop, ConnectionsSpreadEvenlyOverAFixedPool) {
  const std::size_t pool = webrtc::shared_glib_loop_count();
  ASSERT_GE(pool, 1u);
  std::vector<std::shared_ptr<webrtc::GlibLoop>> held;
  for (std::size_t i = 0; i < pool * 3; ++i) held.push_back(webrtc::shared_glib_loop());
  std::map<webrtc::GlibLoop*, int> users;
  for (const auto& loop : held) ++users[loop.get()];
  EXPECT_EQ(users.size(), pool) << "never more loops than the pool holds";
  for (const auto& [loop, count] : users) EXPECT_EQ(count, 3) << "each loop carries its share";
}

}  // namespace
}  // namespace vt::test
