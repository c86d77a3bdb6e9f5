// BGRA -> NV12 at 1080p next to the memory floor (a plain copy of the same input bytes) and
// libyuv's ARGBToNV12 (same coefficients, less exact rounding) in the same run.
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include "capture/nv12_converter.h"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// Seeding mt19937 with 1 gives every benchmark the same noise in all 1920x1080x4 bytes, so the
// three timings work on identical input.
std::shared_ptr<vt::platform::Texture> random_frame(const vt::platform::Device& device) {
  auto frame = *device.create_texture({kWidth, kHeight, vt::platform::PixelFormat::B8G8R8A8});
  std::mt19937 rng(1);
  for (auto& b : frame->bytes()) b = static_cast<std::uint8_t>(rng());
  return frame;
}

// Throughput is counted in input bytes, 8,294,400 per 1080p BGRA frame, for all three benchmarks,
// so their bytes per second compare directly.
void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_Convert1080p(benchmark::State& state) {
  vt::platform::Device device(0);
  vt::platform::DeviceContext context;
  auto frame = random_frame(device);
  auto converter = *vt::capture::Nv12Converter::create(device, kWidth, kHeight);
  for (auto _ : state) {
    auto out = converter.convert(context, *frame);
    // Keeps the conversion's result alive so the call is not optimised away.
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, frame->bytes().size());
}
BENCHMARK(BM_Convert1080p)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes1080p(benchmark::State& state) {
  vt::platform::Device device(0);
  auto frame = random_frame(device);
  auto copy = *device.create_texture(frame->desc());
  for (auto _ : state) {
    std::memcpy(copy->bytes().data(), frame->bytes().data(), frame->bytes().size());
    // The copy is never read; ClobberMemory makes the memcpy's writes count as observed.
    benchmark::ClobberMemory();
  }
  set_bytes(state, frame->bytes().size());
}
BENCHMARK(BM_MemcpySameBytes1080p)->Unit(benchmark::kMicrosecond);

void BM_LibyuvARGBToNV12_1080p(benchmark::State& state) {
  vt::platform::Device device(0);
  auto frame = random_frame(device);
  auto nv12 = *device.create_texture({kWidth, kHeight, vt::platform::PixelFormat::NV12});
  for (auto _ : state) {
    // Both NV12 strides are kWidth bytes because the interleaved UV plane has half the columns but
    // two bytes per sample, while the source stride is four bytes per pixel.
    libyuv::ARGBToNV12(frame->bytes().data(), kWidth * 4, nv12->luma_plane().data(), kWidth,
                       nv12->chroma_plane().data(), kWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  set_bytes(state, frame->bytes().size());
}
BENCHMARK(BM_LibyuvARGBToNV12_1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
