// The encoder with real x264, for what only x264's output shows of the budget: key frames stay
// within one session, and the stream is the same whatever the slice threads' timing.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "capture/nv12_converter.h"
#include "capture/nvenc_encoder.h"
#include "h264_stream.h"
#include "moving_frames.h"

namespace vt::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A mixed sequence of screen content: slides, a caret, motion, pauses, repeats and forced key
// frames, as a desktop sends them.
class MixedSequence {
 public:
  MixedSequence(std::uint32_t width, std::uint32_t height)
      : width_(width),
        height_(height),
        frame_(*device_.create_texture({width, height, platform::PixelFormat::B8G8R8A8})),
        converter_(*Nv12Converter::create(device_, width, height)),
        moving_(width, height) {}

  // Each access unit of the sequence, and the idr_pic_id that the session was to give each key
  // frame as it was encoded.
  struct Output {
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<std::uint32_t> idr_pic_ids;
  };

  Output encode() {
    auto encoder = nvenc_open(device_, converter_.nv12_texture(), width_, height_, 30, 4'000'000);
    EXPECT_TRUE(encoder) << encoder.error().alternate();
    Output out;
    const auto send = [&](bool force_idr, std::chrono::milliseconds at, bool repeat = false) {
      if (!repeat) {
        EXPECT_TRUE(converter_.convert(context_, *frame_));
      }
      const std::uint32_t idr_pic_id = encoder->session.next_idr_pic_id();
      auto unit = nvenc_encode(*encoder, force_idr, Clock::time_point{} + at, repeat);
      ASSERT_TRUE(unit) << unit.error().alternate();
      if (test::is_idr(*unit)) out.idr_pic_ids.push_back(idr_pic_id);
      out.units.push_back(std::move(*unit));
    };
    paint_slide(1);
    send(true, 0ms);
    send(false, 1000ms, true);
    send(true, 1050ms, true);  // a viewer joins, another 50 ms later
    send(true, 1100ms, true);
    paint_slide(2);
    send(false, 3000ms);
    paint_square(40, 40, 0xF0);
    send(false, 3500ms);
    send(true, 3600ms);
    for (int i = 0; i < 40; ++i) {  // motion at 10 pictures a second, through a GOP key frame
      moving_.render(static_cast<std::uint64_t>(i), *frame_);
      send(false, 4000ms + i * 100ms);
    }
    send(false, 8300ms);  // a hitch
    for (int i = 0; i < 5; ++i) send(false, 8400ms + i * 100ms, true);
    return out;
  }

 private:
  void paint_slide(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < height_; ++y) {
      auto* row = frame_->bytes().data() + std::size_t{y} * frame_->row_pitch();
      for (std::uint32_t x = 0; x < width_; ++x) {
        const std::uint32_t pixel = rng() & 0xF0F0F0F0u;
        std::memcpy(row + std::size_t{x} * 4, &pixel, 4);
      }
    }
  }
  void paint_square(std::uint32_t left, std::uint32_t top, std::uint8_t value) {
    for (std::uint32_t y = top; y < top + 16; ++y)
      std::fill_n(frame_->bytes().begin() + y * frame_->row_pitch() + left * 4, 16 * 4, value);
  }

  std::uint32_t width_;
  std::uint32_t height_;
  platform::Device device_{0};
  platform::DeviceContext context_;
  std::shared_ptr<platform::Texture> frame_;
  Nv12Converter converter_;
  test::MovingFrames moving_;
};

// Every key frame, forced or owed by the GOP, after a pause or 50 ms after another, is an IDR
// picture of the one running session: idr_pic_id alternates as H.264 wants (a new session would
// start at 0 again), with nothing rewritten; the whole stream decodes.
TEST(EncoderBudget, KeyFramesComeFromTheOneSession) {
  MixedSequence sequence(640, 360);
  const auto out = sequence.encode();
  ASSERT_EQ(out.idr_pic_ids.size(), 5u);  // four forced, one owed by the GOP
  for (std::size_t k = 1; k < out.idr_pic_ids.size(); ++k) EXPECT_NE(out.idr_pic_ids[k], out.idr_pic_ids[k - 1]) << k;
  test::H264Decoder decoder;
  test::DecodedPicture picture;
  for (std::size_t i = 0; i < out.units.size(); ++i) {
    std::string error;
    EXPECT_TRUE(decoder.decode(out.units[i], picture, error)) << "picture " << i << ": " << error;
  }
}

// Keeps every core busy while it lives.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The same pictures at the same instants give the same stream, byte for byte, whether the slice
// threads ran alone or on a machine with every core busy: nothing in a picture depends on how far
// the other slices got, so a quality measured once holds on any machine.
TEST(EncoderBudget, TheStreamDoesNotDependOnTheThreadsTiming) {
  MixedSequence sequence(1280, 720);
  const auto quiet = sequence.encode();
  std::optional<MixedSequence::Output> busy;
  {
    const BusyCores load;
    busy = sequence.encode();
  }
  ASSERT_EQ(busy->units.size(), quiet.units.size());
  for (std::size_t i = 0; i < quiet.units.size(); ++i)
    EXPECT_TRUE(busy->units[i] == quiet.units[i])
        << "picture " << i << ": " << busy->units[i].size() << " bytes against " << quiet.units[i].size();
}

}  // namespace
}  // namespace vt::capture
