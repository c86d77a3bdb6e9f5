// The sizes of the target cards' thumbnails, computed apart from any picture so that the icon
// reader and the screen reader share them.
#pragma once

#include <cstdint>

namespace vt::capture {

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

// The size of a monitor thumbnail whose longer side is at most `max_edge`, never enlarged. Source
// sides below 2 count as 1. Computed in single precision and truncated, so a 276 pixel wide
// monitor gives 239 at a max edge of 240; a side that comes out 0 becomes 1.
ThumbnailSize monitor_thumbnail_size(std::int64_t source_width, std::int64_t source_height,
                                     std::uint32_t max_edge);

// The side of a square window thumbnail for an icon of `icon_size` pixels: at most `max_edge`,
// at least 16.
std::uint32_t window_thumbnail_edge(std::uint32_t icon_size, std::uint32_t max_edge);

}  // namespace vt::capture
