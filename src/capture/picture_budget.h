// The encoder's budget: the quantizer of each picture, chosen from the time the screen gave it and
// from what the receiver's buffer holds, so that every picture gets what the clock gave it
// whatever came before (a repeat, a small change, motion at any rate, a pause of any length).
// - The buffer (RealTimeBuffer) fills at the bitrate for the time that passed and empties by each
//   picture. No picture is planned above a share of what it holds: the rest is the margin for the
//   size prediction's error, widened while pictures come out larger than predicted, so that no
//   picture outgrows the buffer.
// - A key frame may take up to kKeyFrameShare of the buffer: with a full buffer that is the
//   quality a fresh encoder's first key frame has. The key frame the GOP owes amid motion is
//   known ahead: the pictures of the buffer's length before it fill the buffer for it, toward
//   what a key frame as fine as the motion takes, each a little coarser at most, and it takes
//   what they left; the picture after it goes no finer than it. A key frame that comes out larger
//   than the buffer holds is coded again, coarser (an IDR picture depends on nothing before it).
// - A key frame is never coarser than the picture its viewers have while that fits what the
//   buffer holds: a viewer who joins, or the GOP's key frame, shows a still screen as it was.
// - Any other picture gets the bitrate for the time the screen gave it, plus what the buffer
//   holds beyond a key frame's share. The time the screen gave is the time since the last
//   picture, less what the host itself spent on the last one beyond a frame interval: motion at
//   any picture rate gets the whole bitrate, a change after a pause the quality of a key frame,
//   and a slow encode never buys a larger picture (which would encode slower still).
// - No repeat is planned finer than the ceiling: the quantizer that a key frame of the screen
//   gets with a full buffer. A still picture, repeated, is refined up to the ceiling (it has then
//   converged) and no further, so that it then costs next to nothing. A small change amid
//   others refines the rest of the screen up to the ceiling too, as a repeat would (a screen
//   that never stands still gets no repeats). A change may go finer, as far as its allowance
//   pays for it: moving content that x264 codes cheaply by motion search then still gets the
//   whole bitrate. Moving content goes finer a few steps a picture, as the sizes are predicted
//   well only near the quantizer of the pictures just coded.
// - Content that even x264's coarsest ordinary quantizer (51) cannot fit goes on to the
//   quantizers above it, at which x264 drops ever more of the coefficients, down to none at
//   kCoarsestQp: the picture rate holds at the coarsest quality that fits. While the buffer is
//   below empty (a picture came out larger than it held), the next picture waits for the clock,
//   but never longer than kMostHeldIntervals frame intervals.
// Sizes are predicted from the sampled complexity (SizePredictor: one for key frames, one for
// what changed and one for refining the unchanged rest), learned from every picture. Only key
// frames near the ceiling move it, so a still picture is refined to the quantizer that a key
// frame of it would get (or back to the picture its viewers had before a key frame short of the
// buffer), and a key frame owed later comes as fine as the picture they have.
// Pure logic: the caller passes the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/complexity_sampler.h"
#include "capture/real_time_buffer.h"
#include "capture/size_predictor.h"

namespace vt::capture {

enum class PictureKind {
  KeyFrame,  // an IDR picture
  Change,    // a predicted picture of a screen that changed
  Repeat,    // a predicted picture of the unchanged screen again
};

// The finest and the coarsest quantizer the budget plans. Moving content, coded cheaply by
// motion search (scrolled text), needs quantizers near the finest to fill a high bitrate; a key
// frame (and so the ceiling) gains nothing a viewer sees below kFinestKeyFrameQp. At the coarsest
// every block that can be skipped is, and above x264's coarsest ordinary quantizer (51) it drops
// the coefficients too: a repeat of a converged picture costs a few hundred bytes, and content
// that 51 cannot fit still keeps its picture rate.
inline constexpr int kFinestQp = 1;
inline constexpr int kFinestKeyFrameQp = 14;
inline constexpr int kCoarsestQp = kHighestQp;
// The share of the buffer a key frame may take.
inline constexpr double kKeyFrameShare = 0.5;
// The share of what the buffer holds that a picture may be planned to take: a picture up to
// 1/kPlanShareOfFill times its prediction still fits. Pictures that came out larger than that
// lately narrow the share further.
inline constexpr double kPlanShareOfFill = 0.7;
// How long a picture may wait for the clock to pay for the last one, in frame intervals: the
// picture rate holds even where the last picture outgrew the buffer.
inline constexpr int kMostHeldIntervals = 2;
// The size predictors' coefficients before the first picture, measured with this encoder's x264
// settings on detailed screen content; they are learned anew from every picture.
inline constexpr double kKeyFrameBitsPerComplexity = 0.15;
inline constexpr double kChangeBitsPerComplexity = 0.15;

class PictureBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A budget of `bitrate_bps` with a buffer of `buffer_bits`, full before the first picture, for
  // pictures at most `frame_interval` apart while the screen moves at the full rate.
  PictureBudget(double bitrate_bps, double buffer_bits, std::chrono::nanoseconds frame_interval);

  // When the picture is planned: its capture instant, and the instant the host was ready for a
  // new picture after the last one (none: as soon as the last one was captured).
  struct Timing {
    Clock::time_point captured_at;
    std::optional<Clock::time_point> host_ready_at;
  };

  // The quantizer for a picture of `kind` and `complexity`.
  int plan(Timing timing, PictureKind kind, const PictureComplexity& complexity);
  int plan(Clock::time_point at, PictureKind kind, const PictureComplexity& complexity) {
    return plan(Timing{at, std::nullopt}, kind, complexity);
  }

  // The GOP owes a key frame after `pictures` more pictures (0: this one is the key frame): the
  // pictures before it leave room for it. Told before every plan.
  void key_frame_due_in(std::uint32_t pictures) { pictures_to_key_frame_ = pictures; }

  // The key frame planned last came out in `bytes`, more than the buffer holds at `at`: the
  // quantizer to code it again at, whose picture is predicted to fit; none where it fits already
  // or nothing coarser is left. The plan is then that of the new quantizer.
  std::optional<int> coarser_key_frame(Clock::time_point at, std::size_t bytes);

  // The picture planned last was coded in `bytes`; `at` is its capture instant.
  void spent(Clock::time_point at, std::size_t bytes);

  // Whether the picture shown now is as fine as the ceiling of its screen (as the sizes are
  // predicted after the last picture): a repeat would refine it no further.
  bool converged() const;

  // The first instant from `now` on at which the next picture may be coded: when the buffer is
  // no longer below empty, or kMostHeldIntervals frame intervals after the last picture,
  // whichever comes first.
  Clock::time_point next_picture_at(Clock::time_point now) const;

  // A new bitrate and buffer from now on; what the buffer holds stays, up to its new size.
  void resize(double bitrate_bps, double buffer_bits);

 private:
  struct Plan {
    PictureKind kind;
    PictureComplexity complexity;
    int qp;
    int ceiling;  // when it was planned
    double refinement_bits;  // predicted for refining the unchanged rest of the screen
    double predicted_bits;
  };

  double screen_time(const Timing& timing) const;
  double overshoot(Clock::time_point at) const;
  double plan_share(Clock::time_point at) const;
  double run_up_pictures() const;
  bool saving_for_key_frame(Clock::time_point at) const;
  double reserve(Clock::time_point at) const;
  double whole_fill_allowance(Clock::time_point at) const;
  double allowance(const Timing& timing, PictureKind kind) const;
  bool in_motion(Clock::time_point at) const;
  int motion_floor(Clock::time_point at, double bits) const;
  double steepest_bits(int qp) const;
  int key_frame_qp(Clock::time_point at, const PictureComplexity& complexity, int ceiling) const;
  int ceiling_qp() const;
  int refinement_target(int ceiling) const;
  double refinement_bits(const PictureComplexity& complexity, int qp) const;
  bool coded_as_new(const PictureComplexity& complexity, int qp) const;
  double change_bits(const PictureComplexity& complexity, int qp) const;
  double predicted_bits(PictureKind kind, const PictureComplexity& complexity, int qp) const;
  int finest_qp_within(PictureKind kind, const PictureComplexity& complexity, int floor, double bits) const;
  int refining_change_qp(const PictureComplexity& complexity, int ceiling, double bits) const;

  double bitrate_bps_;
  double buffer_bits_;
  std::chrono::nanoseconds frame_interval_;
  RealTimeBuffer buffer_;
  SizePredictor key_frame_sizes_;
  // The key-frame sizes learned only from key frames near the ceiling: what it is found by.
  SizePredictor ceiling_sizes_;
  SizePredictor change_sizes_;
  SizePredictor refinement_sizes_;
  std::optional<Clock::time_point> last_at_;
  // The quantizer the viewer's picture was last coded at; none before the first picture.
  std::optional<int> shown_qp_;
  // The quantizer a still screen was shown at before a key frame of it came coarser (a viewer
  // joined right after another had emptied the buffer); none since the screen last changed.
  // The repeats refine it back to that: every viewer gets the picture the first one had.
  std::optional<int> shown_before_key_frame_;
  // The complexity of the last picture planned: the screen shown now.
  PictureComplexity screen_{};
  std::optional<Plan> planned_;
  // The last change coded, while only key frames followed it: the screen moves.
  struct LastChange {
    Clock::time_point at;
    int qp;
    // A key frame amid the motion since: the next moving picture goes no finer than it, as
    // coding finer than the picture it refers to costs what a key frame costs.
    std::optional<int> key_frame_qp;
  };
  std::optional<LastChange> last_change_;
  // The last change coded no coarser than the picture shown before it: what its quantizer costs.
  struct CodedSize {
    int qp;
    double bits;
  };
  std::optional<CodedSize> telling_change_;
  std::uint32_t pictures_to_key_frame_ = 0;
  // How much larger than predicted the pictures came lately (at least 1), as of the last
  // picture: the plan's margin.
  double overshoot_ = 1;
};

}  // namespace vt::capture
