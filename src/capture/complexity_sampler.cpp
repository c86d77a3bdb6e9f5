#include "capture/complexity_sampler.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

namespace vt::capture {

namespace {

constexpr int kSide = static_cast<int>(ComplexitySampler::kBlock);
constexpr int kStride = static_cast<int>(ComplexitySampler::kStep);
// How far the full search of each row's first block looks, in pixels each way.
constexpr int kFullSearchRange = 16;
using Vector = ComplexitySampler::Vector;

// A luma plane with its row pitch.
struct Plane {
  const std::uint8_t* data;
  std::size_t pitch;
  int width;
  int height;

  const std::uint8_t* at(int x, int y) const { return data + std::size_t(y) * pitch + std::size_t(x); }
};

// Gradient sum of the block at `block`: horizontal and vertical neighbours within the block.
int intra_cost(const std::uint8_t* block, std::size_t pitch) {
  int sum = 0;
  for (int y = 0; y < kSide; ++y) {
    const std::uint8_t* row = block + std::size_t(y) * pitch;
    for (int x = 0; x + 1 < kSide; ++x) sum += std::abs(row[x + 1] - row[x]);
    if (y + 1 < kSide)
      for (int x = 0; x < kSide; ++x) sum += std::abs(row[x + pitch] - row[x]);
  }
  return sum;
}

// Sum of absolute differences of two blocks; plain loops over bytes that the compiler turns into
// vector instructions.
int sad(const std::uint8_t* a, std::size_t a_pitch, const std::uint8_t* b, std::size_t b_pitch) {
  int sum = 0;
  for (int y = 0; y < kSide; ++y, a += a_pitch, b += b_pitch)
    for (int x = 0; x < kSide; ++x) sum += std::abs(int(a[x]) - int(b[x]));
  return sum;
}

// The best match found so far for one block.
struct Match {
  Vector vector;
  int cost;
};

// The block at (x, y) of `current`, whose difference from the same place is `still_cost`,
// searched for in `previous`: the best of the starting vectors, then a search of steps halving
// from 8 pixels around it (15 pixels each way), kept within the picture. Stops at an exact match,
// which unchanged and scrolled content find at once.
Match search(const Plane& current, const Plane& previous, int x, int y, int still_cost,
             std::span<const Vector> starts) {
  const std::uint8_t* block = current.at(x, y);
  const auto cost = [&](Vector v) {
    const int px = x + v.x, py = y + v.y;
    if (px < 0 || py < 0 || px + kSide > previous.width || py + kSide > previous.height) return -1;
    return sad(block, current.pitch, previous.at(px, py), previous.pitch);
  };
  Match best{{0, 0}, still_cost};
  for (const Vector start : starts) {
    if (best.cost == 0) return best;
    const int c = cost(start);
    if (c >= 0 && c < best.cost) best = {start, c};
  }
  constexpr std::array<Vector, 8> kAround{{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
  for (int step = 8; step >= 1 && best.cost > 0; step /= 2) {
    const Vector centre = best.vector;
    for (const Vector d : kAround) {
      const Vector v{centre.x + d.x * step, centre.y + d.y * step};
      const int c = cost(v);
      if (c >= 0 && c < best.cost) best = {v, c};
    }
  }
  return best;
}

// Every vector within `range` pixels of zero for the block at (x, y): the second block of each row
// (the first lies at the picture's edge) finds the row's motion this way, however rough the
// content, and hands it on to its neighbours.
Match full_search(const Plane& current, const Plane& previous, int x, int y, int still_cost, int range) {
  const std::uint8_t* block = current.at(x, y);
  Match best{{0, 0}, still_cost};
  for (int dy = std::max(-range, -y); dy <= std::min(range, previous.height - kSide - y) && best.cost > 0; ++dy)
    for (int dx = std::max(-range, -x); dx <= std::min(range, previous.width - kSide - x); ++dx) {
      const int c = sad(block, current.pitch, previous.at(x + dx, y + dy), previous.pitch);
      if (c < best.cost) best = {{dx, dy}, c};
    }
  return best;
}

}  // namespace

PictureComplexity ComplexitySampler::sample(const platform::Texture& nv12) {
  const Plane current{nv12.luma_plane().data(), nv12.row_pitch(), int(nv12.width()), int(nv12.height())};
  // Whole blocks only: a picture narrower or lower than a block is sampled at its corner.
  const int columns = current.width >= kSide ? (current.width - kSide) / kStride + 1 : 0;
  const int rows = current.height >= kSide ? (current.height - kSide) / kStride + 1 : 0;
  const bool first = nv12.width() != width_ || nv12.height() != height_ || previous_.empty();
  const Plane previous{previous_.data(), std::size_t(current.width), current.width, current.height};
  vectors_.assign(std::size_t(columns) * std::size_t(rows), Vector{});

  PictureComplexity sampled;
  int changed_blocks = 0;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const int x = column * kStride, y = row * kStride;
      const double intra = intra_cost(current.at(x, y), current.pitch);
      sampled.intra += intra;
      if (first) {
        sampled.change += intra;
        ++changed_blocks;
        continue;
      }
      // Neighbouring blocks mostly move together: their vectors start the search.
      const std::size_t index = std::size_t(row) * std::size_t(columns) + std::size_t(column);
      const Vector left = column > 0 ? vectors_[index - 1] : Vector{};
      const Vector above = row > 0 ? vectors_[index - std::size_t(columns)] : Vector{};
      const std::array<Vector, 2> starts{left, above};
      const int still_cost = sad(current.at(x, y), current.pitch, previous.at(x, y), previous.pitch);
      if (still_cost > 0) ++changed_blocks;
      const Match match = column == 1 ? full_search(current, previous, x, y, still_cost, kFullSearchRange)
                                      : search(current, previous, x, y, still_cost, starts);
      vectors_[index] = match.vector;
      sampled.change += std::min(intra, double(match.cost));
    }
  }
  width_ = nv12.width();
  height_ = nv12.height();
  previous_.resize(std::size_t(width_) * height_);
  for (int y = 0; y < current.height; ++y)
    std::copy_n(current.at(0, y), width_, previous_.begin() + std::ptrdiff_t(y) * width_);

  const double samples = double(columns) * rows;
  const double scale = samples > 0 ? double(width_) * height_ / (samples * kSide * kSide) : 0;
  sampled.intra *= scale;
  sampled.change *= scale;
  sampled.changed_share = samples > 0 ? changed_blocks / samples : 0;
  return sampled;
}

}  // namespace vt::capture
