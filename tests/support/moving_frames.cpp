/*
 * Generates a fixed scene twice the frame's size in each direction once, then copies a frame-sized
 * window of it per index and draws a solid square on top. The window and the square move by fixed
 * pixel steps per index, so a given index always gives the same picture and consecutive pictures
 * differ by a small, predictable motion.
 */
#include "moving_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace vt::test {

// The scene is width*2 by height*2, so the pan range below is exactly width columns by height
// rows.
MovingFrames::MovingFrames(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), scene_width_(width * 2), scene_height_(height * 2),
      scene_(std::make_unique<std::uint32_t[]>(std::size_t{scene_width_} * scene_height_)) {
  // The fixed seed makes the grain, and so every frame, identical from run to run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> grain(-2, 2);
  for (std::uint32_t y = 0; y < scene_height_; ++y) {
    for (std::uint32_t x = 0; x < scene_width_; ++x) {
      const double fx = x * 0.013, fy = y * 0.021;
      int r = static_cast<int>(128 + 90 * std::sin(fx) * std::cos(fy * 0.7));
      int g = static_cast<int>(128 + 80 * std::sin(fx * 0.5 + fy));
      int b = static_cast<int>(128 + 70 * std::cos(fx * 1.3 - fy * 0.4));
      // Tiles of 48 by 32 pixels are replaced along diagonals where (x/48 + y/32) is a multiple of
      // 7; inside them bit 3 of x^y picks light or dark, giving hard edges every 8 pixels.
      if ((x / 48 + y / 32) % 7 == 0) r = g = b = ((x ^ y) & 8) ? 230 : 30;  // sharp-edged blocks
      const int n = grain(rng);
      const auto c = [n](int v) { return static_cast<std::uint32_t>(std::clamp(v + n, 0, 255)); };
      // Alpha is forced to 0xFF and red, green, blue go in bits 16, 8 and 0, which in
      // little-endian memory is B, G, R, A.
      scene_[std::size_t{y} * scene_width_ + x] = 0xFF000000u | c(r) << 16 | c(g) << 8 | c(b);
    }
  }
}

void MovingFrames::render(std::uint64_t index, platform::Texture& frame) const {
  // Pans 4 columns and 2 rows per index, wrapping: with width 640, index 200 gives ox = 800 mod
  // 640 = 160.
  const std::uint32_t ox = static_cast<std::uint32_t>(index * 4 % (scene_width_ - width_));
  const std::uint32_t oy = static_cast<std::uint32_t>(index * 2 % (scene_height_ - height_));
  // Rows are written back to back, width_*4 bytes apart, without a separate row pitch.
  auto* out = reinterpret_cast<std::uint32_t*>(frame.bytes().data());
  for (std::uint32_t y = 0; y < height_; ++y)
    std::memcpy(out + std::size_t{y} * width_, scene_.get() + std::size_t{y + oy} * scene_width_ + ox, width_ * 4);
  // Square side is a sixth of the height with a floor of 8: height 480 gives 80; it moves 7 pixels
  // per index along the vertical middle.
  const std::uint32_t side = std::max(8u, height_ / 6);
  const std::uint32_t sx = static_cast<std::uint32_t>(index * 7 % (width_ - side));
  const std::uint32_t sy = (height_ - side) / 2;
  for (std::uint32_t y = sy; y < sy + side; ++y)
    for (std::uint32_t x = sx; x < sx + side; ++x) out[std::size_t{y} * width_ + x] = 0xFFF0E040u;
}

}  // namespace vt::test
