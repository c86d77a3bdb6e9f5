// How much of the picture changed since the last one, estimated from a sparse grid of luma
// samples (one pixel in 8x8): enough to tell a new slide or page from a blinking caret or a few
// typed letters, at a cost of a few microseconds per picture. It cannot see changes that fall
// between the samples, so it only ever answers "much" or "little".
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cpu_device.h"

namespace vt::capture {

class ChangeSampler {
 public:
  // Distance between samples, in pixels, across and down.
  static constexpr std::uint32_t kStep = 8;

  // The share (0 to 1) of the samples of `nv12` that differ from those of the picture passed
  // before; 1 for the first picture. Keeps this picture's samples for the next call.
  double changed_share(const platform::Texture& nv12);

 private:
  std::vector<std::uint8_t> samples_;
};

}  // namespace vt::capture
