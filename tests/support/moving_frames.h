// Synthetic moving screen content for encoder tests and benchmarks: a detailed picture (soft
// gradients, fine texture and sharp-edged blocks, roughly like a game scene with a HUD) that pans
// a few pixels per frame while a bright square sweeps across it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/cpu_device.h"

namespace vt::test {

class MovingFrames {
 public:
  MovingFrames(std::uint32_t width, std::uint32_t height);
  // Writes frame `index` into `frame` (BGRA of the generator's size).
  void render(std::uint64_t index, platform::Texture& frame) const;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t scene_width_;
  std::uint32_t scene_height_;
  std::unique_ptr<std::uint32_t[]> scene_;  // larger than the frame, so that it can pan
};

}  // namespace vt::test
