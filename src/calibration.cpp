// The exponents of exact balance's tilt at many rows. In R each column costs
// a row subset, two range scans, a clamp and an update of the whole vector;
// here each row's exponent is summed in one pass, in the same order and with
// the same operations, so the weights agree to the last bit.
#include "calibration.h"

#include "scaling.h"

Rcpp::NumericVector tilt_exponents(SEXP design, const Rcpp::IntegerVector& rows,
                                   const Rcpp::IntegerVector& columns,
                                   const Rcpp::NumericVector& lower,
                                   const Rcpp::NumericVector& upper,
                                   const Rcpp::NumericVector& slope, double intercept) {
  const column_source source = read_columns(design);
  const R_xlen_t n_columns = static_cast<R_xlen_t>(source.columns.size());
  const R_xlen_t k_max = columns.size();
  if (lower.size() != k_max || upper.size() != k_max || slope.size() != k_max) {
    Rcpp::stop("the tilt needs one bound pair and one slope per column");
  }
  for (R_xlen_t k = 0; k < k_max; ++k) {
    if (columns[k] == NA_INTEGER || columns[k] < 1 || columns[k] > n_columns) {
      Rcpp::stop("tilt columns must be columns of the design");
    }
  }
  for (R_xlen_t r = 0; r < rows.size(); ++r) {
    if (rows[r] == NA_INTEGER || rows[r] < 1 || rows[r] > source.n_rows) {
      Rcpp::stop("tilt rows must be rows of the design");
    }
  }
  Rcpp::NumericVector eta(rows.size());
  for (R_xlen_t r = 0; r < rows.size(); ++r) {
    const R_xlen_t i = rows[r] - 1;
    double sum = intercept;
    for (R_xlen_t k = 0; k < k_max; ++k) {
      double x = source.value(columns[k] - 1, i);
      // pmax() then pmin(), as R clamps: a tie keeps x itself.
      x = lower[k] > x ? lower[k] : x;
      x = upper[k] < x ? upper[k] : x;
      sum = sum + x * slope[k];
    }
    eta[r] = sum;
  }
  return eta;
}
