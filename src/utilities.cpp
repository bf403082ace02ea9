// Uniform index draws and random rotations.
#include "utilities.h"

#include <stdexcept>

int random_number(int n) {
  if (n <= 0) {
    throw std::logic_error("randi(): incorrect distribution parameters; a must be less than b");
  }
  if (n - 1 == 32767) return static_cast<int>(::Rf_runif(0.0, 32767.0));
  const double s = n / 32767.0;
  const double u = ::Rf_runif(0.0, 32767.0);
  const int scaled = static_cast<int>(s * u);  // s * u < n, so it fits
  return scaled < n - 1 ? scaled : n - 1;
}

arma::mat rotation_matrix(int d) {
  const std::uint32_t size = static_cast<std::uint32_t>(d);
  if (size > 65535u && static_cast<double>(size) * size > 4294967295.0) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
  arma::mat A(size, size);
  for (arma::uword i = 0; i < size; ++i) {
    for (arma::uword j = 0; j < size; ++j) A(i, j) = ::Rf_rnorm(0.0, 1.0);
  }
  arma::mat Q, R;
  arma::qr(Q, R, A);  // on failure Q and R are empty and R(0, 0) below raises
  // Fixing the signs of R's diagonal makes Q uniform over the orthogonal matrices.
  for (arma::uword i = 0; i < size; ++i) {
    if (R(i, i) < 0) Q.col(i) *= -1.0;
  }
  if (arma::det(Q) < 0) Q.col(0) *= -1.0;
  return Q;
}
