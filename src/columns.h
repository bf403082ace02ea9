// Column statistics of the design that the R layer needs once per fit, read
// in place rather than through a copy of each column.
#ifndef KELVO_COLUMNS_H
#define KELVO_COLUMNS_H

#include <cstddef>
#include <vector>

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
