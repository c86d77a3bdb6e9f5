// What a picture will cost the encoder, estimated from a sparse sample of its luma plane: one 8x8
// block in every 32x32 area, its gradients standing for what a key frame must code of it, and
// the smaller of that and its best motion-compensated difference from the picture before
// standing for what a predicted picture must code (as the encoder's own motion search finds
// moved content cheap, whereas the difference from the same place would price it as new). Each
// sum is scaled up to the whole picture. Well under a millisecond at 1080p; it misses changes
// that fall between the blocks, so a small change reads as smaller than it is.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cpu_device.h"

namespace vt::capture {

struct PictureComplexity {
  // Sum of absolute horizontal and vertical luma differences: the cost of coding it alone.
  double intra = 0;
  // Sum over the blocks of the smaller of their intra cost and their best motion-compensated
  // difference from the last picture: the cost of coding what changed.
  double change = 0;
  // The share of the picture that differs from the last picture at all (moved or new), 0 to 1:
  // where a predicted picture codes anything beyond skipped blocks.
  double changed_share = 0;
};

class ComplexitySampler {
 public:
  // Side of a sampled block, and distance between sampled blocks, in pixels.
  static constexpr std::uint32_t kBlock = 8;
  static constexpr std::uint32_t kStep = 32;
  // The complexity of `nv12`; its change is its whole intra cost for the first picture (or one of
  // another size). Keeps the luma plane for the next call.
  PictureComplexity sample(const platform::Texture& nv12);

  // A motion vector, in pixels.
  struct Vector {
    int x = 0;
    int y = 0;
  };

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> previous_;  // the last picture's luma, rows packed
  std::vector<Vector> vectors_;         // each sampled block's best vector in this picture
};

}  // namespace vt::capture
