// Resizing of 4-byte pixels (colour, colour, colour, alpha) with an area filter: every target pixel
// is the average of the source area it covers, edge pixels weighted by the part they cover. A large
// reduction (a whole monitor into a thumbnail) keeps fine detail as an average instead of aliasing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vt::capture {

struct PixelView {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_pitch = 0;  // bytes from one row to the next
  bool opaque = false;        // the fourth byte is padding: every pixel counts as fully opaque
};

// The source resized to target_width x target_height, rows packed (target_width*4 bytes). Colour
// is averaged weighted by alpha, so fully transparent pixels lend no colour to their neighbours.
std::vector<std::uint8_t> area_scale(const PixelView& source, std::uint32_t target_width,
                                     std::uint32_t target_height);

}  // namespace vt::capture
