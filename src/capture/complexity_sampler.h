// What a picture will cost the encoder, estimated from a sparse sample of its luma plane: one 8x8
// block in every 32x32 area, its gradients standing for what a key frame must code of it, and its
// difference from the same block of the picture before standing for what a predicted picture
// must code. Each sum is scaled up to the whole picture. A few hundred microseconds at 1080p; it
// misses changes that fall between the blocks, so a small change reads as smaller than it is.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cpu_device.h"

namespace vt::capture {

struct PictureComplexity {
  // Sum of absolute horizontal and vertical luma differences: the cost of coding it alone.
  double intra = 0;
  // Sum over the blocks of the smaller of their difference from the last picture and their intra
  // cost: the cost of coding what changed.
  double change = 0;
};

class ComplexitySampler {
 public:
  // Side of a sampled block, and distance between sampled blocks, in pixels.
  static constexpr std::uint32_t kBlock = 8;
  static constexpr std::uint32_t kStep = 32;

  // The complexity of `nv12`; its change is its whole intra cost for the first picture (or one of
  // another size). Keeps the sampled blocks for the next call.
  PictureComplexity sample(const platform::Texture& nv12);

 private:
  std::vector<std::uint8_t> blocks_;
};

}  // namespace vt::capture
