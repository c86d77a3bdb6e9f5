#include "capture/nvenc_encoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "capture/nv12_converter.h"
#include "h264_stream.h"
#include "moving_frames.h"
#include "encoder_fixture.h"

namespace vt::capture {
namespace {

using namespace std::chrono_literals;

int slice_count(const std::vector<std::uint8_t>& unit) {
  int slices = 0;
  for (int type : test::nal_types(unit)) slices += type == 1 || type == 5;
  return slices;
}

TEST(NvencEncoder, FirstPictureIsAHighProfileIdrWithParameterSets) {
  EncoderFixture f(320, 240, 30, 1'000'000);
  ASSERT_TRUE(f.encoder()) << f.encoder().error().alternate();
  EXPECT_EQ(f.encoder()->frame_index, 0u);
  const auto first = f.next(true);
  EXPECT_EQ(f.encoder()->frame_index, 1u);
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ((std::vector<std::uint8_t>(first.begin(), first.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  const auto types = test::nal_types(first);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  EXPECT_TRUE(test::is_idr(first));
  EXPECT_EQ(test::sps_profile_idc(first), 100);
  EXPECT_LE(slice_count(first), 4);
  EXPECT_GE(slice_count(first), 1);

  const auto second = f.next();
  EXPECT_FALSE(test::is_idr(second));
  EXPECT_EQ(test::sps_profile_idc(second), -1);
}

TEST(NvencEncoder, IdrEveryGopOfFpsPicturesAndWhenForced) {
  constexpr std::uint32_t kFps = 10;
  EncoderFixture f(160, 96, kFps, 500'000);
  ASSERT_TRUE(f.encoder());
  std::vector<int> idr_at;
  for (std::uint32_t i = 0; i < 2 * kFps + 1; ++i) {
    const auto unit = f.next(i == 0);
    if (test::is_idr(unit)) {
      idr_at.push_back(static_cast<int>(i));
      EXPECT_EQ(test::nal_types(unit).front(), 7) << "IDR without SPS at " << i;
    }
  }
  EXPECT_EQ(idr_at, (std::vector<int>{0, 10, 20}));

  // A forced IDR in the middle of a GOP carries its own SPS and PPS.
  f.next();
  f.next();
  const auto forced = f.next(true);
  EXPECT_TRUE(test::is_idr(forced));
  EXPECT_EQ(test::sps_profile_idc(forced), 100);
  EXPECT_FALSE(test::is_idr(f.next()));
}

// Bits per second over the pictures [from, to).
double bitrate_of(const std::vector<std::size_t>& sizes, std::uint32_t fps, std::size_t from, std::size_t to) {
  std::size_t bytes = 0;
  for (std::size_t i = from; i < to; ++i) bytes += sizes.at(i);
  return bytes * 8.0 * fps / static_cast<double>(to - from);
}

TEST(NvencEncoder, HoldsTheBitrateAndFollowsAReconfigurationWithoutAnIdr) {
  constexpr std::uint32_t kFps = 30;
  EncoderFixture f(640, 360, kFps, 2'000'000);
  ASSERT_TRUE(f.encoder());
  std::vector<std::size_t> sizes;
  // The change lands inside a GOP, so that an IDR after it could only come from the change.
  constexpr std::uint32_t kChangeAt = 4 * kFps + 5;
  for (std::uint32_t i = 0; i < kChangeAt; ++i) sizes.push_back(f.next(i == 0).size());

  ASSERT_TRUE(nvenc_reconfigure_bitrate(*f.encoder(), 500'000));
  EXPECT_EQ(f.encoder()->encode_config.rc.i_bitrate, 500);
  EXPECT_EQ(f.encoder()->encode_config.rc.i_vbv_max_bitrate, 500);
  const auto after = f.next();
  EXPECT_FALSE(test::is_idr(after)) << "a reconfiguration must not force an IDR";
  sizes.push_back(after.size());
  for (std::uint32_t i = 1; i < 4 * kFps; ++i) sizes.push_back(f.next().size());

  // Three seconds of each phase once the rate control has settled (after its first second).
  EXPECT_NEAR(bitrate_of(sizes, kFps, kFps, kChangeAt), 2'000'000, 200'000);
  EXPECT_NEAR(bitrate_of(sizes, kFps, kChangeAt + kFps, sizes.size()), 500'000, 50'000);
}

// A still screen: the browser asks for a key frame every 3 s or so and gets the last picture again,
// with nothing sent in between. Seconds passed, so each repeat has the whole budget again and comes
// out as good as the picture's first key frame, whether that was the run's first picture or one
// owed seconds after a moving scene stopped.
TEST(NvencEncoder, KeyFramesRepeatingAStillPictureAfterPausesKeepItsQuality) {
  struct Case {
    const char* name;
    int moving_pictures;  // before the picture that then stands still
  };
  const OneCore deterministic_slices;
  for (const Case c : {Case{"first picture of the run", 0}, Case{"after a moving scene", 60}}) {
    SCOPED_TRACE(c.name);
    EncoderFixture f(1280, 720, 60, 20'000'000);
    ASSERT_TRUE(f.encoder());
    for (int i = 0; i < c.moving_pictures; ++i) f.next(i == 0);
    // The still picture is a key frame when it starts the run; after motion it comes as a change
    // and its first key frame is owed seconds later.
    auto first = f.detailed(c.moving_pictures == 0);
    if (c.moving_pictures > 0) first = f.encode_again(true, f.captured_at() + 3100ms);
    ASSERT_TRUE(test::is_idr(first));
    const double first_psnr = f.luma_psnr();
    for (int repeat = 1; repeat <= 4; ++repeat) {
      SCOPED_TRACE(repeat);
      const auto again = f.encode_again(true, f.captured_at() + 3100ms);
      EXPECT_TRUE(test::is_idr(again));
      EXPECT_GE(again.size(), first.size() * 6 / 10) << "first key frame: " << first.size() << " bytes";
      EXPECT_GE(f.luma_psnr(), first_psnr - 1.0);
    }
  }
}

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bitrate;
};

// At most what the unchanged screen costs when it is sent again: a few hundred bytes where every
// macroblock is skipped (1080p: one bit or so each), but with a slice thread per core x264's row
// control now and then codes some rows of a detailed screen anyway (seen: up to 11.5 KB at 1080p,
// under 3 % of its key frame), so the bound is what still costs next to nothing.
constexpr std::size_t kRepeatBytes = 16'000;

// The PSNR of a fresh session's key frame of each slide: the quality a slide can have.
std::vector<double> fresh_key_frame_psnrs(const Size& size, std::uint32_t slides) {
  std::vector<double> psnrs;
  for (std::uint32_t slide = 0; slide < slides; ++slide) {
    EncoderFixture fresh(size.width, size.height, 60, size.bitrate);
    fresh.paint_detailed(100 + slide);
    fresh.encode_painted(true, Clock::time_point{});
    psnrs.push_back(fresh.luma_psnr());
  }
  return psnrs;
}

// A slideshow, a menu, a turn-based game: a new detailed screen every so often and nothing in
// between, or only the unchanged screen again once a second (as a still screen is kept alive).
// x264 counts one frame interval between two pictures, so without the real time each slide got
// less than the last (at 720p from 26 dB down to 15 dB against 25-26 dB for a fresh session's key
// frame). Every slide must come as well as a fresh session's key frame of it. The encoders keep
// their slice threads, as in the program; the margin covers how the threads were scheduled.
TEST(NvencEncoder, SlidesAfterPausesComeAsWellAsAFreshSessionsKeyFrame) {
  struct Case {
    std::chrono::milliseconds apart;
    bool repeat_between;  // the unchanged screen again halfway between two slides
  };
  constexpr std::uint32_t kSlides = 5;
  for (const Size size : {Size{1280, 720, 20'000'000}, Size{1280, 720, 8'000'000}, Size{1920, 1080, 20'000'000},
                          Size{1920, 1080, 8'000'000}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " at " << size.bitrate);
    const auto fresh = fresh_key_frame_psnrs(size, kSlides);
    for (const Case c : {Case{2000ms, true}, Case{500ms, false}}) {
      SCOPED_TRACE(testing::Message() << c.apart.count() << " ms apart" << (c.repeat_between ? ", repeats" : ""));
      EncoderFixture f(size.width, size.height, 60, size.bitrate);
      ASSERT_TRUE(f.encoder());
      Clock::time_point at{};
      for (std::uint32_t slide = 0; slide < kSlides; ++slide) {
        if (c.repeat_between && slide > 0) {
          // The unchanged screen again either refines the slide or costs next to nothing.
          const double shown = f.luma_psnr();
          const auto repeat = f.encode_again(false, at - c.apart / 2, true);
          if (repeat.size() > kRepeatBytes) {
            EXPECT_GT(f.luma_psnr(), shown + 0.1) << repeat.size() << " bytes";
          }
        }
        f.paint_detailed(100 + slide);
        const auto unit = f.encode_painted(slide == 0, at);
        EXPECT_GE(f.luma_psnr(), fresh[slide] - 1.5) << "slide " << slide << ", " << unit.size() << " bytes";
        at += c.apart;
      }
    }
  }
}

// A viewer that joins right after a change, or several that ask at once: the key frame forced
// soon after the last picture has the budget of the time that really passed.
TEST(NvencEncoder, KeyFramesForcedSoonAfterTheLastPictureKeepTheFirstKeyFramesQuality) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ordinary_after;  // an ordinary picture of the still screen; 0: none
    std::chrono::milliseconds forced_after;    // the forced key frame, after the previous picture
  };
  for (const Case c : {Case{"100 ms after an ordinary picture", 1000ms, 100ms},
                       Case{"300 ms after another key frame", 0ms, 300ms}}) {
    SCOPED_TRACE(c.name);
    EncoderFixture f(1920, 1080, 60, 20'000'000);
    ASSERT_TRUE(f.encoder());
    const auto first = f.detailed(true);
    const double first_psnr = f.luma_psnr();
    for (int repeat = 1; repeat <= 3; ++repeat) {
      SCOPED_TRACE(repeat);
      if (c.ordinary_after > 0ms) {
        EXPECT_FALSE(test::is_idr(f.encode_again(false, f.captured_at() + c.ordinary_after)));
      }
      const auto again = f.encode_again(true, f.captured_at() + c.forced_after);
      EXPECT_TRUE(test::is_idr(again));
      EXPECT_GE(f.luma_psnr(), first_psnr - 1.5) << again.size() << " bytes, the first " << first.size();
    }
  }
}

// A caret blinking on a still detailed screen, with the unchanged screen sent again in between:
// x264 believed its buffer full after each pause and, seeing no change to code, spent it on
// refining the whole still screen, up to a sixth of the key frame per blink. Once the still
// screen has converged, each change must cost what changed and leave the picture as good as it
// was, and a repeat must cost next to nothing.
TEST(NvencEncoder, ASmallChangeAfterAPauseStaysSmall) {
  EncoderFixture f(1920, 1080, 60, 20'000'000);
  ASSERT_TRUE(f.encoder());
  f.paint_detailed(7);
  f.encode_painted(true, Clock::time_point{});
  // The still screen is repeated as the capture loop repeats it until it has converged; the key
  // frame that a viewer joining then gets is what a change is held against.
  Clock::time_point at{};
  const auto converge = [&] {
    for (int refined = 0; refined < 20 && !nvenc_still_picture_converged(*f.encoder()); ++refined) {
      at += 100ms;
      f.encode_again(false, at, true);
    }
    ASSERT_TRUE(nvenc_still_picture_converged(*f.encoder()));
  };
  converge();
  at += 100ms;
  const auto key_frame = f.encode_again(true, at);
  converge();
  const double key_frame_psnr = f.luma_psnr();
  for (int blink = 0; blink < 12; ++blink) {
    SCOPED_TRACE(blink);
    at += 500ms;
    if (blink % 2 == 0) {
      f.paint_square(960, 540, 16, 0xF0);
    } else {
      f.paint_detailed(7);
    }
    const auto change = f.encode_painted(false, at);
    EXPECT_LE(change.size(), key_frame.size() / 10) << "key frame: " << key_frame.size() << " bytes";
    EXPECT_GE(f.luma_psnr(), key_frame_psnr - 0.1);
    if (blink % 2 == 1) {
      const auto repeat = f.encode_again(false, at + 250ms, true);
      EXPECT_LE(repeat.size(), kRepeatBytes);
      EXPECT_GE(f.luma_psnr(), key_frame_psnr - 0.1);
    }
  }
}

// A dialog or a menu over part of a still detailed screen, after a pause: the part that changed
// must come as well as it did in the screen's key frame (x264 alone gave it 8 dB less).
TEST(NvencEncoder, APartOfTheScreenChangedAfterAPauseComesAtTheKeyFramesQuality) {
  const EncoderFixture::Area dialog{320, 180, 400, 230};  // a tenth of the screen
  EncoderFixture f(1280, 720, 60, 20'000'000);
  ASSERT_TRUE(f.encoder());
  f.paint_detailed(7);
  f.encode_painted(true, Clock::time_point{});
  const double key_frame_psnr = f.luma_psnr(dialog);
  f.paint_detailed(8, dialog);
  const auto change = f.encode_painted(false, Clock::time_point{} + 500ms);
  EXPECT_GE(f.luma_psnr(dialog), key_frame_psnr - 1.5) << change.size() << " bytes, key frame " << key_frame_psnr;
}

// Whatever the pictures, the stream never asks more of the receiver's buffer than the real time
// gave: in every window of the buffer's length the bytes stay within bitrate x window + one
// buffer.
TEST(NvencEncoder, TheStreamStaysWithinTheRealBuffer) {
  constexpr std::uint32_t kBitrate = 8'000'000;
  constexpr auto kBufferLength = 250ms;  // the encoder's VBV buffer: a quarter second
  constexpr double kBufferBytes = kBitrate / 8.0 / 4;
  EncoderFixture f(1280, 720, 60, kBitrate);
  ASSERT_TRUE(f.encoder());
  std::vector<std::pair<Clock::time_point, std::size_t>> sent;
  const auto send = [&](const std::vector<std::uint8_t>& unit) { sent.emplace_back(f.captured_at(), unit.size()); };
  std::uint32_t seed = 200;
  Clock::time_point at{};
  // Slides ever closer together, each asked for as a key frame 100 ms later as well.
  for (const auto apart : {2000ms, 500ms, 300ms, 250ms, 120ms, 100ms}) {
    for (int slide = 0; slide < 3; ++slide) {
      at += apart;
      f.paint_detailed(seed++);
      send(f.encode_painted(sent.empty(), at));
      at += 100ms;
      send(f.encode_again(true, at));
    }
  }
  // A caret, then a scene that moves at the full frame rate, then stops.
  for (int blink = 0; blink < 4; ++blink) {
    f.paint_square(100, 100, 16, blink % 2 ? 0x00 : 0xF0);
    at += 500ms;
    send(f.encode_painted(false, at));
  }
  for (int i = 0; i < 120; ++i) send(f.next());
  at = f.captured_at() + 400ms;
  f.paint_detailed(seed++);
  send(f.encode_painted(false, at));

  const double bytes_per_second = kBitrate / 8.0;
  for (std::size_t first = 0; first < sent.size(); ++first) {
    double bytes = 0;
    for (std::size_t i = first; i < sent.size() && sent[i].first - sent[first].first <= kBufferLength; ++i)
      bytes += static_cast<double>(sent[i].second);
    const double limit = bytes_per_second * std::chrono::duration<double>(kBufferLength).count() + kBufferBytes;
    EXPECT_LE(bytes, limit) << "window from picture " << first;
  }
}

TEST(NvencEncoder, FailuresNameTheStepThatFailed) {
  platform::Device device(0);
  auto converter = *Nv12Converter::create(device, 64, 64);
  // The input must be the NV12 picture of the encoder's size.
  auto wrong_size = nvenc_open(device, converter.nv12_texture(), 128, 64, 30, 1'000'000);
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(wrong_size.error().message(), "NvEncRegisterResource に失敗");
  // A bitrate the encoder cannot work with is refused when it is initialised.
  auto no_bitrate = nvenc_open(device, converter.nv12_texture(), 64, 64, 30, 0);
  ASSERT_FALSE(no_bitrate);
  EXPECT_EQ(no_bitrate.error().message(), "NvEncInitializeEncoder に失敗");
  EXPECT_EQ(no_bitrate.error().causes().size(), 1u);
  EXPECT_EQ(no_bitrate.error().causes()[0], "a bitrate of 0 bit/s is below the least of 1 kbit/s");
}

}  // namespace
}  // namespace vt::capture
