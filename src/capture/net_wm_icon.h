// The images of a window's _NET_WM_ICON property: a list of (width, height, width*height pixels),
// each pixel one 32-bit 0xAARRGGBB value with straight (not premultiplied) alpha.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vt::capture {

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint32_t> argb;  // width*height pixels, top row first
  std::uint32_t size() const { return width > height ? width : height; }
};

// The well-formed images of the property's values, in their order. A malformed entry (a zero
// side, or more pixels than the property holds) ends the list: what follows it cannot be framed.
std::vector<IconImage> parse_net_wm_icon(std::span<const std::uint32_t> values);

// The image to draw at edge x edge pixels: the smallest one at least that large, else the largest.
// Empty when there is no image.
std::optional<IconImage> pick_icon_image(const std::vector<IconImage>& images, std::uint32_t edge);

// The largest side of any image: the icon's own size. 0 when there is none.
std::uint32_t largest_icon_size(const std::vector<IconImage>& images);

// The image's pixels as R, G, B, A bytes.
std::vector<std::uint8_t> icon_rgba(const IconImage& image);

}  // namespace vt::capture
