// The encoder's picture budget as a viewer sees it: the real program in direct mode at 1280x720
// and its default 60 pictures a second, real Chromium as the viewer, a detailed scene that moves
// across the screen and stops. The scene jumps further each picture than motion search looks, so
// that every moving picture costs what a new screen costs.
#include <gtest/gtest.h>

#include <cstdio>

#include "detailed_scene.h"
#include "direct_lan.h"
#include "shown_picture.h"
#include "wire_bytes.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kJump = 97;
constexpr int kPan = 1024;  // how much wider than the screen the scene is

// Moves the scene by kJump columns (around its width) every `every` for `duration`; returns the
// last offset.
int move(DetailedScene& scene, int offset, std::chrono::nanoseconds every, std::chrono::nanoseconds duration) {
  const auto start = Clock::now();
  for (auto next = start; next - start < duration; next += every) {
    std::this_thread::sleep_until(next);
    offset = (offset + kJump) % kPan;
    scene.show(offset);
  }
  return offset;
}

// Full-screen motion stops: within a second the watching viewer shows the still picture as well as
// a viewer who joins then, whose first picture is a fresh key frame of it.
TEST(PictureBudget, AStillPictureAfterMotionSharpensForTheWatchingViewerWithinASecond) {
  constexpr auto kMotion = 3s;
  DirectLan lan("budget-still", false, {kWidth, kHeight, 24});
  X11TestWindow screen(lan.x.display(), kWidth, kHeight, "scene");
  DetailedScene scene(screen, kWidth, kHeight, kPan);
  scene.show(0);
  auto host = lan.start_host({}, {"--fps", "60", "--bitrate", "8000000"});
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s)) << host->output();
  auto watching = lan.open_viewer();
  ASSERT_TRUE(watching->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 60s))
      << watching->output() << host->output();

  const int still_at = move(scene, 0, 1'000'000'000ns / 60, kMotion);
  const auto stopped = Clock::now();
  const auto source = scene.luma(still_at);
  std::this_thread::sleep_until(stopped + 1s);
  const double watched_psnr = shown_psnr(*watching, source, kWidth, kHeight);

  auto joining = lan.open_viewer();
  ASSERT_TRUE(joining->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 60s))
      << joining->output() << host->output();
  const double joined_psnr = shown_psnr(*joining, source, kWidth, kHeight);
  std::printf("still picture 1 s after 3 s of motion: watching viewer %.2f dB, joining viewer %.2f dB\n", watched_psnr,
              joined_psnr);
  EXPECT_GE(joined_psnr, 25.0) << "the joining viewer shows the screen";
  EXPECT_GE(watched_psnr, joined_psnr - 1.5) << host->output();
}

// A screen changing 30 times a second into the 60 fps encoder gets the bitrate the user set.
TEST(PictureBudget, AScreenChanging30TimesASecondGetsTheBitrate) {
  constexpr auto kWarmUp = 2s;
  constexpr auto kMeasured = 8s;
  DirectLan lan("budget-rate", false, {kWidth, kHeight, 24});
  X11TestWindow screen(lan.x.display(), kWidth, kHeight, "scene");
  DetailedScene scene(screen, kWidth, kHeight, kPan);
  scene.show(0);
  WireBytes wire(lan.viewer_ns);
  auto host = lan.start_host({}, {"--fps", "60", "--bitrate", "8000000"});
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s)) << host->output();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 60s))
      << viewer->output() << host->output();

  const int warm = move(scene, 0, 1'000'000'000ns / 30, kWarmUp);
  const std::uint64_t before = wire.bytes();
  move(scene, warm, 1'000'000'000ns / 30, kMeasured);
  const double mbps = double(wire.bytes() - before) * 8 / std::chrono::duration<double>(kMeasured).count() / 1e6;
  std::printf("screen changing 30 times a second at 8 Mbit/s: %.2f Mbit/s to the viewer\n", mbps);
  EXPECT_GE(mbps, 6.8) << host->output();
}

}  // namespace
}  // namespace vt::test
