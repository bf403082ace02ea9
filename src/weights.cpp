// Estimand weights and exact balance's tilt at many rows. In R each step is a
// pass over a million-row vector and a new vector for its result; here each
// row's weight is computed in one pass with the same operations in the same
// order (x^2 as x * x, as R computes it), so the weights agree to the last
// bit with the formulas written out in R.
#include "weights.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "scaling.h"

namespace {

// The estimand's name is turned into one of these once, before the row loop, so the per-row switch
// compares small integers and not strings.
enum class estimand_kind { att, atc, ate, atg, ato };

estimand_kind kind_of(const std::string& estimand) {
  if (estimand == "ATT") return estimand_kind::att;
  if (estimand == "ATC") return estimand_kind::atc;
  if (estimand == "ATE") return estimand_kind::ate;
  if (estimand == "ATG") return estimand_kind::atg;
  if (estimand == "ATO") return estimand_kind::ato;
  Rcpp::stop("the estimand must be one of ATT, ATC, ATE, ATG, ATO");
}

}  // namespace

Rcpp::NumericVector estimand_weights(const Rcpp::NumericVector& multiplier,
                                     const Rcpp::IntegerVector& group,
                                     const std::string& estimand, double k, double p1,
                                     double normaliser_control, double normaliser_treated) {
  const estimand_kind kind = kind_of(estimand);
  const R_xlen_t n = multiplier.size();
  if (group.size() != n) Rcpp::stop("the groups must have one value per multiplier");
  const double q_control = 1.0 - p1;  // as R computes the scalar (1 - p1) once
  Rcpp::NumericVector w(Rcpp::no_init(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const double m = multiplier[i];
    // Only the value 1 counts as treated; every other value, an integer NA included, takes the
    // control formulas and the control normaliser.
    const bool treated = group[i] == 1;
    double raw;
    switch (kind) {
      case estimand_kind::att:
        raw = treated ? 1.0 : 1.0 / (m * m);
        break;
      case estimand_kind::atc:
        raw = treated ? m * m : 1.0;
        break;
      case estimand_kind::ate: {
        // With m = 2, k = 2 and p1 = 0.4, q is 2: a treated row gets 0.4 + 0.6 * 2 = 1.6 and a
        // control 0.6 + 0.4 / 2 = 0.8, before the normaliser.
        const double q = (m * m) / k;
        raw = treated ? p1 + q_control * q : q_control + p1 / q;
        break;
      }
      case estimand_kind::ato: {
        // e = p1 / (p1 + (1 - p1) q): treated 1 - e, controls e.
        const double q = (m * m) / k;
        // The treated weight 1 - e is formed as share / (p1 + share), which avoids the
        // cancellation of subtracting an e close to 1. With p1 = 0.4 and q = 2, share is 1.2, so
        // treated rows get 1.2 / 1.6 = 0.75 and controls 0.4 / 1.6 = 0.25.
        const double share = q_control * q;
        raw = treated ? share / (p1 + share) : p1 / (p1 + share);
        break;
      }
      case estimand_kind::atg:
      // Sharing the default label with ATG means raw is assigned on every path through the switch.
      default:
        raw = treated ? m : 1.0 / m;
        break;
    }
    w[i] = raw / (treated ? normaliser_treated : normaliser_control);
  }
  return w;
}

namespace {

SEXP field(const Rcpp::List& terms, const char* name) {
  if (!terms.containsElementNamed(name)) Rcpp::stop("basis terms need `%s`", name);
  return terms[name];
}

std::vector<double> double_field(const Rcpp::List& terms, const char* name, R_xlen_t n) {
  SEXP v = field(terms, name);
  // The type must be double exactly, since REAL() below reads the memory as doubles; an integer
  // vector is refused, not converted.
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != n) {
    Rcpp::stop("basis terms need one `%s` per design column", name);
  }
  return std::vector<double>(REAL(v), REAL(v) + n);
}

}  // namespace

basis_terms read_terms(SEXP terms, R_xlen_t n_design) {
  basis_terms out;
  // NULL gives a result without terms, which tilt_weights() accepts as a design with no product
  // columns; balance_basis() rejects NULL before calling here.
  if (Rf_isNull(terms)) return out;
  if (TYPEOF(terms) != VECSXP) Rcpp::stop("basis terms must be a list");
  const Rcpp::List list(terms);
  SEXP first = field(list, "first");
  SEXP second = field(list, "second");
  if (TYPEOF(first) != INTSXP || TYPEOF(second) != INTSXP || XLENGTH(first) != XLENGTH(second)) {
    Rcpp::stop("basis terms need integer `first` and `second` of one length");
  }
  for (R_xlen_t e = 0; e < XLENGTH(first); ++e) {
    const int a = INTEGER(first)[e], b = INTEGER(second)[e];
    // The two indices may be equal, which makes the term a square: first = 2 and second = 2 is
    // column 2 times itself.
    if (a == NA_INTEGER || b == NA_INTEGER || a < 1 || b < 1 || a > n_design || b > n_design) {
      Rcpp::stop("basis terms must name columns of the design");
    }
    // Stored zero-based, so the callers can index the design's columns and z with them directly.
    out.first.push_back(static_cast<std::size_t>(a - 1));
    out.second.push_back(static_cast<std::size_t>(b - 1));
  }
  // These four vectors run along the design columns, not the terms, because a column is
  // standardized the same way in every product it enters.
  out.centre = double_field(list, "centre", n_design);
  out.scale = double_field(list, "scale", n_design);
  out.lower = double_field(list, "lower", n_design);
  out.upper = double_field(list, "upper", n_design);
  return out;
}

Rcpp::NumericVector tilt_weights(const Rcpp::NumericVector& w, SEXP design,
                                 const Rcpp::IntegerVector& rows,
                                 const Rcpp::IntegerVector& columns,
                                 const Rcpp::NumericVector& lower,
                                 const Rcpp::NumericVector& upper,
                                 const Rcpp::NumericVector& slope, double intercept,
                                 double normaliser, SEXP terms) {
  const column_source source = read_columns(design);
  const R_xlen_t n_design = static_cast<R_xlen_t>(source.columns.size());
  const basis_terms products = read_terms(terms, n_design);
  // Column numbers run through the design first and then the products: with 3 design columns and 2
  // terms, 1 to 3 are the design's and 4 and 5 the products.
  const R_xlen_t n_columns = n_design + static_cast<R_xlen_t>(products.size());
  const R_xlen_t k_max = columns.size();
  if (lower.size() != k_max || upper.size() != k_max || slope.size() != k_max) {
    Rcpp::stop("the tilt needs one bound pair and one slope per column");
  }
  if (w.size() != source.n_rows) Rcpp::stop("the tilt needs one weight per row of the design");
  // Columns and rows are all checked before any weight is computed, because the loops below index
  // through them unchecked.
  for (R_xlen_t k = 0; k < k_max; ++k) {
    if (columns[k] == NA_INTEGER || columns[k] < 1 || columns[k] > n_columns) {
      Rcpp::stop("tilt columns must be columns of the design");
    }
  }
  for (R_xlen_t r = 0; r < rows.size(); ++r) {
    if (rows[r] == NA_INTEGER || rows[r] < 1 || rows[r] > source.n_rows) {
      Rcpp::stop("tilt rows must be rows of the design");
    }
  }
  // Double columns are read through their pointers; others value by value.
  std::vector<const double*> doubles(static_cast<std::size_t>(n_design), nullptr);
  for (R_xlen_t j = 0; j < n_design; ++j) {
    SEXP column = source.columns[j];
    // The offset leads to the column's first element within its vector. Integer columns keep a
    // null pointer, which sends design_value() to source.value(), where an integer NA becomes a
    // double NA.
    if (TYPEOF(column) == REALSXP) doubles[j] = REAL(column) + source.offsets[j];
  }
  auto design_value = [&](R_xlen_t j, R_xlen_t i) {
    return doubles[j] ? doubles[j][i] : source.value(j, i);
  };
  // The row's standardized design columns, as the balance basis has them,
  // computed once per row for all its squares and products.
  std::vector<double> z(products.size() == 0 ? 0 : static_cast<std::size_t>(n_design));
  // Rows not listed in `rows` keep their weight from w. The clone is needed because an Rcpp vector
  // shares its memory with the R object, so writing to w would change the caller's vector.
  Rcpp::NumericVector out = Rcpp::clone(w);
  for (R_xlen_t r = 0; r < rows.size(); ++r) {
    const R_xlen_t i = rows[r] - 1;
    // Without products z is empty and this loop does nothing.
    for (std::size_t j = 0; j < z.size(); ++j) {
      z[j] = products.standardized(j, design_value(static_cast<R_xlen_t>(j), i));
    }
    double eta = intercept;
    for (R_xlen_t k = 0; k < k_max; ++k) {
      const R_xlen_t j = columns[k] - 1;
      double x;
      if (j < n_design) {
        x = design_value(j, i);
      } else {
        // With 3 design columns, column 5 has j = 4 and so e = 1, the second term.
        const std::size_t e = static_cast<std::size_t>(j - n_design);
        x = z[products.first[e]] * z[products.second[e]];
      }
      // For a product, these bounds apply to the finished product, on top of the terms' own bounds
      // on each factor. A value of 5 with bounds 0 and 2 and slope 0.5 adds 1. Reordering the sum
      // could change its last bits.
      eta = eta + clamp(x, lower[k], upper[k]) * slope[k];
    }
    // Reads w, not out, so a row listed twice gets the same result again and is not tilted twice.
    out[i] = (w[i] * std::exp(eta)) / normaliser;
  }
  return out;
}

Rcpp::NumericMatrix balance_basis(SEXP design, SEXP terms, const Rcpp::CharacterVector& names) {
  const column_source source = read_columns(design);
  const R_xlen_t n_design = static_cast<R_xlen_t>(source.columns.size());
  if (Rf_isNull(terms)) Rcpp::stop("the basis needs its terms");
  const basis_terms products = read_terms(terms, n_design);
  const R_xlen_t n_products = static_cast<R_xlen_t>(products.size());
  if (names.size() != n_design + n_products) {
    Rcpp::stop("the basis needs one name per design column and per term");
  }
  const R_xlen_t n = source.n_rows;
  auto design_value = [&](std::size_t j, R_xlen_t i) {
    SEXP column = source.columns[j];
    return TYPEOF(column) == REALSXP ? REAL(column)[source.offsets[j] + i] : source.value(j, i);
  };
  // The memory starts uninitialised, so the two loops below must between them write every cell.
  Rcpp::NumericMatrix basis(Rcpp::no_init_matrix(n, n_design + n_products));
  double* out = basis.begin();
  for (R_xlen_t j = 0; j < n_design; ++j) {
    // Storage is column by column: with n = 100, row 5 of column 2 (zero-based) is at 205.
    for (R_xlen_t i = 0; i < n; ++i) out[i + j * n] = design_value(j, i);
  }
  for (R_xlen_t e = 0; e < n_products; ++e) {
    const std::size_t a = products.first[e], b = products.second[e];
    // Term e lands in column n_design + e, the numbering tilt_weights() uses for its `columns`.
    double* column = out + (n_design + e) * n;
    for (R_xlen_t i = 0; i < n; ++i) column[i] = products.value(e, design_value(a, i), design_value(b, i));
  }
  // Row names stay NULL; only the columns are named.
  basis.attr("dimnames") = Rcpp::List::create(R_NilValue, names);
  return basis;
}
