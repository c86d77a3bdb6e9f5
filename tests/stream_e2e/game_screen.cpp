/*
 * Paints each of the scene's pictures once into its own server pixmap, then shows one by copying
 * it into a view pixmap that serves as the window's background. The constructor shows picture 0,
 * play() starts a thread that cycles the rest, and stop() or the destructor ends it before the
 * pixmaps are freed.
 */
#include "game_screen.h"

#include <cstdlib>

#include "platform/cpu_device.h"
#include "screen_contents.h"

namespace vt::test {

GameScreen::GameScreen(X11TestWindow& window, int width, int height, int pictures)
    : window_(window), width_(width), height_(height) {
  xcb_connection_t* c = window_.connection().raw();
  const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
  view_ = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, view_, window_.id(), w, h);
  gc_ = xcb_generate_id(c);
  xcb_create_gc(c, gc_, view_, 0, nullptr);
  const auto scene = game_scene(std::uint32_t(width), std::uint32_t(height), 11);
  platform::Texture frame({std::uint32_t(width), std::uint32_t(height), platform::PixelFormat::B8G8R8A8});
  // Each request carries width × 8 rows × 4 bytes, e.g. 1280 × 8 × 4 = 40960 bytes.
  constexpr int kRowsPerRequest = 8;  // within the core protocol's request size
  for (int i = 0; i < pictures; ++i) {
    scene->paint(std::uint64_t(i), frame);
    const std::uint32_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, pixmap, window_.id(), w, h);
    for (int y = 0; y < height; y += kRowsPerRequest)
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, w, kRowsPerRequest, 0, static_cast<std::int16_t>(y), 0,
                    24, static_cast<std::uint32_t>(width * kRowsPerRequest * 4),
                    frame.bytes().data() + std::size_t(y) * frame.row_pitch());
    pixmaps_.push_back(pixmap);
  }
  xcb_change_window_attributes(c, window_.id(), XCB_CW_BACK_PIXMAP, &view_);
  show(0);
}

GameScreen::~GameScreen() {
  // The painter thread copies from these pixmaps, so it is joined before they are freed.
  stop();
  xcb_connection_t* c = window_.connection().raw();
  xcb_free_gc(c, gc_);
  xcb_free_pixmap(c, view_);
  for (const auto pixmap : pixmaps_) xcb_free_pixmap(c, pixmap);
  xcb_flush(c);
}

void GameScreen::play(int fps) {
  painter_ = std::thread([this, fps] {
    // For example, fps 60 gives 16,666,666 ns, and fps must not be zero.
    const auto every = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 1; !stop_; ++i) {
      // Advancing from the previous deadline rather than from now keeps late wake-ups from
      // drifting the rate.
      next += every;
      std::this_thread::sleep_until(next);
      // The count starts at 1 because the constructor already showed picture 0; with 4 pictures, i
      // = 5 shows index 1.
      show(i % pixmaps_.size());
    }
  });
}

void GameScreen::stop() {
  stop_ = true;
  if (painter_.joinable()) painter_.join();
}

void GameScreen::show(std::size_t index) {
  xcb_connection_t* c = window_.connection().raw();
  xcb_copy_area(c, pixmaps_[index], view_, gc_, 0, 0, 0, 0, static_cast<std::uint16_t>(width_),
                static_cast<std::uint16_t>(height_));
  // A zero width and height clear to the window's edges, repainting it from the view pixmap.
  xcb_clear_area(c, 0, window_.id(), 0, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server drew it
}

}  // namespace vt::test
