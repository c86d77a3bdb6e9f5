// The bound on a gateway request: a call that answers in time is always reported as answered, one
// that overruns is reported at the bound, and its thread ending later (after the waiter, or even the
// runtime, is gone) harms nothing. The process keeps SIGPIPE's default action here, as a library
// user's would, so a write into a closed descriptor would end the test program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime.h"
#include "upnp/blocking_call.h"

namespace vt::upnp {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<Result<bool>> bounded(std::function<void()> work,
                                             std::chrono::milliseconds limit) {
  co_return co_await run_detached_with_limit(std::move(work), limit);
}

// Waits until `done` turns true; the calls that were given up go on in the background.
void wait_until(const std::atomic<bool>& done) {
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
}

TEST(RunDetachedWithLimit, ThreeHundredQuickCallsAreAllAnswered) {
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime);
  for (int call = 0; call < 300; ++call) {
    // A short sleep stands for the gateway's round trip: the call is still running when the
    // waiter starts to wait.
    std::function<void()> work = [call] { std::this_thread::sleep_for(std::chrono::microseconds(call % 7 * 300)); };
    auto answered = (*runtime)->block_on(bounded(std::move(work), 5000ms));
    ASSERT_TRUE(answered);
    ASSERT_TRUE(*answered) << "call " << call << " reported as unanswered";
  }
}

TEST(RunDetachedWithLimit, ACallThatOverrunsIsGivenUpAndEndsLaterHarmlessly) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> work = [done] {
    std::this_thread::sleep_for(400ms);
    *done = true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto answered = (*runtime)->block_on(bounded(std::move(work), 100ms));
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(*done);
  wait_until(*done);
  std::this_thread::sleep_for(50ms);  // the thread's last steps after the work
  // The runtime still serves the next call.
  std::function<void()> quick = [] {};
  auto next = (*runtime)->block_on(bounded(std::move(quick), 5000ms));
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

TEST(RunDetachedWithLimit, ACallThatOutlivesTheRuntimeEndsHarmlessly) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    std::function<void()> work = [done] {
      std::this_thread::sleep_for(300ms);
      *done = true;
    };
    auto answered = (*runtime)->block_on(bounded(std::move(work), 50ms));
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered);
  }
  wait_until(*done);
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace vt::upnp
