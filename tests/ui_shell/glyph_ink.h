// Reading shapes back from a screenshot of the window: which pixels of a box carry ink (text on the
// dark canvas), how alike two such shapes are, and how much of a box's edge has a given colour.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell_window.h"

namespace vt::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The inked pixels of one box, cut to their own bounding box.
struct InkMask {
  int width = 0;
  int height = 0;
  std::vector<bool> ink;  // row by row
  std::size_t ink_pixels() const;
  bool at(int x, int y) const { return x < width && y < height && ink[y * width + x]; }
};

// Pixels brighter than the dark canvas count as ink.
InkMask ink_in(const GdkPixbuf* shot, const ui_shell::PixelRect& box);

// Intersection over union of two shapes laid on each other at their top-left ink corners: about 1
// for the same glyph drawn twice, well below for different glyphs. 0 when both are empty.
double shape_overlap(const InkMask& a, const InkMask& b);

// The share of the pixels in the band `thickness` pixels wide just inside the box's edge that have
// `colour` (within a small tolerance for anti-aliasing).
double border_share(const GdkPixbuf* shot, const ui_shell::PixelRect& box, int thickness,
                    Rgb colour);

}  // namespace vt::test
