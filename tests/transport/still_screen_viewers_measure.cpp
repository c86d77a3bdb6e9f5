// A measurement, not a check (run it by hand with --gtest_also_run_disabled_tests): sixteen real
// Chromium viewers of a still detailed 1280x720 screen at 20 Mbps, the host's side in this process
// (capture loop on the X server, sample writer, a connection and feedback task per viewer). Prints
// the host's CPU time and resident memory over a minute of the still screen, with the key frames
// and the bytes encoded in that minute.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "capture_loop.h"
#include "chromium_viewer.h"
#include "netns.h"
#include "runtime_in_namespace.h"
#include "sample_channel.h"
#include "transport/sample_writer.h"
#include "transport/viewer_connection.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "VmRSS" or "VmHWM" of this process in MB.
double memory_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

TEST(StillScreenViewers, DISABLED_SixteenViewersOfAStillScreen) {
  constexpr int kViewers = 16;
  test::XvfbServer x({1280, 720, 24});
  test::X11TestWindow screen(x.display(), 1280, 720, "still");
  std::mt19937 rng(7);
  for (int y = 0; y < 720; y += 8)
    for (int col = 0; col < 1280; col += 8)
      screen.fill_rect(static_cast<std::int16_t>(col), static_cast<std::int16_t>(y), 8, 8, rng() & 0xF0F0F0);
  ::setenv("DISPLAY", x.display().c_str(), 1);

  test::NetworkNamespace host_ns("ssv-host"), viewer_ns("ssv-view");
  test::connect_as_lan(host_ns, "10.79.0.1", viewer_ns, "10.79.0.2");
  auto runtime = runtime_inside(host_ns);
  auto state = make_transport_state({}, 20'000'000, std::nullopt);
  auto [sender, receiver] = make_sample_channel(runtime->executor(), 3);
  boost::asio::co_spawn(runtime->executor(), run_sample_writer(std::move(receiver), state), boost::asio::detached);
  HostConfig config;
  config.fps = 60;
  config.bitrate_bps = 20'000'000;
  StopFlag stop = new_stop_flag();
  ::testing::internal::CaptureStdout();
  std::thread loop([&, sender = std::move(sender)]() mutable {
    run_capture_loop(config, state->encoder_steering(), std::move(sender), new_stream_status(), stop,
                     new_pending_target_slot());
  });

  std::vector<std::unique_ptr<test::ChromiumViewer>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<test::ChromiumViewer>(test::ChromiumViewer::Options{.netns = viewer_ns.name()}));
    auto answer = runtime->block_on(
        setup_viewer_connection({"offer", viewers.back()->wait_offer()}, fmt::format("v{}", i), state));
    ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
    ASSERT_EQ(viewers.back()->apply_answer(answer->sdp), "");
  }
  for (auto& viewer : viewers)
    EXPECT_TRUE(eventually([&] { return viewer->stats().value("framesDecoded", 0) >= 1; }, 60s));
  std::this_thread::sleep_for(5s);

  const double cpu_before = cpu_seconds();
  const std::size_t out_before = ::testing::internal::GetCapturedStdout().size();
  ::testing::internal::CaptureStdout();
  std::this_thread::sleep_for(60s);
  const double cpu = cpu_seconds() - cpu_before;
  const std::string out = ::testing::internal::GetCapturedStdout();
  int key_frames = 0, plis = 0;
  for (auto& viewer : viewers) plis += viewer->stats().value("pliCount", 0);
  std::size_t at = 0;
  while ((at = out.find("force_idr=true", at)) != std::string::npos) ++key_frames, ++at;
  std::printf("%d viewers of a still 1280x720 screen for 60 s: host CPU %.1f%% of a core, RSS %.0f MB (peak %.0f MB), "
              "forced key frames logged %d (a flood is summed up), browsers' PLIs in all %d; stdout before %zu\n",
              kViewers, cpu / 60 * 100, memory_mb("VmRSS"), memory_mb("VmHWM"), key_frames, plis, out_before);
  std::printf("%s\n", out.c_str());
  stop->store(true);
  loop.join();
  viewers.clear();
  runtime->shutdown();
}

}  // namespace
}  // namespace vt::transport
