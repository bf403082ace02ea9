// Column statistics of the design that the R layer needs once per fit, read
// in place rather than through a copy of each column.
#ifndef KELVO_COLUMNS_H
#define KELVO_COLUMNS_H

#include <cmath>
#include <cstddef>
#include <vector>

// var() of the n values value(0), ..., value(n - 1), n >= 2, none NaN, whose
// long double sum is `total`, in R's arithmetic: the mean refined by a
// second pass, rounded to a double, then the centred squares in long double.
template <typename Value>
double r_variance(std::size_t n, long double total, Value value) {
  const long double count = static_cast<long double>(n);
  long double centre = total / count;
  if (std::isfinite(static_cast<double>(centre))) {
    long double correction = 0;
    for (std::size_t k = 0; k < n; ++k) correction += value(k) - centre;
    centre = centre + correction / count;
  }
  const long double mean = static_cast<double>(centre);
  long double squares = 0;
  for (std::size_t k = 0; k < n; ++k) squares += (value(k) - mean) * (value(k) - mean);
  return static_cast<double>(squares / static_cast<long double>(n - 1));
}

// var() of each column of a column-major matrix with `x_rows` rows, over the
// rows `rows` (0-based), in the arithmetic of R's var(): NA for a column
// with a NaN, or for fewer than two rows.
std::vector<double> column_variances(const double* x, std::size_t x_rows, std::size_t columns,
                                     const std::vector<std::size_t>& rows);

// Whether each column holds only 0 and 1, and its largest absolute value
// (NaN where it holds a NaN, -Inf where it is empty, as max() gives).
struct column_facts {
  std::vector<int> binary;
  std::vector<double> largest;
};
column_facts describe_columns(const double* x, std::size_t rows, std::size_t columns);

#endif
