// The GLib loop thread that serves ICE and DTLS: who stops it and who frees it must not matter.
#include "webrtc/glib_loop.h"

#include <gtest/gtest.h>

#include <future>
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

}  // namespace
}  // namespace vt::test
