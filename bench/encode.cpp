// H.264 encoding of moving 1080p60 content at 20 Mbps, one picture per iteration, with the
// median and 90th percentile of the per-picture time (the frame interval is 16.7 ms). Run it
// under `taskset -c 0,1` for the two-core figure.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/complexity_sampler.h"
#include "capture/nv12_converter.h"
#include "capture/nvenc_encoder.h"
#include "moving_frames.h"

namespace {

// CPU time of the whole process (all encoder threads), which a busy machine does not inflate the
// way it inflates wall-clock time.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kBitrate = 20'000'000;
constexpr int kDistinctFrames = 120;

// A new full screen (a slide, a window switched to) two seconds after the last picture: the
// encoder's share of the time from the screen change to its last packet, and what it sends.
void BM_NewScreenAfterAPause1080p(benchmark::State& state) {
  vt::platform::Device device(0);
  vt::platform::DeviceContext context;
  auto converter = *vt::capture::Nv12Converter::create(device, kWidth, kHeight);
  vt::test::MovingFrames frames(kWidth, kHeight);
  auto frame = *device.create_texture({kWidth, kHeight, vt::platform::PixelFormat::B8G8R8A8});
  std::vector<std::vector<std::uint8_t>> screens;
  for (int i = 0; i < 4; ++i) {
    frames.render(static_cast<std::uint64_t>(i) * 97, *frame);
    auto nv12 = *converter.convert(context, *frame);
    screens.emplace_back(nv12->bytes().begin(), nv12->bytes().end());
  }
  auto encoder = *vt::capture::nvenc_open(device, converter.nv12_texture(), kWidth, kHeight, kFps, kBitrate);
  auto captured_at = std::chrono::steady_clock::time_point{};
  std::copy(screens[0].begin(), screens[0].end(), converter.nv12_texture().bytes().begin());
  (void)vt::capture::nvenc_encode(encoder, true, captured_at);
  std::vector<double> ms;
  std::size_t bytes = 0;
  std::size_t index = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& screen = screens[index++ % screens.size()];
    std::copy(screen.begin(), screen.end(), converter.nv12_texture().bytes().begin());
    state.ResumeTiming();
    captured_at += std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    auto unit = vt::capture::nvenc_encode(encoder, false, captured_at);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes += unit->size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["KB"] = bytes / 1000.0 / static_cast<double>(ms.size());
}
BENCHMARK(BM_NewScreenAfterAPause1080p)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Encode1080p60(benchmark::State& state) {
  vt::platform::Device device(0);
  vt::platform::DeviceContext context;
  auto converter = *vt::capture::Nv12Converter::create(device, kWidth, kHeight);
  // Pre-converted pictures, so that only the encoder is timed.
  std::vector<std::vector<std::uint8_t>> pictures;
  {
    vt::test::MovingFrames frames(kWidth, kHeight);
    auto frame = *device.create_texture({kWidth, kHeight, vt::platform::PixelFormat::B8G8R8A8});
    for (int i = 0; i < kDistinctFrames; ++i) {
      frames.render(static_cast<std::uint64_t>(i), *frame);
      auto nv12 = *converter.convert(context, *frame);
      pictures.emplace_back(nv12->bytes().begin(), nv12->bytes().end());
    }
  }
  auto encoder = *vt::capture::nvenc_open(device, converter.nv12_texture(), kWidth, kHeight, kFps, kBitrate);
  std::vector<double> ms;
  std::size_t bytes = 0;
  std::uint64_t index = 0;
  double cpu_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& picture = pictures[index % kDistinctFrames];
    std::copy(picture.begin(), picture.end(), converter.nv12_texture().bytes().begin());
    state.ResumeTiming();
    const double cpu_start = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    // Pictures one frame interval apart, as a screen that changes at the full rate delivers them.
    const auto captured_at = std::chrono::steady_clock::time_point{} + index * std::chrono::microseconds(1'000'000 / kFps);
    auto unit = vt::capture::nvenc_encode(encoder, index == 0, captured_at);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu_ms += process_cpu_ms() - cpu_start;
    bytes += unit->size();
    ++index;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["cpu_ms_per_frame"] = cpu_ms / static_cast<double>(index);
  state.counters["Mbps"] = bytes * 8.0 * kFps / static_cast<double>(index) / 1e6;
  state.counters["threads"] = encoder.encode_config.i_threads;
}
BENCHMARK(BM_Encode1080p60)->Unit(benchmark::kMillisecond)->Iterations(600);

// A key frame forced `gap_ms` after the last picture, 50 ms or 2000 ms (a pause): the encoder
// session goes on either way, so the two cost the same.
void BM_KeyFrameAfterAPause1080p(benchmark::State& state) {
  vt::platform::Device device(0);
  vt::platform::DeviceContext context;
  auto converter = *vt::capture::Nv12Converter::create(device, kWidth, kHeight);
  vt::test::MovingFrames frames(kWidth, kHeight);
  auto frame = *device.create_texture({kWidth, kHeight, vt::platform::PixelFormat::B8G8R8A8});
  frames.render(0, *frame);
  (void)converter.convert(context, *frame);
  auto encoder = *vt::capture::nvenc_open(device, converter.nv12_texture(), kWidth, kHeight, kFps, kBitrate);
  auto captured_at = std::chrono::steady_clock::time_point{};
  (void)vt::capture::nvenc_encode(encoder, true, captured_at);
  std::vector<double> ms;
  for (auto _ : state) {
    captured_at += std::chrono::milliseconds(state.range(0));
    const auto start = std::chrono::steady_clock::now();
    auto unit = vt::capture::nvenc_encode(encoder, true, captured_at);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(unit);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_KeyFrameAfterAPause1080p)->ArgName("gap_ms")->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(20);

// What the encoder's budget adds to every picture: sampling the 1080p luma plane for its
// complexity and its change since the last picture, a still picture and moving content (two
// pictures of it in turn, so that every block is searched for).
void BM_ComplexitySampler1080p(benchmark::State& state) {
  vt::platform::Device device(0);
  vt::platform::DeviceContext context;
  auto converter = *vt::capture::Nv12Converter::create(device, kWidth, kHeight);
  std::vector<std::vector<std::uint8_t>> pictures;
  vt::test::MovingFrames frames(kWidth, kHeight);
  auto frame = *device.create_texture({kWidth, kHeight, vt::platform::PixelFormat::B8G8R8A8});
  for (std::uint64_t i = 0; i < (state.range(0) ? 2 : 1); ++i) {
    frames.render(i, *frame);
    auto nv12 = *converter.convert(context, *frame);
    pictures.emplace_back(nv12->bytes().begin(), nv12->bytes().end());
  }
  vt::capture::ComplexitySampler sampler;
  double complexity = 0;
  std::size_t index = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& picture = pictures[index++ % pictures.size()];
    std::copy(picture.begin(), picture.end(), converter.nv12_texture().bytes().begin());
    state.ResumeTiming();
    complexity += sampler.sample(converter.nv12_texture()).change;
  }
  benchmark::DoNotOptimize(complexity);
}
BENCHMARK(BM_ComplexitySampler1080p)->ArgName("moving")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
