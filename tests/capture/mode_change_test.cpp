// Real mode changes under the monitor back-ends: the screen of the test's Xvfb shrinks so that its
// monitor disappears, then comes back; and it switches to a mode of another size and back.
#include <gtest/gtest.h>
#include <xcb/randr.h>

#include <fmt/ranges.h>

#include "capture/dxgi_capturer.h"
#include "capture/select_backend.h"
#include "platform/x11_connection.h"
#include "texture_pixels.h"
#include "x11_capture_fixture.h"
#include "x11_test_window.h"

namespace vt::capture {
namespace {

using test::alternate;
using test::outcome_name;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Turns the screen's only CRTC off and on again, with the screen size that fits.
class ScreenMode {
 public:
  // Records the first CRTC's current mode, size and first output, so restore_monitor can put them
  // back.
  explicit ScreenMode(const std::string& display) : conn_(open(display)) {
    root_ = conn_.screen(0)->root;
    auto resources = conn_.wait_reply<xcb_randr_get_screen_resources_current_reply_t>(
        xcb_randr_get_screen_resources_current(conn_.raw(), root_).sequence, "RRGetScreenResourcesCurrent");
    EXPECT_TRUE(resources);
    crtc_ = xcb_randr_get_screen_resources_current_crtcs(resources->get())[0];
    auto info = conn_.wait_reply<xcb_randr_get_crtc_info_reply_t>(
        xcb_randr_get_crtc_info(conn_.raw(), crtc_, XCB_CURRENT_TIME).sequence, "RRGetCrtcInfo");
    EXPECT_TRUE(info);
    mode_ = (*info)->mode;
    width_ = (*info)->width;
    height_ = (*info)->height;
    output_ = xcb_randr_get_crtc_info_outputs(info->get())[0];
  }

  void remove_monitor() {
    // The CRTC is switched off before the screen shrinks to 320x240 (80x60 mm), because RandR
    // refuses a screen size that no longer contains an active CRTC.
    set_crtc(XCB_NONE, nullptr, 0);
    check(xcb_randr_set_screen_size_checked(conn_.raw(), root_, 320, 240, 80, 60), "RRSetScreenSize");
  }
  void restore_monitor() {
    // The reverse order: the screen grows back to the saved size (millimetres at a quarter of the
    // pixels) before the CRTC is enabled with its old mode and output.
    check(xcb_randr_set_screen_size_checked(conn_.raw(), root_, width_, height_, width_ / 4, height_ / 4),
          "RRSetScreenSize");
    set_crtc(mode_, &output_, 1);
  }

 private:
  static platform::X11Connection open(const std::string& display) {
    auto conn = platform::X11Connection::open(display);
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  void set_crtc(xcb_randr_mode_t mode, const xcb_randr_output_t* outputs, std::uint32_t count) {
    auto reply = conn_.wait_reply<xcb_randr_set_crtc_config_reply_t>(
        xcb_randr_set_crtc_config(conn_.raw(), crtc_, XCB_CURRENT_TIME, XCB_CURRENT_TIME, 0, 0, mode,
                                  XCB_RANDR_ROTATION_ROTATE_0, count, outputs)
            .sequence,
        "RRSetCrtcConfig");
    // A failed ASSERT here returns only from this helper; the test itself carries on.
    ASSERT_TRUE(reply) << alternate(reply.error());
  }
  void check(xcb_void_cookie_t cookie, const char* request) {
    auto done = conn_.wait_checked(cookie, request);
    ASSERT_TRUE(done) << alternate(done.error());
  }

  platform::X11Connection conn_;
  xcb_window_t root_ = XCB_NONE;
  xcb_randr_crtc_t crtc_ = XCB_NONE;
  xcb_randr_mode_t mode_ = XCB_NONE;
  xcb_randr_output_t output_ = XCB_NONE;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

class ModeChange : public test::X11CaptureTest {};

TEST_F(ModeChange, LostMonitorIsRecreatedWhenItReturnsAndGivenUpWhenItDoesNot) {
  std::atomic<bool> stop{false};
  // The stop flag is passed to the back-end, so the test can cut its re-creation retries short.
  auto backend = select_capture_backend(MonitorTarget{0, 0}, CaptureBackendKind::Dxgi, &stop);
  ASSERT_TRUE(backend) << alternate(backend.error());
  auto acquire = [&] {
    auto outcome = (*backend)->acquire_frame(1000);
    return outcome ? std::string(outcome_name(*outcome)) : alternate(outcome.error());
  };
  ASSERT_EQ(acquire(), "NewFrame");
  const std::string detected = "[capture] DXGI_ERROR_ACCESS_LOST detected, recreating duplication\n";
  const std::string failed = fmt::format(
      "[capture] failed to recreate IDXGIOutputDuplication, retrying in 100ms: screen 0 of X display "
      "\"{}\" has no monitor 0 (0x887A0002)\n",
      xvfb_.display());

  ScreenMode mode(xvfb_.display());
  mode.remove_monitor();
  // With stop set, the acquire gives up after one failed re-creation and reports NoNewFrame.
  stop = true;  // a stop request cuts the re-creation short
  CaptureStderr();
  EXPECT_EQ(acquire(), "NoNewFrame");
  EXPECT_EQ(GetCapturedStderr(), detected + failed);

  mode.restore_monitor();
  stop = false;
  CaptureStderr();
  // With the monitor back, the re-creation succeeds at the first try and logs only the "detected"
  // line; the next acquire delivers a frame.
  EXPECT_EQ(acquire(), "DuplicationRecreated");
  EXPECT_EQ(acquire(), "NewFrame");
  EXPECT_EQ(GetCapturedStderr(), detected);

  // Removed again with stop clear: every one of the kRecreateAttempts tries fails and logs its
  // line, then the acquire returns the creation error.
  mode.remove_monitor();
  CaptureStderr();
  EXPECT_EQ(acquire(),
            fmt::format("IDXGIOutputDuplication作成に失敗（マルチGPU構成の可能性）: screen 0 of X display "
                        "\"{}\" has no monitor 0 (0x887A0002)",
                        xvfb_.display()));
  std::string lines = GetCapturedStderr();
  std::string expected = detected;
  for (std::uint32_t i = 0; i < DxgiCapturer::kRecreateAttempts; ++i) expected += failed;
  EXPECT_EQ(lines, expected);
}

// A game switches the resolution to a smaller mode and back. The capturer in use says so within a
// few acquisitions and never delivers a picture read at its old size; a new capturer for the same
// monitor captures all of it at the new size, the right third included.
TEST_F(ModeChange, NewModeEndsTheCapturerAndANewOneCapturesTheWholeMonitor) {
  // The marker spans x 540..600, beyond a 320-wide screen but inside the 640-wide one's right
  // third.
  test::X11TestWindow marker(xvfb_.display(), 60, 60, "right third", 540, 200);
  for (const CaptureBackendKind kind : {CaptureBackendKind::Dxgi, CaptureBackendKind::Wgc}) {
    SCOPED_TRACE(kind == CaptureBackendKind::Dxgi ? "duplication" : "window capture");
    std::atomic<bool> stop{false};
    auto capturer = select_capture_backend(MonitorTarget{0, 0}, kind, &stop);
    ASSERT_TRUE(capturer) << alternate(capturer.error());
    ASSERT_TRUE((*capturer)->acquire_frame(1000));  // capturing
    // Shrinks to 320x240, then returns to 640x480, checking each change with the old capturer and
    // then a new one.
    for (const auto& [width, height] : {std::pair{320u, 240u}, std::pair{640u, 480u}}) {
      SCOPED_TRACE(fmt::format("to {}x{}", width, height));
      CaptureStderr();
      xvfb_.set_mode(static_cast<int>(width), static_cast<int>(height));
      marker.fill(0xC02020);  // drawn anew (a screen that grows shows no old contents), and a change to tempt
      std::vector<std::string> outcomes;
      // Up to ten acquisitions, stopping at the first CaptureSizeChanged.
      while (outcomes.size() < 10 && (outcomes.empty() || outcomes.back() != "CaptureSizeChanged")) {
        auto outcome = (*capturer)->acquire_frame(1000);
        outcomes.push_back(outcome ? outcome_name(*outcome) : alternate(outcome.error()));
      }
      const std::string lines = GetCapturedStderr();
      ASSERT_EQ(outcomes.back(), "CaptureSizeChanged") << fmt::format("{}", fmt::join(outcomes, ", "));
      for (const auto& o : outcomes) EXPECT_NE(o, "NewFrame") << "a picture read at the old size";
      // A mode change must not run up the access-loss count, so no "times in a row" line may
      // appear.
      EXPECT_EQ(lines.find("times in a row"), std::string::npos) << lines;
      // The ended capturer keeps reporting CaptureSizeChanged, even on a zero time-out poll.
      auto again = (*capturer)->acquire_frame(0);
      ASSERT_TRUE(again);
      EXPECT_STREQ(outcome_name(*again), "CaptureSizeChanged");

      // A new capturer for the same monitor picks up the new size.
      capturer = select_capture_backend(MonitorTarget{0, 0}, kind, &stop);
      ASSERT_TRUE(capturer) << alternate(capturer.error());
      EXPECT_EQ((*capturer)->width(), width);
      EXPECT_EQ((*capturer)->height(), height);
      auto frame = (*capturer)->acquire_frame(1000);
      ASSERT_TRUE(frame) << alternate(frame.error());
      ASSERT_STREQ(outcome_name(*frame), "NewFrame");
      if (width == 640u) {
        // Pixel (570, 230) lies inside the marker, so it is checked only once the screen is 640
        // wide again.
        EXPECT_EQ(test::rgb_at(*std::get<NewFrame>(*frame).texture, 570, 230), 0xC02020u);
      }
    }
  }
}

}  // namespace
}  // namespace vt::capture
