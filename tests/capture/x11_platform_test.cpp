// The X11 platform layer against a real Xvfb: adapters/outputs addressing and SHM grabs.
#include <gtest/gtest.h>

#include "platform/x11_connection.h"
#include "platform/x11_outputs.h"
#include "platform/x11_pixel_format.h"
#include "platform/x11_shm_image.h"
#include "texture_pixels.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace vt::platform {
namespace {

using test::rgb_at;

// The server gets a 1280x720 screen and an extra 800x600 one; the test expects each X screen to be
// listed as an adapter, in screen order, with its monitor as output 0 at the screen's own origin.
TEST(X11Outputs, ScreensAreAdaptersAndMonitorsAreOutputs) {
  test::XvfbServer x({1280, 720}, {{800, 600}});
  auto conn = X11Connection::open(x.display());
  ASSERT_TRUE(conn) << fmt::format("{:#}", conn.error());
  ASSERT_EQ(conn->screen_count(), 2u);

  auto all = list_all_monitors(*conn);
  ASSERT_TRUE(all) << fmt::format("{:#}", all.error());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].adapter_index, 0u);
  EXPECT_EQ((*all)[0].monitor.rect, (DesktopRect{0, 0, 1280, 720}));
  EXPECT_EQ((*all)[1].adapter_index, 1u);
  EXPECT_EQ((*all)[1].output_index, 0u);
  EXPECT_EQ((*all)[1].monitor.rect.width(), 800u);
  EXPECT_FALSE((*all)[0].monitor.name.empty());
}

// Adapter 3 and output 1 of adapter 0 are expected to fail; the first message is matched whole,
// with this server's display name in it, the second only by its tail.
TEST(X11Outputs, MissingIndicesArePlatformErrors) {
  test::XvfbServer x;
  auto conn = X11Connection::open(x.display());
  ASSERT_TRUE(conn);
  auto no_adapter = enum_adapter(*conn, 3);
  ASSERT_FALSE(no_adapter);
  EXPECT_EQ(no_adapter.error().message(),
            fmt::format("X display \"{}\" has no screen 3 (0x887A0002)", x.display()));
  auto adapter = enum_adapter(*conn, 0);
  ASSERT_TRUE(adapter);
  auto no_output = enum_output(*conn, *adapter, 1);
  ASSERT_FALSE(no_output);
  EXPECT_NE(no_output.error().message().find("has no monitor 1 (0x887A0002)"), std::string::npos);
}

// The window sits at (50, 60), so a 200x100 grab of the root from that point lines up with it:
// texture pixel (0, 0) is inside the red 10x10 corner and (100, 50) is in the plain fill.
TEST(X11ShmImage, GrabsWindowPixelsFromTheRoot) {
  test::XvfbServer x;
  test::X11TestWindow window(x.display(), 200, 100, "paint", 50, 60);
  window.fill(0x336699);
  window.fill_rect(0, 0, 10, 10, 0xFF0000);

  auto conn = X11Connection::open(x.display());
  ASSERT_TRUE(conn);
  auto image = ShmImage::create(*conn, 200, 100);
  ASSERT_TRUE(image) << fmt::format("{:#}", image.error());
  auto info = image->grab(conn->screen(0)->root, 50, 60);
  ASSERT_TRUE(info) << fmt::format("{:#}", info.error());
  EXPECT_EQ(rgb_at(image->texture(), 0, 0), 0xFF0000u);
  EXPECT_EQ(rgb_at(image->texture(), 100, 50), 0x336699u);
  // The grabbed depth and visual must map to the BGRA layout that rgb_at reads, or the pixel
  // checks above would compare swapped channels.
  EXPECT_EQ(image_format_number(xcb_get_setup(conn->raw()), info->depth, info->visual),
            kFormatB8G8R8A8);

  // A 200x100 grab starting at (1900, 1000) is expected to fall outside the root, fail, and leave
  // X's error code in `code`.
  std::uint8_t code = 0;
  auto outside = image->grab(conn->screen(0)->root, 1900, 1000, &code);
  ASSERT_FALSE(outside);
  EXPECT_EQ(code, kBadMatch);
}

}  // namespace
}  // namespace vt::platform
