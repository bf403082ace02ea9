// Reading a column of the balance basis, wherever its values come from.
#include "basis.h"

#include <algorithm>

void basis_source::column(std::size_t j, const std::vector<std::size_t>& rows, bool all_rows,
                          double* out) const {
  // With all_rows the row list is never read, so it may be empty.
  const std::size_t n = all_rows ? rows_ : rows.size();
  if (const double* x = design_column(j)) {
    if (all_rows) {
      std::copy(x, x + n, out);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = x[rows[i]];
    }
    return;
  }
  // Terms are numbered after the design's columns: with 5 of those, j = 7 is term 2. j must be
  // below columns().
  const std::size_t e = j - design_.size();
  const double* a = design_[terms_.first[e]];
  const double* b = design_[terms_.second[e]];
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = all_rows ? i : rows[i];
    // Takes raw design values, since value() itself clamps and standardizes them.
    out[i] = terms_.value(e, a[r], b[r]);
  }
}
