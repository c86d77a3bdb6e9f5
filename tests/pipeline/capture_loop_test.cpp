#include "capture_loop.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "h264_stream.h"
#include "key_frame_gate.h"
#include "moving_frames.h"
#include "transport/rtcp_feedback.h"
#include "transport/transport_state.h"
#include "webrtc/rtp/media_sender.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/srtp/srtp_outbound.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using capture::AcquireOutcome;

class ScriptedBackend;
// Called for every acquisition; the number counts the back-end's calls from 0.
using AcquireScript = std::function<Result<AcquireOutcome>(ScriptedBackend&, int call)>;

// A capture back-end that plays a script, with moving content for its frames.
class ScriptedBackend final : public capture::CaptureBackend {
 public:
  ScriptedBackend(std::uint32_t w, std::uint32_t h, AcquireScript script)
      : frames_(w, h), texture_(*device_.create_texture({w, h, platform::PixelFormat::B8G8R8A8})),
        script_(std::move(script)) {}

  Result<AcquireOutcome> acquire_frame(std::uint32_t timeout_ms) override {
    EXPECT_LE(timeout_ms, 100u);
    timeout_ = std::chrono::milliseconds(timeout_ms);
    return script_(*this, calls_++);
  }
  Status release_frame() override {
    if (on_release) on_release();
    return {};
  }
  platform::Device& device() override { return device_; }
  platform::DeviceContext& context() override { return context_; }
  std::uint32_t width() const override { return texture_->width(); }
  std::uint32_t height() const override { return texture_->height(); }

  AcquireOutcome new_frame() {
    frames_.render(rendered_++, *texture_);
    return capture::NewFrame{texture_};
  }
  // A frame as detailed as fine text all over, different for each seed: costly to code at any rate.
  AcquireOutcome detailed_frame(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < height(); ++y) {
      std::uint8_t* row = texture_->bytes().data() + std::size_t{y} * texture_->row_pitch();
      for (std::uint32_t x = 0; x < width(); ++x) {
        const std::uint32_t pixel = rng() & 0xF0F0F0F0u;
        std::memcpy(row + std::size_t{x} * 4, &pixel, 4);
      }
    }
    return capture::NewFrame{texture_};
  }
  // The luma of the last frame, as the converter's BT.601 limited-range formula makes it.
  std::vector<double> luma() const {
    std::vector<double> plane;
    const auto bytes = texture_->bytes();
    for (std::uint32_t y = 0; y < height(); ++y)
      for (std::uint32_t x = 0; x < width(); ++x) {
        const std::uint8_t* p = bytes.data() + std::size_t{y} * texture_->row_pitch() + std::size_t{x} * 4;
        plane.push_back(16 + (65.481 * p[2] + 128.553 * p[1] + 24.966 * p[0]) / 255);
      }
    return plane;
  }
  // The time-out of the acquisition under way.
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::function<void()> on_release;

 private:
  platform::Device device_{0};
  platform::DeviceContext context_;
  test::MovingFrames frames_;
  std::shared_ptr<platform::Texture> texture_;
  AcquireScript script_;
  int calls_ = 0;
  std::uint64_t rendered_ = 0;
  std::chrono::milliseconds timeout_{0};
};

// Runs the loop against scripted back-ends on a fake clock, with the receiving end of the channel
// drained on this thread (before each acquisition) unless a test takes it over.
class LoopHarness {
  // First, so that the receiver's waiting machinery goes before its io_context.
  boost::asio::io_context io_;

 public:
  LoopHarness() {
    config.fps = 60;
    config.bitrate_bps = 2'000'000;
    transport = transport::make_transport_state({}, config.bitrate_bps, std::nullopt);
    auto [tx, rx] = make_sample_channel(io_.get_executor(), 3);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    seams.now = [this] { return now; };
    seams.debug_dump = false;
    seams.make_backend = [this](const CaptureTarget& target, CaptureBackendKind kind) -> Result<std::unique_ptr<capture::CaptureBackend>> {
      builds.emplace_back(target, kind);
      if (backends.empty()) return fail("no back-end scripted");
      auto next = std::move(backends.front());
      backends.pop_front();
      if (!next) return fail(next.error());
      return std::unique_ptr<capture::CaptureBackend>(std::move(*next));
    };
  }

  // A back-end for the next build; its script is wrapped so that the channel is drained and the
  // run stops once the script returns nothing.
  ScriptedBackend& add_backend(std::uint32_t w, std::uint32_t h,
                               std::function<std::optional<Result<AcquireOutcome>>(ScriptedBackend&, int)> script) {
    auto backend = std::make_unique<ScriptedBackend>(w, h, [this, script](ScriptedBackend& b, int call) -> Result<AcquireOutcome> {
      drain();
      if (auto step = script(b, call)) return *step;
      stop->store(true);
      now += 100ms;
      return capture::NoNewFrame{};
    });
    ScriptedBackend& ref = *backend;
    backends.emplace_back(std::move(backend));
    return ref;
  }
  void add_failing_build(Error error) { backends.emplace_back(std::unexpected(std::move(error))); }

  // Steps of a script.
  Result<AcquireOutcome> frame_after(ScriptedBackend& b, Clock::duration delay) {
    now += delay;
    return b.new_frame();
  }
  // Nothing changes until the acquisition's time-out ends.
  Result<AcquireOutcome> nothing_new(const ScriptedBackend& b) {
    now += b.timeout();
    return capture::NoNewFrame{};
  }

  Status run() {
    if (receiver && drain_receiver && !draining_) {
      draining_ = true;
      boost::asio::co_spawn(io_, collect(*receiver), boost::asio::detached);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = run_capture_loop(config, transport->encoder_steering(), std::move(*sender), status, stop, pending,
                                   seams);
    sender.reset();
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    drain();
    return result;
  }

  void drain() {
    io_.restart();
    io_.poll();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    std::istringstream in(out + err);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  }

  HostConfig config;
  std::shared_ptr<transport::TransportState> transport;
  SharedStatus status = new_stream_status();
  StopFlag stop = new_stop_flag();
  PendingTargetSlot pending = new_pending_target_slot();
  CaptureLoopSeams seams;
  Clock::time_point now = Clock::time_point(1000s);
  std::deque<Result<std::unique_ptr<ScriptedBackend>>> backends;
  std::vector<std::pair<CaptureTarget, CaptureBackendKind>> builds;
  std::optional<SampleSender> sender;
  std::optional<SampleReceiver> receiver;
  bool drain_receiver = true;  // false: the test decides when the receiver goes
  std::vector<EncodedSample> samples;
  std::vector<Clock::time_point> received_at;  // when each sample was taken from the channel
  std::string out, err;

 private:
  boost::asio::awaitable<void> collect(SampleReceiver& rx) {
    while (auto sample = co_await rx.receive()) {
      samples.push_back(std::move(*sample));
      received_at.push_back(now);
    }
  }
  bool draining_ = false;
};

constexpr auto kInterval = std::chrono::nanoseconds(16'666'667);

// Luma PSNR of a decoded picture against the source's luma, in dB.
double luma_psnr(const test::DecodedPicture& picture, const std::vector<double>& source) {
  double squared_error = 0;
  for (std::size_t i = 0; i < source.size(); ++i) squared_error += std::pow(picture.luma[i] - source[i], 2);
  return 10 * std::log10(255.0 * 255.0 / std::max(squared_error / static_cast<double>(source.size()), 1e-9));
}

// A viewer's sending side as its connection has it once DTLS-SRTP is up, with its feedback task on
// the harness's loop: what the viewer's browser sends goes in decrypted, as the connection hands it
// over, and the task turns it into the run's requests.
class FeedbackViewer {
 public:
  FeedbackViewer(LoopHarness& h, const std::string& id) {
    media_->configure(102, {}, true);
    media_->start(*webrtc::SrtpOutbound::create(webrtc::SrtpProfile::Aes128CmHmacSha1_80,
                                                std::vector<std::uint8_t>(30, 0x11)),
                  {.send = [](std::span<const std::uint8_t>) {}}, nullptr);
    transport::spawn_rtcp_feedback(h.executor(), id, std::make_shared<webrtc::RtpSender>(media_),
                                   h.transport->lost_picture_request, h.transport->viewer_bitrates,
                                   h.transport->target_bitrate, h.transport->max_bitrate, [] { return true; },
                                   std::make_shared<transport::ConnectionLog>(id, transport::SummedConnectionLogs{},
                                                                              transport::SummedConnectionLogs{},
                                                                              h.executor()));
  }
  ~FeedbackViewer() { media_->close(); }

  // A picture-loss indication (RTCP PT 206, FMT 1) from the browser.
  void send_picture_loss() {
    const std::vector<std::uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
    auto packets = webrtc::rtcp::parse_compound(pli);
    ASSERT_TRUE(packets);
    media_->on_rtcp(pli, std::move(*packets));
  }

 private:
  std::shared_ptr<webrtc::MediaSender> media_ = std::make_shared<webrtc::MediaSender>("viewer");
};

TEST(CaptureLoop, SourceFasterThanTheFrameRateIsPacedToIt) {
  LoopHarness h;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 144 * 10) return std::nullopt;  // ten seconds at 144 Hz
    return h.frame_after(b, std::chrono::nanoseconds(1'000'000'000 / 144));
  });
  ASSERT_TRUE(h.run());
  EXPECT_NEAR(static_cast<double>(h.samples.size()), 600.0, 3.0);
  for (const auto& s : h.samples) EXPECT_EQ(s.duration, kInterval);
  const auto stats = h.lines_starting("[capture] measured encode fps: ");
  ASSERT_GE(stats.size(), 9u);
  const std::string prefix = "[capture] measured encode fps: ";
  EXPECT_NEAR(std::stod(stats[1].substr(prefix.size())), 60.0, 1.5) << stats[1];
  EXPECT_NE(stats[1].find("  (avg: wait="), std::string::npos) << stats[1];
  EXPECT_EQ(h.status->lock()->width, 64u);
  EXPECT_EQ(h.status->lock()->height, 48u);
  EXPECT_NEAR(h.status->lock()->measured_fps, 60.0, 1.0);
  EXPECT_EQ(h.status->lock()->current_bitrate_bps, 2'000'000u);
  EXPECT_EQ(h.lines_starting("[capture] stop requested, ending stream").size(), 1u);
}

TEST(CaptureLoop, StaticSourceStillReportsOnceASecond) {
  LoopHarness h;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 25) return std::nullopt;
    return h.nothing_new(b);
  });
  ASSERT_TRUE(h.run());
  const auto stats = h.lines_starting("[capture] measured encode fps: ");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0],
            "[capture] measured encode fps: 0.0  (avg: wait=1000.00ms convert=0.00ms encode=0.00ms send=0.000ms)"
            "  frame size: min=0 max=0 avg=0 bytes");
  EXPECT_TRUE(h.samples.empty());
  EXPECT_EQ(h.status->lock()->measured_fps, 0.0);
}

TEST(CaptureLoop, KeyFramesFirstAfterBuildOnRequestAndForARequestDuringAForcedFrame) {
  LoopHarness h;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 7) return std::nullopt;
    // A viewer asks for a key frame while the pipeline's first (forced) frame is being made, and
    // again before frame 5.
    if (call == 0 || call == 5) h.transport->keyframe_request->store(true);
    return h.frame_after(b, kInterval);
  });
  ASSERT_TRUE(h.run());
  ASSERT_EQ(h.samples.size(), 7u);
  std::vector<bool> idr;
  for (const auto& s : h.samples) idr.push_back(test::is_idr(s.data));
  EXPECT_EQ(idr, (std::vector<bool>{true, true, false, false, false, true, false}));
  const auto frames = h.lines_starting("[capture] frame#");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].starts_with("[capture] frame#0 force_idr=true size=")) << frames[0];
  EXPECT_TRUE(frames[1].starts_with("[capture] frame#1 force_idr=true size=")) << frames[1];
  EXPECT_TRUE(frames[2].starts_with("[capture] frame#2 force_idr=false size=")) << frames[2];
  EXPECT_TRUE(frames[3].starts_with("[capture] frame#5 force_idr=true size=")) << frames[3];
  EXPECT_NE(frames[0].find(fmt::format(" size={} bytes head16=[00, 00, 00, 01, 67, ", h.samples[0].data.size())),
            std::string::npos)
      << frames[0];
  EXPECT_FALSE(h.transport->keyframe_request->load());
}

TEST(CaptureLoop, FullChannelDropsTheFrameAndForcesTheNextKeyFrame) {
  LoopHarness h;
  SampleSender filler = *h.sender;
  auto& backend = h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 5) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  // While frame 2 is being finished the channel fills up (the writer fell behind).
  int released = 0;
  backend.on_release = [&] {
    if (released++ == 2)
      while (filler.try_send({{0xFF}, kInterval}) == SendOutcome::Sent) {
      }
  };
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.lines_starting("[capture] send channel full, dropping this frame").size(), 1u);
  const auto frames = h.lines_starting("[capture] frame#");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[3].starts_with("[capture] frame#3 force_idr=true ")) << frames[3];
}

// A screen that stands still delivers one frame and then nothing: a key frame owed later (a viewer
// joined, or the last frame was lost to a full channel) is made from the last picture, once.
TEST(CaptureLoop, StillScreenRepeatsTheLastPictureAsAnOwedKeyFrame) {
  struct Case {
    const char* name;
    bool request;     // a viewer asks for a key frame after the first frame
    bool fill_first;  // the first frame meets a full channel
    std::size_t samples;
  };
  const Case cases[] = {{"nothing owed", false, false, 1},
                        {"a viewer's request", true, false, 2},
                        {"a dropped frame", false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    SampleSender filler = *h.sender;
    auto& backend = h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
      if (call == 0) return h.frame_after(b, kInterval);
      if (call == 3 && c.request) h.transport->keyframe_request->store(true);
      if (call >= 8) return std::nullopt;
      return h.nothing_new(b);
    });
    if (c.fill_first) {
      backend.on_release = [&] {
        while (filler.try_send({{0xFF}, kInterval}) == SendOutcome::Sent) {
        }
      };
    }
    ASSERT_TRUE(h.run());
    std::erase_if(h.samples, [](const EncodedSample& s) { return s.data.size() == 1; });  // the filler's
    EXPECT_EQ(h.samples.size(), c.samples);
    for (const auto& s : h.samples) EXPECT_TRUE(test::is_idr(s.data));
    EXPECT_FALSE(h.transport->keyframe_request->load());
    if (h.samples.size() == 2) {
      test::H264Decoder decoder;
      test::DecodedPicture first, repeated;
      std::string error;
      ASSERT_TRUE(decoder.decode(h.samples[0].data, first, error)) << error;
      ASSERT_TRUE(decoder.decode(h.samples[1].data, repeated, error)) << error;
      EXPECT_TRUE(repeated.key_frame);
      EXPECT_EQ(repeated.luma, first.luma) << "the same picture again";
      EXPECT_EQ(h.samples[1].captured_at, h.received_at[1]) << "the instant it is sent, not the old picture's";
    }
  }
}

// A still screen's picture is repeated once a second as an ordinary picture, so that the browser,
// which asks for a key frame when nothing came for about three seconds, does not: a repeat costs a
// small part of a key frame and keeps the picture as good as its key frame. A viewer that lost a
// picture right after the key frame gets one at the key-frame floor.
TEST(CaptureLoop, AStillScreenIsRepeatedAsSmallOrdinaryPicturesAndAsAKeyFrameOnlyWhenOneIsOwed) {
  struct Case {
    const char* name;
    bool lost_picture;  // a viewer asks for a key frame 100 ms after the first one
    std::vector<bool> key_frames;
  };
  const Case cases[] = {{"nothing asked", false, {true, false, false, false}},
                        {"a lost picture", true, {true, true, false, false, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    h.config.bitrate_bps = 20'000'000;
    h.transport = transport::make_transport_state({}, h.config.bitrate_bps, std::nullopt);
    std::vector<double> source;
    h.add_backend(640, 360, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
      if (call == 0) {
        auto frame = h.frame_after(b, kInterval);
        source = b.luma();
        return frame;
      }
      if (call == 1 && c.lost_picture) h.transport->lost_picture_request->store(true);
      if (call > 35) return std::nullopt;  // 3.5 s of a still screen
      return h.nothing_new(b);
    });
    ASSERT_TRUE(h.run());
    std::vector<bool> key_frames;
    for (const auto& s : h.samples) key_frames.push_back(test::is_idr(s.data));
    ASSERT_EQ(key_frames, c.key_frames);
    // The owed key frame at the floor, the repeats a second apart.
    if (c.lost_picture) {
      EXPECT_EQ(h.samples[1].captured_at - h.samples[0].captured_at, 300ms);
    }
    for (std::size_t i = c.lost_picture ? 2 : 1; i < h.samples.size(); ++i)
      EXPECT_EQ(h.samples[i].captured_at - h.samples[i - 1].captured_at, 1s) << i;

    test::H264Decoder decoder;
    test::DecodedPicture picture;
    std::string error;
    ASSERT_TRUE(decoder.decode(h.samples[0].data, picture, error)) << error;
    const double first_key_frame_psnr = luma_psnr(picture, source);
    double shown_psnr = first_key_frame_psnr;
    const std::size_t key_frame_size = h.samples[0].data.size();
    for (std::size_t i = 1; i < h.samples.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(decoder.decode(h.samples[i].data, picture, error)) << error;
      const double psnr = luma_psnr(picture, source);
      if (key_frames[i]) {
        // A key frame of its own session: as good as the first, within what the slice threads'
        // scheduling moves a picture's quality.
        EXPECT_GE(psnr, first_key_frame_psnr - 1.5);
        shown_psnr = psnr;
      } else {
        // A repeat shows the picture before it unchanged.
        EXPECT_GE(psnr, shown_psnr - 0.1);
        EXPECT_LE(h.samples[i].data.size(), key_frame_size / 50) << "key frame: " << key_frame_size;
      }
    }
  }
}

// A scene that moved at the full rate and stops shows its last picture coarser than a key frame
// of it: the picture is repeated every 100 ms until the encoder has refined it, and from then on
// only once a second, at next to no cost.
TEST(CaptureLoop, AStillPictureAfterMotionIsRepeatedUntilItHasConverged) {
  LoopHarness h;
  h.config.bitrate_bps = 4'000'000;
  h.transport = transport::make_transport_state({}, h.config.bitrate_bps, std::nullopt);
  std::vector<double> source;
  // Motion ends before the next GOP's key frame is owed.
  constexpr std::size_t kMoving = 100;
  h.add_backend(640, 360, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call < int(kMoving)) {
      h.now += kInterval;
      auto frame = b.detailed_frame(static_cast<std::uint32_t>(call));
      source = b.luma();
      return frame;
    }
    if (call > int(kMoving) + 30) return std::nullopt;  // 3 s of a still screen
    return h.nothing_new(b);
  });
  ASSERT_TRUE(h.run());
  ASSERT_GT(h.samples.size(), kMoving);
  test::H264Decoder decoder;
  test::DecodedPicture picture;
  std::string error;
  std::vector<double> psnrs;
  for (const auto& sample : h.samples) {
    ASSERT_TRUE(decoder.decode(sample.data, picture, error)) << error;
    psnrs.push_back(luma_psnr(picture, source));
  }
  std::size_t refinements = 0;
  for (std::size_t i = kMoving; i < h.samples.size(); ++i) {
    SCOPED_TRACE(i);
    const auto gap = h.samples[i].captured_at - h.samples[i - 1].captured_at;
    if (gap == 100ms) {
      EXPECT_EQ(refinements++, i - kMoving) << "refinements come first, back to back";
    } else {
      EXPECT_EQ(gap, 1s);
      EXPECT_LE(h.samples[i].data.size(), 1000u);
    }
  }
  EXPECT_GE(refinements, 1u);
  EXPECT_LE(refinements, 10u) << "converged within a second";
  EXPECT_GE(psnrs.back(), psnrs[kMoving - 1] + 3) << "the last moving picture " << psnrs[kMoving - 1];
}

// The last change before the screen stops can come too early for its frame slot, or meet a full
// channel: it is sent once it falls due, so that viewers do not stay on the picture before it, and
// no later than its slot: the loop does not wait out a whole acquisition time-out for a newer one.
TEST(CaptureLoop, ALastChangeThatCameEarlyIsSentWhenItFallsDue) {
  struct Case {
    const char* name;
    bool full;  // the change meets a full channel; else it comes 1 ms after a frame that was sent
    std::size_t samples;
  };
  const Case cases[] = {{"early", false, 3}, {"full channel", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    SampleSender filler = *h.sender;
    Clock::time_point change_at;
    h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
      if (call == 0) return h.frame_after(b, kInterval);
      if (call == 1 && c.full) {
        while (filler.try_send({{0xFF}, kInterval}) == SendOutcome::Sent) {
        }
        change_at = h.now + kInterval;
        return h.frame_after(b, kInterval);
      }
      if (call <= 2 && !c.full) {
        change_at = h.now + 1ms;
        return h.frame_after(b, 1ms);
      }
      if (call >= 8) return std::nullopt;
      return h.nothing_new(b);
    });
    ASSERT_TRUE(h.run());
    std::vector<Clock::time_point> received_at;
    for (std::size_t i = 0; i < h.samples.size(); ++i)
      if (h.samples[i].data.size() != 1) received_at.push_back(h.received_at[i]);
    std::erase_if(h.samples, [](const EncodedSample& s) { return s.data.size() == 1; });  // the filler's
    ASSERT_EQ(h.samples.size(), c.samples) << "every picture up to the last change";
    EXPECT_EQ(h.samples.back().captured_at, change_at) << "the instant the change was captured";
    // Its slot is at most one frame interval away; the time-out is counted in whole milliseconds.
    EXPECT_LE(received_at.back() - change_at, kInterval + 1ms);
    test::H264Decoder decoder;
    std::vector<test::DecodedPicture> pictures(h.samples.size());
    std::string error;
    for (std::size_t i = 0; i < h.samples.size(); ++i)
      ASSERT_TRUE(decoder.decode(h.samples[i].data, pictures[i], error)) << error;
    EXPECT_NE(pictures.back().luma, pictures[pictures.size() - 2].luma) << "the change, not the picture before it";
  }
}

// A viewer that sends a picture-loss request every 5 ms, through its feedback task, on a moving
// 1080p screen at 20 Mbps: the shared encoder answers it at most once per key-frame floor, so the
// pictures every other viewer gets keep their size within a tenth of a run without the requests. A
// viewer that joins meanwhile still gets its key frame on the next picture.
TEST(CaptureLoop, AViewerFloodingPictureLossRequestsDoesNotTakeOverTheSharedEncoder) {
  constexpr int kPictures = 240;  // four seconds
  constexpr int kJoinAt = 150;
  struct Run {
    std::vector<Clock::time_point> key_frames;
    double ordinary_picture_bytes = 0;  // after the first second, when the rate control has settled
  };
  auto run = [](bool flood) {
    LoopHarness h;
    h.config.bitrate_bps = 20'000'000;
    h.transport = transport::make_transport_state({}, h.config.bitrate_bps, std::nullopt);
    FeedbackViewer flooder(h, "flooder");
    h.add_backend(1920, 1080, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
      if (call >= kPictures) return std::nullopt;
      if (call == kJoinAt && flood) h.transport->keyframe_request->store(true);
      if (flood)
        for (int i = 0; i < 3; ++i) flooder.send_picture_loss();  // one per 5.6 ms
      return h.frame_after(b, kInterval);
    });
    EXPECT_TRUE(h.run());
    EXPECT_GE(h.samples.size(), static_cast<std::size_t>(kPictures));
    Run result;
    std::size_t ordinary = 0;
    for (std::size_t i = 0; i < h.samples.size(); ++i) {
      if (test::is_idr(h.samples[i].data)) {
        result.key_frames.push_back(h.samples[i].captured_at);
      } else if (i >= 60) {
        result.ordinary_picture_bytes += static_cast<double>(h.samples[i].data.size());
        ++ordinary;
      }
    }
    result.ordinary_picture_bytes /= static_cast<double>(ordinary);
    if (flood) {
      EXPECT_TRUE(test::is_idr(h.samples[kJoinAt].data)) << "the joining viewer waited";
    }
    return result;
  };
  const Run quiet = run(false);
  const Run flooded = run(true);
  // The floor's rate (and the joining viewer's key frame), against 240 without it.
  EXPECT_LE(flooded.key_frames.size(), 4 * 1000 / KeyFrameGate::kFloor.count() + 2);
  int inside_the_floor = 0;
  for (std::size_t i = 1; i < flooded.key_frames.size(); ++i)
    inside_the_floor += flooded.key_frames[i] - flooded.key_frames[i - 1] < KeyFrameGate::kFloor;
  EXPECT_LE(inside_the_floor, 1) << "only the joining viewer's";
  EXPECT_GE(flooded.ordinary_picture_bytes, quiet.ordinary_picture_bytes * 0.9)
      << "without requests " << quiet.ordinary_picture_bytes << " bytes per ordinary picture, "
      << quiet.key_frames.size() << " key frames";
}

TEST(CaptureLoop, ClosedChannelEndsTheLoopWithSuccess) {
  LoopHarness h;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call == 2) h.receiver.reset();  // the sample writer ends with two samples queued
    if (call >= 10) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  h.drain_receiver = false;  // two samples stay queued; then the receiver goes
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.lines_starting("[capture] receiver gone, stopping").size(), 1u);
  EXPECT_TRUE(h.lines_starting("[capture] stop requested").empty());
}

TEST(CaptureLoop, SwitchRebuildsTheKeyFrameSequenceAndAFailedSwitchKeepsStreaming) {
  LoopHarness h;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call == 2) *h.pending->lock() = WindowTarget{7};   // fails to build
    if (call == 4) *h.pending->lock() = WindowTarget{42};  // builds
    if (call >= 5) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  h.add_failing_build(Error("BadWindow").context("window gone"));
  h.add_backend(32, 16, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 2) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.lines_starting("[capture] failed to switch capture target: window gone: BadWindow (keeping current target)").size(), 1u);
  EXPECT_EQ(h.lines_starting("[capture] switched capture target (32x16)").size(), 1u);
  EXPECT_EQ(h.samples.size(), 7u);
  std::vector<std::string> numbers;
  for (const auto& line : h.lines_starting("[capture] frame#")) numbers.push_back(line.substr(10, line.find(" size=") - 10));
  EXPECT_EQ(numbers, (std::vector<std::string>{"frame#0 force_idr=true", "frame#1 force_idr=false", "frame#2 force_idr=false",
                                               "frame#0 force_idr=true", "frame#1 force_idr=false"}));
  ASSERT_EQ(h.builds.size(), 3u);
  EXPECT_EQ(h.builds[2].first, CaptureTarget(WindowTarget{42}));
  auto status = h.status->lock();
  EXPECT_EQ(status->width, 32u);
  EXPECT_EQ(status->height, 16u);
  EXPECT_FALSE(status->switch_error) << "a successful switch clears the earlier failure";
}

TEST(CaptureLoop, FailedSwitchIsRecordedInTheStatus) {
  LoopHarness h;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call == 1) *h.pending->lock() = WindowTarget{7};
    if (call >= 4) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  h.add_failing_build(Error("BadWindow").context("window gone"));
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.status->lock()->switch_error, "window gone");
  EXPECT_EQ(h.samples.size(), 4u);
}

TEST(CaptureLoop, DuplicationGivingUpRebuildsWithWindowCaptureForTheSameTarget) {
  LoopHarness h;
  h.config.adapter_index = 1;
  h.config.output_index = 2;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call == 2) return capture::DxgiGaveUp{};
    return h.frame_after(b, kInterval);
  });
  h.add_backend(48, 32, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 2) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.lines_starting("[capture] DXGI couldn't recover, falling back to WGC for the current target").size(), 1u);
  ASSERT_EQ(h.builds.size(), 2u);
  EXPECT_EQ(h.builds[1].first, CaptureTarget(MonitorTarget{1, 2}));
  EXPECT_EQ(h.builds[1].second, CaptureBackendKind::Wgc);
  EXPECT_EQ(h.status->lock()->width, 48u);
  EXPECT_EQ(h.lines_starting("[capture] frame#0 force_idr=true").size(), 2u);
}

TEST(CaptureLoop, FailedFallbackEndsTheRunWithItsCause) {
  LoopHarness h;
  h.add_backend(64, 48, [&](ScriptedBackend&, int) -> std::optional<Result<AcquireOutcome>> { return capture::DxgiGaveUp{}; });
  h.add_failing_build(Error("no compositor"));
  auto result = h.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().alternate(), "DXGIで復旧できず、WGCへのフォールバックも失敗しました: no compositor");
}

// The monitor changes its mode between two acquisitions: the back-end says so from then on, and
// the loop builds a new pipeline for the same target and kind, as a switch does, whose first
// picture is a key frame of the new size; a build that fails meanwhile is tried again.
TEST(CaptureLoop, MonitorThatChangesSizeIsCapturedAnewAtTheNewSize) {
  LoopHarness h;
  h.config.adapter_index = 1;
  h.config.output_index = 2;
  std::vector<std::chrono::milliseconds> pauses;
  h.seams.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  int size_changes_reported = 0;
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call < 3) return h.frame_after(b, kInterval);
    if (call >= 8) return std::nullopt;  // a loop that never builds anew stops here
    ++size_changes_reported;
    return capture::CaptureSizeChanged{};
  });
  h.add_failing_build(Error("screen 0 has no monitor 2"));  // the mode was still being set
  h.add_backend(32, 16, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 3) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  ASSERT_TRUE(h.run());

  EXPECT_EQ(size_changes_reported, 2) << "the old back-end is asked once more after the failed build";
  EXPECT_EQ(h.lines_starting("[capture] failed to rebuild the pipeline at the new size, retrying in 100ms: "
                             "screen 0 has no monitor 2").size(), 1u);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  EXPECT_EQ(h.lines_starting("[capture] capture size changed from 64x48 to 32x16, pipeline rebuilt").size(), 1u);
  ASSERT_EQ(h.builds.size(), 3u);
  for (const auto& build : h.builds) {
    EXPECT_EQ(build.first, CaptureTarget(MonitorTarget{1, 2}));
    EXPECT_EQ(build.second, CaptureBackendKind::Auto);
  }
  ASSERT_EQ(h.samples.size(), 6u);
  test::H264Decoder decoder;
  std::vector<std::string> pictures;
  for (const auto& sample : h.samples) {
    test::DecodedPicture picture;
    std::string error;
    ASSERT_TRUE(decoder.decode(sample.data, picture, error)) << error;
    pictures.push_back(fmt::format("{}x{}{}", picture.width, picture.height, picture.key_frame ? " key" : ""));
  }
  EXPECT_EQ(pictures, (std::vector<std::string>{"64x48 key", "64x48", "64x48", "32x16 key", "32x16", "32x16"}));
  auto status = h.status->lock();
  EXPECT_EQ(status->width, 32u);
  EXPECT_EQ(status->height, 16u);
}

TEST(CaptureLoop, NoPipelineForTheNewSizeEndsTheRunAfterTheLastTry) {
  LoopHarness h;
  int pauses = 0;
  h.seams.sleep = [&](std::chrono::milliseconds) { ++pauses; };
  h.add_backend(64, 48, [&](ScriptedBackend&, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call >= 2 * static_cast<int>(kSizeRebuildAttempts)) return std::nullopt;
    return capture::CaptureSizeChanged{};
  });
  for (std::uint32_t i = 0; i < kSizeRebuildAttempts; ++i) h.add_failing_build(Error("x264_encoder_open failed"));
  auto result = h.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().alternate(), "画面サイズの変更後にキャプチャを再構築できませんでした: x264_encoder_open failed");
  EXPECT_EQ(h.builds.size(), 1u + kSizeRebuildAttempts);
  EXPECT_EQ(pauses, static_cast<int>(kSizeRebuildAttempts) - 1);
}

// A service stopped as a whole loses its X server at about the instant the host's stop request
// comes, before or after it: the loss is then part of the stop. Without a stop request it ends the
// run as before, and a stop request turns no other failure into a stop.
TEST(CaptureLoop, ADisplayLostAroundAStopRequestIsPartOfTheStop) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    ErrorKind kind;
    std::optional<milliseconds> stop_after;  // the stop request, after the failure; none: never
    bool stopped;
    milliseconds waited;  // for a stop request, after the failure
  };
  const Case cases[] = {
      {"display lost after the stop request", ErrorKind::DisplayLost, milliseconds(0), true, milliseconds(0)},
      {"display lost just before the stop request", ErrorKind::DisplayLost, milliseconds(300), true,
       milliseconds(300)},
      {"display lost without a stop request", ErrorKind::DisplayLost, std::nullopt, false, milliseconds(1000)},
      {"another failure after the stop request", ErrorKind::Generic, milliseconds(0), false, milliseconds(0)},
  };
  const std::string lost = "connection to X display \":99\" broken (0x00000001)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopHarness h;
    Clock::time_point failed_at;
    h.seams.sleep = [&](milliseconds d) {
      h.now += d;
      if (c.stop_after && h.now - failed_at >= *c.stop_after) h.stop->store(true);
    };
    h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
      if (call < 3) return h.frame_after(b, kInterval);
      failed_at = h.now;
      if (c.stop_after == milliseconds(0)) h.stop->store(true);
      return Result<AcquireOutcome>(std::unexpected(Error(lost, c.kind)));
    });
    auto result = h.run();
    EXPECT_EQ(h.now - failed_at, c.waited);
    EXPECT_EQ(h.lines_starting("[capture] stop requested, ending stream").size(), c.stopped ? 1u : 0u);
    if (c.stopped) {
      EXPECT_TRUE(result) << result.error().alternate();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().alternate(), lost);
    }
  }
}

TEST(CaptureLoop, ChangedTargetBitrateIsAppliedOnceAWindow) {
  LoopHarness h;
  h.config.bitrate_bps = 20'000'000;
  h.transport->target_bitrate->store(20'000'000);
  h.add_backend(64, 48, [&](ScriptedBackend& b, int call) -> std::optional<Result<AcquireOutcome>> {
    if (call == 3) h.transport->target_bitrate->store(5'000'999);
    if (call >= 150) return std::nullopt;
    return h.frame_after(b, kInterval);
  });
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.lines_starting("[encode] bitrate reconfigured: ").size(), 1u);
  EXPECT_EQ(h.lines_starting("[encode] bitrate reconfigured: 20000kbps -> 5000kbps").size(), 1u);
  EXPECT_EQ(h.status->lock()->current_bitrate_bps, 5'000'999u);
}

TEST(CaptureLoop, RefusesFrameRateZeroAndReportsAFailedFirstBuildUntouched) {
  {
    LoopHarness h;
    h.config.fps = 0;
    auto result = h.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the frame rate must be at least 1 frame per second (got 0)");
    EXPECT_TRUE(h.builds.empty());
  }
  {
    LoopHarness h;
    h.add_failing_build(Error("no such monitor"));
    auto result = h.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no such monitor");
    EXPECT_EQ(h.status->lock()->width, 0u);
    EXPECT_EQ(h.out, "");
  }
}

}  // namespace
}  // namespace vt
