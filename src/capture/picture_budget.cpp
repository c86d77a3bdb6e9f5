#include "capture/picture_budget.h"

#include <algorithm>
#include <utility>

namespace vt::capture {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double unchanged(const PictureComplexity& complexity) {
  return std::max(0.0, complexity.intra - complexity.change);
}

}  // namespace

PictureBudget::PictureBudget(double bitrate_bps, double buffer_bits)
    : bitrate_bps_(bitrate_bps),
      buffer_bits_(buffer_bits),
      buffer_(buffer_bits, bitrate_bps, 1.0),
      key_frame_sizes_(kKeyFrameBitsPerComplexity),
      change_sizes_(kChangeBitsPerComplexity) {}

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
  return key_frame_sizes_.refinement_bits(unchanged(complexity), qp, *shown_qp_);
}

double PictureBudget::predicted_bits(PictureKind kind, const PictureComplexity& complexity, int qp) const {
  switch (kind) {
    case PictureKind::KeyFrame:
      return key_frame_sizes_.bits(complexity.intra, qp);
    case PictureKind::Change:
      return change_sizes_.bits(complexity.change, qp) + refinement_bits(complexity, qp);
    case PictureKind::Repeat:
      return refinement_bits(complexity, qp);
  }
  return 0;
}

// The finest quantizer from `floor` on whose picture is predicted within `bits`; the coarsest
// when none is.
// A change pays for refining the rest of the screen only in proportion to how much of it
// changed: moving content refines as it goes, while a caret leaves the rest to the repeats (which
// refine a still picture at their own pace) instead of re-coding the whole screen for itself.
int PictureBudget::finest_qp_within(PictureKind kind, const PictureComplexity& complexity, int floor,
                                    double bits) const {
  const double changed_share = complexity.intra > 0 ? std::min(1.0, complexity.change / complexity.intra) : 1.0;
  for (int qp = floor; qp < kCoarsestQp; ++qp) {
    const bool refinement_paid = kind != PictureKind::Change || refinement_bits(complexity, qp) <= changed_share * bits;
    if (refinement_paid && predicted_bits(kind, complexity, qp) <= bits) return qp;
  }
  return kCoarsestQp;
}

// The ceiling of the screen of the last picture, as the sizes are predicted now.
int PictureBudget::ceiling_qp() const {
  return finest_qp_within(PictureKind::KeyFrame, screen_, kFinestQp, kKeyFrameShare * buffer_bits_);
}

int PictureBudget::plan(Clock::time_point at, PictureKind kind, const PictureComplexity& complexity) {
  screen_ = complexity;
  const int ceiling = ceiling_qp();
  int qp = kCoarsestQp;
  if (kind == PictureKind::Repeat) {
    // A converged picture is only kept alive; one that cannot be refined now waits for the buffer.
    if (!converged()) qp = finest_qp_within(kind, complexity, ceiling, allowance(at, kind));
    if (shown_qp_ && qp >= *shown_qp_) qp = kCoarsestQp;
  } else {
    // A change on a converged screen codes what changed without refining the rest again.
    const int floor = kind == PictureKind::Change && converged() ? std::max(ceiling, *shown_qp_) : ceiling;
    qp = finest_qp_within(kind, complexity, floor, allowance(at, kind));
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
      change_sizes_.learn(plan.complexity.change, plan.qp, bits - plan.refinement_bits);
      shown_qp_ = plan.qp;
      break;
    case PictureKind::Repeat:
      if (shown_qp_ && plan.qp < *shown_qp_) {
        key_frame_sizes_.learn_refinement(unchanged(plan.complexity), plan.qp, *shown_qp_, bits);
        shown_qp_ = plan.qp;
      }
      break;
  }
}

bool PictureBudget::converged() const { return shown_qp_ && *shown_qp_ <= ceiling_qp() + kConvergedWithinQp; }

void PictureBudget::resize(double bitrate_bps, double buffer_bits) {
  bitrate_bps_ = bitrate_bps;
  buffer_bits_ = buffer_bits;
  buffer_.resize(buffer_bits, bitrate_bps);
}

}  // namespace vt::capture
