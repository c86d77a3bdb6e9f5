#include "capture/picture_budget.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vt::capture {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double unchanged(const PictureComplexity& complexity) {
  return std::max(0.0, complexity.intra - complexity.change);
}

// The intra cost of the part of the picture that differs from the last one.
double changed_intra(const PictureComplexity& complexity) { return complexity.intra * complexity.changed_share; }

// A picture counts toward the margin once it was predicted to take this share of the buffer: a
// small picture that comes out several times its prediction (its headers and skipped blocks are
// what no prediction tells) puts no larger picture at risk of outgrowing the buffer.
constexpr double kLeastTellingShare = 0.05;
// How fast the memory of a picture that came out larger than predicted fades: by half in this
// time, a buffer's length, whatever the picture rate.
constexpr double kOvershootHalfLife = 0.25;
// Pictures of changes at most this far apart are motion: a buffer's length.
constexpr auto kMotionGap = std::chrono::milliseconds(250);
// How many steps a picture of moving content may go finer than the last one.
constexpr int kMotionFinerStep = 6;
// How steeply a predicted picture's size may grow as its quantizer's step size falls: film grain,
// which x264 begins to code a few steps finer, grows there as the step size to a power of up to
// 4 (measured from one picture to the next), where the prediction's shape says 0.6.
constexpr double kSteepestGrowth = 4;
// How many steps coarser than the last one a picture of moving content may go to save for the
// GOP's key frame: the saving is spread over the run-up, and content coded for less than
// predicted (scrolled text) fills the buffer by itself without being made coarser for it.
constexpr int kSavingCoarserStep = 2;
// The share of the screen a change may take for the rest to count as standing still: small
// changes amid others refine it as a repeat would. Moving content refines as it goes.
constexpr double kMostlyStillShare = 0.1;
// Key frames at most this many steps from the ceiling teach the sizes it is found by. The sizes
// are predicted well only near the quantizer of the pictures they were learned from: a coarse key
// frame (a viewer joining right after another emptied the buffer) would move the ceiling, and the
// still picture would be refined past the picture its viewers had, at a key frame's cost, each
// time a viewer joins.
constexpr int kCeilingLearningSteps = 3;
// What a key frame may be planned to take of what the buffer holds where it must not come
// coarser than it can (amid motion, or repeating the picture shown), less the recent overshoot's
// margin; also what a key frame coded again is fitted to.
constexpr double kWholeFillShare = 0.9;

// The first quantizer from `from` up to `to` (not included) that `fits`; the coarsest when none.
template <typename Fits>
int first_qp(int from, int to, Fits fits) {
  for (int qp = from; qp < to; ++qp)
    if (fits(qp)) return qp;
  return kCoarsestQp;
}

}  // namespace

PictureBudget::PictureBudget(double bitrate_bps, double buffer_bits, std::chrono::nanoseconds frame_interval)
    : bitrate_bps_(bitrate_bps),
      buffer_bits_(buffer_bits),
      frame_interval_(frame_interval),
      buffer_(buffer_bits, bitrate_bps, 1.0),
      key_frame_sizes_(kKeyFrameBitsPerComplexity),
      ceiling_sizes_(kKeyFrameBitsPerComplexity),
      change_sizes_(kChangeBitsPerComplexity),
      refinement_sizes_(kKeyFrameBitsPerComplexity) {}

// The time the screen gave the picture. The host's own time on the last picture counts only up to
// a frame interval: beyond that it is the host that kept the screen waiting, and paying for that
// time would make the next picture larger and slower to encode still.
double PictureBudget::screen_time(const Timing& timing) const {
  // Before the first picture the buffer has been filling for as long as it takes to fill.
  if (!last_at_) return buffer_bits_ / bitrate_bps_;
  double gap = std::max(0.0, seconds(timing.captured_at - *last_at_));
  if (timing.host_ready_at) {
    const double waited = std::max(0.0, seconds(timing.captured_at - *timing.host_ready_at));
    gap = std::min(gap, waited + seconds(frame_interval_));
  }
  return gap;
}

// How much larger than predicted the pictures came lately, at `at`: at least 1.
double PictureBudget::overshoot(Clock::time_point at) const {
  if (!last_at_) return overshoot_;
  const double since = std::max(0.0, seconds(at - *last_at_));
  return 1 + (overshoot_ - 1) * std::exp2(-since / kOvershootHalfLife);
}

// The share of what the buffer holds that a picture is planned to take at most.
double PictureBudget::plan_share(Clock::time_point at) const {
  return std::min(kPlanShareOfFill, kWholeFillShare / overshoot(at));
}

// The pictures before the GOP's key frame over which the buffer is filled for it: a buffer's
// length of them at the full rate.
double PictureBudget::run_up_pictures() const {
  const double interval = seconds(frame_interval_);
  return interval > 0 ? std::max(1.0, buffer_bits_ / bitrate_bps_ / interval) : 1.0;
}

// The screen moves, and the GOP owes a key frame within the run-up: the buffer fills for it.
bool PictureBudget::saving_for_key_frame(Clock::time_point at) const {
  return pictures_to_key_frame_ > 0 && pictures_to_key_frame_ <= run_up_pictures() && in_motion(at);
}

// What the buffer keeps for a key frame: a key frame's share, and while the screen moves before
// the key frame the GOP owes, what a key frame as fine as the moving pictures is predicted to take
// (a key frame matches them some steps finer, as it has no earlier pictures to build on) within
// the plan's margin, up to the whole buffer.
double PictureBudget::reserve(Clock::time_point at) const {
  const double usual = kKeyFrameShare * buffer_bits_;
  if (!saving_for_key_frame(at)) return usual;
  const int as_fine_as_motion = std::max(kFinestKeyFrameQp, last_change_->qp - kMotionFinerStep);
  return std::clamp(key_frame_sizes_.bits(screen_.intra, as_fine_as_motion) / plan_share(at), usual, buffer_bits_);
}

// What the picture may be planned to take, in bits.
double PictureBudget::allowance(const Timing& timing, PictureKind kind) const {
  const Clock::time_point at = timing.captured_at;
  const double fill = buffer_.bits_at(at);
  double wanted = kKeyFrameShare * buffer_bits_;
  if (kind != PictureKind::KeyFrame) {
    const double beyond = fill - reserve(at);
    double kept = std::max(0.0, beyond);
    // Short of the reserve, the pictures before an owed key frame put the rest by between them.
    if (saving_for_key_frame(at)) kept = beyond / pictures_to_key_frame_;
    // What the buffer gathered while the host kept the screen waiting (the screen gave less time
    // than has passed) is not the screen's to spend: it would buy a larger picture for a slower
    // encode.
    const double time = screen_time(timing);
    if (kept > 0 && last_at_ && time < seconds(at - *last_at_)) kept = 0;
    wanted = bitrate_bps_ * time + kept;
  }
  return std::min(wanted, plan_share(at) * fill);
}

// Coding the unchanged rest of the screen at `qp` where it was shown coarser.
double PictureBudget::refinement_bits(const PictureComplexity& complexity, int qp) const {
  if (!shown_qp_) return 0;
  return refinement_sizes_.refinement_bits(unchanged(complexity), qp, *shown_qp_);
}

// What changed is coded by motion compensation or, where that costs more, as a key frame codes it:
// a new screen after motion is priced as the key frame it nearly is, motion as motion.
bool PictureBudget::coded_as_new(const PictureComplexity& complexity, int qp) const {
  return key_frame_sizes_.bits(changed_intra(complexity), qp) < change_sizes_.bits(complexity.change, qp);
}

double PictureBudget::change_bits(const PictureComplexity& complexity, int qp) const {
  return coded_as_new(complexity, qp) ? key_frame_sizes_.bits(changed_intra(complexity), qp)
                                      : change_sizes_.bits(complexity.change, qp);
}

double PictureBudget::predicted_bits(PictureKind kind, const PictureComplexity& complexity, int qp) const {
  switch (kind) {
    case PictureKind::KeyFrame:
      return key_frame_sizes_.bits(complexity.intra, qp);
    case PictureKind::Change:
      return change_bits(complexity, qp) + refinement_bits(complexity, qp);
    case PictureKind::Repeat:
      return refinement_bits(complexity, qp);
  }
  return 0;
}

// The finest quantizer from `floor` on whose picture is predicted within `bits`; the coarsest
// when none is.
// A change pays for refining the rest of the screen only in proportion to how much of it
// changed (moved or new): moving content refines as it goes, while a caret leaves the rest to the
// repeats (which refine a still picture at their own pace) instead of re-coding the whole screen
// for itself.
int PictureBudget::finest_qp_within(PictureKind kind, const PictureComplexity& complexity, int floor,
                                    double bits) const {
  return first_qp(floor, kCoarsestQp, [&](int qp) {
    const bool refinement_paid =
        kind != PictureKind::Change || refinement_bits(complexity, qp) <= complexity.changed_share * bits;
    return refinement_paid && predicted_bits(kind, complexity, qp) <= bits;
  });
}

// A small change amid others (a spinner, a clock, typing) on a screen shown coarser than its
// ceiling refines the rest of it as a repeat would, up to the ceiling and within the change's
// allowance: a screen that never stands still gets no repeats, and would otherwise keep its rest
// coarse until the GOP's key frame. A lone change (a caret blink) leaves that to the repeats after
// it. The coarsest quantizer where the allowance refines nothing.
int PictureBudget::refining_change_qp(const PictureComplexity& complexity, int ceiling, double bits) const {
  if (!shown_qp_) return kCoarsestQp;
  return first_qp(ceiling, *shown_qp_,
                  [&](int qp) { return predicted_bits(PictureKind::Change, complexity, qp) <= bits; });
}

// The last change came a moment ago, with nothing but key frames since: the screen is moving.
bool PictureBudget::in_motion(Clock::time_point at) const {
  return last_change_ && at - last_change_->at <= kMotionGap;
}

// The finest quantizer a change may be planned at. Only moving content goes below a key frame's
// finest, and moving content only a few steps a picture: sizes are predicted well only close to
// the quantizer of the pictures just coded, and a picture far larger than predicted would leave
// the next ones nearly nothing. Moving content that x264 codes cheaply (scrolled text) so still
// gets to the finest quantizers within a few pictures. Nor finer than a size measured lately,
// grown as steeply as sizes grow, fits `bits`: however the prediction's shape errs below the
// quantizers just coded, the picture stays within what its plan leaves room for.
int PictureBudget::motion_floor(Clock::time_point at, double bits) const {
  if (!in_motion(at)) return kFinestKeyFrameQp;
  int qp = std::max(kFinestQp, last_change_->qp - kMotionFinerStep);
  if (last_change_->key_frame_qp) qp = std::max(qp, *last_change_->key_frame_qp);
  while (qp < last_change_->qp && steepest_bits(qp) > bits) ++qp;
  return qp;
}

// The most a change may take at `qp`, from the last one that told what its quantizer costs.
double PictureBudget::steepest_bits(int qp) const {
  if (!telling_change_) return 0;
  const double ratio = SizePredictor::step_size(telling_change_->qp) / SizePredictor::step_size(qp);
  return telling_change_->bits * std::pow(ratio, kSteepestGrowth);
}

// The ceiling of the screen of the last picture, as the sizes of key frames near it predict it.
int PictureBudget::ceiling_qp() const {
  return first_qp(kFinestKeyFrameQp, kCoarsestQp,
                  [&](int qp) { return ceiling_sizes_.bits(screen_.intra, qp) <= kKeyFrameShare * buffer_bits_; });
}

// A key frame gets its share of the buffer. A key frame of the screen its viewers have (a viewer
// joins a still screen, or the GOP owes one) is also no coarser than the picture they have, as
// long as that fits what the buffer holds, whatever the sizes were predicted to be when the
// picture was refined: the viewer who joins sees it as the others do, and nobody's picture gets
// coarser.
int PictureBudget::key_frame_qp(Clock::time_point at, const PictureComplexity& complexity, int ceiling) const {
  // The GOP's key frame amid motion takes what the pictures before it left in the buffer: it
  // comes as close to the moving pictures' quality as the buffer allows.
  if (pictures_to_key_frame_ == 0 && in_motion(at))
    return finest_qp_within(PictureKind::KeyFrame, complexity, kFinestKeyFrameQp, whole_fill_allowance(at));
  const int qp = finest_qp_within(PictureKind::KeyFrame, complexity, ceiling, allowance({at, std::nullopt}, PictureKind::KeyFrame));
  const bool screen_shown = complexity.changed_share <= 0;
  if (!shown_qp_ || *shown_qp_ >= qp || !screen_shown) return qp;
  const int as_shown = std::max(*shown_qp_, kFinestKeyFrameQp);
  return std::min(qp, finest_qp_within(PictureKind::KeyFrame, complexity, as_shown, whole_fill_allowance(at)));
}

// What a key frame may take where it must not come coarser: what the buffer holds, less the
// recent overshoot's margin. One that comes out larger than the buffer holds is coded again.
double PictureBudget::whole_fill_allowance(Clock::time_point at) const {
  return kWholeFillShare / overshoot(at) * buffer_.bits_at(at);
}

std::optional<int> PictureBudget::coarser_key_frame(Clock::time_point at, std::size_t bytes) {
  if (!planned_ || planned_->kind != PictureKind::KeyFrame || planned_->qp >= kCoarsestQp) return std::nullopt;
  const double bits = 8.0 * static_cast<double>(bytes);
  const double fill = buffer_.bits_at(at);
  if (bits <= fill) return std::nullopt;
  // The prediction scaled to what this picture really took at the planned quantizer: close by,
  // the prediction's shape holds where its level did not.
  Plan& plan = *planned_;
  const double scale = bits / key_frame_sizes_.bits(plan.complexity.intra, plan.qp);
  overshoot_ = std::max(overshoot(at), bits / plan.predicted_bits);
  int qp = plan.qp + 1;
  while (qp < kCoarsestQp && scale * key_frame_sizes_.bits(plan.complexity.intra, qp) > kWholeFillShare * fill) ++qp;
  plan.qp = qp;
  plan.predicted_bits = scale * key_frame_sizes_.bits(plan.complexity.intra, qp);
  return qp;
}

int PictureBudget::plan(Timing timing, PictureKind kind, const PictureComplexity& complexity) {
  const Clock::time_point at = timing.captured_at;
  screen_ = complexity;
  const int ceiling = ceiling_qp();
  int qp = kCoarsestQp;
  if (kind == PictureKind::KeyFrame) {
    qp = key_frame_qp(at, complexity, ceiling);
  } else if (kind == PictureKind::Repeat) {
    // A converged picture is only kept alive; one that cannot be refined now waits for the buffer.
    const int target = refinement_target(ceiling);
    const bool converged = shown_qp_ && *shown_qp_ <= target;
    if (!converged) qp = finest_qp_within(kind, complexity, target, allowance(timing, kind));
    if (shown_qp_ && qp >= *shown_qp_) qp = kCoarsestQp;
  } else {
    // Motion is held to no ceiling: it spends what its time gives it, however fine that is. What
    // is coded as new is worth what a key frame of it is worth, and priced as one.
    const double bits = allowance(timing, kind);
    qp = finest_qp_within(kind, complexity, motion_floor(at, bits), bits);
    // Saving for the GOP's key frame makes a moving picture only a little coarser than the last;
    // what the buffer holds still bounds it.
    if (saving_for_key_frame(at)) {
      const double held = plan_share(at) * buffer_.bits_at(at);
      const int bound = finest_qp_within(kind, complexity, motion_floor(at, held), held);
      qp = std::max(bound, std::min(qp, last_change_->qp + kSavingCoarserStep));
    }
    if (coded_as_new(complexity, qp)) qp = std::max(qp, finest_qp_within(kind, complexity, ceiling, bits));
    if (in_motion(at) && complexity.changed_share <= kMostlyStillShare)
      qp = std::min(qp, refining_change_qp(complexity, ceiling, bits));
  }
  planned_ = Plan{kind, complexity, qp, ceiling, refinement_bits(complexity, qp), predicted_bits(kind, complexity, qp)};
  return qp;
}

void PictureBudget::spent(Clock::time_point at, std::size_t bytes) {
  buffer_.spend(at, bytes);
  overshoot_ = overshoot(at);
  last_at_ = at;
  if (!planned_) return;
  const Plan plan = *std::exchange(planned_, std::nullopt);
  const double bits = 8.0 * static_cast<double>(bytes);
  if (plan.predicted_bits >= kLeastTellingShare * buffer_bits_) overshoot_ = std::max(overshoot_, bits / plan.predicted_bits);
  switch (plan.kind) {
    case PictureKind::KeyFrame:
      if (last_change_) last_change_->key_frame_qp = plan.qp;
      key_frame_sizes_.learn(plan.complexity.intra, plan.qp, bits);
      if (std::abs(plan.qp - plan.ceiling) <= kCeilingLearningSteps)
        ceiling_sizes_.learn(plan.complexity.intra, plan.qp, bits);
      if (plan.complexity.changed_share <= 0 && shown_qp_ && plan.qp > *shown_qp_)
        shown_before_key_frame_ = std::min(*shown_qp_, shown_before_key_frame_.value_or(*shown_qp_));
      shown_qp_ = plan.qp;
      break;
    case PictureKind::Change: {
      last_change_ = LastChange{at, plan.qp, std::nullopt};
      // A change coded coarser than the picture shown skips most of what it could code, and one
      // above x264's ordinary quantizers drops coefficients: their sizes say little of what a
      // finer quantizer costs.
      const bool telling = (!shown_qp_ || plan.qp <= *shown_qp_) && plan.qp <= kHighestOrdinaryQp;
      if (telling) telling_change_ = CodedSize{plan.qp, bits};
      // Only key frames teach the key-frame sizes: the ceiling, which decides when a still
      // picture has converged, stays that of a whole key frame.
      change_sizes_.learn(plan.complexity.change, plan.qp, bits - plan.refinement_bits);
      shown_qp_ = plan.qp;
      shown_before_key_frame_.reset();
      break;
    }
    case PictureKind::Repeat:
      last_change_.reset();
      telling_change_.reset();
      if (shown_qp_ && plan.qp < *shown_qp_) {
        refinement_sizes_.learn_refinement(unchanged(plan.complexity), plan.qp, *shown_qp_, bits);
        shown_qp_ = plan.qp;
      }
      break;
  }
}

bool PictureBudget::converged() const { return shown_qp_ && *shown_qp_ <= refinement_target(ceiling_qp()); }

// How fine repeats refine the still picture: to the ceiling, or back to the picture the viewers
// had before a coarser key frame, where that was finer.
int PictureBudget::refinement_target(int ceiling) const {
  return shown_before_key_frame_ ? std::min(ceiling, *shown_before_key_frame_) : ceiling;
}

PictureBudget::Clock::time_point PictureBudget::next_picture_at(Clock::time_point now) const {
  const double owed = -buffer_.bits_at(now);
  if (owed <= 0) return now;
  const auto paid = now + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(owed / bitrate_bps_));
  if (!last_at_) return paid;
  return std::max(now, std::min(paid, *last_at_ + kMostHeldIntervals * frame_interval_));
}

void PictureBudget::resize(double bitrate_bps, double buffer_bits) {
  bitrate_bps_ = bitrate_bps;
  buffer_bits_ = buffer_bits;
  buffer_.resize(buffer_bits, bitrate_bps);
  // The picture shown before was paid for at the old bitrate: the new one refines to its ceiling.
  shown_before_key_frame_.reset();
}

}  // namespace vt::capture
