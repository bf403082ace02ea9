/*
 * Computes column variances over chosen rows, and a 0/1 flag and largest magnitude over all rows,
 * reading a column-major matrix in place.
 */
#include "columns.h"

#include <R_ext/Arith.h>

#include <cmath>

namespace {

double variance_over(const double* column, const std::vector<std::size_t>& rows) {
  for (std::size_t i : rows) {
    if (std::isnan(column[i])) return NA_REAL;
  }
  // r_variance divides by n - 1, which is zero for one row and wraps around for none.
  if (rows.size() < 2) return NA_REAL;
  long double total = 0;  // R's sum() adds in long double
  for (std::size_t i : rows) total += column[i];
  return r_variance(rows.size(), total, [&](std::size_t k) { return column[rows[k]]; });
}

}  // namespace

std::vector<double> column_variances(const double* x, std::size_t x_rows, std::size_t columns,
                                     const std::vector<std::size_t>& rows) {
  std::vector<double> out(columns);
  for (std::size_t j = 0; j < columns; ++j) out[j] = variance_over(x + j * x_rows, rows);
  return out;
}

column_facts describe_columns(const double* x, std::size_t rows, std::size_t columns) {
  column_facts out;
  out.binary.assign(columns, 1);
  // Any absolute value exceeds this start, so column {-3, 2} ends at 3.
  out.largest.assign(columns, -HUGE_VAL);
  for (std::size_t j = 0; j < columns; ++j) {
    const double* column = x + j * rows;
    for (std::size_t i = 0; i < rows; ++i) {
      const double v = column[i];
      // A NaN differs from both 0 and 1, so the flag is already cleared when the break below skips
      // the remaining rows.
      if (v != 0.0 && v != 1.0) out.binary[j] = 0;
      if (std::isnan(v)) {
        out.largest[j] = NAN;
        break;
      }
      if (std::fabs(v) > out.largest[j]) out.largest[j] = std::fabs(v);
    }
  }
  return out;
}
