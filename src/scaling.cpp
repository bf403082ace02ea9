// Mapping covariates through a stored step function: the empirical
// distribution function of the fit data, or the classes of values the trees
// can tell apart. R's findInterval() plus indexing costs several passes and
// temporaries per column; here one binary search per value writes its result
// in place, reading data frame columns without first binding them into a
// matrix.
#include "scaling.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace {

// One column's breaks and the value of each class they delimit.
struct step_function {
  const double* starts;
  R_xlen_t n_starts;
  const double* values;
};

step_function column_steps(const Rcpp::List& starts, const Rcpp::List& values, R_xlen_t j) {
  SEXP s = starts[j];
  SEXP v = values[j];
  if (TYPEOF(s) != REALSXP || TYPEOF(v) != REALSXP) {
    Rcpp::stop("class starts and values must be double vectors");
  }
  const R_xlen_t n_starts = XLENGTH(s);
  if (XLENGTH(v) != n_starts + 1) {
    Rcpp::stop("each column needs one more class value than class starts");
  }
  const double* first = REAL(s);
  for (R_xlen_t k = 0; k < n_starts; ++k) {
    if (std::isnan(first[k]) || (k > 0 && !(first[k - 1] < first[k]))) {
      Rcpp::stop("class starts must be increasing numbers");
    }
  }
  return {first, n_starts, REAL(v)};
}

// The class value of x: the number of starts at or below x indexes the
// values. The halving search selects instead of branching, since new rows
// come in no order and a mispredicted branch per step costs more than the
// comparison. A NaN falls past every start, into the last class.
inline double class_value(const step_function& f, double x) {
  const double* first = f.starts;
  R_xlen_t length = f.n_starts;
  while (length > 0) {
    const R_xlen_t half = length / 2;
    const bool right = !(x < first[half]);
    first = right ? first + half + 1 : first;
    length = right ? length - half - 1 : half;
  }
  return f.values[first - f.starts];
}

template <typename Value>
void scale_column(const Value* x, R_xlen_t n, const step_function& f, double* out) {
  for (R_xlen_t i = 0; i < n; ++i) {
    out[i] = class_value(f, static_cast<double>(x[i]));
  }
}

void scale_integer_column(const int* x, R_xlen_t n, const step_function& f, double* out) {
  for (R_xlen_t i = 0; i < n; ++i) {
    out[i] = class_value(f, x[i] == NA_INTEGER ? NA_REAL : static_cast<double>(x[i]));
  }
}

}  // namespace

column_source read_columns(SEXP x) {
  column_source source;
  if (TYPEOF(x) == VECSXP) {
    const R_xlen_t p = XLENGTH(x);
    for (R_xlen_t j = 0; j < p; ++j) {
      SEXP column = VECTOR_ELT(x, j);
      if (TYPEOF(column) != REALSXP && TYPEOF(column) != INTSXP) {
        Rcpp::stop("every column must be numeric");
      }
      if (j == 0) source.n_rows = XLENGTH(column);
      if (XLENGTH(column) != source.n_rows) Rcpp::stop("every column must have the same length");
      source.columns.push_back(column);
      source.offsets.push_back(0);
    }
    return source;
  }
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) Rcpp::stop("the covariates must be numeric");
  SEXP dims = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dims) || Rf_length(dims) != 2) Rcpp::stop("the covariates must be a matrix");
  source.n_rows = INTEGER(dims)[0];
  const R_xlen_t p = INTEGER(dims)[1];
  for (R_xlen_t j = 0; j < p; ++j) {
    source.columns.push_back(x);
    source.offsets.push_back(j * source.n_rows);
  }
  return source;
}

double column_source::value(R_xlen_t j, R_xlen_t i) const {
  SEXP column = columns[j];
  if (TYPEOF(column) == REALSXP) return REAL(column)[offsets[j] + i];
  const int v = INTEGER(column)[offsets[j] + i];
  return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
}

Rcpp::NumericMatrix scale_by_classes(SEXP columns, const Rcpp::List& starts,
                                     const Rcpp::List& values) {
  const column_source source = read_columns(columns);
  const R_xlen_t p = static_cast<R_xlen_t>(source.columns.size());
  if (starts.size() != p || values.size() != p) {
    Rcpp::stop("class starts and values must be given for every column");
  }
  if (source.n_rows > INT_MAX || p > INT_MAX) Rcpp::stop("too many rows or columns");
  std::vector<step_function> steps;
  for (R_xlen_t j = 0; j < p; ++j) steps.push_back(column_steps(starts, values, j));
  Rcpp::NumericMatrix out(static_cast<int>(source.n_rows), static_cast<int>(p));
  for (R_xlen_t j = 0; j < p; ++j) {
    double* target = out.begin() + j * source.n_rows;
    SEXP column = source.columns[j];
    if (TYPEOF(column) == REALSXP) {
      scale_column(REAL(column) + source.offsets[j], source.n_rows, steps[j], target);
    } else {
      scale_integer_column(INTEGER(column) + source.offsets[j], source.n_rows, steps[j], target);
    }
  }
  return out;
}
