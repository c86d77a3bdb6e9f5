/*
 * Reads shapes back from a pixbuf screenshot: ink_in finds the bright pixels of a box and trims
 * them to their bounding box, shape_overlap compares two such masks, and border_share measures how
 * much of a box's edge band matches a colour. PixelReader takes the first three channels of a
 * pixel at the pixbuf's row stride.
 */
#include "glyph_ink.h"

#include <algorithm>
#include <cstdlib>

namespace vt::test {

namespace {

struct PixelReader {
  const GdkPixbuf* shot;

  // Parts of a box outside the shot are skipped: they are never ink and never a border match.
  bool contains(int x, int y) const {
    return x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(shot) && y < gdk_pixbuf_get_height(shot);
  }
  Rgb at(int x, int y) const {
    const guint8* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                      x * gdk_pixbuf_get_n_channels(shot);
    return {p[0], p[1], p[2]};
  }
};

// A pixel is ink when any channel is above 80.
bool is_ink(Rgb pixel) { return std::max({pixel.r, pixel.g, pixel.b}) > 80; }

bool close_to(Rgb a, Rgb b) {
  // The uint8 channels are promoted to int, so the difference cannot wrap.
  return std::abs(a.r - b.r) <= 40 && std::abs(a.g - b.g) <= 40 && std::abs(a.b - b.b) <= 40;
}

}  // namespace

std::size_t InkMask::ink_pixels() const { return static_cast<std::size_t>(std::count(ink.begin(), ink.end(), true)); }

InkMask ink_in(const GdkPixbuf* shot, const ui_shell::PixelRect& box) {
  const PixelReader pixels{shot};
  // The bounds start inverted, so a box with no ink keeps right below left and yields the empty
  // mask.
  int left = box.x + box.width, top = box.y + box.height, right = box.x - 1, bottom = box.y - 1;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) {
      if (!pixels.contains(x, y) || !is_ink(pixels.at(x, y))) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  InkMask mask;
  if (right < left) return mask;
  mask.width = right - left + 1;
  mask.height = bottom - top + 1;
  mask.ink.resize(static_cast<std::size_t>(mask.width) * mask.height);
  // Every mask pixel lies between ink pixels found inside the shot, so these reads need no bounds
  // check.
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x) mask.ink[y * mask.width + x] = is_ink(pixels.at(left + x, top + y));
  return mask;
}

double shape_overlap(const InkMask& a, const InkMask& b) {
  std::size_t both = 0, either = 0;
  // The loops cover the larger size on each axis, and at() reads false beyond a mask, so a 3x2
  // mask against a 2x3 one is compared over 3x3.
  for (int y = 0; y < std::max(a.height, b.height); ++y) {
    for (int x = 0; x < std::max(a.width, b.width); ++x) {
      both += a.at(x, y) && b.at(x, y);
      either += a.at(x, y) || b.at(x, y);
    }
  }
  return either == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(either);
}

double border_share(const GdkPixbuf* shot, const ui_shell::PixelRect& box, int thickness,
                    Rgb colour) {
  const PixelReader pixels{shot};
  std::size_t band = 0, matching = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) {
      const bool in_band = x < box.x + thickness || x >= box.x + box.width - thickness ||
                           y < box.y + thickness || y >= box.y + box.height - thickness;
      if (!in_band) continue;
      ++band;
      matching += pixels.contains(x, y) && close_to(pixels.at(x, y), colour);
    }
  }
  return band == 0 ? 0.0 : static_cast<double>(matching) / static_cast<double>(band);
}

}  // namespace vt::test
