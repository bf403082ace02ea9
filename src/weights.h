// Estimand weights from the trees' multipliers, and exact balance's tilt of
// them, each in one pass over the rows.
#ifndef KELVO_WEIGHTS_H
#define KELVO_WEIGHTS_H

#include <RcppArmadillo.h>

#include <string>

#include "basis.h"

// Each row's estimand weight from its multiplier m and group (1 treated, 0
// control), divided by its group's normaliser:
//   ATT: treated 1, controls 1 / m^2;   ATC: treated m^2, controls 1;
//   ATE: with q = m^2 / k, treated p1 + (1 - p1) q, controls (1 - p1) + p1 / q;
//   ATG: treated m, controls 1 / m;
//   ATO: with e = p1 / (p1 + (1 - p1) q), treated 1 - e, controls e.
Rcpp::NumericVector estimand_weights(const Rcpp::NumericVector& multiplier,
                                     const Rcpp::IntegerVector& group,
                                     const std::string& estimand, double k, double p1,
                                     double normaliser_control, double normaliser_treated);

// `w` with each one-based row r of `rows` multiplied by exp(eta_r) and divided
// by `normaliser`, where eta_r = intercept + sum over k of
// clamp(x[r, columns[k]], lower[k], upper[k]) * slope[k], added up in k order.
// `design` is a numeric matrix or a list of numeric columns. With `terms`
// (not NULL), a list of integer `first` and `second` and double `centre`,
// `scale`, `lower` and `upper`, the columns beyond the design's are products:
// column p + e is z[first[e]] * z[second[e]] (one-based design columns), with
// z[j] = (clamp(x[j], lower[j], upper[j]) - centre[j]) / scale[j], as R
// computes the balance basis; no basis matrix is needed.
Rcpp::NumericVector tilt_weights(const Rcpp::NumericVector& w, SEXP design,
                                 const Rcpp::IntegerVector& rows,
                                 const Rcpp::IntegerVector& columns,
                                 const Rcpp::NumericVector& lower,
                                 const Rcpp::NumericVector& upper,
                                 const Rcpp::NumericVector& slope, double intercept,
                                 double normaliser, SEXP terms);

// The basis terms, list(first, second, centre, scale, lower, upper) as R's
// product_terms() makes them, for a design of `n_design` columns; none for NULL.
basis_terms read_terms(SEXP terms, R_xlen_t n_design);

// The balance basis of `design` (a numeric matrix or a list of numeric
// columns): its own columns, then the squares and products that `terms` (as
// tilt_weights() reads them) name, with the column names `names`.
Rcpp::NumericMatrix balance_basis(SEXP design, SEXP terms, const Rcpp::CharacterVector& names);

#endif
