#include "capture/size_predictor.h"

#include <algorithm>
#include <cmath>

namespace vt::capture {

namespace {

// Below this size a picture is mostly headers and skipped blocks, which its complexity does not
// tell (a caret costs more than its few changed pixels say).
constexpr double kLeastTellingBits = 4000;
// How a picture's size falls with the quantizer's step size: with x264's fastest settings it
// falls as the step size to the power 0.4 to 1 between quantizers 14 and 44 (the more detailed
// and noisy the content, the slower), measured on detailed text-like and moving content.
constexpr double kStepSizeExponent = 0.6;
// The weight of the newest picture: content changes from one screen to the next, so the latest
// pictures say the most about the next one.
constexpr double kNewestWeight = 0.5;

// A refinement costs the coefficient times this complexity at `qp`.
double refined_complexity(double complexity, int qp, int from_qp) {
  if (qp >= from_qp) return 0;
  return complexity * (1 - std::pow(SizePredictor::step_size(qp) / SizePredictor::step_size(from_qp), kStepSizeExponent));
}

}  // namespace

SizePredictor::SizePredictor(double bits_per_complexity) : coefficient_(bits_per_complexity) {}

double SizePredictor::step_size(int qp) { return 0.85 * std::exp2((qp - 12) / 6.0); }

double SizePredictor::bits(double complexity, int qp) const {
  return coefficient_ * std::max(0.0, complexity) / std::pow(step_size(qp), kStepSizeExponent);
}

double SizePredictor::refinement_bits(double complexity, int qp, int from_qp) const {
  return bits(refined_complexity(complexity, qp, from_qp), qp);
}

void SizePredictor::learn_refinement(double complexity, int qp, int from_qp, double bits) {
  learn(refined_complexity(complexity, qp, from_qp), qp, bits);
}

void SizePredictor::learn(double complexity, int qp, double bits) {
  if (bits < kLeastTellingBits || complexity <= 0) return;
  const double measured = bits * std::pow(step_size(qp), kStepSizeExponent) / complexity;
  coefficient_ = (1 - kNewestWeight) * coefficient_ + kNewestWeight * measured;
}

}  // namespace vt::capture
