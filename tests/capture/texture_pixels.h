// Reading pixels of captured BGRA textures in tests.
#pragma once

#include <cstdint>

#include "platform/cpu_device.h"

namespace vt::test {

// 0xRRGGBB of the pixel at (x, y); the fourth byte is ignored like the converter ignores it.
inline std::uint32_t rgb_at(const platform::Texture& t, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = t.bytes().data() + std::size_t{y} * t.row_pitch() + std::size_t{x} * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

}  // namespace vt::test
