#include "capture/complexity_sampler.h"

#include <algorithm>
#include <cstdlib>

namespace vt::capture {

namespace {

int absolute(int value) { return value < 0 ? -value : value; }

// Gradient sum of one block, read from the kept copy (kBlock x kBlock bytes).
double intra_cost(const std::uint8_t* block) {
  constexpr std::uint32_t n = ComplexitySampler::kBlock;
  int sum = 0;
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const int here = block[y * n + x];
      if (x + 1 < n) sum += absolute(block[y * n + x + 1] - here);
      if (y + 1 < n) sum += absolute(block[(y + 1) * n + x] - here);
    }
  }
  return sum;
}

double difference(const std::uint8_t* a, const std::uint8_t* b) {
  int sum = 0;
  for (std::uint32_t i = 0; i < ComplexitySampler::kBlock * ComplexitySampler::kBlock; ++i)
    sum += absolute(int(a[i]) - int(b[i]));
  return sum;
}

}  // namespace

PictureComplexity ComplexitySampler::sample(const platform::Texture& nv12) {
  const auto luma = nv12.luma_plane();
  const std::size_t pitch = nv12.row_pitch();
  const std::uint32_t width = nv12.width();
  const std::uint32_t height = nv12.height();
  // Whole blocks only: a picture narrower or lower than a block is sampled at its corner.
  const std::uint32_t columns = width >= kBlock ? (width - kBlock) / kStep + 1 : 0;
  const std::uint32_t rows = height >= kBlock ? (height - kBlock) / kStep + 1 : 0;
  constexpr std::size_t kBlockBytes = kBlock * kBlock;
  const std::size_t size = std::size_t{columns} * rows * kBlockBytes;
  const bool first = blocks_.size() != size;
  if (first) blocks_.assign(size, 0);

  PictureComplexity sampled;
  std::uint8_t block[kBlockBytes];
  std::uint8_t* kept = blocks_.data();
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t column = 0; column < columns; ++column, kept += kBlockBytes) {
      const std::uint8_t* source = luma.data() + std::size_t{row} * kStep * pitch + std::size_t{column} * kStep;
      for (std::uint32_t y = 0; y < kBlock; ++y) std::copy_n(source + y * pitch, kBlock, block + y * kBlock);
      const double intra = intra_cost(block);
      sampled.intra += intra;
      sampled.change += first ? intra : std::min(intra, difference(block, kept));
      std::copy_n(block, kBlockBytes, kept);
    }
  }
  const double samples = double(columns) * rows * kBlockBytes;
  const double scale = samples > 0 ? double(width) * height / samples : 0;
  sampled.intra *= scale;
  sampled.change *= scale;
  return sampled;
}

}  // namespace vt::capture
