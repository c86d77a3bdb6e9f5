// The loss-based rule and the publication of the minimum target, driven with the report sequences
// that pin down its thresholds, rounding, floor and ceiling.
#include "transport/bitrate_adaptation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt::transport {
namespace {

// One loss report given to `apply`, and the `current` bitrate expected right after it.
struct Step {
  std::uint8_t fraction_lost;
  std::uint32_t expected_current;
};

struct RuleCase {
  const char* name;
  std::uint32_t max_bitrate;
  std::vector<Step> steps;
};

TEST(BitrateAdaptation, FollowsTheStepRule) {
  // 20,000,000 cut by 30% gives 14,000,000, then 9,800,000, then 6,860,000. The next cut would
  // give 4,802,000, which is raised to the 5,000,000 floor. A loss of 10 cuts 5,512,500 by 15% to
  // 4,685,625, which is again held at 5,000,000. It also restarts the count of clean reports.
  const std::vector<RuleCase> cases = {
      {"heavy loss cuts by 30 % down to the floor",
       20'000'000,
       {{40, 14'000'000}, {40, 9'800'000}, {40, 6'860'000}, {40, 5'000'000}, {40, 5'000'000}}},
      {"every third clean report raises by 5 %, a lossy one restarts the count",
       20'000'000,
       {{40, 14'000'000}, {40, 9'800'000}, {40, 6'860'000}, {40, 5'000'000},
        {0, 5'000'000}, {0, 5'000'000}, {0, 5'250'000},
        {0, 5'250'000}, {5, 5'250'000}, {0, 5'512'500},
        {10, 5'000'000}, {0, 5'000'000}, {0, 5'000'000}, {0, 5'250'000}}},
      {"26 is heavy, 25 and 6 moderate, 5 clean",
       20'000'000,
       {{26, 14'000'000}, {25, 11'900'000}, {6, 10'115'000}, {5, 10'115'000}}},
      {"the ceiling holds on clean streaks",
       20'000'000,
       {{0, 20'000'000}, {0, 20'000'000}, {0, 20'000'000}}},
      {"floor and ceiling meet at 1,000,000", 1'000'000, {{255, 1'000'000}, {0, 1'000'000}}},
      {"a quarter of the ceiling from 4,000,004 on",
       4'000'004,
       {{255, 2'800'002}, {255, 1'960'001}, {255, 1'372'000}, {255, 1'000'001}}},
      {"1,000,000 is the floor up to 4,000,003",
       4'000'003,
       {{255, 2'800'002}, {255, 1'960'001}, {255, 1'372'000}, {255, 1'000'000}}},
      {"below 1,000,000 the ceiling wins over the floor", 600'000, {{255, 600'000}, {0, 600'000}}},
      {"products saturate at the 32-bit maximum",
       4'294'967'295u,
       {{0, 4'294'967'295u}, {0, 4'294'967'295u}, {0, 4'294'967'295u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rule per case, so no streak or bitrate carries over from the case before.
    BitrateAdaptation rule(c.max_bitrate);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rule.apply(c.steps[i].fraction_lost), c.steps[i].expected_current);
    }
  }
}

// 4,000,003 / 4 is below one million, so the floor is 1,000,000. 4,000,004 / 4 is exactly
// 1,000,001, which is above it.
TEST(BitrateAdaptation, FloorIsAQuarterOfTheCeilingButAtLeastOneMillion) {
  EXPECT_EQ(BitrateAdaptation(20'000'000).floor(), 5'000'000u);
  EXPECT_EQ(BitrateAdaptation(4'000'003).floor(), 1'000'000u);
  EXPECT_EQ(BitrateAdaptation(4'000'004).floor(), 1'000'001u);
  EXPECT_EQ(BitrateAdaptation(1'000'000).floor(), 1'000'000u);
}

class PublishViewerBitrate : public ::testing::Test {
 protected:
  // The line that the change of the target (if any) is written with.
  std::string publish(const std::string& viewer, std::uint32_t current, std::uint8_t fraction_lost) {
    // The ceiling is fixed at 20,000,000. A value is returned only when the shared target moves.
    const auto change = publish_viewer_bitrate(viewer, current, bitrates, target, 20'000'000);
    return change ? bitrate_adapt_line(viewer, *change, fraction_lost) + "\n" : "";
  }
  // The latest bitrate of each viewer. Every publish writes its viewer's entry, even when the
  // target does not change.
  ViewerBitrates bitrates;
  // Starts at the ceiling, so the first report below it changes the target.
  std::atomic<std::uint32_t> target{20'000'000};
};

TEST_F(PublishViewerBitrate, PrintsOnlyWhenTheSharedTargetChanges) {
  // Loss is printed as `fraction_lost` / 256, so 40 gives 15.625%, shown to one decimal place.
  EXPECT_EQ(publish("v1", 14'000'000, 40),
            "[transport] bitrate adapt (viewer=v1): target 20000kbps -> 14000kbps "
            "(fraction_lost=15.6%)\n");
  EXPECT_EQ(publish("v1", 14'000'000, 0), "");  // every block updates the map, the target stays
  EXPECT_EQ(publish("v2", 8'000'000, 16),
            "[transport] bitrate adapt (viewer=v2): target 14000kbps -> 8000kbps "
            "(fraction_lost=6.2%)\n");
  // The viewer that reported is named, even when the new minimum is another viewer's value.
  EXPECT_EQ(publish("v1", 12'000'000, 48), "");
  // After this report the map holds v1 at 12,000,000 and v2 at 9,000,000, so the minimum rises
  // from 8,000,000 to 9,000,000.
  EXPECT_EQ(publish("v2", 9'000'000, 48),
            "[transport] bitrate adapt (viewer=v2): target 8000kbps -> 9000kbps "
            "(fraction_lost=18.8%)\n");
  EXPECT_EQ(target.load(), 9'000'000u);
  EXPECT_EQ(bitrates.lock()->size(), 2u);
}

TEST_F(PublishViewerBitrate, TwoViewersTargetTheirMinimum) {
  publish("a", 8'000'000, 0);
  publish("b", 12'000'000, 0);
  EXPECT_EQ(target.load(), 8'000'000u);
  // Raising the higher of two viewers leaves the minimum, and so the target, unchanged, and no
  // line is written.
  EXPECT_EQ(publish("b", 12'600'000, 0), "");
  EXPECT_EQ(target.load(), 8'000'000u);
}

}  // namespace
}  // namespace vt::transport
