#include "capture/picture_budget.h"

#include <algorithm>
#include <utility>

namespace vt::capture {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double unchanged(const PictureComplexity& complexity) {
  return std::max(0.0, complexity.intra - complexity.change);
}

// The intra cost of the part of the picture that differs from the last one.
double changed_intra(const PictureComplexity& complexity) { return complexity.intra * complexity.changed_share; }

}  // namespace

PictureBudget::PictureBudget(double bitrate_bps, double buffer_bits)
    : bitrate_bps_(bitrate_bps),
      buffer_bits_(buffer_bits),
      buffer_(buffer_bits, bitrate_bps, 1.0),
      key_frame_sizes_(kKeyFrameBitsPerComplexity),
      change_sizes_(kChangeBitsPerComplexity),
      refinement_sizes_(kKeyFrameBitsPerComplexity) {}

// What the picture may be planned to take, in bits.
double PictureBudget::allowance(Clock::time_point at, PictureKind kind) const {
  const double fill = buffer_.bits_at(at);
  const double key_frame = kKeyFrameShare * buffer_bits_;
  double wanted = key_frame;
  if (kind != PictureKind::KeyFrame) {
    // Before the first picture the buffer has been filling for as long as it takes to fill.
    const double gap = last_at_ ? std::max(0.0, seconds(at - *last_at_)) : buffer_bits_ / bitrate_bps_;
    wanted = bitrate_bps_ * gap + std::max(0.0, fill - key_frame);
  }
  return std::min(wanted, kPlanShareOfFill * fill);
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
  for (int qp = floor; qp < kCoarsestQp; ++qp) {
    const bool refinement_paid =
        kind != PictureKind::Change || refinement_bits(complexity, qp) <= complexity.changed_share * bits;
    if (refinement_paid && predicted_bits(kind, complexity, qp) <= bits) return qp;
  }
  return kCoarsestQp;
}

// The ceiling of the screen of the last picture, as the sizes are predicted now.
int PictureBudget::ceiling_qp() const {
  return finest_qp_within(PictureKind::KeyFrame, screen_, kFinestKeyFrameQp, kKeyFrameShare * buffer_bits_);
}

int PictureBudget::plan(Clock::time_point at, PictureKind kind, const PictureComplexity& complexity) {
  screen_ = complexity;
  const int ceiling = ceiling_qp();
  const double bits = allowance(at, kind);
  int qp = kCoarsestQp;
  if (kind == PictureKind::Repeat) {
    // A converged picture is only kept alive; one that cannot be refined now waits for the buffer.
    const bool converged = shown_qp_ && *shown_qp_ <= ceiling;
    if (!converged) qp = finest_qp_within(kind, complexity, ceiling, bits);
    if (shown_qp_ && qp >= *shown_qp_) qp = kCoarsestQp;
  } else if (kind == PictureKind::KeyFrame) {
    qp = finest_qp_within(kind, complexity, ceiling, bits);
  } else {
    // Motion is held to no ceiling: it spends what its time gives it, however fine that is. What
    // is coded as new is worth what a key frame of it is worth, and priced as one.
    qp = finest_qp_within(kind, complexity, kFinestQp, bits);
    if (coded_as_new(complexity, qp)) qp = std::max(qp, finest_qp_within(kind, complexity, ceiling, bits));
  }
  planned_ = Plan{kind, complexity, qp, refinement_bits(complexity, qp)};
  return qp;
}

void PictureBudget::spent(Clock::time_point at, std::size_t bytes) {
  buffer_.spend(at, bytes);
  last_at_ = at;
  if (!planned_) return;
  const Plan plan = *std::exchange(planned_, std::nullopt);
  const double bits = 8.0 * static_cast<double>(bytes);
  switch (plan.kind) {
    case PictureKind::KeyFrame:
      key_frame_sizes_.learn(plan.complexity.intra, plan.qp, bits);
      shown_qp_ = plan.qp;
      break;
    case PictureKind::Change:
      // Only key frames teach the key-frame sizes: the ceiling, which decides when a still
      // picture has converged, stays that of a whole key frame.
      change_sizes_.learn(plan.complexity.change, plan.qp, bits - plan.refinement_bits);
      shown_qp_ = plan.qp;
      break;
    case PictureKind::Repeat:
      if (shown_qp_ && plan.qp < *shown_qp_) {
        refinement_sizes_.learn_refinement(unchanged(plan.complexity), plan.qp, *shown_qp_, bits);
        shown_qp_ = plan.qp;
      }
      break;
  }
}

bool PictureBudget::converged() const { return shown_qp_ && *shown_qp_ <= ceiling_qp(); }

PictureBudget::Clock::time_point PictureBudget::paid_for_at(Clock::time_point now) const {
  const double owed = -buffer_.bits_at(now);
  if (owed <= 0) return now;
  return now + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(owed / bitrate_bps_));
}

void PictureBudget::resize(double bitrate_bps, double buffer_bits) {
  bitrate_bps_ = bitrate_bps;
  buffer_bits_ = buffer_bits;
  buffer_.resize(buffer_bits, bitrate_bps);
}

}  // namespace vt::capture
