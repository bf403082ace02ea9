// Branch-free selection, uniform index draws and random rotations.
#ifndef KELVO_UTILITIES_H
#define KELVO_UTILITIES_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <cstring>

// `value` when `keep`, else +0.0, chosen by masking bits instead of a branch
// the processor would mispredict on randomly ordered groups. Adding the +0.0
// leaves a sum unchanged, as skipping the term would (sums start at +0.0 and
// so never become -0.0).
inline double value_or_zero(double value, bool keep) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits &= std::uint64_t{0} - static_cast<std::uint64_t>(keep);
  std::memcpy(&value, &bits, sizeof bits);
  return value;
}

// Uniform integer in 0 .. n - 1 from one draw of R's uniform generator.
int random_number(int n);

// A d x d rotation matrix (orthogonal, determinant +1) from R's normal generator.
arma::mat rotation_matrix(int d);

#endif
