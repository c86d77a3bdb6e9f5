// Every picture gets the budget of the time that really passed, whatever came before it: a repeat
// of the still screen, a caret blink, typing or motion at any rate, a pause of any length. Real x264
// in the program's threaded configuration, each picture decoded with libavcodec and measured
// against the encoder's input, and against what a freshly opened encoder of the same settings gives
// the same picture as its first key frame.
//
// With a slice thread per core, x264's row-level rate control reads the other slices' progress, so
// one encode moves with the machine's load. Each case is therefore played several times, each run
// beside its own fresh references made under the same load, and the median run decides: the 1.5 dB
// margin stays what it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "encoder_fixture.h"

namespace vt::capture {
namespace {

using namespace std::chrono_literals;

constexpr EncoderSettings k720p20M{1280, 720, 60, 20'000'000};
constexpr EncoderSettings k720p8M{1280, 720, 60, 8'000'000};
constexpr int kRuns = 3;
constexpr double kMarginDb = 1.5;

// How often the capture loop sends a still picture again while the encoder can still refine it.
// Once it has converged the loop sends it less often, but a repeat then leaves the picture as it
// is, so the tests repeat at this interval throughout.
constexpr auto kRefinementInterval = std::chrono::milliseconds(100);
// A frame interval at 60 pictures a second.
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

// The worst picture a run checked: how far below a fresh key frame of it, in dB (negative: worse).
struct Worst {
  double margin = std::numeric_limits<double>::infinity();
  std::string where;

  // The last encoded picture (or a part of it) against a fresh key frame of the same picture.
  void check(EncoderFixture& f, const std::string& what, std::size_t bytes,
             std::optional<EncoderFixture::Area> area = std::nullopt) {
    const double psnr = area ? f.luma_psnr(*area) : f.luma_psnr();
    const double fresh = area ? f.fresh_key_frame_psnr(*area) : f.fresh_key_frame_psnr();
    if (psnr - fresh < margin) {
      margin = psnr - fresh;
      where = fmt::format("{}: {:.2f} dB in {} bytes, a fresh key frame {:.2f} dB", what, psnr, bytes, fresh);
    }
  }
};

using Scenario = std::function<void(EncoderFixture&, Worst&)>;

// The median of kRuns runs of a scenario, each on a newly opened encoder.
Worst median_run(const EncoderSettings& settings, const Scenario& play) {
  std::vector<Worst> runs;
  for (int run = 0; run < kRuns; ++run) {
    EncoderFixture f(settings);
    if (!f.encoder()) {
      ADD_FAILURE() << f.encoder().error().alternate();
      return {};
    }
    runs.emplace_back();
    play(f, runs.back());
  }
  std::sort(runs.begin(), runs.end(), [](const Worst& a, const Worst& b) { return a.margin < b.margin; });
  return runs[kRuns / 2];
}

struct Case {
  std::string name;
  EncoderSettings settings;
  Scenario play;
};

void expect_each_within_the_margin(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Worst worst = median_run(c.settings, c.play);
    std::printf("%-48s %+.2f dB  %s\n", c.name.c_str(), worst.margin, worst.where.c_str());
    EXPECT_GE(worst.margin, -kMarginDb) << c.name << ": " << worst.where;
  }
}

// The still picture sent again as the capture loop sends it, until `until`.
void hold_still(EncoderFixture& f, Clock::time_point until) {
  for (auto at = f.captured_at() + kRefinementInterval; at <= until; at += kRefinementInterval)
    f.encode_again(false, at, true);
}

enum class Before { Repeat, CaretBlink };
enum class Then { KeyFrame, NewScreen };

// A slide's key frame, a second of still screen ending in a repeat or a caret blink, and `after`
// that a key frame of the screen or a new slide.
Scenario soon_after(Before before, Then then, std::chrono::milliseconds after) {
  return [=](EncoderFixture& f, Worst& worst) {
    f.paint_detailed(1);
    f.encode_painted(true, Clock::time_point{});
    const auto blink_at = Clock::time_point{} + 1s;
    if (before == Before::Repeat) {
      f.encode_again(false, blink_at, true);
    } else {
      f.paint_square(640, 360, 16, 0xF0);
      f.encode_painted(false, blink_at);
    }
    if (then == Then::KeyFrame) {
      worst.check(f, "key frame", f.encode_again(true, blink_at + after).size());
    } else {
      f.paint_detailed(2);
      worst.check(f, "new screen", f.encode_painted(false, blink_at + after).size());
    }
  };
}

// Characters typed one a picture at the encoder's frame rate for 2.5 s into a still scene; the
// line typed so far is checked around each GOP key frame and at the end.
Scenario typing(std::uint32_t fps) {
  return [=](EncoderFixture& f, Worst& worst) {
    f.paint_scene(0);
    f.encode_painted(true, Clock::time_point{});
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    const std::uint32_t last = fps * 5 / 2;
    for (std::uint32_t typed = 1; typed <= last; ++typed) {
      f.paint_glyphs(50 + typed, {int(64 + 8 * typed), 64, 8, 16});
      const auto unit = f.encode_painted(false, Clock::time_point{} + typed * interval);
      const bool checked = typed == last || (typed >= fps - 1 && (typed % fps == 0 || typed % fps == fps - 1));
      if (checked)
        worst.check(f, fmt::format("character {}", typed), unit.size(), EncoderFixture::Area{72, 64, int(8 * typed), 16});
    }
  };
}

// The key frame the GOP owes, of content moving at the encoder's frame rate of 10.
void gop_key_frame_at_10_pictures_a_second(EncoderFixture& f, Worst& worst) {
  for (int i = 0; i < 10; ++i) f.next(i == 0);
  const auto unit = f.next();
  EXPECT_TRUE(test::is_idr(unit));
  worst.check(f, "GOP key frame", unit.size());
}

// A moving scene that stops for 300 ms and goes on.
void hitch_in_a_moving_scene(EncoderFixture& f, Worst& worst) {
  for (int i = 0; i < 60; ++i) f.next(i == 0);
  worst.check(f, "after the hitch", f.next_after(300ms).size());
}

// Two viewers asking 50 ms apart for a key frame of a still screen.
void two_key_frames_50_ms_apart(EncoderFixture& f, Worst& worst) {
  f.paint_detailed(1);
  f.encode_painted(true, Clock::time_point{});
  hold_still(f, Clock::time_point{} + 2s);
  worst.check(f, "first key frame", f.encode_again(true, f.captured_at() + kFrameInterval).size());
  worst.check(f, "second key frame", f.encode_again(true, f.captured_at() + 50ms).size());
}

TEST(BudgetedPictures, APictureSoonAfterARepeatOrACaretBlinkComesAsWellAsAFreshKeyFrameOfIt) {
  std::vector<Case> cases;
  for (const Before before : {Before::Repeat, Before::CaretBlink})
    for (const Then then : {Then::KeyFrame, Then::NewScreen})
      for (const auto after : {17ms, 50ms, 100ms, 240ms})
        cases.push_back({fmt::format("{} {} ms after {}", then == Then::KeyFrame ? "key frame" : "new screen",
                                     after.count(), before == Before::Repeat ? "a repeat" : "a caret blink"),
                         k720p20M, soon_after(before, then, after)});
  expect_each_within_the_margin(cases);
}

TEST(BudgetedPictures, APictureAtAnyRateComesAsWellAsAFreshKeyFrameOfIt) {
  std::vector<Case> cases;
  cases.push_back({"typing at 10 pictures a second", {1280, 720, 10, 20'000'000}, typing(10)});
  cases.push_back({"typing at 5 pictures a second", {1280, 720, 5, 20'000'000}, typing(5)});
  cases.push_back({"GOP key frame at 10 pictures a second", {1280, 720, 10, 20'000'000},
                   gop_key_frame_at_10_pictures_a_second});
  cases.push_back({"300 ms hitch in a moving scene", k720p20M, hitch_in_a_moving_scene});
  cases.push_back({"two key frames 50 ms apart", k720p20M, two_key_frames_50_ms_apart});
  expect_each_within_the_margin(cases);
}

// A chat panel or a ticker (text-like detail), 400x300 of a 1080p screen, changing five times a second: each change
// gets the share of the bitrate that its time brings. 1080p, because at 720p the same panel is a
// large part of the screen and takes the way of a new screen.
TEST(BudgetedPictures, APanelChangingFiveTimesASecondGetsTheTimeBetweenItsChanges) {
  constexpr EncoderFixture::Area kPanel{1400, 700, 400, 300};
  std::vector<double> worst_of_runs;
  for (int run = 0; run < kRuns; ++run) {
    EncoderFixture f(1920, 1080, 60, 8'000'000);
    ASSERT_TRUE(f.encoder());
    f.paint_scene(0);
    f.encode_painted(true, Clock::time_point{});
    double worst = std::numeric_limits<double>::infinity();
    std::size_t bytes = 0;
    for (int change = 1; change <= 10; ++change) {
      f.paint_glyphs(10 + change, kPanel);
      bytes += f.encode_painted(false, Clock::time_point{} + 1s + change * 200ms).size();
      worst = std::min(worst, f.luma_psnr(kPanel));
    }
    std::printf("panel run %d: worst %.2f dB, %.0f kbit/s\n", run, worst, bytes * 8.0 / 2 / 1000);
    worst_of_runs.push_back(worst);
  }
  std::sort(worst_of_runs.begin(), worst_of_runs.end());
  EXPECT_GE(worst_of_runs[kRuns / 2], 29.4);
}

// Full-screen motion of a detailed scene that stops: repeated as the capture loop repeats a still
// screen, the last picture reaches a fresh key frame's quality within a second. The scene jumps
// further each picture than motion search looks, so every moving picture gets only its frame
// interval's share and stays far below a key frame's quality.
void still_after_3_s_of_motion(EncoderFixture& f, Worst& worst) {
  for (std::uint32_t i = 0; i < 180; ++i) {
    f.paint_panned(3, 97 * i);
    f.encode_painted(i == 0, Clock::time_point{} + i * kFrameInterval);
  }
  hold_still(f, f.captured_at() + 1s);
  worst.check(f, "a second after the motion stopped", 0);
}

// A slide painted in bands of 16 rows, as most programs paint a page, caught by three pictures
// while it is drawn, then still.
void slide_painted_in_bands(EncoderFixture& f, Worst& worst) {
  f.paint_detailed(1);
  f.encode_painted(true, Clock::time_point{});
  hold_still(f, Clock::time_point{} + 2s);
  constexpr int kBands = 720 / 16;
  for (int part = 1; part <= 3; ++part) {
    for (int band = (part - 1) * kBands / 3; band < part * kBands / 3; ++band) f.paint_detailed(2, {0, band * 16, 1280, 16});
    f.encode_painted(false, f.captured_at() + kFrameInterval);
  }
  hold_still(f, f.captured_at() + 1s);
  worst.check(f, "a second after the slide was painted", 0);
}

TEST(BudgetedPictures, AStillPictureSharpensToAFreshKeyFramesQualityWithinASecond) {
  expect_each_within_the_margin({{"still picture after 3 s of motion", k720p8M, still_after_3_s_of_motion},
                                 {"slide painted in 16-row bands", k720p8M, slide_painted_in_bands}});
}

// Bytes and mean PSNR of full-screen motion at `rate` pictures a second, over seconds 1 to 4 (the
// first second lets the rate control settle). The detailed scene jumps further each picture than
// motion search looks, so that the pictures need more than the bitrate and the bytes show the
// budget.
struct MotionOutcome {
  double bytes = 0;
  double mean_psnr = 0;
};
MotionOutcome motion_at(const EncoderSettings& settings, std::uint32_t rate) {
  EncoderFixture f(settings);
  EXPECT_TRUE(f.encoder());
  if (!f.encoder()) return {};
  MotionOutcome outcome;
  int measured = 0;
  for (std::uint32_t i = 0; i < 4 * rate; ++i) {
    f.paint_panned(3, 97 * i);
    const auto unit = f.encode_painted(i == 0, Clock::time_point{} + i * std::chrono::nanoseconds(1'000'000'000 / rate));
    if (i < rate) continue;
    outcome.bytes += double(unit.size());
    outcome.mean_psnr += f.luma_psnr();
    ++measured;
  }
  outcome.mean_psnr /= measured;
  return outcome;
}

// A game or a video that draws fewer pictures than the encoder's frame rate gets the bitrate and
// the quality of an encoder opened at the content's own rate.
TEST(BudgetedPictures, MotionSlowerThanTheFrameRateGetsTheBitrateOfItsOwnRate) {
  for (const std::uint32_t bitrate : {8'000'000u, 20'000'000u}) {
    for (const std::uint32_t rate : {30u, 20u, 10u}) {
      SCOPED_TRACE(fmt::format("{} pictures a second at {} Mbit/s", rate, bitrate / 1'000'000));
      const MotionOutcome at_60 = motion_at({1280, 720, 60, bitrate}, rate);
      const MotionOutcome own = motion_at({1280, 720, rate, bitrate}, rate);
      std::printf("%u pictures/s at %u Mbit/s: %.2f of the bytes, %+.2f dB (own rate %.0f kbit/s, %.2f dB)\n", rate,
                  bitrate / 1'000'000, at_60.bytes / own.bytes, at_60.mean_psnr - own.mean_psnr,
                  own.bytes * 8 / 3 / 1000, own.mean_psnr);
      EXPECT_GE(at_60.bytes, 0.9 * own.bytes);
      EXPECT_GE(at_60.mean_psnr, own.mean_psnr - 1.0);
    }
  }
}

}  // namespace
}  // namespace vt::capture
