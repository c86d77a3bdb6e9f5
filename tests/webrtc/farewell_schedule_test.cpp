// When an ended connection tells its still-sending peer again, and when it stops.
#include "webrtc/ice/farewell_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = FarewellSchedule::Clock;

// Worked cases show how the schedule ends. Being heard pushes the end to 5 s after the last
// hearing: 900 ms gives 5900 ms. The end never passes 30 s after the connection ended, so hearing
// every 4 s gives 7 repeats. The tenth repeat ends it at once: hearing every second ends at 10 s.
// Hearing after the end is ignored: 7 s comes after the 6 s end.
TEST(FarewellSchedule, RepeatsAtMostOnceASecondAndTenTimesWhileThePeerIsHeardAndForgetsIt) {
  // `repeats` counts the hearings for which on_peer_heard returned true. `over_at` is the expected
  // end, measured from the moment the connection ended.
  struct Case {
    const char* name;
    std::vector<Clock::duration> heard;  // since the end
    int repeats;
    Clock::duration over_at;  // since the end
  };
  const Case cases[] = {
      {"never heard again", {}, 0, 5s},
      {"heard within the first second", {200ms, 900ms}, 0, 5900ms},
      {"heard every 100 ms for 3 s", [] {
         std::vector<Clock::duration> v;
         for (int i = 1; i <= 30; ++i) v.push_back(i * 100ms);
         return v;
       }(),
       3, 8s},
      {"heard every second: told ten times", [] {
         std::vector<Clock::duration> v;
         for (int i = 1; i <= 60; ++i) v.push_back(i * 1s);
         return v;
       }(),
       FarewellSchedule::kMostRepeats, 10s},
      {"heard every 100 ms for a minute: told ten times", [] {
         std::vector<Clock::duration> v;
         for (int i = 1; i <= 600; ++i) v.push_back(i * 100ms);
         return v;
       }(),
       FarewellSchedule::kMostRepeats, 10s},
      {"heard every 4 s: told until 30 s after the end", [] {
         std::vector<Clock::duration> v;
         for (int i = 1; i <= 15; ++i) v.push_back(i * 4s);
         return v;
       }(),
       7, 30s},
      {"heard again after going quiet", {1s, 7s}, 1, 6s},
  };
  for (const auto& c : cases) {
    const auto ended = Clock::now();
    FarewellSchedule schedule(ended);
    int repeats = 0;
    // The bool result adds 0 or 1, so this counts the repeats.
    for (auto when : c.heard) repeats += schedule.on_peer_heard(ended + when);
    EXPECT_EQ(repeats, c.repeats) << c.name;
    EXPECT_EQ(schedule.over_at() - ended, c.over_at) << c.name;
    EXPECT_TRUE(schedule.over(ended + c.over_at)) << c.name;
    // Once the schedule is over, hearing the peer brings no further repeat.
    EXPECT_FALSE(schedule.on_peer_heard(ended + c.over_at)) << c.name;
  }
}

}  // namespace
}  // namespace vt::webrtc
