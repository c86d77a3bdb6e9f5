// BGRA -> NV12 colour conversion: BT.601 limited range, chroma averaged over each 2x2 block.
//
// Every stored value is the exact formula rounded to the nearest 8-bit step (halfway rounds up):
//   Y = 0.257 R + 0.504 G + 0.098 B + 0.0625
//   U = -0.148 R - 0.291 G + 0.439 B + 0.5   (R, G, B averaged over the block's pixels)
//   V =  0.439 R - 0.368 G - 0.071 B + 0.5
// with R, G, B in 0..1 and the results clamped to 0..1 and scaled to 0..255. The arithmetic is
// integer and exact, so the vector and scalar paths agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt::capture {

struct BgraImage {
  const std::uint8_t* pixels;  // B, G, R, A bytes per pixel
  std::size_t row_pitch;       // bytes per row
  std::uint32_t width;
  std::uint32_t height;
};

struct Nv12Image {
  std::uint8_t* luma;    // width x height bytes
  std::uint8_t* chroma;  // height/2 rows of width/2 interleaved U, V pairs
  std::size_t row_pitch; // bytes per row of either plane
  std::uint32_t width;   // even
  std::uint32_t height;  // even
};

// The widest vector instructions a conversion may use (the CPU may offer fewer); all give the
// same bytes.
enum class VectorWidth { Scalar, Avx2, Avx512 };

// Writes the pixels that both images cover. Where the input ends inside a 2x2 block (an odd input
// size), that block's chroma averages only the pixels that exist; pixels of the output that the
// input does not cover keep their previous values.
void convert_bgra_to_nv12(const BgraImage& in, const Nv12Image& out,
                          VectorWidth widest = VectorWidth::Avx512);

// The stored values for one pixel and for the sums of a block's `count` (1..4) pixels.
std::uint8_t nv12_luma(std::uint32_t r, std::uint32_t g, std::uint32_t b);
std::uint8_t nv12_cb(std::uint32_t r_sum, std::uint32_t g_sum, std::uint32_t b_sum, std::uint32_t count);
std::uint8_t nv12_cr(std::uint32_t r_sum, std::uint32_t g_sum, std::uint32_t b_sum, std::uint32_t count);

}  // namespace vt::capture
