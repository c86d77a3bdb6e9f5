// A game-like scene changing 30 times a second, streamed by the real program in direct mode at its
// default picture rate and bitrate to real Chromium, on a machine whose processors are all busy
// (about two runnable threads per core, as under a game and its helpers): the viewer keeps
// decoding. Its receiver's counters, read every 100 ms, show no stretch of a second or more in
// which it decoded nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "busy_loops.h"
#include "direct_lan.h"
#include "game_screen.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Longer than any stretch measured here under this load and heavier (0.7 s at most, with 28 busy
// loops, while the starved encoder took 0.6 s over one picture), and well below the two seconds
// and more of a viewer left to wait for the GOP's key frame (60 pictures at 20 to 30 a second).
constexpr double kLongestGapMs = 1000;

// One reading of the viewer's video receiver (tests/js/direct_viewer.mjs --inbound-stats).
struct Reading {
  double wall_ms;
  long decoded;
  long received;
  long lost;
};

std::vector<Reading> readings(const LoggedProcess& viewer) {
  std::vector<Reading> all;
  std::istringstream lines(viewer.output());
  for (std::string line; std::getline(lines, line);) {
    auto report = nlohmann::json::parse(line, nullptr, false);
    if (!report.is_object() || !report.contains("inbound") || !report["inbound"].is_array()) continue;
    for (const auto& s : report["inbound"])
      all.push_back({s[0].get<double>(), s[1].get<long>(), s[2].get<long>(), s[3].get<long>()});
  }
  return all;
}

// A stretch from one reading to the first that shows a frame decoded after it.
struct Gap {
  double from_ms;
  double ms;
  long received;  // frames received meanwhile
  long lost;      // packets lost meanwhile
};

std::vector<Gap> decoding_gaps(const std::vector<Reading>& all, double longer_than_ms) {
  std::vector<Gap> gaps;
  for (std::size_t start = 0, i = 1; i < all.size(); ++i) {
    if (all[i].decoded == all[start].decoded) continue;
    if (all[i].wall_ms - all[start].wall_ms > longer_than_ms)
      gaps.push_back({all[start].wall_ms, all[i].wall_ms - all[start].wall_ms, all[i].received - all[start].received,
                      all[i].lost - all[start].lost});
    start = i;
  }
  return gaps;
}

TEST(DecodingGaps, AGameSceneOnABusyMachineKeepsDecoding) {
  DirectLan lan("gaps", false, {kWidth, kHeight, 24});
  X11TestWindow window(lan.x.display(), kWidth, kHeight, "game");
  GameScreen game(window, kWidth, kHeight, 30);
  // The program's own defaults: 60 pictures a second, 20 Mbit/s.
  auto host = lan.start_host({}, {"--fps", "60", "--bitrate", "20000000"});
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s)) << host->output();
  auto viewer = lan.open_viewer({"--inbound-stats"});
  ASSERT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 60s))
      << viewer->output() << host->output();

  game.play(30);
  const double from_ms = wall_ms();
  {
    // Busy loops beside the program, the browser and the X server, as other programs make them.
    BusyLoops busy(2 * std::thread::hardware_concurrency() - 1);
    std::this_thread::sleep_for(45s);
  }
  const double to_ms = wall_ms();
  std::this_thread::sleep_for(1500ms);  // the viewer's last reports
  game.stop();

  auto all = readings(*viewer);
  std::erase_if(all, [&](const Reading& r) { return r.wall_ms < from_ms || r.wall_ms > to_ms; });
  ASSERT_GE(all.size(), 200u) << viewer->output();
  const auto gaps = decoding_gaps(all, kLongestGapMs);
  double longest_ms = 0;
  for (const Gap& gap : decoding_gaps(all, 0)) longest_ms = std::max(longest_ms, gap.ms);
  std::printf("viewer of a busy machine over %.0f s: %ld frames decoded, %ld received, %ld packets lost; at most "
              "%.0f ms without a frame decoded\n",
              (all.back().wall_ms - all.front().wall_ms) / 1000, all.back().decoded - all.front().decoded,
              all.back().received - all.front().received, all.back().lost - all.front().lost, longest_ms);
  for (const Gap& gap : gaps)
    ADD_FAILURE() << fmt::format("no picture decoded for {:.0f} ms from {:.0f} (wall-clock ms): {} frames received, "
                                 "{} packets lost meanwhile",
                                 gap.ms, gap.from_ms, gap.received, gap.lost);
  if (!gaps.empty()) std::printf("%s", host->output().c_str());
  // The scene moved throughout (30 changes a second, of which a busy host encodes at least 10).
  EXPECT_GE(all.back().decoded - all.front().decoded, 10 * 45) << host->output();
}

}  // namespace
}  // namespace vt::test
