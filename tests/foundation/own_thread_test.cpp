// A run whose capture loop fails at once must report that failure, every time: the loop's thread can
// end before the code that started it has gone on, and the coroutine is then resumed on another
// worker while the starter is still running.
#include <gtest/gtest.h>

#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>

#include "own_thread.h"
#include "runtime.h"

namespace vt {
namespace {

constexpr int kAttempts = 2000;

struct InstantOutcome {
  const char* name;
  std::function<Status()> work;
  std::string expected_error;  // empty: success
};

void PrintTo(const InstantOutcome& outcome, std::ostream* os) { *os << outcome.name; }

class RunOnOwnThread : public ::testing::TestWithParam<InstantOutcome> {};

TEST_P(RunOnOwnThread, AWorkThatEndsAtOnceAlwaysHandsBackItsOwnOutcome) {
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::function<Status()> work = GetParam().work;
    Status result = (*runtime)->block_on(run_on_own_thread(std::move(work)));
    if (GetParam().expected_error.empty()) {
      ASSERT_TRUE(result) << "attempt " << attempt << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << "attempt " << attempt;
      ASSERT_EQ(result.error().message(), GetParam().expected_error) << "attempt " << attempt;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunOnOwnThread,
    ::testing::Values(
        InstantOutcome{"Error", [] { return Status(fail("no such window")); }, "no such window"},
        InstantOutcome{"Success", [] { return Status(); }, ""},
        InstantOutcome{"Exception",
                       []() -> Status { throw std::runtime_error("capture thread blew up"); },
                       "task aborted: capture thread blew up"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunOnOwnThreadSlow, WaitsForAWorkThatTakesItsTime) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  std::function<Status()> work = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Status(fail("gave up after a while"));
  };
  Status result = (*runtime)->block_on(run_on_own_thread(std::move(work)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "gave up after a while");
}

}  // namespace
}  // namespace vt
