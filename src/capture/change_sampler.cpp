#include "capture/change_sampler.h"

#include <algorithm>

namespace vt::capture {

double ChangeSampler::changed_share(const platform::Texture& nv12) {
  const auto luma = nv12.luma_plane();
  const std::size_t pitch = nv12.row_pitch();
  const std::size_t columns = (nv12.width() + kStep - 1) / kStep;
  const std::size_t rows = (nv12.height() + kStep - 1) / kStep;
  const bool first = samples_.size() != columns * rows;
  if (first) samples_.assign(columns * rows, 0);
  std::size_t changed = 0;
  std::uint8_t* kept = samples_.data();
  // The middle of each 8x8 cell, so that a grid aligned with text lines does not see only gaps.
  for (std::size_t y = kStep / 2, row = 0; row < rows; y += kStep, ++row) {
    const std::uint8_t* line = luma.data() + std::min<std::size_t>(y, nv12.height() - 1) * pitch;
    for (std::size_t x = kStep / 2, column = 0; column < columns; x += kStep, ++column, ++kept) {
      const std::uint8_t sample = line[std::min<std::size_t>(x, nv12.width() - 1)];
      changed += sample != *kept;
      *kept = sample;
    }
  }
  if (first) return 1.0;
  return static_cast<double>(changed) / static_cast<double>(samples_.size());
}

}  // namespace vt::capture
