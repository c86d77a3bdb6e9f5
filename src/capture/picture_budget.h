// The encoder's budget: the quantizer of each picture, chosen from the time that really passed and
// from what the receiver's buffer holds, so that every picture gets what the clock gave it
// whatever came before (a repeat, a small change, motion at any rate, a pause of any length).
// - The buffer (RealTimeBuffer) fills at the bitrate for the time that passed and empties by each
//   picture. No picture is planned above kPlanShareOfFill of what it holds: the rest is the
//   margin for the size prediction's error, so that the stream stays within the buffer.
// - A key frame may take up to kKeyFrameShare of the buffer: with a full buffer that is the
//   quality a fresh encoder's first key frame has.
// - Any other picture gets the bitrate for the time since the last picture, plus what the buffer
//   holds beyond a key frame's share (kept so that a key frame amid motion still comes well).
//   Motion at any picture rate thus gets the whole bitrate, and a change after a pause the
//   quality of a key frame.
// - No repeat is planned finer than the ceiling: the quantizer that a key frame of the screen
//   gets with a full buffer. A still picture, repeated, is refined up to the ceiling (it has then
//   converged) and no further, so that it then costs next to nothing. A change may go finer, as
//   far as its allowance pays for it: moving content that x264 codes cheaply by motion search
//   then still gets the whole bitrate.
// - While the buffer is below empty (a picture came out larger than the buffer held), no picture
//   is coded: the caller holds the screen until the clock has paid for what was sent, as the link
//   has to. Content that even the coarsest quantizer cannot fit into the bitrate thus comes at
//   fewer pictures a second, never above the bitrate.
// Sizes are predicted from the sampled complexity (SizePredictor: one for key frames, one for
// what changed and one for refining the unchanged rest), learned from every picture. Only key
// frames move the ceiling, so a still picture is refined to the quantizer that a key frame of it
// would get, and a key frame owed later comes as fine as the picture its viewers have.
// Pure logic: the caller passes the time.
#pragma once

#include <chrono>
#include <cstddef>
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
// motion search, needs the finest quantizer x264 codes with these settings to fill a high bitrate
// (asked for a finer one, it codes at 10 all the same); a key frame (and so the ceiling) gains
// nothing a viewer sees below kFinestKeyFrameQp. At the coarsest every block that can be skipped
// is: a repeat of a converged picture costs a few hundred bytes.
inline constexpr int kFinestQp = 10;
inline constexpr int kFinestKeyFrameQp = 14;
inline constexpr int kCoarsestQp = 51;
// The share of the buffer a key frame may take.
inline constexpr double kKeyFrameShare = 0.5;
// The share of what the buffer holds that a picture may be planned to take: a picture up to
// 1/kPlanShareOfFill times its prediction still fits.
inline constexpr double kPlanShareOfFill = 0.7;
// The size predictors' coefficients before the first picture, measured with this encoder's x264
// settings on detailed screen content; they are learned anew from every picture.
inline constexpr double kKeyFrameBitsPerComplexity = 0.15;
inline constexpr double kChangeBitsPerComplexity = 0.15;

class PictureBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A budget of `bitrate_bps` with a buffer of `buffer_bits`, full before the first picture.
  PictureBudget(double bitrate_bps, double buffer_bits);

  // The quantizer for a picture of `kind` and `complexity` captured at `at`.
  int plan(Clock::time_point at, PictureKind kind, const PictureComplexity& complexity);

  // The picture planned last was coded in `bytes`; `at` is its capture instant.
  void spent(Clock::time_point at, std::size_t bytes);

  // Whether the picture shown now is as fine as the ceiling of its screen (as the sizes are
  // predicted after the last picture): a repeat would refine it no further.
  bool converged() const;

  // The first instant from `now` on at which the buffer is no longer below empty: the next
  // picture may be coded then.
  Clock::time_point paid_for_at(Clock::time_point now) const;

  // A new bitrate and buffer from now on; what the buffer holds stays, up to its new size.
  void resize(double bitrate_bps, double buffer_bits);

 private:
  struct Plan {
    PictureKind kind;
    PictureComplexity complexity;
    int qp;
    double refinement_bits;  // predicted for refining the unchanged rest of the screen
  };

  double allowance(Clock::time_point at, PictureKind kind) const;
  int ceiling_qp() const;
  double refinement_bits(const PictureComplexity& complexity, int qp) const;
  bool coded_as_new(const PictureComplexity& complexity, int qp) const;
  double change_bits(const PictureComplexity& complexity, int qp) const;
  double predicted_bits(PictureKind kind, const PictureComplexity& complexity, int qp) const;
  int finest_qp_within(PictureKind kind, const PictureComplexity& complexity, int floor, double bits) const;

  double bitrate_bps_;
  double buffer_bits_;
  RealTimeBuffer buffer_;
  SizePredictor key_frame_sizes_;
  SizePredictor change_sizes_;
  SizePredictor refinement_sizes_;
  std::optional<Clock::time_point> last_at_;
  // The quantizer the viewer's picture was last coded at; none before the first picture.
  std::optional<int> shown_qp_;
  // The complexity of the last picture planned: the screen shown now.
  PictureComplexity screen_{};
  std::optional<Plan> planned_;
};

}  // namespace vt::capture
