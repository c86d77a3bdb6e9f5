// The GLib loop thread that serves ICE and DTLS: who stops it and who frees it must not matter.
#include "webrtc/loop/glib_loop.h"
#include "webrtc/loop/shared_glib_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <thread>

namespace vt::test {
namespace {

using webrtc::GlibLoop;

// A connection closed from its own callback stops the loop on the loop's thread; its owner may free
// the loop object right after, while the thread is still leaving the loop.
TEST(GlibLoop, StoppedFromItsOwnThreadAndFreedAtOnceByItsOwner) {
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
  }
  // Let the last detached thread finish under the sanitizer's eyes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
