// What a monitor thumbnail costs apart from the grab: the area filter from the monitor's size down
// to the picker's 240 pixels, and the PNG and data-URL encoding of the result.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "capture/area_scale.h"
#include "capture/thumbnails.h"

namespace {

std::vector<std::uint8_t> noise_frame(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> frame(std::size_t{width} * height * 4);
  std::uint32_t state = 12345;
  for (auto& byte : frame) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return frame;
}

void BM_AreaScaleMonitor(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto frame = noise_frame(width, height);
  const auto size = vt::capture::monitor_thumbnail_size(width, height, 240);
  for (auto _ : state) {
    auto scaled = vt::capture::area_scale({frame, width, height, std::size_t{width} * 4, true},
                                          size.width, size.height);
    benchmark::DoNotOptimize(scaled.data());
  }
}
BENCHMARK(BM_AreaScaleMonitor)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_EncodeThumbnailDataUrl(benchmark::State& state) {
  const auto pixels = noise_frame(240, 135);
  for (auto _ : state) {
    auto png = vt::capture::encode_thumbnail_png(240, 135, pixels);
    auto url = vt::capture::png_data_url(std::move(png.value()));
    benchmark::DoNotOptimize(url.data());
  }
}
BENCHMARK(BM_EncodeThumbnailDataUrl)->Unit(benchmark::kMicrosecond);

}  // namespace
