// What a thumbnail costs apart from the grab: the area filter from the monitor's size down to the
// picker's 240 pixels, a window icon of any shape a client may claim, and the PNG and data-URL
// encoding of the result. "peak_bytes" is the most heap memory that one call held at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "capture/area_scale.h"
#include "capture/net_wm_icon.h"
#include "capture/thumbnail_size.h"
#include "capture/thumbnails.h"

namespace {

// Heap use of this program: every allocation carries its size in a header in front of it.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_allocation(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::size_t now = heap_in_use += size;
  for (std::size_t peak = heap_peak; now > peak && !heap_peak.compare_exchange_weak(peak, now);) {
  }
  return block + kHeader;
}

void counted_release(void* pointer) {
  if (!pointer) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  heap_in_use -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

// The most memory held at once while `work` ran, beyond what was held before it.
template <class Work>
std::size_t peak_heap_during(Work work) {
  const std::size_t before = heap_in_use;
  heap_peak = before;
  work();
  return heap_peak - before;
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* pointer) noexcept { counted_release(pointer); }
void operator delete[](void* pointer) noexcept { counted_release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_release(pointer); }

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

// A window's _NET_WM_ICON of one image width x height, as the thumbnail command gets it. Shapes far
// from square are skipped; what is drawn costs memory by the thumbnail, not by the claimed height.
void BM_WindowIconThumbnail(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint32_t> values = {width, height};
  values.resize(2 + std::size_t{width} * height, 0xff336699);
  std::size_t peak = 0;
  for (auto _ : state) {
    peak = peak_heap_during([&] {
      auto thumbnail = vt::capture::icon_thumbnail(values, 240);
      benchmark::DoNotOptimize(thumbnail);
    });
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_WindowIconThumbnail)
    ->Args({48, 48})
    ->Args({1024, 1024})
    ->Args({1, 4194302})
    ->Args({1, 500000})
    ->Unit(benchmark::kMillisecond);

// The filter alone on a source far taller than its target: one column of 4,000,000 pixels.
void BM_AreaScaleTallSource(benchmark::State& state) {
  const auto height = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> column(std::size_t{height} * 4, 200);
  std::size_t peak = 0;
  for (auto _ : state) {
    peak = peak_heap_during([&] {
      auto scaled = vt::capture::area_scale({column, 1, height, 4}, 240, 240);
      benchmark::DoNotOptimize(scaled.data());
    });
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_AreaScaleTallSource)->Arg(500000)->Arg(4000000)->Unit(benchmark::kMillisecond);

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
