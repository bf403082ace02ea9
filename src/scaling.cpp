// Mapping covariates through a stored step function: the empirical
// distribution function of the fit data, or the classes of values the trees
// can tell apart. R's findInterval() plus indexing costs several passes and
// temporaries per column; here one binary search per value writes its result
// in place, reading data frame columns without first binding them into a
// matrix.
#include "scaling.h"

#include "evaluation.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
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

// The class of x: the number of starts at or below x. The halving search
// takes the same steps whatever x is (only where it lands depends on x), so
// several values can descend side by side and the processor overlaps their
// loads; new rows come in no order, and a branch per step would be
// mispredicted half the time. A NaN falls past every start, into the last
// class.
inline R_xlen_t class_index(const step_function& f, double x) {
  if (f.n_starts == 0) return 0;
  const double* base = f.starts;
  R_xlen_t length = f.n_starts;
  while (length > 1) {
    const R_xlen_t half = length / 2;
    base = (x < base[half]) ? base : base + half;
    length -= half;
  }
  return (base - f.starts) + !(x < *base);
}

// Values go through in blocks of eight, each block's searches interleaved.
constexpr R_xlen_t block = 8;

template <typename Read>
void scale_column(Read read, R_xlen_t n, const step_function& f, double* out) {
  R_xlen_t i = 0;
  if (f.n_starts > 0) {
    for (; i + block <= n; i += block) {
      double x[block];
      const double* base[block];
      for (R_xlen_t b = 0; b < block; ++b) {
        x[b] = read(i + b);
        base[b] = f.starts;
      }
      R_xlen_t length = f.n_starts;
      while (length > 1) {
        const R_xlen_t half = length / 2;
        for (R_xlen_t b = 0; b < block; ++b) {
          base[b] = (x[b] < base[b][half]) ? base[b] : base[b] + half;
        }
        length -= half;
      }
      for (R_xlen_t b = 0; b < block; ++b) {
        out[i + b] = f.values[(base[b] - f.starts) + !(x[b] < *base[b])];
      }
    }
  }
  for (; i < n; ++i) out[i] = f.values[class_index(f, read(i))];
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

namespace {

// The step functions of every column, checked against the columns.
std::vector<step_function> column_step_functions(const column_source& source,
                                                 const Rcpp::List& starts,
                                                 const Rcpp::List& values) {
  const R_xlen_t p = static_cast<R_xlen_t>(source.columns.size());
  if (starts.size() != p || values.size() != p) {
    Rcpp::stop("class starts and values must be given for every column");
  }
  if (source.n_rows > INT_MAX || p > INT_MAX) Rcpp::stop("too many rows or columns");
  std::vector<step_function> steps;
  for (R_xlen_t j = 0; j < p; ++j) steps.push_back(column_steps(starts, values, j));
  return steps;
}

// Rows first_row .. first_row + count - 1 of column j, scaled into `out`.
void scale_rows(const column_source& source, const step_function& f, R_xlen_t j,
                R_xlen_t first_row, R_xlen_t count, double* out) {
  SEXP column = source.columns[j];
  if (TYPEOF(column) == REALSXP) {
    const double* x = REAL(column) + source.offsets[j] + first_row;
    scale_column([x](R_xlen_t i) { return x[i]; }, count, f, out);
  } else {
    const int* x = INTEGER(column) + source.offsets[j] + first_row;
    scale_column(
        [x](R_xlen_t i) { return x[i] == NA_INTEGER ? NA_REAL : static_cast<double>(x[i]); },
        count, f, out);
  }
}

}  // namespace

Rcpp::NumericMatrix scale_by_classes(SEXP columns, const Rcpp::List& starts,
                                     const Rcpp::List& values) {
  const column_source source = read_columns(columns);
  const std::vector<step_function> steps = column_step_functions(source, starts, values);
  const R_xlen_t p = static_cast<R_xlen_t>(steps.size());
  // Every cell is written below, so the matrix is not zeroed first.
  Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(source.n_rows), static_cast<int>(p)));
  for (R_xlen_t j = 0; j < p; ++j) {
    scale_rows(source, steps[j], j, 0, source.n_rows, out.begin() + j * source.n_rows);
  }
  return out;
}

namespace {

// A row and the key its value sorts by.
struct keyed_row {
  std::uint64_t key;
  R_xlen_t row;
};

// An unsigned key in the order of the doubles: negative numbers have all
// bits flipped, others only the sign bit. -0 is read as +0, so that the two
// tie, as they do in R's sort.
inline std::uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}

// Stable least-significant-digit radix sort on 16-bit digits: equal keys
// keep row order, the order R's radix sort gives. A digit that every key
// shares (the high bits of clustered values) is skipped.
void radix_sort(std::vector<keyed_row>& rows, std::vector<keyed_row>& buffer) {
  std::vector<std::size_t> count(65537);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (const keyed_row& r : rows) ++count[((r.key >> shift) & 0xFFFF) + 1];
    if (std::find(count.begin() + 1, count.end(), rows.size()) != count.end()) continue;
    for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (const keyed_row& r : rows) buffer[count[(r.key >> shift) & 0xFFFF]++] = r;
    rows.swap(buffer);
  }
}

}  // namespace

Rcpp::List rank_scaling(const Rcpp::NumericMatrix& X, bool keep_cdf) {
  const R_xlen_t n = X.nrow(), p = X.ncol();
  Rcpp::NumericMatrix scaled(Rcpp::no_init(static_cast<int>(n), static_cast<int>(p)));
  Rcpp::List columns(p);
  std::vector<keyed_row> sorted(static_cast<std::size_t>(n)), buffer(sorted.size());
  for (R_xlen_t j = 0; j < p; ++j) {
    const double* x = X.begin() + j * n;
    double* out = scaled.begin() + j * n;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (std::isnan(x[i])) Rcpp::stop("the covariates must not be missing");
      sorted[i] = {order_key(x[i]), i};
    }
    radix_sort(sorted, buffer);
    // Each run of equal values is one distinct value; its CDF is the
    // position of the run's last row over n, and its representative the
    // value of that last row.
    std::vector<double> values, cdf;
    R_xlen_t start = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i + 1 < n && !(sorted[i + 1].key != sorted[i].key)) continue;
      const double F = static_cast<double>(i + 1) / static_cast<double>(n);
      if (keep_cdf) {
        values.push_back(x[sorted[i].row]);
        cdf.push_back(F);
      }
      for (R_xlen_t k = start; k <= i; ++k) out[sorted[k].row] = F;
      start = i + 1;
    }
    if (keep_cdf) {
      columns[j] = Rcpp::List::create(Rcpp::Named("values") = Rcpp::wrap(values),
                                      Rcpp::Named("cdf") = Rcpp::wrap(cdf));
    }
  }
  return Rcpp::List::create(Rcpp::Named("scaled") = scaled, Rcpp::Named("columns") = columns);
}

Rcpp::List classes_from_rows(const Rcpp::NumericMatrix& design,
                             const Rcpp::NumericMatrix& scaled, const Rcpp::List& cuts) {
  const R_xlen_t n = design.nrow(), p = design.ncol();
  if (scaled.nrow() != n || scaled.ncol() != p || cuts.size() != p) {
    Rcpp::stop("the design, its scaling and the cuts must have the same columns");
  }
  Rcpp::List classes(p);
  for (R_xlen_t j = 0; j < p; ++j) {
    SEXP column_cuts = cuts[j];
    if (TYPEOF(column_cuts) != REALSXP) Rcpp::stop("cuts must be double vectors");
    const double* c = REAL(column_cuts);
    const R_xlen_t m = XLENGTH(column_cuts);
    for (R_xlen_t k = 0; k < m; ++k) {
      if (std::isnan(c[k]) || (k > 0 && !(c[k - 1] < c[k]))) {
        Rcpp::stop("cuts must be increasing numbers");
      }
    }
    const double* x = design.begin() + j * n;
    const double* s = scaled.begin() + j * n;
    // Bucket b holds the rows that reach exactly b cuts (c[b - 1] <= s < c[b]);
    // each keeps its smallest scaled value and that row's covariate value,
    // the last such row on ties, as the last of a run of equal sorted values.
    const double none = std::numeric_limits<double>::infinity();
    std::vector<double> lowest(static_cast<std::size_t>(m + 1), none);
    std::vector<double> value_at(static_cast<std::size_t>(m + 1), 0.0);
    for (R_xlen_t i = 0; i < n; ++i) {
      const R_xlen_t b = std::upper_bound(c, c + m, s[i]) - c;
      if (s[i] <= lowest[b]) {
        lowest[b] = s[i];
        value_at[b] = x[i];
      }
    }
    // A cut's class starts at the smallest scaled value at or above it.
    std::vector<double> starts, representatives;
    double overall = none;
    for (R_xlen_t b = 0; b <= m; ++b) overall = std::min(overall, lowest[b]);
    representatives.push_back(overall);
    double above = none, start_value = 0.0;
    std::vector<std::pair<double, double>> by_cut(static_cast<std::size_t>(m));
    for (R_xlen_t k = m; k >= 1; --k) {
      if (lowest[k] < above) {
        above = lowest[k];
        start_value = value_at[k];
      }
      by_cut[k - 1] = {above, start_value};
    }
    for (R_xlen_t k = 0; k < m; ++k) {
      if (!(by_cut[k].first < none)) continue;  // no row reaches this cut
      if (!starts.empty() && by_cut[k].first == representatives.back()) continue;
      starts.push_back(by_cut[k].second);
      representatives.push_back(by_cut[k].first);
    }
    classes[j] = Rcpp::List::create(Rcpp::Named("starts") = Rcpp::wrap(starts),
                                    Rcpp::Named("scaled") = Rcpp::wrap(representatives));
  }
  return classes;
}

namespace {

// Whether a column's class values are numbers in increasing order, as
// moving cuts onto its own values needs.
bool values_sorted(const step_function& f) {
  const double* first = f.values;
  const double* last = f.values + f.n_starts + 1;
  for (const double* v = first; v != last; ++v) {
    if (std::isnan(*v) || (v != first && v[-1] > *v)) return false;
  }
  return true;
}

// Moves a cut at scaled position `split` onto the column's own values (its
// class values sorted). A row goes left when its class value lies below the
// cut, that is when its class lies below c, the first class valued `split`
// or more, that is when its value lies below the start of class c: the same
// test, split > x, on the unscaled value. Refused when every class lies
// below the cut: no value is above every row's (a NaN or +Inf would go the
// other way), so those rows are scaled instead.
bool move_cut_to_values(const step_function& f, double& split) {
  const double* first = f.values;
  const double* last = f.values + f.n_starts + 1;
  const R_xlen_t c = std::lower_bound(first, last, split) - first;
  if (c == f.n_starts + 1) return false;
  split = c == 0 ? -std::numeric_limits<double>::infinity() : f.starts[c - 1];
  return true;
}

// Rows first_row .. first_row + count - 1 of column j as they are.
void copy_rows(const column_source& source, R_xlen_t j, R_xlen_t first_row, R_xlen_t count,
               double* out) {
  SEXP column = source.columns[j];
  if (TYPEOF(column) == REALSXP) {
    std::memcpy(out, REAL(column) + source.offsets[j] + first_row,
                static_cast<std::size_t>(count) * sizeof(double));
  } else {
    const int* x = INTEGER(column) + source.offsets[j] + first_row;
    for (R_xlen_t i = 0; i < count; ++i) {
      out[i] = x[i] == NA_INTEGER ? NA_REAL : static_cast<double>(x[i]);
    }
  }
}

}  // namespace

Rcpp::NumericVector evaluate_boosting_by_classes(const Rcpp::List& tree_list, SEXP columns,
                                                 const Rcpp::List& starts,
                                                 const Rcpp::List& values) {
  const column_source source = read_columns(columns);
  const std::vector<step_function> steps = column_step_functions(source, starts, values);
  const std::size_t stride = evaluation_block_rows();
  FlatForest forest = forest_for_blocks(tree_list, steps.size());
  // With the cuts on the columns' own scale the rows need no mapping at all,
  // only copying into the block.
  std::vector<bool> sorted(steps.size());
  for (std::size_t j = 0; j < steps.size(); ++j) sorted[j] = values_sorted(steps[j]);
  const bool unscaled = forest.move_cuts([&](std::size_t j, double& split) {
    return j < steps.size() && sorted[j] && move_cut_to_values(steps[j], split);
  });
  const arma::vec w = evaluate_boosting_in_blocks(
      forest, static_cast<std::size_t>(source.n_rows), steps.size(),
      [&](std::size_t first_row, std::size_t count, double* buffer) {
        for (std::size_t j = 0; j < steps.size(); ++j) {
          const R_xlen_t jj = static_cast<R_xlen_t>(j);
          const R_xlen_t first = static_cast<R_xlen_t>(first_row);
          const R_xlen_t n = static_cast<R_xlen_t>(count);
          if (unscaled) {
            copy_rows(source, jj, first, n, buffer + j * stride);
          } else {
            scale_rows(source, steps[j], jj, first, n, buffer + j * stride);
          }
        }
      });
  return Rcpp::NumericVector(w.begin(), w.end());
}
