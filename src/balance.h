// The balance step's solver. For one reweighted group with tree weights b
// and standardized basis z, the multipliers lambda of the tilt
// w_i = b_i exp(lambda' z_i) whose weighted means of z are zero (exactly, or
// up to a ridge penalty per column), found by damped Newton on the dual
// log sum_i b_i exp(lambda' z_i). Sums are taken in the order and precision
// R takes them (long double in sum() and colSums(), the reference BLAS order
// in matrix products) and the Newton system is solved as solve() solves it,
// so the solutions are those of the R code the solver replaced.
// Plain C++ types only: R's LAPACK and LINPACK declarations stay in
// balance.cpp, where they never meet Armadillo's own of the same routines.
#ifndef KELVO_BALANCE_H
#define KELVO_BALANCE_H

#include <cstddef>
#include <vector>

#include "basis.h"

// A reweighted group's standardized basis, read where it lies:
// z_ij = (x[rows_i, columns_j] - centre_c) / scale_c with c = columns_j, as
// R's standardise() computes it, or x[rows_i, columns_j] itself when there is
// no centre. No copy of the group's rows is made, and the squares and
// products of x are computed as they are read.
class group_basis {
 public:
  // `rows` and `columns` are zero-based (an empty `rows` with `all_rows`
  // reads every row); `centre` and `scale` have one value per column of x,
  // or are both empty.
  group_basis(basis_source x, std::vector<std::size_t> rows, bool all_rows,
              const std::vector<std::size_t>& columns, const std::vector<double>& centre,
              const std::vector<double>& scale);

  std::size_t rows() const { return n_rows_; }
  std::size_t columns() const { return columns_.size(); }

  // Column j of z, one value per row of the group, into `out`. The solver
  // reads z a column at a time: a square or product is then computed once
  // per row, not once per row and use.
  void column(std::size_t j, double* out) const {
    x_.column(columns_[j], rows_, all_rows_, out);
    if (!standardized_) return;
    for (std::size_t i = 0; i < n_rows_; ++i) out[i] = (out[i] - centre_[j]) / scale_[j];
  }
  void column(std::size_t j, std::vector<double>& out) const {
    out.resize(n_rows_);
    column(j, out.data());
  }

 private:
  basis_source x_;
  std::vector<std::size_t> rows_;
  bool all_rows_;
  std::size_t n_rows_;
  std::vector<std::size_t> columns_;  // of x, zero-based
  bool standardized_;
  std::vector<double> centre_, scale_;  // per column read
};

// Multipliers `lambda` on the zero-based columns `columns` of z.
struct tilt_solution {
  std::vector<std::size_t> columns;
  std::vector<double> lambda;
};

struct newton_settings {
  double tolerance;    // on the largest absolute gradient
  int max_iterations;
  double max_lambda;   // larger multipliers mean the target is out of reach
};

// The columns of z that reweighting the group can move independently, in
// column order: the rank of the b-weighted deviations from the b-weighted
// means, as R's qr(tol = 1e-9) finds it (LINPACK's limited pivoting).
std::vector<std::size_t> movable_columns(const group_basis& z, const std::vector<double>& b);

// Exact balance on the movable columns (`known`, or found from b), from
// `start` when it has those columns. False when balance is out of reach: a
// left-out column unbalanced, a singular Newton system, or multipliers
// beyond max_lambda.
bool solve_exact_balance(const group_basis& z, const std::vector<double>& b,
                         const std::vector<std::size_t>* known, const tilt_solution* start,
                         const newton_settings& settings, tilt_solution& solution);

// Balance with the ridge penalty delta_j lambda_j^2 / 2 per column (0 holds
// a column exactly). False when the multipliers are not finite or exceed
// max_lambda, or a column held exactly is not balanced.
bool solve_penalised_balance(const group_basis& z, const std::vector<double>& b,
                             const std::vector<double>& delta, const tilt_solution* start,
                             double max_lambda, tilt_solution& solution);

// The closest balance within reach: penalised solves with the penalty
// `deltas[k]` on the `penalised` columns, each from the last, while the
// multipliers stay within max_lambda and the other columns balanced. False
// when not even the first is.
bool closest_balance(const group_basis& z, const std::vector<double>& b,
                     const std::vector<bool>& penalised, const std::vector<double>& deltas,
                     double max_lambda, tilt_solution& solution);

// The tilt b exp(eta - max eta) of a solution, eta = z lambda, and the mean
// of every column of z under it.
void tilted_means(const group_basis& z, const std::vector<double>& b,
                  const tilt_solution& solution, std::vector<double>& weights,
                  std::vector<double>& means);

// colMeans(), sd(), min() and max() of each column of a basis.
struct column_summaries {
  std::vector<double> mean, sd, min, max;
};
column_summaries summarise_columns(const basis_source& x);

// colMeans(x[rows, ]) of a basis, without the copy of the rows.
std::vector<double> column_means(const basis_source& x, const std::vector<std::size_t>& rows);

// drop(crossprod(x[rows, ], w[rows])) / sum(w[rows]) of a basis: each
// column's products added in double in row order, as the reference BLAS's
// dgemv adds them (R's product of finite values), the weights in long double
// as sum() adds them.
std::vector<double> weighted_column_means(const basis_source& x, const std::vector<double>& w,
                                          const std::vector<std::size_t>& rows);

#endif
