/*
 * Builds the scene once from a fixed seed and keeps one shade per pixel in memory, so luma(offset)
 * can say what show(offset) draws without reading it back from the server. The whole scene is
 * uploaded into a server pixmap, and show() copies a window-wide slice of it into a second pixmap
 * that serves as the window's background. The destructor frees both pixmaps and the GC and
 * flushes, so the window must outlive the scene.
 */
#include "detailed_scene.h"

#include <cstdlib>
#include <random>

namespace vt::test {

DetailedScene::DetailedScene(X11TestWindow& window, int width, int height, int pan)
    : window_(window), width_(width), height_(height), scene_width_(width + pan) {
  std::mt19937 rng(7);
  constexpr int kBlock = 2;
  const int blocks_across = (scene_width_ + kBlock - 1) / kBlock;
  std::vector<std::uint8_t> blocks(std::size_t(blocks_across) * ((height + kBlock - 1) / kBlock));
  // Masking keeps the top four bits, giving 16 shades in steps of 16, from 0 to 240.
  for (auto& shade : blocks) shade = static_cast<std::uint8_t>(rng() & 0xF0);
  shades_.resize(std::size_t(scene_width_) * height);
  std::vector<std::uint8_t> bgrx(shades_.size() * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < scene_width_; ++x) {
      const std::size_t at = std::size_t(y) * scene_width_ + x;
      // Each pixel takes the shade of its 2x2 block: pixel (5, 3) reads block (2, 1).
      shades_[at] = blocks[std::size_t(y / kBlock) * blocks_across + x / kBlock];
      // The B, G and R bytes all get the same shade, so the picture is grey. The fourth byte stays
      // zero.
      bgrx[at * 4] = bgrx[at * 4 + 1] = bgrx[at * 4 + 2] = shades_[at];
    }
  xcb_connection_t* c = window_.connection().raw();
  pixmap_ = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, pixmap_, window_.id(), static_cast<std::uint16_t>(scene_width_), static_cast<std::uint16_t>(height));
  view_ = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, view_, window_.id(), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  gc_ = xcb_generate_id(c);
  xcb_create_gc(c, gc_, pixmap_, 0, nullptr);
  // Eight rows per PutImage keeps each request small. At 1280 columns that is 1280 × 8 × 4 = 40960
  // bytes.
  constexpr int kRowsPerRequest = 8;  // within the core protocol's request size
  for (int y = 0; y < height; y += kRowsPerRequest) {
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(scene_width_), kRowsPerRequest,
                  0, static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(scene_width_ * kRowsPerRequest * 4),
                  bgrx.data() + std::size_t(y) * scene_width_ * 4);
  }
  // Because view_ is the window's background, clearing the window repaints it from view_.
  xcb_change_window_attributes(c, window_.id(), XCB_CW_BACK_PIXMAP, &view_);
}

DetailedScene::~DetailedScene() {
  xcb_connection_t* c = window_.connection().raw();
  xcb_free_gc(c, gc_);
  xcb_free_pixmap(c, view_);
  xcb_free_pixmap(c, pixmap_);
  xcb_flush(c);
}

void DetailedScene::show(int offset) {
  xcb_connection_t* c = window_.connection().raw();
  xcb_copy_area(c, pixmap_, view_, gc_, static_cast<std::int16_t>(offset), 0, 0, 0, static_cast<std::uint16_t>(width_),
                static_cast<std::uint16_t>(height_));
  xcb_clear_area(c, 0, window_.id(), 0, 0, 0, 0);
  // A round trip: the reply comes only after the server has handled the copy and the clear sent
  // before it.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server drew it
}

std::vector<double> DetailedScene::luma(int offset) const {
  std::vector<double> luma;
  luma.reserve(std::size_t(width_) * height_);
  for (int y = 0; y < height_; ++y)
    for (int x = offset; x < offset + width_; ++x) luma.push_back(shades_[std::size_t(y) * scene_width_ + x]);
  return luma;
}

}  // namespace vt::test
