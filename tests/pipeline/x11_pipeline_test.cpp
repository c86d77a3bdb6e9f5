// The capture loop and the one-frame dump on a real X server (Xvfb) with a real client window.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "capture_loop.h"
#include "h264_stream.h"
#include "transport/transport_state.h"
#include "x11_test_window.h"
#include "xvfb.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// A 320x240 screen covered by one window that a background thread keeps painting.
class X11Screen {
 public:
  explicit X11Screen(bool moving) : xvfb_({320, 240, 24}) {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    window_.emplace(xvfb_.display(), 320, 240, "screen");
    painter_ = std::thread([this, moving] {
      for (std::uint32_t i = 0; !done_; ++i) {
        if (moving) {
          window_->fill(0x203040);
          window_->fill_rect(static_cast<std::int16_t>(i * 3 % 280), 100, 40, 40, 0xF0E040);
        } else {
          window_->fill(0xFF0000);
        }
        std::this_thread::sleep_for(5ms);  // a steady stream of damage, like a running game
      }
    });
  }
  ~X11Screen() {
    done_ = true;
    painter_.join();
  }

 private:
  test::XvfbServer xvfb_;
  std::optional<test::X11TestWindow> window_;
  std::atomic<bool> done_ = false;
  std::thread painter_;
};

struct Output {
  std::string out, err;
  bool has_line_starting(const std::string& prefix) const {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) return true;
    return false;
  }
};

TEST(X11Pipeline, MovingScreenBecomesDecodableH264AtTheFrameRate) {
  X11Screen screen(true);
  HostConfig config;
  config.fps = 30;
  config.bitrate_bps = 1'000'000;
  auto transport = transport::make_transport_state({}, config.bitrate_bps, std::nullopt);
  auto status = new_stream_status();
  auto stop = new_stop_flag();

  // The sample writer's side: collects 45 samples (1.5 s), then asks the loop to stop.
  boost::asio::io_context io;
  auto [sender, receiver] = make_sample_channel(io.get_executor(), 3);
  std::vector<EncodedSample> samples;
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
        while (auto sample = co_await rx.receive()) {
          samples.push_back(std::move(*sample));
          if (samples.size() == 45) stop->store(true);
        }
      },
      boost::asio::detached);
  std::thread writer([&] { io.run(); });

  testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  auto result = run_capture_loop(config, transport->encoder_steering(), std::move(sender), status, stop,
                                 new_pending_target_slot());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Output output{testing::internal::GetCapturedStdout(), {}};
  writer.join();  // the loop's end closed the channel, so the writer has drained it
  ASSERT_TRUE(result) << result.error().alternate();

  EXPECT_TRUE(output.has_line_starting("[capture] capturing at 320x240")) << output.out;
  EXPECT_TRUE(output.has_line_starting("[encode] NVENC (H.264, D3D11 zero-copy) initialized"));
  EXPECT_TRUE(output.has_line_starting("[capture] frame#0 force_idr=true size="));
  EXPECT_TRUE(output.has_line_starting("[capture] measured encode fps: "));
  EXPECT_TRUE(output.has_line_starting("[capture] stop requested, ending stream"));
  EXPECT_EQ(status->lock()->width, 320u);
  EXPECT_EQ(status->lock()->height, 240u);
  EXPECT_EQ(status->lock()->current_bitrate_bps, 1'000'000u);

  ASSERT_GE(samples.size(), 45u);
  // Never faster than the frame rate (pacing); a window can hold one frame more than a second's
  // worth, since it counts the frames at both of its ends.
  EXPECT_LE(samples.size() / seconds, 31.0);
  EXPECT_LE(status->lock()->measured_fps, 32.0);
  EXPECT_TRUE(test::is_idr(samples[0].data));
  EXPECT_EQ(test::sps_profile_idc(samples[0].data), 100);
  test::H264Decoder decoder;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].duration, std::chrono::nanoseconds(33'333'333));
    test::DecodedPicture picture;
    std::string error;
    ASSERT_TRUE(decoder.decode(samples[i].data, picture, error)) << "sample " << i << ": " << error;
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
  }
}

TEST(X11Pipeline, DebugDumpPrintsThePlaneStatisticsOfOneRealFrame) {
  X11Screen screen(false);  // pure red: Y 81, U 90, V 239 by the formulas
  HostConfig config;
  auto transport = transport::make_transport_state({}, config.bitrate_bps, std::nullopt);
  boost::asio::io_context io;
  auto [sender, receiver] = make_sample_channel(io.get_executor(), 3);
  auto status = new_stream_status();
  CaptureLoopSeams seams;
  seams.debug_dump = true;

  testing::internal::CaptureStdout();
  auto result = run_capture_loop(config, transport->encoder_steering(), std::move(sender), status, new_stop_flag(),
                                 new_pending_target_slot(), seams);
  Output output{testing::internal::GetCapturedStdout(), {}};
  ASSERT_TRUE(result) << result.error().alternate();
  EXPECT_TRUE(output.has_line_starting("[debug] Y: min=81 max=81 avg=81.0 (n=76800)")) << output.out;
  EXPECT_TRUE(output.has_line_starting("[debug] U: min=90 max=90 avg=90.0 / V: min=239 max=239 avg=239.0 (n=19200)"))
      << output.out;
  EXPECT_FALSE(output.has_line_starting("[capture] frame#")) << "the dump encodes nothing";
  EXPECT_EQ(status->lock()->width, 320u);
}

}  // namespace
}  // namespace vt
