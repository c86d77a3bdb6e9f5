// A manual measurement, not a check (run it with --gtest_also_run_disabled_tests on a quiet
// machine): the host's CPU and resident memory at 1280x720 and 20 Mbit/s with 1, 5 and 16 real
// Chromium viewers of a still detailed screen, and with one viewer of a screen that changes every
// 500 ms, over 20 s once every viewer shows the picture.
#include <gtest/gtest.h>

#include <cstdio>

#include "detailed_scene.h"
#include "direct_lan.h"
#include "process_counts.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

void measure(int viewers, bool changing) {
  DirectLan lan(fmt::format("cost{}{}", viewers, changing ? "c" : "s"), false, {kWidth, kHeight, 24});
  X11TestWindow screen(lan.x.display(), kWidth, kHeight, "scene");
  DetailedScene scene(screen, kWidth, kHeight, 64);
  scene.show(0);
  auto host = lan.start_host({}, {"--fps", "60", "--bitrate", "20000000"});
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s)) << host->output();
  std::vector<std::unique_ptr<LoggedProcess>> watching;
  // One after the other: pages asked for all at once from the one viewer address get resets.
  for (int v = 0; v < viewers; ++v) {
    watching.push_back(lan.open_viewer());
    ASSERT_TRUE(watching.back()->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 120s))
        << watching.back()->output();
  }
  std::this_thread::sleep_for(5s);  // the joins' key frames are sent
  const double cpu_before = cpu_seconds(host->pid());
  long peak_kib = 0;
  for (int step = 0; step < 40; ++step) {
    if (changing) scene.show(step % 2 ? 0 : 32);
    std::this_thread::sleep_for(500ms);
    peak_kib = std::max(peak_kib, resident_kib(host->pid()));
  }
  std::printf("%2d viewer(s), %s screen: host CPU %.1f %% of a core, RSS %ld MiB (peak %ld MiB)\n", viewers,
              changing ? "changing every 500 ms" : "still", (cpu_seconds(host->pid()) - cpu_before) / 20 * 100,
              resident_kib(host->pid()) / 1024, peak_kib / 1024);
}

TEST(HostCost, DISABLED_CpuAndMemoryOfAStillAndAChangingScreen) {
  for (const int viewers : {1, 5, 16}) measure(viewers, false);
  measure(1, true);
}

}  // namespace
}  // namespace vt::test
