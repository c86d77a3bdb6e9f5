/*
 * Turns a _NET_WM_ICON property into a square RGBA thumbnail: parse_net_wm_icon frames the width,
 * height and pixel runs without copying them, largest_icon_size and window_thumbnail_edge fix the
 * edge, pick_icon_image chooses the source image for that edge, and area_scale reduces it through
 * a BGRA view before red and blue are swapped.
 */
#include "capture/net_wm_icon.h"

#include <algorithm>
#include <bit>

#include "capture/area_scale.h"
#include "capture/thumbnail_size.h"

namespace vt::capture {

namespace {

// Only framed images reach this, so neither side is zero; with kMaxIconAspect 8 a 16 x 128 image
// passes and 16 x 129 is skipped, and the 64-bit product cannot wrap.
bool plausible_shape(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t longer = std::max(width, height);
  const std::uint64_t shorter = std::min(width, height);
  return longer <= shorter * kMaxIconAspect;
}

// The image's 0xAARRGGBB values read as bytes: on a little-endian host each pixel is B, G, R, A,
// which the area filter takes as colour, colour, colour, alpha without a copy of the image.
static_assert(std::endian::native == std::endian::little,
              "icon pixels are read in place as B, G, R, A bytes");
PixelView bgra_view(const IconImage& image) {
  const auto bytes = std::as_bytes(image.argb);
  return {{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
          image.width,
          image.height,
          std::size_t{image.width} * 4};
}

}  // namespace

std::vector<IconImage> parse_net_wm_icon(std::span<const std::uint32_t> values) {
  std::vector<IconImage> images;
  std::size_t at = 0;
  // Each entry needs its two size values; the pixel count is compared in 64 bits with what remains
  // after them, so a claimed 65536 x 65536 cannot wrap past the check.
  while (values.size() - at >= 2) {
    const std::uint32_t width = values[at];
    const std::uint32_t height = values[at + 1];
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels == 0 || pixels > values.size() - at - 2) break;
    if (plausible_shape(width, height)) images.push_back({width, height, values.subspan(at + 2, pixels)});
    at += 2 + pixels;
  }
  return images;
}

std::optional<IconImage> pick_icon_image(const std::vector<IconImage>& images, std::uint32_t edge) {
  std::optional<IconImage> best;
  for (const IconImage& image : images) {
    if (!best) {
      best = image;
      continue;
    }
    const bool fits = image.size() >= edge;
    const bool best_fits = best->size() >= edge;
    // Strict comparisons keep the earlier of equal sizes; for edge 32 and sizes 16, 48, 32 the
    // best goes 16, then 48 (the first that fits), then 32 (a smaller fit).
    if (fits ? (!best_fits || image.size() < best->size()) : (!best_fits && image.size() > best->size())) {
      best = image;
    }
  }
  return best;
}

std::uint32_t largest_icon_size(const std::vector<IconImage>& images) {
  std::uint32_t largest = 0;
  for (const IconImage& image : images) largest = image.size() > largest ? image.size() : largest;
  return largest;
}

std::optional<IconThumbnail> icon_thumbnail(std::span<const std::uint32_t> values,
                                            std::uint32_t max_edge) {
  const auto images = parse_net_wm_icon(values);
  if (images.empty()) return std::nullopt;
  const std::uint32_t edge = window_thumbnail_edge(largest_icon_size(images), max_edge);
  // images is not empty here, so a choice always exists.
  const IconImage image = *pick_icon_image(images, edge);
  IconThumbnail thumbnail{edge, area_scale(bgra_view(image), edge, edge)};
  swap_red_and_blue(thumbnail.rgba);
  return thumbnail;
}

}  // namespace vt::capture
