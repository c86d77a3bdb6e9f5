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

// A detailed scene filling a private X screen, and the program in direct mode at 60 pictures a
// second and 8 Mbit/s.
struct StreamedScene {
  explicit StreamedScene(const std::string& tag)
      : lan(tag, false, {kWidth, kHeight, 24}), screen(lan.x.display(), kWidth, kHeight, "scene"),
        scene(screen, kWidth, kHeight, kPan) {
    scene.show(0);
  }
  // Starts the program; false (with its output) when it does not come up.
  testing::AssertionResult start_host() {
    host = lan.start_host({}, {"--fps", "60", "--bitrate", "8000000"});
    if (host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << host->output();
  }
  // A viewer of the page once it shows the screen, or null (with a failure recorded).
  std::unique_ptr<LoggedProcess> open_viewer() {
    auto viewer = lan.open_viewer();
    if (viewer->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 60s)) return viewer;
    ADD_FAILURE() << "the viewer shows nothing:\n" << viewer->output() << host->output();
    return nullptr;
  }

  DirectLan lan;
  X11TestWindow screen;
  DetailedScene scene;
  std::unique_ptr<LoggedProcess> host;
};

// Full-screen motion stops: within a second the watching viewer shows the still picture as well as
// a viewer who joins then, whose first picture is a fresh key frame of it.
TEST(ViewedBudget, AStillPictureAfterMotionSharpensForTheWatchingViewerWithinASecond) {
  StreamedScene s("budget-still");
  ASSERT_TRUE(s.start_host());
  auto watching = s.open_viewer();
  ASSERT_TRUE(watching);

  const int still_at = move(s.scene, 0, 1'000'000'000ns / 60, 3s);
  const auto stopped = Clock::now();
  const auto source = s.scene.luma(still_at);
  std::this_thread::sleep_until(stopped + 1s);
  const double watched_psnr = shown_psnr(*watching, source, kWidth, kHeight);
  std::this_thread::sleep_until(stopped + 3s);
  const double later_psnr = shown_psnr(*watching, source, kWidth, kHeight);

  auto joining = s.open_viewer();
  ASSERT_TRUE(joining);
  const double joined_psnr = shown_psnr(*joining, source, kWidth, kHeight);
  std::printf("still picture after 3 s of motion: watching viewer %.2f dB after 1 s, %.2f dB after 3 s; joining "
              "viewer %.2f dB\n",
              watched_psnr, later_psnr, joined_psnr);
  // A key frame of this scene at 8 Mbit/s comes at about 20 dB: above 15, the viewer shows the screen.
  EXPECT_GE(joined_psnr, 15.0) << "the joining viewer shows the screen";
  EXPECT_GE(watched_psnr, joined_psnr - 1.5) << s.host->output();
}

// A screen changing 30 times a second into the 60 fps encoder gets the bitrate the user set.
TEST(ViewedBudget, AScreenChanging30TimesASecondGetsTheBitrate) {
  constexpr auto kMeasured = 8s;
  StreamedScene s("budget-rate");
  WireBytes wire(s.lan.viewer_ns);
  ASSERT_TRUE(s.start_host());
  const auto viewer = s.open_viewer();
  ASSERT_TRUE(viewer);

  const int warm = move(s.scene, 0, 1'000'000'000ns / 30, 2s);  // the rate control settles
  const std::uint64_t before = wire.bytes();
  move(s.scene, warm, 1'000'000'000ns / 30, kMeasured);
  const double mbps = double(wire.bytes() - before) * 8 / std::chrono::duration<double>(kMeasured).count() / 1e6;
  std::printf("screen changing 30 times a second at 8 Mbit/s: %.2f Mbit/s to the viewer\n", mbps);
  EXPECT_GE(mbps, 6.8) << s.host->output();
}

}  // namespace
}  // namespace vt::test
