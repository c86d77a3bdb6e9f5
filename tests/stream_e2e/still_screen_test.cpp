// A detailed 1280x720 screen that stands still (a menu, a paused game), streamed by the real
// program at its default bitrate in direct mode to real Chromium: the viewer gets the picture at
// full quality and then next to nothing. A browser that receives no picture for about three seconds
// asks for a key frame, and answering each such request with a full key frame cost a viewer
// 0.9 Mbit/s for a screen that does not move.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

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

TEST(DirectMode, AStillDetailedScreenCostsAViewerNextToNothingAndKeepsItsQuality) {
  DirectLan lan("still", false, {kWidth, kHeight, 24});
  X11TestWindow screen(lan.x.display(), kWidth, kHeight, "still");
  DetailedScene scene(screen, kWidth, kHeight);
  scene.show(0);
  const auto source = scene.luma(0);
  WireBytes wire(lan.viewer_ns);
  auto host = lan.start_host({}, {"--bitrate", "20000000"});
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host->output();

  const std::uint64_t before_viewer = wire.bytes();
  auto viewer = lan.open_viewer();
  ASSERT_TRUE(viewer->wait_for_output(fmt::format("\"width\":{},\"height\":{}", kWidth, kHeight), 60s))
      << viewer->output() << host->output();
  const auto first_shown = Clock::now();
  const double first_psnr = shown_psnr(*viewer, source, kWidth, kHeight);
  std::this_thread::sleep_until(first_shown + 30s);
  const double bytes = static_cast<double>(wire.bytes() - before_viewer);
  const double late_psnr = shown_psnr(*viewer, source, kWidth, kHeight);

  // From the offer to 30 s after the first picture, the first key frame included.
  const double mbps = bytes * 8 / 30 / 1e6;
  std::istringstream lines(host->output());
  int key_frames = 0;
  for (std::string line; std::getline(lines, line);) key_frames += line.find("force_idr=true") != std::string::npos;
  std::printf("still 1280x720 screen at 20 Mbps: %.0f bytes to the viewer in 30 s (%.3f Mbit/s), %d forced key "
              "frames logged; shown picture %.2f dB at first, %.2f dB after 30 s\n",
              bytes, mbps, key_frames, first_psnr, late_psnr);
  EXPECT_LE(mbps, 0.25) << host->output();
  EXPECT_GE(first_psnr, 25.0) << "the viewer shows the screen";
  EXPECT_GE(late_psnr, first_psnr - 0.5);
}

}  // namespace
}  // namespace vt::test
