// Acquiring one 1920x1080 monitor frame: the MIT-SHM read of the whole monitor into the copy
// texture after a change, through the desktop-duplication back-end, on a private Xvfb.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "capture/dxgi_capturer.h"
#include "platform/x11_shm_image.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace {

void BM_AcquireMonitorFrame(benchmark::State& state) {
  vt::test::XvfbServer xvfb({1920, 1080, 24});
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  vt::test::X11TestWindow window(xvfb.display(), 64, 64, "changes");
  auto capturer = vt::capture::DxgiCapturer::create(0, 0);
  if (!capturer) {
    state.SkipWithError(fmt::format("{:#}", capturer.error()).c_str());
    return;
  }
  std::uint32_t colour = 0;
  for (auto _ : state) {
    state.PauseTiming();
    window.fill(++colour & 0xFFFFFF);  // a change, so that the acquisition has an image to read
    state.ResumeTiming();
    auto frame = (*capturer)->acquire_frame(1000);
    if (!frame || !std::holds_alternative<vt::capture::NewFrame>(*frame)) {
      state.SkipWithError("no new frame");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
}
BENCHMARK(BM_AcquireMonitorFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The bare SHM read, for comparison with the acquisition above.
void BM_ShmGrab1080p(benchmark::State& state) {
  vt::test::XvfbServer xvfb({1920, 1080, 24});
  auto conn = vt::platform::X11Connection::open(xvfb.display());
  auto image = conn ? vt::platform::ShmImage::create(*conn, 1920, 1080)
                    : vt::Result<vt::platform::ShmImage>(std::unexpected(conn.error()));
  if (!image) {
    state.SkipWithError(fmt::format("{:#}", image.error()).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(image->grab(conn->screen(0)->root, 0, 0));
  state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
}
BENCHMARK(BM_ShmGrab1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
