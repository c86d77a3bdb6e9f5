#include "capture/size_predictor.h"

#include <algorithm>
#include <cmath>
#include <iterator>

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

// What x264 still codes above its coarsest ordinary quantizer, as a share of a picture at 51: it
// codes at 51 and drops ever more coefficients, all of them at 69. Measured on full-screen noise
// with this encoder's settings (grain and detail fall the same way, from smaller sizes at 51).
constexpr double kEmergencyShare[] = {0.91, 0.81, 0.70, 0.59, 0.49, 0.40, 0.33, 0.28, 0.25,
                                      0.24, 0.23, 0.23, 0.054, 0.019, 0.008, 0.002, 0.001, 0.001};
static_assert(std::size(kEmergencyShare) == kHighestQp - kHighestOrdinaryQp);

double emergency_share(int qp) {
  return qp <= kHighestOrdinaryQp ? 1.0 : kEmergencyShare[std::min(qp, kHighestQp) - kHighestOrdinaryQp - 1];
}

// Sizes above this quantizer are too few bits of headers and vectors to learn from.
constexpr int kHighestTellingQp = 63;

// A refinement costs the coefficient times this complexity at `qp`.
double refined_complexity(double complexity, int qp, int from_qp) {
  if (qp >= from_qp) return 0;
  return complexity * (1 - std::pow(SizePredictor::step_size(qp) / SizePredictor::step_size(from_qp), kStepSizeExponent));
}

}  // namespace

SizePredictor::SizePredictor(double bits_per_complexity) : coefficient_(bits_per_complexity) {}

double SizePredictor::step_size(int qp) { return 0.85 * std::exp2((qp - 12) / 6.0); }

double SizePredictor::bits(double complexity, int qp) const {
  const int coded = std::min(qp, kHighestOrdinaryQp);
  return coefficient_ * std::max(0.0, complexity) / std::pow(step_size(coded), kStepSizeExponent) * emergency_share(qp);
}

double SizePredictor::refinement_bits(double complexity, int qp, int from_qp) const {
  return bits(refined_complexity(complexity, qp, from_qp), qp);
}

void SizePredictor::learn_refinement(double complexity, int qp, int from_qp, double bits) {
  learn(refined_complexity(complexity, qp, from_qp), qp, bits);
}

void SizePredictor::learn(double complexity, int qp, double bits) {
  if (bits < kLeastTellingBits || complexity <= 0 || qp > kHighestTellingQp) return;
  const int coded = std::min(qp, kHighestOrdinaryQp);
  const double measured = bits * std::pow(step_size(coded), kStepSizeExponent) / complexity / emergency_share(qp);
  coefficient_ = (1 - kNewestWeight) * coefficient_ + kNewestWeight * measured;
}

}  // namespace vt::capture
