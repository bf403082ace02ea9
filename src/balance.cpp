// The balance step's damped Newton solves, on the group's rows as they lie in
// the basis. Each step uses the operations, in the order, that R's own
// functions use, so the results are the R formulas' to the last bit:
// colSums() and sum() add in long double, a matrix times a vector adds column
// by column (dgemv), crossprod() adds each entry's products in row order
// (dsyrk), and solve() is dgesv with dgecon's condition check.
#define USE_FC_LEN_T
#include <Rconfig.h>
#include <R_ext/Applic.h>
#include <R_ext/Arith.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#include "balance.h"
#include "columns.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace {

// R's sum(), mean() and colSums() add in long double.
using accumulator = long double;

double sum_of(const std::vector<double>& x) {
  accumulator total = 0;
  for (double v : x) total += v;
  return static_cast<double>(total);
}

// R stops where an `if` meets NaN; so does the solver, rather than read it
// as either answer.
double checked(double x) {
  if (std::isnan(x)) throw std::runtime_error("the balance step met a NaN in its iterations");
  return x;
}

// max(), NaN when any value is.
double maximum(const std::vector<double>& x) {
  double largest = -HUGE_VAL;
  for (double v : x) {
    if (std::isnan(v)) return v;
    largest = std::max(largest, v);
  }
  return largest;
}

double largest_absolute(const std::vector<double>& x) {
  double largest = -HUGE_VAL;
  for (double v : x) {
    if (std::isnan(v)) return v;
    largest = std::max(largest, std::fabs(v));
  }
  return largest;
}

bool all_finite(const std::vector<double>& x) {
  return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// sum(x * y) as R forms it for colSums(z * p) and for sum(gradient * step):
// each product rounded to a double, the sum in long double.
double product_sum(const double* x, const double* y, std::size_t n) {
  accumulator total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double term = x[i] * y[i];
    total += term;
  }
  return static_cast<double>(total);
}

double product_sum(const std::vector<double>& x, const std::vector<double>& y) {
  return product_sum(x.data(), y.data(), x.size());
}

// The weighted means colSums(z * p) / sum(p) of every column of z.
std::vector<double> weighted_means(const group_basis& z, const std::vector<double>& p,
                                   double total) {
  std::vector<double> means(z.columns()), column;
  for (std::size_t j = 0; j < z.columns(); ++j) {
    z.column(j, column);
    means[j] = product_sum(column, p) / total;
  }
  return means;
}

// The dual's terms on the columns `columns` of z (zc in R). The Newton
// iterations read zc several times each, so it is standardized once, into a
// copy no larger than the one the rank of the columns needed before.
class dual_terms {
 public:
  dual_terms(const group_basis& z, const std::vector<double>& b,
             const std::vector<std::size_t>& columns)
      : n_(z.rows()), k_(columns.size()), b_(b), zc_(n_ * k_) {
    for (std::size_t j = 0; j < k_; ++j) z.column(columns[j], zc_.data() + j * n_);
  }

  std::size_t size() const { return k_; }

  // b exp(eta - max(eta)) into `w`, with eta = zc lambda added column by
  // column; returns max(eta).
  double tilt(const std::vector<double>& lambda, std::vector<double>& w) const {
    w.assign(n_, 0.0);
    for (std::size_t j = 0; j < k_; ++j) {
      const double l = lambda[j];
      const double* column = &zc_[j * n_];
      for (std::size_t i = 0; i < n_; ++i) w[i] = w[i] + l * column[i];
    }
    const double shift = maximum(w);
    for (std::size_t i = 0; i < n_; ++i) w[i] = b_[i] * std::exp(w[i] - shift);
    return shift;
  }

  // log sum b exp(zc lambda), its tilt into `w`.
  double log_normaliser(const std::vector<double>& lambda, std::vector<double>& w) const {
    const double shift = tilt(lambda, w);
    return std::log(sum_of(w)) + shift;
  }

  // colSums(zc * p).
  std::vector<double> column_sums(const std::vector<double>& p) const {
    std::vector<double> sums(k_);
    for (std::size_t j = 0; j < k_; ++j) sums[j] = product_sum(&zc_[j * n_], p.data(), n_);
    return sums;
  }

  // crossprod(zc * sqrt(p)) - tcrossprod(mean), column-major. Each entry
  // adds its products over the rows in order, as dsyrk does; four rows at a
  // time, so that an entry is loaded and stored once per four products.
  std::vector<double> hessian(const std::vector<double>& p, const std::vector<double>& mean) const {
    const std::size_t k = k_, n = n_;
    constexpr std::size_t block = 4;
    std::vector<double> h(k * k, 0.0), rows(block * k);
    auto fill = [&](std::size_t r, std::size_t i) {
      const double root = std::sqrt(p[i]);
      for (std::size_t j = 0; j < k; ++j) rows[r * k + j] = zc_[i + j * n] * root;
    };
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
      for (std::size_t r = 0; r < block; ++r) fill(r, i + r);
      const double *a = rows.data(), *b = a + k, *c = b + k, *d = c + k;
      for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t j = 0; j <= l; ++j) {
          double entry = h[j + l * k];
          entry = entry + a[j] * a[l];
          entry = entry + b[j] * b[l];
          entry = entry + c[j] * c[l];
          entry = entry + d[j] * d[l];
          h[j + l * k] = entry;
        }
      }
    }
    for (; i < n; ++i) {
      fill(0, i);
      for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t j = 0; j <= l; ++j) h[j + l * k] = h[j + l * k] + rows[j] * rows[l];
      }
    }
    for (std::size_t l = 0; l < k; ++l) {
      for (std::size_t j = 0; j <= l; ++j) {
        h[j + l * k] = h[j + l * k] - mean[j] * mean[l];
        h[l + j * k] = h[j + l * k];
      }
    }
    return h;
  }

 private:
  std::size_t n_, k_;
  const std::vector<double>& b_;
  std::vector<double> zc_;  // column-major, n_ x k_
};

// solve(hessian, -gradient) as R solves it: false where solve() stops, on an
// exactly singular system or a reciprocal condition number below the
// machine epsilon.
bool newton_step(std::vector<double> hessian, const std::vector<double>& gradient,
                 std::vector<double>& step) {
  int n = static_cast<int>(gradient.size());
  const int one = 1;
  step.resize(gradient.size());
  for (std::size_t j = 0; j < gradient.size(); ++j) step[j] = -gradient[j];
  std::vector<int> pivots(gradient.size());
  const double norm = F77_CALL(dlange)("1", &n, &n, hessian.data(), &n, nullptr FCONE);
  int info = 0;
  F77_CALL(dgesv)(&n, &one, hessian.data(), &n, pivots.data(), step.data(), &n, &info);
  if (info != 0) return false;
  double reciprocal_condition = 0;
  std::vector<double> work(4 * gradient.size());
  F77_CALL(dgecon)("1", &n, hessian.data(), &n, &norm, &reciprocal_condition, work.data(),
                   pivots.data(), &info FCONE);
  return !(reciprocal_condition < DBL_EPSILON);
}

std::vector<double> moved(const std::vector<double>& lambda, double size,
                          const std::vector<double>& step) {
  std::vector<double> out(lambda.size());
  for (std::size_t j = 0; j < lambda.size(); ++j) out[j] = lambda[j] + size * step[j];
  return out;
}

// The exact dual's Newton iterations from `lambda`. Near the optimum the
// dual changes by less than its rounding, so a step is also taken when it
// halves the largest gradient (the imbalance itself). Leaves the normalised
// tilt in `p`; false on a singular step or diverging multipliers.
bool exact_newton(const dual_terms& dual, const newton_settings& settings,
                  std::vector<double>& lambda, std::vector<double>& p, bool& converged) {
  std::vector<double> current, candidate, trial, step;
  double current_value = dual.log_normaliser(lambda, current);
  converged = false;
  for (int iteration = 0; iteration < settings.max_iterations; ++iteration) {
    const double total = sum_of(current);
    p.resize(current.size());
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = current[i] / total;
    const std::vector<double> gradient = dual.column_sums(p);
    const double largest = checked(largest_absolute(gradient));
    if (largest < settings.tolerance) {
      converged = true;
      break;
    }
    if (!newton_step(dual.hessian(p, gradient), gradient, step)) return false;
    const double slope = product_sum(gradient, step);
    double size = 1;
    for (;;) {
      trial = moved(lambda, size, step);
      const double value = dual.log_normaliser(trial, candidate);
      if (std::isfinite(value)) {
        const double bound = current_value + 1e-4 * size * slope;
        bool accepted = value <= bound;
        if (!accepted) {
          std::vector<double> means = dual.column_sums(candidate);
          const double candidate_total = sum_of(candidate);
          for (double& m : means) m = m / candidate_total;
          accepted = checked(largest_absolute(means)) < 0.5 * largest;
          if (!accepted) checked(bound);
        }
        if (accepted) {
          current_value = value;
          break;
        }
      }
      size = size / 2;
      if (size < 1e-6) break;
    }
    // No step helps any more: that is as close as doubles get, and the
    // balance check judges the result.
    if (size < 1e-6) break;
    lambda = trial;
    if (largest_absolute(lambda) > settings.max_lambda) return false;
    current.swap(candidate);
  }
  const double total = sum_of(current);
  p.resize(current.size());
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = current[i] / total;
  return true;
}

// Newton's method on log sum b exp(zc lambda) + sum delta lambda^2 / 2,
// strongly convex where every delta is positive, with backtracking; stops
// where no step helps.
void penalised_newton(const dual_terms& dual, const std::vector<double>& delta,
                      std::vector<double>& lambda) {
  const double tolerance = 1e-10;
  const int max_iterations = 100;
  auto penalty = [&](const std::vector<double>& l) {
    accumulator total = 0;
    for (std::size_t j = 0; j < l.size(); ++j) {
      const double term = delta[j] * (l[j] * l[j]);
      total += term;
    }
    return static_cast<double>(total) / 2;
  };
  std::vector<double> w, step;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    dual.tilt(lambda, w);
    const double total = sum_of(w);
    for (double& v : w) v = v / total;
    const std::vector<double> mean = dual.column_sums(w);
    std::vector<double> gradient(mean.size());
    for (std::size_t j = 0; j < mean.size(); ++j) gradient[j] = mean[j] + delta[j] * lambda[j];
    if (checked(largest_absolute(gradient)) < tolerance) break;
    std::vector<double> hessian = dual.hessian(w, mean);
    const std::size_t k = mean.size();
    for (std::size_t l = 0; l < k; ++l) {
      for (std::size_t j = 0; j < k; ++j) hessian[j + l * k] = hessian[j + l * k] + (j == l ? delta[j] : 0.0);
    }
    if (!newton_step(hessian, gradient, step)) break;
    const double start = dual.log_normaliser(lambda, w) + penalty(lambda);
    const double slope = product_sum(gradient, step);
    double size = 1;
    for (;;) {
      const std::vector<double> trial = moved(lambda, size, step);
      const double value = dual.log_normaliser(trial, w) + penalty(trial);
      if (checked(value) <= checked(start + 1e-4 * size * slope)) break;
      size = size / 2;
      if (size < 1e-10) break;
    }
    if (size < 1e-10) break;
    lambda = moved(lambda, size, step);
  }
}

// Whether the columns `which` of z are balanced (within 1e-7) under the tilt
// of `solution`.
bool balanced_columns(const group_basis& z, const std::vector<double>& b,
                      const tilt_solution& solution, const std::vector<bool>& which) {
  std::vector<double> weights, means;
  tilted_means(z, b, solution, weights, means);
  double largest = -HUGE_VAL;
  for (std::size_t j = 0; j < means.size(); ++j) {
    if (which[j]) largest = std::max(largest, checked(std::fabs(means[j])));
  }
  return largest <= 1e-7;
}

}  // namespace

group_basis::group_basis(basis_source x, std::vector<std::size_t> rows, bool all_rows,
                         const std::vector<std::size_t>& columns,
                         const std::vector<double>& centre, const std::vector<double>& scale)
    : x_(std::move(x)), rows_(std::move(rows)), all_rows_(all_rows),
      n_rows_(all_rows ? x_.rows() : rows_.size()), columns_(columns),
      standardized_(!centre.empty()) {
  if (!standardized_) return;
  for (std::size_t c : columns) {
    centre_.push_back(centre[c]);
    scale_.push_back(scale[c]);
  }
}

std::vector<std::size_t> movable_columns(const group_basis& z, const std::vector<double>& b) {
  const std::size_t n = z.rows(), k = z.columns();
  if (k == 0) return {};
  if (static_cast<double>(n) * static_cast<double>(k) > INT_MAX) {
    throw std::invalid_argument("the group has too many rows and columns to find its rank");
  }
  // Each column's deviations from its b-weighted mean, times sqrt(b): the
  // matrix whose rank is that of the weighted covariance.
  const double total = sum_of(b);
  std::vector<double> root(n), deviations(n * k), column;
  for (std::size_t i = 0; i < n; ++i) root[i] = std::sqrt(b[i]);
  for (std::size_t j = 0; j < k; ++j) {
    z.column(j, column);
    const double centre = product_sum(column, b) / total;
    for (std::size_t i = 0; i < n; ++i) deviations[i + j * n] = (column[i] - centre) * root[i];
  }
  int rows = static_cast<int>(n), columns = static_cast<int>(k), rank = 0;
  double tolerance = 1e-9;
  std::vector<double> qraux(k), work(2 * k);
  std::vector<int> pivot(k);
  std::iota(pivot.begin(), pivot.end(), 1);
  F77_CALL(dqrdc2)(deviations.data(), &rows, &rows, &columns, &tolerance, &rank, qraux.data(),
                   pivot.data(), work.data());
  std::vector<std::size_t> kept;
  for (int r = 0; r < rank; ++r) kept.push_back(static_cast<std::size_t>(pivot[r] - 1));
  std::sort(kept.begin(), kept.end());
  return kept;
}

bool solve_exact_balance(const group_basis& z, const std::vector<double>& b,
                         const std::vector<std::size_t>* known, const tilt_solution* start,
                         const newton_settings& settings, tilt_solution& solution) {
  solution.columns = known ? *known : movable_columns(z, b);
  const std::vector<std::size_t>& columns = solution.columns;
  if (columns.empty()) {
    // Nothing moves: balanced only if every column already is.
    double largest = -HUGE_VAL;
    for (double mean : weighted_means(z, b, sum_of(b))) {
      largest = std::max(largest, checked(std::fabs(mean)));
    }
    solution.lambda.clear();
    return largest < 1e-7;
  }
  std::vector<double>& lambda = solution.lambda;
  lambda.assign(columns.size(), 0.0);
  if (start && start->columns == columns) lambda = start->lambda;
  const dual_terms dual(z, b, columns);
  std::vector<double> p;
  bool converged = false;
  if (!exact_newton(dual, settings, lambda, p, converged)) return false;
  // Columns left out must already be balanced. When every column is in and
  // the gradient fell below the tolerance, the gradient was that check.
  if (converged && columns.size() == z.columns()) return true;
  std::vector<double> column;
  for (std::size_t j = 0; j < z.columns(); ++j) {
    z.column(j, column);
    if (checked(std::fabs(product_sum(column, p))) > 1e-7) return false;
  }
  return true;
}

bool solve_penalised_balance(const group_basis& z, const std::vector<double>& b,
                             const std::vector<double>& delta, const tilt_solution* start,
                             double max_lambda, tilt_solution& solution) {
  solution.columns = movable_columns(z, b);
  const std::vector<std::size_t>& columns = solution.columns;
  std::vector<double>& lambda = solution.lambda;
  lambda.assign(columns.size(), 0.0);
  if (start && start->columns == columns) lambda = start->lambda;
  if (!columns.empty()) {
    std::vector<double> column_delta;
    for (std::size_t c : columns) column_delta.push_back(delta[c]);
    penalised_newton(dual_terms(z, b, columns), column_delta, lambda);
  }
  if (!all_finite(lambda) || (!lambda.empty() && largest_absolute(lambda) > max_lambda)) {
    return false;
  }
  std::vector<bool> exact(delta.size());
  for (std::size_t j = 0; j < delta.size(); ++j) exact[j] = delta[j] == 0;
  const bool any_exact = std::find(exact.begin(), exact.end(), true) != exact.end();
  return !any_exact || balanced_columns(z, b, solution, exact);
}

bool closest_balance(const group_basis& z, const std::vector<double>& b,
                     const std::vector<bool>& penalised, const std::vector<double>& deltas,
                     double max_lambda, tilt_solution& solution) {
  tilt_solution current;
  current.columns = movable_columns(z, b);
  if (current.columns.empty()) return false;
  const dual_terms dual(z, b, current.columns);
  current.lambda.assign(current.columns.size(), 0.0);
  std::vector<bool> exact(penalised.size());
  for (std::size_t j = 0; j < penalised.size(); ++j) exact[j] = !penalised[j];
  const bool any_exact = std::find(exact.begin(), exact.end(), true) != exact.end();
  bool found = false;
  for (double delta : deltas) {
    std::vector<double> column_delta;
    for (std::size_t c : current.columns) column_delta.push_back(penalised[c] ? delta : 0.0);
    penalised_newton(dual, column_delta, current.lambda);
    if (!all_finite(current.lambda) || largest_absolute(current.lambda) > max_lambda) break;
    if (any_exact && !balanced_columns(z, b, current, exact)) break;
    solution = current;
    found = true;
  }
  return found;
}

void tilted_means(const group_basis& z, const std::vector<double>& b,
                  const tilt_solution& solution, std::vector<double>& weights,
                  std::vector<double>& means) {
  // As dual_terms::tilt(), reading z in place: a solution's tilt is wanted
  // once, not worth a copy of its columns.
  const std::size_t n = z.rows();
  weights.assign(n, 0.0);
  std::vector<double> column;
  for (std::size_t j = 0; j < solution.columns.size(); ++j) {
    const double l = solution.lambda[j];
    z.column(solution.columns[j], column);
    for (std::size_t i = 0; i < n; ++i) weights[i] = weights[i] + l * column[i];
  }
  const double shift = maximum(weights);
  for (std::size_t i = 0; i < n; ++i) weights[i] = b[i] * std::exp(weights[i] - shift);
  means = weighted_means(z, weights, sum_of(weights));
}

namespace {

// colMeans(), sd(), min() and max() of one column, onto `out`.
void summarise_column(const double* column, std::size_t rows, column_summaries& out) {
  const accumulator n = static_cast<accumulator>(rows);
  if (std::any_of(column, column + rows, [](double v) { return std::isnan(v); })) {
    for (auto* v : {&out.mean, &out.sd, &out.min, &out.max}) v->push_back(NA_REAL);
    return;
  }
  accumulator total = 0;
  for (std::size_t i = 0; i < rows; ++i) total += column[i];
  out.mean.push_back(static_cast<double>(total / n));
  out.sd.push_back(rows > 1 ? std::sqrt(r_variance(rows, total, [&](std::size_t i) {
    return column[i];
  })) : NA_REAL);
  out.min.push_back(rows ? *std::min_element(column, column + rows) : HUGE_VAL);
  out.max.push_back(rows ? *std::max_element(column, column + rows) : -HUGE_VAL);
}

}  // namespace

column_summaries summarise_columns(const basis_source& x) {
  column_summaries out;
  // A square or product is computed once into `values` and summarised there.
  std::vector<double> values;
  for (std::size_t j = 0; j < x.columns(); ++j) {
    const double* column = x.design_column(j);
    if (!column) {
      values.resize(x.rows());
      x.column(j, {}, true, values.data());
      column = values.data();
    }
    summarise_column(column, x.rows(), out);
  }
  return out;
}

std::vector<double> column_means(const basis_source& x, const std::vector<std::size_t>& rows) {
  std::vector<double> means(x.columns()), column(rows.size());
  const accumulator n = static_cast<accumulator>(rows.size());
  for (std::size_t j = 0; j < x.columns(); ++j) {
    x.column(j, rows, false, column.data());
    accumulator total = 0;
    for (double v : column) total += v;
    means[j] = static_cast<double>(total / n);
  }
  return means;
}

std::vector<double> weighted_column_means(const basis_source& x, const std::vector<double>& w,
                                          const std::vector<std::size_t>& rows) {
  accumulator weight_total = 0;
  for (std::size_t i : rows) weight_total += w[i];
  const double total = static_cast<double>(weight_total);
  std::vector<double> means(x.columns()), column(rows.size());
  for (std::size_t j = 0; j < x.columns(); ++j) {
    x.column(j, rows, false, column.data());
    double sum = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) sum = sum + column[r] * w[rows[r]];
    // dgemv stores beta * 0 + alpha * sum: a sum of -0 comes out as +0.
    means[j] = (0.0 + sum) / total;
  }
  return means;
}
