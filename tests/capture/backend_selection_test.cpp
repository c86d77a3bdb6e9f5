// Selecting and running the back-ends against a real Xvfb: monitors and windows, painted by a
// test client, with the lines and error texts the selection and the back-ends give.
#include <gtest/gtest.h>

#include "capture/select_backend.h"
#include "texture_pixels.h"
#include "x11_capture_fixture.h"
#include "x11_test_window.h"

namespace vt::capture {
namespace {

using test::alternate;
using test::outcome_name;
using test::rgb_at;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Milliseconds passed as the acquire time-out.
constexpr std::uint32_t kWait = 2000;  // generous: events from a loaded machine

// Takes new frames until `done` accepts one (a window's mapping and each paint may arrive as
// separate changes); that frame's texture, or nullptr after ten frames.
template <class Done>
std::shared_ptr<platform::Texture> acquire_until(CaptureBackend& backend, Done done) {
  // A failed acquire or any outcome other than NewFrame records a test failure and returns nullptr
  // at once.
  for (int i = 0; i < 10; ++i) {
    auto frame = backend.acquire_frame(kWait);
    EXPECT_TRUE(frame) << alternate(frame.error());
    if (!frame) return nullptr;
    EXPECT_TRUE(std::holds_alternative<NewFrame>(*frame)) << outcome_name(*frame);
    if (!std::holds_alternative<NewFrame>(*frame)) return nullptr;
    auto texture = std::get<NewFrame>(*frame).texture;
    if (done(*texture)) return texture;
  }
  return nullptr;
}

class MonitorCapture : public test::X11CaptureTest,
                       public ::testing::WithParamInterface<CaptureBackendKind> {};

// Both back-ends on a monitor: first the current image, then nothing while the screen is static,
// then the painted pixels, always in the same copy texture.
TEST_P(MonitorCapture, StaticScreenThenPaintedWindow) {
  auto backend = select_capture_backend(MonitorTarget{0, 0}, GetParam());
  ASSERT_TRUE(backend) << alternate(backend.error());
  // The fixture's default screen is 640x480, as these checks require.
  EXPECT_EQ((*backend)->width(), 640u);
  EXPECT_EQ((*backend)->height(), 480u);

  auto first = (*backend)->acquire_frame(kWait);
  ASSERT_TRUE(first) << alternate(first.error());
  ASSERT_TRUE(std::holds_alternative<NewFrame>(*first)) << outcome_name(*first);
  const auto texture = std::get<NewFrame>(*first).texture;

  // A short wait: with nothing painted since the first frame, the back-end must report NoNewFrame.
  auto idle = (*backend)->acquire_frame(100);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<NoNewFrame>(*idle)) << outcome_name(*idle);

  // A 100x80 window at (30, 40). The blue 4x4 square at its origin lands on screen pixel (30, 40),
  // and (80, 100) lies in its green body.
  test::X11TestWindow window(xvfb_.display(), 100, 80, "paint", 30, 40);
  window.fill(0x00C000);
  window.fill_rect(0, 0, 4, 4, 0x0000FF);
  auto latest = acquire_until(**backend, [](auto& t) { return rgb_at(t, 30, 40) == 0x0000FF; });
  ASSERT_TRUE(latest);
  // The same texture object as the first frame: the back-end reuses one copy texture for every
  // frame.
  EXPECT_EQ(latest.get(), texture.get());
  EXPECT_EQ(rgb_at(*latest, 30, 40), 0x0000FFu);
  EXPECT_EQ(rgb_at(*latest, 80, 100), 0x00C000u);
  EXPECT_EQ(rgb_at(*latest, 200, 200), 0x000000u);
  // The second release must succeed as well, with no frame held.
  EXPECT_TRUE((*backend)->release_frame());
  EXPECT_TRUE((*backend)->release_frame());
}

// Each test above runs once with Auto and once with WGC forced.
INSTANTIATE_TEST_SUITE_P(Kinds, MonitorCapture,
                         ::testing::Values(CaptureBackendKind::Auto, CaptureBackendKind::Wgc));

class WindowCapture : public test::X11CaptureTest {
 protected:
  // A 1920x1080 screen at depth 24 for the window tests.
  WindowCapture() : X11CaptureTest({1920, 1080, 24}) {}
};

TEST_F(WindowCapture, CoveredWindowStillGivesItsOwnContent) {
  test::X11TestWindow target(xvfb_.display(), 200, 150, "target", 10, 10);
  // The cover spans screen 60..180 by 40..140 and overlaps the target, which spans 10..210 by
  // 10..160.
  test::X11TestWindow cover(xvfb_.display(), 120, 100, "cover", 60, 40);
  cover.fill(0xFFFFFF);

  CaptureStdout();
  auto backend = select_capture_backend(WindowTarget{target.handle()}, CaptureBackendKind::Auto);
  EXPECT_EQ(GetCapturedStdout(), "[capture] using WGC (window capture)\n");
  ASSERT_TRUE(backend) << alternate(backend.error());
  EXPECT_EQ((*backend)->width(), 200u);
  EXPECT_EQ((*backend)->height(), 150u);
  ASSERT_TRUE((*backend)->acquire_frame(kWait));  // the image at start

  target.fill(0xC00000);
  // Waits until the bottom-right pixel is red, so the whole fill has arrived.
  auto latest = acquire_until(**backend, [](auto& t) { return rgb_at(t, 199, 149) == 0xC00000; });
  ASSERT_TRUE(latest);
  EXPECT_EQ(rgb_at(*latest, 0, 0), 0xC00000u);
  // Target pixel (100, 75) is screen (110, 85), which lies inside the cover, yet the capture shows
  // the target's own red.
  EXPECT_EQ(rgb_at(*latest, 100, 75), 0xC00000u);  // under the cover
  EXPECT_EQ(rgb_at(*latest, 199, 149), 0xC00000u);

  auto idle = (*backend)->acquire_frame(0);  // a time-out of 0 still polls once
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<NoNewFrame>(*idle)) << outcome_name(*idle);
}

TEST_F(WindowCapture, ResizeEndsTheCaptureWithBothSizes) {
  test::X11TestWindow target(xvfb_.display(), 1280, 720, "resized");
  auto backend = select_capture_backend(WindowTarget{target.handle()}, CaptureBackendKind::Wgc);
  ASSERT_TRUE(backend) << alternate(backend.error());
  ASSERT_TRUE((*backend)->acquire_frame(kWait));

  // A height change ends the capture with an error that gives both the old and the new size.
  target.resize(1280, 800);
  auto frame = (*backend)->acquire_frame(kWait);
  ASSERT_FALSE(frame);
  EXPECT_EQ(alternate(frame.error()),
            "キャプチャ対象のサイズが1280x720から1280x800に変わりました。"
            "一度配信を停止し、再度開始してください。");
}

// A reparenting window manager puts the window into a frame of its own: still its contents only.
TEST_F(WindowCapture, ManagedWindowGivesItsContentAndItsSizeChange) {
  // With the window manager running, the target is reparented into a frame, but the capture still
  // covers only the 300x200 client area.
  xvfb_.start_window_manager();
  test::X11TestWindow target(xvfb_.display(), 300, 200, "target", 10, 10);
  test::X11TestWindow cover(xvfb_.display(), 300, 200, "cover", 50, 50);
  cover.fill(0xFFFFFF);
  auto backend = select_capture_backend(WindowTarget{target.handle()}, CaptureBackendKind::Auto);
  ASSERT_TRUE(backend) << alternate(backend.error());
  EXPECT_EQ((*backend)->width(), 300u);
  ASSERT_TRUE((*backend)->acquire_frame(kWait));

  target.fill(0x123456);
  auto latest = acquire_until(**backend, [](auto& t) { return rgb_at(t, 150, 100) == 0x123456; });
  ASSERT_TRUE(latest);
  EXPECT_EQ(rgb_at(*latest, 0, 0), 0x123456u);
  EXPECT_EQ(rgb_at(*latest, 299, 199), 0x123456u);

  // A width change ends the capture as well, with both sizes in the error.
  target.resize(400, 200);
  auto frame = (*backend)->acquire_frame(kWait);
  ASSERT_FALSE(frame);
  EXPECT_EQ(alternate(frame.error()),
            "キャプチャ対象のサイズが300x200から400x200に変わりました。"
            "一度配信を停止し、再度開始してください。");
}

TEST_F(WindowCapture, ClosedUnmappedAndDxgiWindowsAreRefused) {
  test::X11TestWindow closed(xvfb_.display(), 100, 100, "closed");
  closed.close();
  test::X11TestWindow hidden(xvfb_.display(), 100, 100, "hidden");
  hidden.unmap();

  struct Case {
    std::int64_t handle;
    CaptureBackendKind kind;
    std::string out;
    std::string error;
  };
  const std::string using_wgc = "[capture] using WGC (window capture)\n";
  // Auto with a window target picks WGC and prints its line. Handle 0 fails the same way a closed
  // window does. An unmapped window gets the invalid-size error. Forcing DXGI refuses window
  // targets without printing anything.
  const Case cases[] = {
      {closed.handle(), CaptureBackendKind::Auto, using_wgc,
       "GraphicsCaptureItem作成に失敗（ウィンドウが閉じられた可能性があります）: GetWindowAttributes "
       "failed: BadWindow (0x00000003)"},
      {0, CaptureBackendKind::Wgc, using_wgc,
       "GraphicsCaptureItem作成に失敗（ウィンドウが閉じられた可能性があります）: GetWindowAttributes "
       "failed: BadWindow (0x00000003)"},
      {hidden.handle(), CaptureBackendKind::Wgc, using_wgc,
       "キャプチャ対象のウィンドウサイズが不正です（最小化されている可能性があります）"},
      {hidden.handle(), CaptureBackendKind::Dxgi, "",
       "ウィンドウ指定のキャプチャはDXGIでは非対応です（WGCのみ対応。DXGI Desktop "
       "Duplicationは単一ウィンドウを対象にできません）"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    CaptureStderr();
    auto backend = select_capture_backend(WindowTarget{c.handle}, c.kind);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    // None of these refusals writes to stderr.
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(backend);
    EXPECT_EQ(alternate(backend.error()), c.error);
  }
}

class MonitorSelection : public test::X11CaptureTest {};

TEST_F(MonitorSelection, LinesOfEachKind) {
  struct Case {
    CaptureBackendKind kind;
    const char* out;
  };
  // On a monitor, Auto picks DXGI and prints "using". Forcing either kind prints "forcing" with
  // that kind's name.
  for (const Case& c : {Case{CaptureBackendKind::Auto, "[capture] using DXGI Desktop Duplication\n"},
                        Case{CaptureBackendKind::Dxgi, "[capture] forcing DXGI Desktop Duplication\n"},
                        Case{CaptureBackendKind::Wgc, "[capture] forcing WGC (Windows.Graphics.Capture)\n"}}) {
    CaptureStdout();
    CaptureStderr();
    auto backend = select_capture_backend(MonitorTarget{0, 0}, c.kind);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(backend) << alternate(backend.error());
  }
}

TEST_F(MonitorSelection, AutoOnAMissingOutputFallsBackAndReturnsTheWgcError) {
  CaptureStdout();
  CaptureStderr();
  // Output 3 does not exist: DXGI fails and is logged to stderr, WGC is tried, and WGC's error is
  // the one returned. No "using" line reaches stdout.
  auto backend = select_capture_backend(MonitorTarget{0, 3}, CaptureBackendKind::Auto);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(),
            "[capture] DXGI init failed, falling back to WGC: "
            "IDXGIOutputDuplication作成に失敗（マルチGPU構成の可能性）\n");
  ASSERT_FALSE(backend);
  EXPECT_EQ(alternate(backend.error()),
            fmt::format("screen 0 of X display \"{}\" has no monitor 3 (0x887A0002)", xvfb_.display()));
}

TEST_F(MonitorSelection, WindowsAreCapturedOnAdapterZero) {
  test::X11TestWindow target(xvfb_.display(), 64, 48, "target");
  auto backend = select_capture_backend(WindowTarget{target.handle()}, CaptureBackendKind::Auto);
  ASSERT_TRUE(backend) << alternate(backend.error());
  // Window targets are captured on adapter 0.
  EXPECT_EQ((*backend)->device().adapter_index(), 0u);
}

// The format line is printed once per capturer, on its first image; a 16-bit screen also gets
// the warning.
struct FormatCase {
  test::ScreenSpec screen;
  std::uint32_t format;
};
class FormatLine : public test::X11CaptureTest, public ::testing::WithParamInterface<FormatCase> {
 protected:
  // The screen spec comes from the test parameter, so each depth gets its own Xvfb.
  FormatLine() : X11CaptureTest(GetParam().screen) {}
};

TEST_P(FormatLine, OncePerCapturer) {
  const std::string line = fmt::format(
      "[capture] captured texture format: DXGI_FORMAT({}) (expected: DXGI_FORMAT(87))\n", GetParam().format);
  const std::string warning =
      GetParam().format == 87
          ? ""
          : "[capture] warning: unexpected pixel format, possibly HDR/Auto HDR is enabled. The "
            "color-convert shader assumes SDR (B8G8R8A8_UNORM), so video may be corrupted or black.\n";
  test::X11TestWindow window(xvfb_.display(), 50, 50, "paint");
  // Two capturers in turn: each prints the format line exactly once over its two frames.
  for (int capturer = 0; capturer < 2; ++capturer) {
    auto backend = select_capture_backend(MonitorTarget{0, 0}, CaptureBackendKind::Dxgi);
    ASSERT_TRUE(backend) << alternate(backend.error());
    CaptureStdout();
    CaptureStderr();
    // Each acquire is followed by a repaint, so the next acquire has a change to deliver.
    for (std::uint32_t colour : {0x102030u, 0x405060u}) {
      auto frame = (*backend)->acquire_frame(kWait);
      ASSERT_TRUE(frame && std::holds_alternative<NewFrame>(*frame));
      window.fill(colour);
    }
    EXPECT_EQ(GetCapturedStdout(), line);
    EXPECT_EQ(GetCapturedStderr(), warning);
  }
}

// Depth 24 yields format 87 and depth 16 yields 85, which triggers the warning.
INSTANTIATE_TEST_SUITE_P(Depths, FormatLine,
                         ::testing::Values(FormatCase{{640, 480, 24}, 87}, FormatCase{{640, 480, 16}, 85}));

}  // namespace
}  // namespace vt::capture
