// The exponents of the exponential tilt that exact balance applies.
#ifndef KELVO_CALIBRATION_H
#define KELVO_CALIBRATION_H

#include <RcppArmadillo.h>

// For each one-based row r of `rows`: intercept + sum over k of
// clamp(x[r, columns[k]], lower[k], upper[k]) * slope[k], added up in k order.
// `design` is a numeric matrix or a list of numeric columns.
Rcpp::NumericVector tilt_exponents(SEXP design, const Rcpp::IntegerVector& rows,
                                   const Rcpp::IntegerVector& columns,
                                   const Rcpp::NumericVector& lower,
                                   const Rcpp::NumericVector& upper,
                                   const Rcpp::NumericVector& slope, double intercept);

#endif
