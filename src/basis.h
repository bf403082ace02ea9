// The balance basis as the fit keeps it: the design's columns where they lie,
// and the squares and products of its standardized columns computed from
// them value by value, so that no matrix of them is ever stored. Every
// reader (the tilt, the basis matrix, the solver, the column summaries)
// computes a term with the one expression below, so that they agree to the
// last bit. Plain C++ types only: balance.cpp, which keeps R's LAPACK
// declarations away from Armadillo's, reads it too.
#ifndef KELVO_BASIS_H
#define KELVO_BASIS_H

#include <cstddef>
#include <utility>
#include <vector>

// pmax() then pmin(), as R clamps: a tie keeps x itself.
inline double clamp(double x, double lower, double upper) {
  x = lower > x ? lower : x;
  return upper < x ? upper : x;
}

// The squares and products beyond the design's columns: term e is
// z[first[e]] * z[second[e]] with
// z[j] = (clamp(x[j], lower[j], upper[j]) - centre[j]) / scale[j].
struct basis_terms {
  std::vector<std::size_t> first, second;           // zero-based design columns
  std::vector<double> centre, scale, lower, upper;  // per design column

  std::size_t size() const { return first.size(); }

  double standardized(std::size_t j, double x) const {
    return (clamp(x, lower[j], upper[j]) - centre[j]) / scale[j];
  }

  // Term e from the values of its two design columns (a square reads one).
  double value(std::size_t e, double first_value, double second_value) const {
    const double z = standardized(first[e], first_value);
    return first[e] == second[e] ? z * z : z * standardized(second[e], second_value);
  }
};

// The basis of a double design: its columns, then the terms'.
class basis_source {
 public:
  // `design` holds the start of each design column, each `rows` long.
  basis_source(std::vector<const double*> design, std::size_t rows, basis_terms terms)
      : design_(std::move(design)), rows_(rows), terms_(std::move(terms)) {}

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return design_.size() + terms_.size(); }
  // Column j where it lies when it is the design's; nullptr for a term.
  const double* design_column(std::size_t j) const {
    return j < design_.size() ? design_[j] : nullptr;
  }

  // Column j at the zero-based `rows` (every row when `all_rows`) into
  // `out`, which has room for them.
  void column(std::size_t j, const std::vector<std::size_t>& rows, bool all_rows,
              double* out) const;

 private:
  std::vector<const double*> design_;
  std::size_t rows_;
  basis_terms terms_;
};

#endif
