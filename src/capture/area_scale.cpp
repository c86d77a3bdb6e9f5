#include "capture/area_scale.h"

#include <algorithm>
#include <cmath>

namespace vt::capture {

namespace {

// The source pixels that one target pixel covers along one axis, with their weights.
struct Span {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Span> coverage(std::uint32_t source_length, std::uint32_t target_length) {
  std::vector<Span> spans(target_length);
  const double step = static_cast<double>(source_length) / target_length;
  for (std::uint32_t t = 0; t < target_length; ++t) {
    const double begin = t * step;
    const double end = std::min<double>((t + 1) * step, source_length);
    Span& span = spans[t];
    span.first = static_cast<std::uint32_t>(begin);
    for (std::uint32_t s = span.first; s < source_length && s < end; ++s) {
      const double covered = std::min<double>(end, s + 1) - std::max<double>(begin, s);
      span.weights.push_back(static_cast<float>(covered / step));
    }
  }
  return spans;
}

// One pixel being summed: colour premultiplied by alpha, and alpha.
struct Accumulator {
  float c0 = 0, c1 = 0, c2 = 0, alpha = 0;

  void add(const float* pixel, float weight) {
    c0 += pixel[0] * weight;
    c1 += pixel[1] * weight;
    c2 += pixel[2] * weight;
    alpha += pixel[3] * weight;
  }
};

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::vector<std::uint8_t> area_scale(const PixelView& source, std::uint32_t target_width,
                                     std::uint32_t target_height) {
  const auto columns = coverage(source.width, target_width);
  const auto rows = coverage(source.height, target_height);

  // Horizontal pass into premultiplied floats: target_width x source.height.
  std::vector<float> narrowed(std::size_t{target_width} * source.height * 4);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* row = source.bytes.data() + y * source.row_pitch;
    for (std::uint32_t x = 0; x < target_width; ++x) {
      Accumulator sum;
      const Span& span = columns[x];
      for (std::size_t i = 0; i < span.weights.size(); ++i) {
        const std::uint8_t* p = row + (span.first + i) * 4;
        const float alpha = source.opaque ? 255.0f : p[3];
        const float premultiplied[4] = {p[0] * alpha, p[1] * alpha, p[2] * alpha, alpha};
        sum.add(premultiplied, span.weights[i]);
      }
      float* out = &narrowed[(std::size_t{y} * target_width + x) * 4];
      out[0] = sum.c0, out[1] = sum.c1, out[2] = sum.c2, out[3] = sum.alpha;
    }
  }

  // Vertical pass, then back to straight colour.
  std::vector<std::uint8_t> target(std::size_t{target_width} * target_height * 4);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    const Span& span = rows[y];
    for (std::uint32_t x = 0; x < target_width; ++x) {
      Accumulator sum;
      for (std::size_t i = 0; i < span.weights.size(); ++i) {
        sum.add(&narrowed[((span.first + i) * std::size_t{target_width} + x) * 4], span.weights[i]);
      }
      std::uint8_t* out = &target[(std::size_t{y} * target_width + x) * 4];
      const float alpha = sum.alpha;
      out[0] = alpha > 0 ? to_byte(sum.c0 / alpha) : 0;
      out[1] = alpha > 0 ? to_byte(sum.c1 / alpha) : 0;
      out[2] = alpha > 0 ? to_byte(sum.c2 / alpha) : 0;
      out[3] = to_byte(alpha);
    }
  }
  return target;
}

}  // namespace vt::capture
