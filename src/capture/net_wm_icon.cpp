#include "capture/net_wm_icon.h"

namespace vt::capture {

std::vector<IconImage> parse_net_wm_icon(std::span<const std::uint32_t> values) {
  std::vector<IconImage> images;
  std::size_t at = 0;
  while (values.size() - at >= 2) {
    const std::uint32_t width = values[at];
    const std::uint32_t height = values[at + 1];
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels == 0 || pixels > values.size() - at - 2) break;
    images.push_back({width, height, values.subspan(at + 2, pixels)});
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

std::vector<std::uint8_t> icon_rgba(const IconImage& image) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(image.argb.size() * 4);
  for (const std::uint32_t pixel : image.argb) {
    rgba.push_back(static_cast<std::uint8_t>(pixel >> 16));
    rgba.push_back(static_cast<std::uint8_t>(pixel >> 8));
    rgba.push_back(static_cast<std::uint8_t>(pixel));
    rgba.push_back(static_cast<std::uint8_t>(pixel >> 24));
  }
  return rgba;
}

}  // namespace vt::capture
