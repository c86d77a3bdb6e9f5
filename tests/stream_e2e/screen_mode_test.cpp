// A game switches the screen's resolution while a viewer watches: the real program captures the
// monitor of a 1920x1080 Xvfb screen, which goes to 1280x720 and back, and real Chromium shows the
// picture at each new size within a few seconds, on the connection it already has, with the whole
// screen in view (a window in the right third of the large mode included).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "direct_lan.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMarkerColour = 0x20C020;

// The viewer's last report shows a picture of that size, and, when `marker` is set, the marker's
// colour where the probe looks.
bool shows(const std::string& out, int width, int height, bool marker) {
  const auto report = last_report_in(out);
  if (!report.is_object() || report.value("width", 0) != width || report.value("height", 0) != height) return false;
  if (!marker) return true;
  if (!report.contains("probe") || !report["probe"].is_array() || report["probe"].size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    const int expected = static_cast<int>(kMarkerColour >> (16 - 8 * i) & 0xFF);
    if (std::abs(report["probe"][i].get<int>() - expected) > 48) return false;
  }
  return true;
}

TEST(ScreenMode, TheViewerFollowsTheResolutionOnItsConnection) {
  DirectLan lan("mode", true, {1920, 1080, 24});
  // In the right third of the large mode, outside the small one.
  X11TestWindow marker(lan.x.display(), 300, 200, "right third", 1500, 400);
  marker.fill(kMarkerColour);
  auto host = lan.start_host();
  ASSERT_TRUE(host->wait_for_output("Open http://10.77.0.1:8787/ in a browser on the same LAN", 30s))
      << host->output();
  auto viewer = lan.open_viewer({"--probe", "0.86,0.46"});
  ASSERT_TRUE(viewer->wait_for_output_where([](const std::string& out) { return shows(out, 1920, 1080, true); }, 60s))
      << viewer->output() << host->output();

  struct Step {
    int width;
    int height;
  };
  for (const Step step : {Step{1280, 720}, Step{1920, 1080}}) {
    SCOPED_TRACE(fmt::format("{}x{}", step.width, step.height));
    lan.x.set_mode(step.width, step.height);
    const auto switched = std::chrono::steady_clock::now();
    const bool large = step.width == 1920;
    // Asserted: a picture still frozen at the large size would pass the next step.
    ASSERT_TRUE(viewer->wait_for_output_where(
        [&](const std::string& out) { return shows(out, step.width, step.height, large); }, 3s))
        << viewer->output() << host->output();
    // The viewer reports twice a second, so this is the delay rounded up to its next report.
    std::printf("viewer shows %dx%d %lld ms after the mode change\n", step.width, step.height,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - switched).count()));
  }
  EXPECT_TRUE(wait_for_frames(*viewer, frames_of(*viewer) + 30, 10s)) << viewer->output();

  const auto report = last_report(*viewer);
  EXPECT_EQ(report.value("offers", 0), 1) << "the same connection throughout";
  const std::string out = host->output();
  EXPECT_NE(out.find("[capture] capture size changed from 1920x1080 to 1280x720, pipeline rebuilt\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("[capture] capture size changed from 1280x720 to 1920x1080, pipeline rebuilt\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("times in a row"), std::string::npos) << out;
  EXPECT_EQ(out.find("PeerConnectionState(viewer=direct): closed"), std::string::npos) << out;
}

}  // namespace
}  // namespace vt::test
