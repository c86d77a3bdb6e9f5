#include "capture/picture_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vt::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kBitrate = 8'000'000;
constexpr double kBuffer = kBitrate / 4;
constexpr std::chrono::nanoseconds kInterval{16'666'667};  // 60 pictures a second
// A detailed screen: its key frame at the ceiling takes about half the buffer.
constexpr PictureComplexity kScreen{2e7, 2e7, 1};

// Film grain as x264 codes it: below `cliff_qp`, where x264 begins to code the grain, a predicted
// picture grows by the step size to the power `steepness` beyond the prediction's shape; and one
// coarser than the picture shown costs a quarter of its size (most of its blocks are skipped, as
// the reference holds more than it would code), which teaches the prediction to expect less.
struct Grain {
  int cliff_qp;
  double steepness;
};

// An encoder whose pictures come out `error` times as large as the budget's starting prediction:
// a key frame, what changed, and the refinement of the rest where it was shown coarser.
class SyntheticEncoder {
 public:
  explicit SyntheticEncoder(double error, std::optional<Grain> grain = std::nullopt)
      : key_frames_(kKeyFrameBitsPerComplexity * error), changes_(kChangeBitsPerComplexity * error), grain_(grain) {}

  std::size_t bytes(PictureKind kind, const PictureComplexity& c, int qp) {
    double bits = 0;
    if (kind == PictureKind::KeyFrame) bits = key_frames_.bits(c.intra, qp);
    if (kind == PictureKind::Change) bits = change_bits(c, qp);
    if (kind != PictureKind::KeyFrame) bits += key_frames_.refinement_bits(c.intra - c.change, qp, shown_qp_);
    if (kind != PictureKind::Repeat || qp < shown_qp_) shown_qp_ = qp;
    return static_cast<std::size_t>(bits / 8) + 100;  // headers and skipped blocks
  }
  int shown_qp() const { return shown_qp_; }

 private:
  double change_bits(const PictureComplexity& c, int qp) const {
    double bits = changes_.bits(c.change, qp);
    if (!grain_) return bits;
    if (qp < grain_->cliff_qp)
      bits *= std::pow(SizePredictor::step_size(grain_->cliff_qp) / SizePredictor::step_size(qp), grain_->steepness);
    return qp > shown_qp_ ? bits / 4 : bits;
  }

  SizePredictor key_frames_;
  SizePredictor changes_;
  std::optional<Grain> grain_;
  int shown_qp_ = kCoarsestQp;
};

// A budget driven by a synthetic encoder, with every picture's instant and size kept.
struct BudgetRun {
  explicit BudgetRun(double error = 1, double bitrate = kBitrate, std::optional<Grain> grain = std::nullopt)
      : budget(bitrate, bitrate / 4, kInterval), encoder(error, grain) {}

  // A picture that comes `surprise` times as large as the encoder's sizes so far would say; the
  // host was ready for it `waited` before it was captured (none: as soon as the last one was).
  int picture(std::chrono::milliseconds at, PictureKind kind, const PictureComplexity& c = kScreen,
              double surprise = 1, std::optional<std::chrono::milliseconds> waited = std::nullopt) {
    std::optional<Clock::time_point> ready;
    if (waited) ready = Clock::time_point{} + at - *waited;
    const int qp = budget.plan({Clock::time_point{} + at, ready}, kind, c);
    const auto bytes = static_cast<std::size_t>(static_cast<double>(encoder.bytes(kind, c, qp)) * surprise);
    budget.spent(Clock::time_point{} + at, bytes);
    sent.push_back({at, bytes});
    return qp;
  }
  // Pictures of `c` from `from` on, `apart` from each other, for `length`.
  void motion(std::chrono::milliseconds from, std::chrono::milliseconds apart, std::chrono::milliseconds length,
              const PictureComplexity& c) {
    for (auto at = from; at < from + length; at += apart) picture(at, PictureKind::Change, c);
  }
  // The same, with the host busy on each picture for `encoding` of the time between them.
  void motion_encoded_in(std::chrono::milliseconds from, std::chrono::milliseconds apart,
                         std::chrono::milliseconds length, const PictureComplexity& c,
                         std::chrono::milliseconds encoding) {
    for (auto at = from; at < from + length; at += apart) picture(at, PictureKind::Change, c, 1, apart - encoding);
  }
  double bits_between(std::chrono::milliseconds from, std::chrono::milliseconds to) const {
    double bits = 0;
    for (const auto& [at, bytes] : sent)
      if (at >= from && at < to) bits += 8.0 * static_cast<double>(bytes);
    return bits;
  }
  // Whether a buffer of a quarter second's bits, full at first, never held less than nothing
  // after a picture from `from` on.
  bool never_overdrawn(double bitrate, std::chrono::milliseconds from = 0ms) const {
    double fill = bitrate / 4;
    std::chrono::milliseconds last{0};
    for (const auto& [at, bytes] : sent) {
      fill = std::min(bitrate / 4, fill + bitrate * std::chrono::duration<double>(at - last).count());
      fill -= 8.0 * static_cast<double>(bytes);
      last = at;
      if (fill < 0 && at >= from) return false;
    }
    return true;
  }
  // Whether every window of the buffer's length holds at most bitrate x window + one buffer.
  bool within_the_buffer(double bitrate) const {
    for (std::size_t first = 0; first < sent.size(); ++first)
      if (bits_between(sent[first].first, sent[first].first + 250ms + 1ms) > bitrate * 0.25 + bitrate / 4) return false;
    return true;
  }

  PictureBudget budget;
  SyntheticEncoder encoder;
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> sent;
};

// The quantizer of a fresh encoder's first key frame of the screen.
int fresh_key_frame_qp(const PictureComplexity& c = kScreen) {
  BudgetRun fresh;
  return fresh.picture(0ms, PictureKind::KeyFrame, c);
}

// A picture right after others gets the budget of the time that really passed since the last
// one, and what the buffer holds beyond a key frame's share: after a repeat, a caret blink or
// another key frame it comes at the quality of a fresh key frame.
TEST(PictureBudget, APictureSoonAfterACheapOneHasAFreshKeyFramesQuality) {
  struct Case {
    const char* name;
    PictureKind before;                // at 2000 ms, after the screen's key frame at 0
    std::chrono::milliseconds after;   // the picture that is checked, after the one before
    PictureKind kind;
  };
  const PictureComplexity caret{2e7, 2e3, 1e-3};
  const PictureComplexity new_screen{2.2e7, 2.2e7, 1};
  for (const Case c : {Case{"key frame 17 ms after a repeat", PictureKind::Repeat, 17ms, PictureKind::KeyFrame},
                       Case{"key frame 60 ms after a caret", PictureKind::Change, 60ms, PictureKind::KeyFrame},
                       Case{"new screen 17 ms after a repeat", PictureKind::Repeat, 17ms, PictureKind::Change},
                       Case{"new screen 240 ms after a caret", PictureKind::Change, 240ms, PictureKind::Change},
                       Case{"key frame 50 ms after a key frame", PictureKind::KeyFrame, 50ms, PictureKind::KeyFrame}}) {
    SCOPED_TRACE(c.name);
    BudgetRun run;
    run.picture(0ms, PictureKind::KeyFrame);
    run.picture(2000ms, c.before, c.before == PictureKind::Change ? caret : kScreen);
    const int qp = run.picture(2000ms + c.after, c.kind, new_screen);
    EXPECT_LE(qp, fresh_key_frame_qp(new_screen) + 1);
    EXPECT_TRUE(run.within_the_buffer(kBitrate));
  }
}

// Motion at any picture rate gets the bitrate for the time between its pictures, whatever the
// prediction's error, and never more than the buffer allows in any window; motion that the
// encoder codes cheaply (moved rather than new) goes finer than a key frame of it to get there.
TEST(PictureBudget, MotionAtAnyRateGetsTheWholeBitrate) {
  struct Case {
    std::chrono::milliseconds apart;
    double error;  // how much larger the pictures come than first predicted
    PictureComplexity motion;
  };
  const PictureComplexity heavy{8e6, 8e6, 1};
  // Moved content costs less at a key frame's quantizer than the bitrate gives its time.
  const PictureComplexity moved_often{8e6, 7e5, 1};
  const PictureComplexity moved_rarely{8e6, 3e6, 1};
  for (const Case c : {Case{17ms, 1, heavy}, Case{33ms, 1, heavy}, Case{50ms, 0.5, heavy}, Case{100ms, 2, heavy},
                       Case{17ms, 1, moved_often}, Case{100ms, 1.4, moved_rarely}}) {
    SCOPED_TRACE(testing::Message() << c.apart.count() << " ms apart, error " << c.error << ", change "
                                    << c.motion.change);
    BudgetRun run(c.error);
    run.picture(0ms, PictureKind::KeyFrame, c.motion);
    run.motion(c.apart, c.apart, 6000ms, c.motion);
    const double rate = run.bits_between(2000ms, 6000ms) / 4;
    EXPECT_GE(rate, 0.9 * kBitrate);
    EXPECT_LE(rate, 1.05 * kBitrate);
    EXPECT_TRUE(run.within_the_buffer(kBitrate));
  }
}

// Motion right after key frames that emptied the buffer: each picture still gets the bitrate for
// the time since the last one, rather than waiting until a key frame's share is back.
TEST(PictureBudget, MotionRightAfterKeyFramesKeepsItsRate) {
  const PictureComplexity heavy{8e6, 8e6, 1};
  BudgetRun run;
  run.picture(0ms, PictureKind::KeyFrame);
  run.picture(50ms, PictureKind::KeyFrame);
  run.motion(150ms, 100ms, 1000ms, heavy);
  EXPECT_GE(run.bits_between(150ms, 1150ms), 0.95 * kBitrate);
}

// Motion that costs the encoder far more than its sampled change says (the coefficient it teaches
// is large), then a pause and a new screen: the screen is priced as the key frame it nearly is,
// not by what motion taught, so it comes as well as a fresh key frame of it.
TEST(PictureBudget, ANewScreenAfterMotionIsPricedAsAKeyFrame) {
  BudgetRun run;
  run.picture(0ms, PictureKind::KeyFrame);
  for (auto at = 17ms; at < 3000ms; at += 17ms) run.picture(at, PictureKind::Change, PictureComplexity{2e7, 1e4, 1}, 20);
  EXPECT_LE(run.picture(5000ms, PictureKind::Change, kScreen), fresh_key_frame_qp() + 1);
}

// A caret on a screen shown coarser than its ceiling (its key frame came out smaller than
// planned) codes the caret, not a refinement of the whole screen: that is left to the repeats.
TEST(PictureBudget, ACaretLeavesTheRefiningToTheRepeats) {
  BudgetRun run(0.5);
  run.picture(0ms, PictureKind::KeyFrame);
  ASSERT_FALSE(run.budget.converged());
  const int shown = run.encoder.shown_qp();
  EXPECT_GE(run.picture(500ms, PictureKind::Change, PictureComplexity{2e7, 2e3, 1e-3}), shown);
  EXPECT_LT(run.picture(600ms, PictureKind::Repeat, PictureComplexity{2e7, 0}), shown);
}

// A pause of any length: the picture after it is as fine as a fresh key frame would be, never
// finer (the ceiling), and a hitch in a moving scene needs no key frame for it.
TEST(PictureBudget, APictureAfterAPauseHasTheCeilingsQuality) {
  for (const auto pause : {300ms, 2000ms, 60000ms}) {
    SCOPED_TRACE(pause.count());
    BudgetRun run;
    run.picture(0ms, PictureKind::KeyFrame);
    run.motion(17ms, 17ms, 1000ms, PictureComplexity{5e6, 5e6, 1});
    const int qp = run.picture(1000ms + pause, PictureKind::Change);
    EXPECT_EQ(qp, fresh_key_frame_qp());
  }
}

// A budget after a key frame and 3 s of full-screen motion, which leave the screen shown coarser
// than its ceiling; its pictures come `error` times as large as first predicted.
BudgetRun after_full_screen_motion(double error) {
  BudgetRun run(error);
  run.picture(0ms, PictureKind::KeyFrame);
  run.motion(17ms, 17ms, 3000ms, PictureComplexity{8e6, 8e6, 1});
  return run;
}

// A still picture after motion is refined by repeats until it has the ceiling's quality, within
// a second, and then repeats cost next to nothing; a caret on it then codes only the caret. The
// prediction's errors are those the margin is for.
TEST(PictureBudget, AStillPictureConvergesThenCostsNothing) {
  for (const double error : {0.7, 1.0, 1.4}) {
    SCOPED_TRACE(error);
    BudgetRun run = after_full_screen_motion(error);
    ASSERT_FALSE(run.budget.converged()) << "motion at the full rate is coarser than a key frame";
    const PictureComplexity still{8e6, 0};
    auto at = 3000ms;
    while (!run.budget.converged() && at < 4000ms) run.picture(at += 100ms, PictureKind::Repeat, still);
    EXPECT_TRUE(run.budget.converged()) << "shown at " << run.encoder.shown_qp();
    const int shown = run.encoder.shown_qp();
    EXPECT_EQ(run.picture(at + 1000ms, PictureKind::Repeat, still), kCoarsestQp);
    EXPECT_GE(run.picture(at + 1500ms, PictureKind::Change, PictureComplexity{8e6, 2e3, 1e-3}), shown);
    EXPECT_TRUE(run.within_the_buffer(kBitrate));
    // Exactly as fine as a key frame of it with a full buffer: a viewer joining now gets what the
    // watching viewer has, and the key frame owed later is no coarser than what they see.
    EXPECT_EQ(shown, run.picture(at + 3000ms, PictureKind::KeyFrame, still));
  }
}

// Motion stops but a spinner keeps turning (a small change every 100 ms): the screen never
// stands still for the repeats, so the spinner's pictures refine the rest to the ceiling within a
// second, and then cost only the spinner.
TEST(PictureBudget, ASmallChangeAmidOthersRefinesTheRestLikeARepeat) {
  for (const double error : {0.7, 1.0, 1.4}) {
    SCOPED_TRACE(error);
    BudgetRun run = after_full_screen_motion(error);
    ASSERT_FALSE(run.budget.converged());
    const PictureComplexity spinner{8e6, 1e3, 1e-4};
    run.motion(3000ms, 100ms, 1000ms, spinner);
    EXPECT_TRUE(run.budget.converged()) << "shown at " << run.encoder.shown_qp();
    run.motion(4000ms, 100ms, 2000ms, spinner);
    EXPECT_LE(run.bits_between(4000ms, 6000ms) / 2, 0.01 * kBitrate);
    EXPECT_TRUE(run.within_the_buffer(kBitrate));
  }
}

// No picture is planned above what the buffer holds less the margin: after a picture far larger
// than predicted, the next ones wait for the buffer, even a key frame.
TEST(PictureBudget, AnOvershootIsPaidBackBeforeTheNextLargePicture) {
  BudgetRun run(4);
  run.picture(0ms, PictureKind::KeyFrame);
  EXPECT_EQ(run.picture(17ms, PictureKind::KeyFrame), kCoarsestQp);
  EXPECT_EQ(run.picture(34ms, PictureKind::Change), kCoarsestQp);
  EXPECT_LT(run.picture(2000ms, PictureKind::KeyFrame), kCoarsestQp);
}

// A picture that came out larger than the buffer held is paid for by the clock before the next
// picture is coded, but the next one never waits more than two frame intervals: the picture rate
// holds where even the coarsest quantizer overdraws the buffer.
TEST(PictureBudget, APictureWaitsForTheClockToPayForTheLastOneAtMostTwoFrameIntervals) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::milliseconds asked_at;
    double next_after_ms;
  };
  // Half a buffer beyond what it held: 125 ms of the bitrate.
  for (const Case c : {Case{100ms, 0ms, 125}, Case{100ms, 124ms, 125}, Case{100ms, 126ms, 126},
                       Case{kInterval, 0ms, 33.333}, Case{kInterval, 20ms, 33.333}, Case{kInterval, 40ms, 40}}) {
    SCOPED_TRACE(testing::Message() << c.interval.count() << " ns apart, asked at " << c.asked_at.count() << " ms");
    PictureBudget budget(kBitrate, kBuffer, c.interval);
    const Clock::time_point start{};
    EXPECT_EQ(budget.next_picture_at(start), start);
    budget.plan(start, PictureKind::KeyFrame, kScreen);
    budget.spent(start, static_cast<std::size_t>(1.5 * kBuffer / 8));
    const auto next = budget.next_picture_at(start + c.asked_at);
    const double next_after_ms = std::chrono::duration<double, std::milli>(next - start).count();
    EXPECT_NEAR(next_after_ms, c.next_after_ms, 0.001);
  }
}

// A second key frame soon after the first, larger than predicted by what the margin is for
// (another screen's key frame, say): the buffer is never overdrawn.
TEST(PictureBudget, AKeyFrameLargerThanPredictedStaysWithinWhatTheBufferHolds) {
  BudgetRun run;
  run.picture(0ms, PictureKind::KeyFrame);
  run.picture(17ms, PictureKind::KeyFrame, kScreen, 1.4);
  EXPECT_TRUE(run.never_overdrawn(kBitrate));
}

// Film grain at a small bitrate, its sizes growing far more steeply below some quantizer than
// predicted: moving pictures step finer only as far as a size measured lately, grown as steeply
// as grain grows, fits their plan, so that no picture outgrows the buffer, and the bitrate is
// still spent.
TEST(PictureBudget, MotionStepsFinerOnlyAsFarAsSteeplyGrowingSizesFit) {
  const PictureComplexity grain{8e6, 2.7e6, 1};
  constexpr double kGrainBitrate = 2'000'000;
  for (const Grain g : {Grain{38, 3.0}, Grain{38, 3.4}, Grain{40, 3.4}, Grain{42, 3.0}}) {
    SCOPED_TRACE(testing::Message() << "below qp " << g.cliff_qp << ", steeper by " << g.steepness);
    BudgetRun run(1, kGrainBitrate, g);
    run.picture(0ms, PictureKind::KeyFrame, grain);
    run.motion(33ms, 33ms, 6000ms, grain);
    // From the first second on: the first change after the key frame has no change before it to
    // measure from.
    EXPECT_TRUE(run.never_overdrawn(kGrainBitrate, 1000ms));
    EXPECT_GE(run.bits_between(2000ms, 6000ms) / 4, 0.9 * kGrainBitrate);
  }
}

// A new bitrate changes only the rate and the buffer: motion gets the new rate at once.
TEST(PictureBudget, ABitrateChangeTakesEffectWithTheNextPicture) {
  const PictureComplexity heavy{4e6, 4e6, 1};
  for (const double factor : {0.25, 2.0}) {
    SCOPED_TRACE(factor);
    BudgetRun run;
    run.picture(0ms, PictureKind::KeyFrame, heavy);
    run.motion(33ms, 33ms, 3000ms, heavy);
    run.budget.resize(kBitrate * factor, kBuffer * factor);
    run.motion(3000ms, 33ms, 4000ms, heavy);
    EXPECT_NEAR(run.bits_between(4000ms, 7000ms) / 3, kBitrate * factor, 0.1 * kBitrate * factor);
  }
}

// The allowance comes from the time the screen gave: a screen changing 10 times a second gets
// the bitrate while the host encodes within a frame interval, and a host that takes longer
// (sharing its processor with a game) buys no larger picture with its own time, which would only
// encode slower still.
TEST(PictureBudget, TheAllowanceDoesNotGrowWithTheEncodeTime) {
  const PictureComplexity heavy{8e6, 8e6, 1};
  double last_rate = 2 * kBitrate;
  for (const auto encoding : {5ms, 16ms, 50ms, 95ms}) {
    SCOPED_TRACE(encoding.count());
    BudgetRun run;
    run.picture(0ms, PictureKind::KeyFrame, heavy);
    run.motion_encoded_in(100ms, 100ms, 6000ms, heavy, encoding);
    const double rate = run.bits_between(2000ms, 6000ms) / 4;
    EXPECT_LE(rate, last_rate * 1.001) << "a slower encode bought more bits";
    last_rate = rate;
    if (encoding <= 16ms) {
      EXPECT_GE(rate, 0.9 * kBitrate);
    }
    // Waited 5 ms and a frame interval of the host's own time: about a fifth of the time.
    if (encoding == 95ms) {
      EXPECT_LE(rate, 0.25 * kBitrate);
    }
  }
}

// Content that even quantizer 51 cannot fit into the bitrate (full-screen noise at a low rate)
// keeps its picture rate: it goes to the quantizers above 51, within the bitrate, and no picture
// waits for the budget.
TEST(PictureBudget, ContentThatQuantizer51CannotFitKeepsItsPictureRate) {
  // At quantizer 51 about 400 KB a picture, as full-screen noise at 1080p comes.
  const PictureComplexity noise{3e8, 3e8, 1};
  for (const double bitrate : {250'000.0, 500'000.0, 2'000'000.0}) {
    SCOPED_TRACE(bitrate);
    BudgetRun run(1, bitrate);
    const auto start = Clock::time_point{};
    for (auto at = 0ms; at < 4000ms; at += 33ms) {
      ASSERT_LE(run.budget.next_picture_at(start + at), start + at + 2 * kInterval) << at.count();
      run.picture(at, at == 0ms || at == 2013ms ? PictureKind::KeyFrame : PictureKind::Change, noise);
    }
    EXPECT_GT(run.encoder.shown_qp(), 51);
    EXPECT_LE(run.bits_between(1000ms, 4000ms) / 3, 1.1 * bitrate);
  }
}

// A key frame of a still screen is never coarser than the picture its viewers have, also after a
// first key frame that came out larger than predicted (which makes the ceiling coarser).
TEST(PictureBudget, AKeyFrameIsNeverCoarserThanTheStillPictureShown) {
  for (const double first_surprise : {0.6, 1.0, 1.4}) {
    SCOPED_TRACE(first_surprise);
    BudgetRun run;
    run.picture(0ms, PictureKind::KeyFrame, kScreen, first_surprise);
    const PictureComplexity still{kScreen.intra, 0};
    auto at = 0ms;
    for (int i = 0; i < 20; ++i) run.picture(at += 100ms, PictureKind::Repeat, still);
    const int shown = run.encoder.shown_qp();
    for (int i = 0; i < 58; ++i) run.picture(at += 1000ms, PictureKind::Repeat, still);
    EXPECT_LE(run.picture(at += 1000ms, PictureKind::KeyFrame, still), shown) << "the GOP's key frame";
    EXPECT_LE(run.picture(at + 2000ms, PictureKind::KeyFrame, still), shown) << "a viewer who joins";
    EXPECT_TRUE(run.never_overdrawn(kBitrate));
  }
}

// The GOP's key frame amid motion at 60 pictures a second: the quarter second before it fills the
// buffer for it evenly, so that it comes as fine as the motion while no picture before it is starved,
// whether the pictures come out as predicted, smaller (scrolled text, which motion search codes
// for next to nothing) or larger; and the picture after it, which refers to it, stays within
// what the buffer holds.
TEST(PictureBudget, TheGopsKeyFrameAmidMotionFindsRoomInTheBuffer) {
  struct Case {
    double error;      // how much larger the pictures come than first predicted
    double surprise;   // how much larger than that the moving pictures come
  };
  const PictureComplexity motion{2e7, 6e6, 1};
  for (const Case c : {Case{1, 1}, Case{1.5, 1}, Case{1, 0.3}, Case{1, 1.4}}) {
    SCOPED_TRACE("error " + std::to_string(c.error) + ", surprise " + std::to_string(c.surprise));
    BudgetRun run(c.error);
    run.picture(0ms, PictureKind::KeyFrame, motion);
    std::vector<int> qps;
    for (int i = 1; i < 60; ++i) {
      run.budget.key_frame_due_in(static_cast<std::uint32_t>(60 - i));
      qps.push_back(run.picture(std::chrono::milliseconds(i * 1000 / 60), PictureKind::Change, motion, c.surprise));
    }
    run.budget.key_frame_due_in(0);
    const int key = run.picture(1000ms, PictureKind::KeyFrame, motion);
    const double key_bits = 8.0 * static_cast<double>(run.sent.back().second);
    run.budget.key_frame_due_in(59);
    const int after = run.picture(1017ms, PictureKind::Change, motion, c.surprise);
    const int before_run_up = qps[qps.size() - 16];
    // As fine as the moving pictures, or as a fresh key frame where those are finer still.
    EXPECT_LE(key, std::max(before_run_up, fresh_key_frame_qp(motion)) + 1) << key_bits / kBuffer << " of the buffer";
    // The saving is shared: no picture of the run-up comes much coarser than the one before it.
    for (std::size_t i = qps.size() - 15; i < qps.size(); ++i)
      EXPECT_LE(qps[i], qps[i - 1] + 3) << "picture " << i + 1 << " was starved for the key frame";
    EXPECT_GE(after, key);
    EXPECT_TRUE(run.within_the_buffer(kBitrate));
    EXPECT_TRUE(run.never_overdrawn(kBitrate));
  }
}

}  // namespace
}  // namespace vt::capture
