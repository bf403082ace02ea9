// Covariate values mapped onto the unit-cube coordinates the trees read.
#ifndef KELVO_SCALING_H
#define KELVO_SCALING_H

#include <RcppArmadillo.h>
#include <vector>

// Numeric columns of one length, from a numeric matrix (read in place) or a
// list of double or integer vectors such as a data frame.
struct column_source {
  std::vector<SEXP> columns;  // each a double or integer vector
  std::vector<R_xlen_t> offsets;
  R_xlen_t n_rows = 0;
  // Row i of column j (zero-based), an integer NA read as a double NA.
  double value(R_xlen_t j, R_xlen_t i) const;
};
column_source read_columns(SEXP x);

// For every value x of column j of `columns` (a numeric matrix, or a list of
// numeric vectors of one length), values[j][k] with k the number of
// starts[j] that are <= x. Returns the n x p double matrix of these.
Rcpp::NumericMatrix scale_by_classes(SEXP columns, const Rcpp::List& starts,
                                     const Rcpp::List& values);

// The empirical distribution function of every column of the double matrix X,
// F(v) = #(x <= v) / n: a list of "scaled" (X mapped through its columns'
// functions) and "columns", per column a list of its distinct sorted
// "values" and the function's value at each, "cdf".
// Without `keep_cdf` the columns are left NULL: a boosting fit finds its
// classes from the rows instead (classes_from_rows()).
Rcpp::List rank_scaling(const Rcpp::NumericMatrix& X, bool keep_cdf);

// The classes of values the trees tell apart, per column, found from the rows
// of the design and of its rank scaling: for every cut (the sorted, distinct
// cut points of the column), the smallest fitted value whose scaled value
// reaches it, "starts", and the scaled value of each class, "scaled" (the
// first being the smallest scaled value). As found from the full empirical
// CDF, without keeping it.
Rcpp::List classes_from_rows(const Rcpp::NumericMatrix& design,
                             const Rcpp::NumericMatrix& scaled, const Rcpp::List& cuts);

// The boosted trees' multipliers at rows of `columns` scaled by the classes:
// scale_by_classes() then the evaluation, block by block, without the
// scaled matrix.
Rcpp::NumericVector evaluate_boosting_by_classes(const Rcpp::List& tree_list, SEXP columns,
                                                 const Rcpp::List& starts,
                                                 const Rcpp::List& values);

#endif
