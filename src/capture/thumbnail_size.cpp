/*
 * Thumbnail sides are derived only from the source size and the edge limit. A monitor's longer
 * side is scaled down to the limit in single precision and never enlarged. A window's side is its
 * icon size, clamped between 16 and the limit.
 */
#include "capture/thumbnail_size.h"

#include <algorithm>

namespace vt::capture {

namespace {

// Products are truncated toward zero; a negative or zero result becomes one pixel.
std::uint32_t truncated_side(float value) {
  // A negative, zero or NaN product gives 0, which then becomes 1. A fraction such as 0.7
  // truncates to 0 and also becomes 1.
  const auto side = value > 0.0f ? static_cast<std::uint32_t>(value) : 0u;
  return side == 0 ? 1 : side;
}

}  // namespace

ThumbnailSize monitor_thumbnail_size(std::int64_t source_width, std::int64_t source_height,
                                     std::uint32_t max_edge) {
  const float width = static_cast<float>(source_width < 2 ? 1 : source_width);
  const float height = static_cast<float>(source_height < 2 ? 1 : source_height);
  // For example, 1920x1080 at max edge 240 gives scale 0.125 and a size of 240x135.
  const float scale = std::min(static_cast<float>(max_edge) / std::max(width, height), 1.0f);
  return {truncated_side(width * scale), truncated_side(height * scale)};
}

std::uint32_t window_thumbnail_edge(std::uint32_t icon_size, std::uint32_t max_edge) {
  // The floor of 16 is applied last, so it wins even over a smaller `max_edge`. For example, icon
  // 8 at max 240 gives 16, and icon 48 gives 48.
  return std::max(std::min(max_edge, icon_size), 16u);
}

}  // namespace vt::capture
