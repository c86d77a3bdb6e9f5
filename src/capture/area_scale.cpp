#include "capture/area_scale.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vt::capture {

namespace {

// How the target pixels along one axis cover the source's: target pixel t covers the source
// interval [t * step, (t + 1) * step), each source pixel weighted by the part of it that lies
// inside.
class Axis {
 public:
  Axis(std::uint32_t source_length, std::uint32_t target_length)
      : source_length_(source_length),
        step_(static_cast<double>(source_length) / target_length) {}

  // Calls visit(source_index, weight) for every source pixel that target pixel t covers.
  template <class Visit>
  void for_each_covered(std::uint32_t t, Visit visit) const {
    const double begin = t * step_;
    const double end = std::min<double>((t + 1) * step_, source_length_);
    for (auto s = static_cast<std::uint32_t>(begin); s < source_length_ && s < end; ++s) {
      const double covered = std::min<double>(end, s + 1) - std::max<double>(begin, s);
      visit(s, static_cast<float>(covered / step_));
    }
  }

 private:
  std::uint32_t source_length_;
  double step_;
};

// The same coverage worked out once for every target pixel of an axis: the horizontal weights,
// used again for every source row. About source length + target length entries.
class CoverageTable {
 public:
  CoverageTable(const Axis& axis, std::uint32_t target_length) : starts_(target_length + 1) {
    for (std::uint32_t t = 0; t < target_length; ++t) {
      starts_[t] = weights_.size();
      axis.for_each_covered(t, [&](std::uint32_t s, float weight) {
        if (starts_[t] == weights_.size()) firsts_.push_back(s);
        weights_.push_back(weight);
      });
      if (starts_[t] == weights_.size()) firsts_.push_back(0);
    }
    starts_[target_length] = weights_.size();
  }

  template <class Visit>
  void for_each_covered(std::uint32_t t, Visit visit) const {
    for (std::size_t i = starts_[t]; i < starts_[t + 1]; ++i)
      visit(static_cast<std::uint32_t>(firsts_[t] + (i - starts_[t])), weights_[i]);
  }

 private:
  std::vector<std::size_t> starts_;
  std::vector<std::uint32_t> firsts_;
  std::vector<float> weights_;
};

// One pixel being summed: colour premultiplied by alpha, and alpha.
struct Accumulator {
  float c0 = 0, c1 = 0, c2 = 0, alpha = 0;

  void add_pixel(const std::uint8_t* p, bool opaque, float weight) {
    const float a = opaque ? 255.0f : p[3];
    c0 += p[0] * a * weight;
    c1 += p[1] * a * weight;
    c2 += p[2] * a * weight;
    alpha += a * weight;
  }

  void add(const Accumulator& other, float weight) {
    c0 += other.c0 * weight;
    c1 += other.c1 * weight;
    c2 += other.c2 * weight;
    alpha += other.alpha * weight;
  }
};

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Back from premultiplied to straight colour.
void store(const Accumulator& sum, std::uint8_t* out) {
  const float alpha = sum.alpha;
  out[0] = alpha > 0 ? to_byte(sum.c0 / alpha) : 0;
  out[1] = alpha > 0 ? to_byte(sum.c1 / alpha) : 0;
  out[2] = alpha > 0 ? to_byte(sum.c2 / alpha) : 0;
  out[3] = to_byte(alpha);
}

}  // namespace

std::vector<std::uint8_t> area_scale(const PixelView& source, std::uint32_t target_width,
                                     std::uint32_t target_height) {
  const CoverageTable columns(Axis(source.width, target_width), target_width);
  const Axis rows(source.height, target_height);
  std::vector<std::uint8_t> target(std::size_t{target_width} * target_height * 4);

  // One target row is summed at a time, over whichever is narrower: the source's columns (spread
  // onto the target's afterwards) or the target's (each source row narrowed first). Nothing grows
  // with the source's height, and every source pixel is read about once per target row that
  // covers it.
  const bool sum_source_columns = source.width <= target_width;
  std::vector<Accumulator> sums(sum_source_columns ? source.width : target_width);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    std::fill(sums.begin(), sums.end(), Accumulator{});
    rows.for_each_covered(y, [&](std::uint32_t source_y, float row_weight) {
      const std::uint8_t* row = source.bytes.data() + source_y * source.row_pitch;
      if (sum_source_columns) {
        for (std::uint32_t x = 0; x < source.width; ++x)
          sums[x].add_pixel(row + std::size_t{x} * 4, source.opaque, row_weight);
        return;
      }
      for (std::uint32_t x = 0; x < target_width; ++x) {
        Accumulator narrowed;
        columns.for_each_covered(x, [&](std::uint32_t source_x, float weight) {
          narrowed.add_pixel(row + std::size_t{source_x} * 4, source.opaque, weight);
        });
        sums[x].add(narrowed, row_weight);
      }
    });
    std::uint8_t* out = &target[std::size_t{y} * target_width * 4];
    for (std::uint32_t x = 0; x < target_width; ++x) {
      Accumulator pixel;
      if (sum_source_columns) {
        columns.for_each_covered(x, [&](std::uint32_t source_x, float weight) {
          pixel.add(sums[source_x], weight);
        });
      } else {
        pixel = sums[x];
      }
      store(pixel, out + std::size_t{x} * 4);
    }
  }
  return target;
}

void swap_red_and_blue(std::vector<std::uint8_t>& pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

}  // namespace vt::capture
