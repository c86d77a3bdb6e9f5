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
// Besides the result it needs memory only along the width (the horizontal weights, one row of
// sums), never along the source's height: a 1 x 4,000,000 source costs the reading of its pixels.
std::vector<std::uint8_t> area_scale(const PixelView& source, std::uint32_t target_width,
                                     std::uint32_t target_height);

// B, G, R, A to R, G, B, A (or back) in place: swaps the first and third byte of every pixel.
void swap_red_and_blue(std::vector<std::uint8_t>& pixels);

}  // namespace vt::capture
