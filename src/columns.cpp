#include "columns.h"

#include <R_ext/Arith.h>

#include <cmath>

namespace {

// R's var() adds in long double: the mean, refined by a second pass, then
// the centred squares around that mean rounded to double.
using accumulator = long double;

double variance_over(const double* column, const std::vector<std::size_t>& rows) {
  const std::size_t n = rows.size();
  for (std::size_t i : rows) {
    if (std::isnan(column[i])) return NA_REAL;
  }
  if (n < 2) return NA_REAL;
  accumulator total = 0;
  for (std::size_t i : rows) total += column[i];
  accumulator centre = total / static_cast<accumulator>(n);
  if (std::isfinite(static_cast<double>(centre))) {
    accumulator correction = 0;
    for (std::size_t i : rows) correction += column[i] - centre;
    centre = centre + correction / static_cast<accumulator>(n);
  }
  const accumulator mean = static_cast<double>(centre);
  accumulator squares = 0;
  for (std::size_t i : rows) squares += (column[i] - mean) * (column[i] - mean);
  return static_cast<double>(squares / static_cast<accumulator>(n - 1));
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
  out.largest.assign(columns, -HUGE_VAL);
  for (std::size_t j = 0; j < columns; ++j) {
    const double* column = x + j * rows;
    for (std::size_t i = 0; i < rows; ++i) {
      const double v = column[i];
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
