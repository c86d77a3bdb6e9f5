// A detailed scene on a test window: grey 2x2 blocks of random shades, detail about as fine as
// small text all over the screen (grey, so that the whole detail is in the luma). The scene may be
// wider than the window, so that showing it from another column makes full-screen motion.
#pragma once

#include <cstdint>
#include <vector>

#include "x11_test_window.h"

namespace vt::test {

class DetailedScene {
 public:
  // The scene `width` + `pan` columns wide and `height` rows high, for `window` of width x height.
  DetailedScene(X11TestWindow& window, int width, int height, int pan = 0);
  DetailedScene(const DetailedScene&) = delete;
  DetailedScene& operator=(const DetailedScene&) = delete;
  ~DetailedScene();

  // Shows the scene from column `offset` on, as the window's background, so that the server keeps
  // the picture through any exposure; returns once the server drew it.
  void show(int offset);
  // The luma of what show(offset) shows, row by row.
  std::vector<double> luma(int offset) const;

 private:
  X11TestWindow& window_;
  int width_;
  int height_;
  int scene_width_;
  std::vector<std::uint8_t> shades_;  // one a pixel of the scene
  std::uint32_t pixmap_;              // the whole scene, on the server
  std::uint32_t view_;                // what the window shows
  std::uint32_t gc_;
};

}  // namespace vt::test
