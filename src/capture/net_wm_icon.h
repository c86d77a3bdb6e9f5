// The images of a window's _NET_WM_ICON property: a list of (width, height, width*height pixels),
// each pixel one 32-bit 0xAARRGGBB value with straight (not premultiplied) alpha. Any X client can
// set this property on its own window to whatever it likes, so everything here is bounded by the
// property's length and by the thumbnail's size, never by the sizes the property claims.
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

// Icons are square or nearly so; an image whose one side is more than this many times the other
// is no icon anyone could recognise in a square card (a 1 x 500,000 "icon" only costs work).
inline constexpr std::uint32_t kMaxIconAspect = 8;

// The usable images of the property's values, in their order. A malformed entry (a zero side, or
// more pixels than the property holds) ends the list: what follows it cannot be framed. An image
// of absurd shape (see kMaxIconAspect) is framed and skipped.
std::vector<IconImage> parse_net_wm_icon(std::span<const std::uint32_t> values);

// The image to draw at edge x edge pixels: the smallest one at least that large, else the largest.
// Empty when there is no image.
std::optional<IconImage> pick_icon_image(const std::vector<IconImage>& images, std::uint32_t edge);

// The largest side of any image: the icon's own size. 0 when there is none.
std::uint32_t largest_icon_size(const std::vector<IconImage>& images);

// A window's square thumbnail: edge x edge pixels of R, G, B, A, top row first.
struct IconThumbnail {
  std::uint32_t edge = 0;
  std::vector<std::uint8_t> rgba;
};

// The thumbnail of the property's icon at the size window_thumbnail_edge gives for max_edge;
// empty when the property holds no usable image. Pure: depends on nothing but its arguments.
std::optional<IconThumbnail> icon_thumbnail(std::span<const std::uint32_t> values,
                                            std::uint32_t max_edge);

}  // namespace vt::capture
