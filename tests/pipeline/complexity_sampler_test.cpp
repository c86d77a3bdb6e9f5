#include "capture/complexity_sampler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vt::capture {
namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 360;

// A scene larger than the picture, in cells of 4x4 pixels of random brightness: detailed, and
// unlike itself anywhere but where it is.
class Scene {
 public:
  explicit Scene(std::uint32_t seed) : cells_(std::size_t{kSceneWidth / 4} * (kSceneHeight / 4)) {
    std::mt19937 rng(seed);
    for (auto& cell : cells_) cell = static_cast<std::uint8_t>(rng());
  }
  // The picture whose top left corner lies at (left, top) of the scene.
  void show(int left, int top, platform::Texture& nv12) const {
    auto luma = nv12.luma_plane();
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::size_t sx = std::size_t(left + int(x)), sy = std::size_t(top + int(y));
        luma[y * nv12.row_pitch() + x] = cells_[(sy / 4) * (kSceneWidth / 4) + sx / 4];
      }
  }

 private:
  static constexpr std::uint32_t kSceneWidth = kWidth + 64, kSceneHeight = kHeight + 64;
  std::vector<std::uint8_t> cells_;
};

// The encoder finds moved content by motion search and codes it for next to nothing: so does the
// sampler's estimate of what changed, whereas content it cannot find costs its intra cost (as do
// the blocks at the edge that the motion brought in).
TEST(ComplexitySampler, MovedContentCostsLittleAndNewContentItsIntraCost) {
  struct Case {
    const char* name;
    std::uint32_t seed;  // of the second picture's scene; the first is always scene 1
    int dx, dy;          // how far the second picture moved
    double least, most;  // the change as a share of the second picture's intra cost
  };
  for (const Case c : {Case{"the same picture", 1, 0, 0, 0, 0}, Case{"scrolled by 3 rows", 1, 0, 3, 0, 0.2},
                       Case{"panned by (5, 2)", 1, 5, 2, 0, 0.2}, Case{"panned by (-13, 9)", 1, -13, 9, 0, 0.2},
                       Case{"a new picture", 2, 0, 0, 0.95, 1}}) {
    SCOPED_TRACE(c.name);
    platform::Device device(0);
    auto nv12 = *device.create_texture({kWidth, kHeight, platform::PixelFormat::NV12});
    ComplexitySampler sampler;
    Scene(1).show(32, 32, *nv12);
    const PictureComplexity first = sampler.sample(*nv12);
    EXPECT_EQ(first.change, first.intra) << "the first picture is all new";
    Scene(c.seed).show(32 + c.dx, 32 + c.dy, *nv12);
    const PictureComplexity second = sampler.sample(*nv12);
    ASSERT_GT(second.intra, 0);
    EXPECT_GE(second.change, c.least * second.intra);
    EXPECT_LE(second.change, c.most * second.intra);
    EXPECT_EQ(second.changed_share, c.dx == 0 && c.dy == 0 && c.seed == 1 ? 0.0 : 1.0);
  }
}

}  // namespace
}  // namespace vt::capture
