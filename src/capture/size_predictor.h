// How many bits a picture will take at a quantizer, learned from the pictures already coded: the
// size is taken as proportional to the picture's complexity (a sampled estimate of what the
// encoder must code) and falling with a power of the quantizer's step size, with the one
// coefficient of that proportion moved toward each measured picture. Coarse, but it tracks the
// content it is fed; whoever plans with it keeps a margin for its error. Pure logic.
#pragma once

namespace vt::capture {

// x264's coarsest ordinary quantizer, and the highest it takes: above 51 it codes at 51 and drops
// coefficients instead, all of them at 69.
inline constexpr int kHighestOrdinaryQp = 51;
inline constexpr int kHighestQp = 69;

class SizePredictor {
 public:
  // `bits_per_complexity` is the coefficient before any picture was measured (at step size 1).
  explicit SizePredictor(double bits_per_complexity);

  // The predicted size in bits of a picture of `complexity` coded at quantizer `qp`.
  double bits(double complexity, int qp) const;

  // A picture of `complexity` coded at `qp` took `bits`. Small pictures, mostly headers and
  // skipped blocks, say nothing about the coefficient and are ignored.
  void learn(double complexity, int qp, double bits);

  // The predicted bits of coding a picture of `complexity` at `qp` where it was coded at the
  // coarser `from_qp` before: what a key frame at `qp` costs beyond one at `from_qp`.
  double refinement_bits(double complexity, int qp, int from_qp) const;

  // A refinement from `from_qp` to `qp` of a picture of `complexity` took `bits`.
  void learn_refinement(double complexity, int qp, int from_qp, double bits);

  // H.264's quantizer step size for `qp`: it doubles every 6 steps (and goes on doubling above 51,
  // where it stands for how much x264 drops).
  static double step_size(int qp);

 private:
  double coefficient_;
};

}  // namespace vt::capture
