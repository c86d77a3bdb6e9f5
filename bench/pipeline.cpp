// One frame through the whole pipeline at 1080p: capture of a real X screen (Xvfb, with a client
// window that keeps repainting moving content), BGRA->NV12 conversion and H.264 encoding at
// 60 fps / 20 Mbps. Reports the median of each stage and of the whole frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/capture_pipeline.h"
#include "capture/select_backend.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place; an even count picks the upper of the two middle values (four
// values give index 2), and an empty vector gives 0.
double median_ms(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_CaptureConvertEncode1080p(benchmark::State& state) {
  vt::test::XvfbServer xvfb({1920, 1080, 24});
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  vt::test::X11TestWindow window(xvfb.display(), 1920, 1080, "game");
  std::atomic<bool> done = false;
  // Repaints the whole window with a shade cycling over 64 values and a 120x120 square stepping 8
  // px right and 4 px down, wrapping at 1800 and 960, so the screen keeps changing until done is
  // set.
  std::thread painter([&] {
    for (std::uint32_t i = 0; !done; ++i) {
      window.fill_rect(0, 0, 1920, 1080, 0x102030 + (i % 64));
      window.fill_rect(static_cast<std::int16_t>(i * 8 % 1800), static_cast<std::int16_t>(i * 4 % 960), 120, 120,
                       0xF0E040);
    }
  });

  auto pipeline = vt::capture::start_capture_pipeline(
      vt::MonitorTarget{0, 0}, vt::CaptureBackendKind::Dxgi, 60, 20'000'000,
      [](const vt::CaptureTarget& t, vt::CaptureBackendKind k) { return vt::capture::select_capture_backend(t, k); });
  // The painter must be stopped and joined on this early return too, because a joinable
  // std::thread that is destroyed calls std::terminate.
  if (!pipeline) {
    state.SkipWithError(pipeline.error().alternate().c_str());
    done = true;
    painter.join();
    return;
  }
  std::vector<double> capture_ms, convert_ms, encode_ms, total_ms;
  bool first = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Waits up to 100 ms. Capture time is recorded on every iteration, timeouts included, but the
    // later stages only for new frames, so new_frames can fall below the 300 iterations.
    auto outcome = pipeline->capturer->acquire_frame(100);
    capture_ms.push_back(ms_since(start));
    auto* frame = outcome ? std::get_if<vt::capture::NewFrame>(&*outcome) : nullptr;
    if (frame == nullptr) continue;
    auto t = Clock::now();
    (void)pipeline->converter.convert(pipeline->capturer->context(), *frame->texture);
    convert_ms.push_back(ms_since(t));
    t = Clock::now();
    // Only the first encoded frame is requested as a key frame, and the capture start serves as
    // its timestamp.
    auto unit = vt::capture::nvenc_encode(pipeline->encoder, first, start);
    encode_ms.push_back(ms_since(t));
    total_ms.push_back(ms_since(start));
    first = false;
  }
  state.counters["capture_p50_ms"] = median_ms(capture_ms);
  state.counters["convert_p50_ms"] = median_ms(convert_ms);
  state.counters["encode_p50_ms"] = median_ms(encode_ms);
  state.counters["frame_p50_ms"] = median_ms(total_ms);
  state.counters["new_frames"] = static_cast<double>(total_ms.size());
  done = true;
  painter.join();
}
BENCHMARK(BM_CaptureConvertEncode1080p)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
