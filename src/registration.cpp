// The module's boundary with R: the four .Call routines, the helpers that
// scale covariates and tilt weights, the balance step's solver, and their
// registration.
// Each wrapper opens R's random-number scope, converts its arguments from the
// last to the first (so that among several bad arguments the error names the
// one with the highest position), runs the body and lets Rcpp turn any
// escaping exception into an R error.
#include <R_ext/Rdynload.h>

#include <climits>
#include <cmath>
#include <vector>

#include "balance.h"
#include "columns.h"
#include "evaluation.h"
#include "model.h"
#include "scaling.h"
#include "weights.h"
#include "utilities.h"

namespace {

// A double matrix is only read, so it is used in place instead of copied;
// other storage types are converted (and coerced) as usual.
arma::mat as_double_matrix(SEXP x) {
  // Conversion gives a matrix that owns its memory, unlike the borrowed one returned at the end.
  if (TYPEOF(x) != REALSXP) return Rcpp::as<arma::mat>(x);
  Rcpp::Shield<SEXP> dims(Rf_getAttrib(x, R_DimSymbol));
  if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
  const arma::uword rows = INTEGER(dims)[0], cols = INTEGER(dims)[1];
  // The element count must fit 32 bits. Two sides of at most 65535 always do (65535 * 65535 =
  // 4294836225), so the product is formed only when one side is larger, and in double so that it
  // cannot wrap: 70000 by 70000 is 4.9e9 and is refused.
  if ((rows > 0xFFFF || cols > 0xFFFF) &&
      static_cast<double>(rows) * static_cast<double>(cols) > 4294967295.0) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
  // The result borrows R's memory, so it must not be written to and is valid only while x is
  // protected. As .Call arguments stay protected for the whole call, that covers every use within
  // a routine.
  return arma::mat(REAL(x), rows, cols, /*copy_aux_mem=*/false, /*strict=*/true);
}

// NULL leaves every row counting once; otherwise any numeric vector, whose
// values the model checks.
void set_row_weights(SEXP row_weights, fit_config& config) {
  // Returning early leaves both fields as fit_config initialised them.
  if (Rf_isNull(row_weights)) return;
  // A factor is stored as integers, so the type test alone would accept its codes as weights.
  // Logical vectors are refused by the type test.
  if ((TYPEOF(row_weights) != REALSXP && TYPEOF(row_weights) != INTSXP) ||
      Rf_isFactor(row_weights)) {
    Rcpp::stop("row_weights must be NULL or a numeric vector");
  }
  config.row_weights = Rcpp::as<arma::vec>(row_weights);
  config.has_row_weights = true;
}

// NULL keeps every draw's row weights; otherwise TRUE or FALSE.
void set_store_draw_weights(SEXP store_draw_weights, fit_config& config) {
  if (Rf_isNull(store_draw_weights)) return;
  // NA_LOGICAL is a nonzero int; without its own test it would be read as TRUE below.
  if (TYPEOF(store_draw_weights) != LGLSXP || XLENGTH(store_draw_weights) != 1 ||
      LOGICAL(store_draw_weights)[0] == NA_LOGICAL) {
    Rcpp::stop("store_draw_weights must be NULL, TRUE or FALSE");
  }
  config.store_draw_weights = LOGICAL(store_draw_weights)[0] != 0;
}

// The balance solver's arguments. A group is list(x, rows, columns, centre,
// scale): a double matrix, NULL or one-based integer rows and columns of it,
// and NULL or one centre and one scale per column of x.
SEXP group_field(const Rcpp::List& group, const char* name) {
  // A missing field is an error, while a field that is present but NULL is passed on for the
  // caller to interpret. The returned value still belongs to the list and lives as long as it
  // does.
  if (!group.containsElementNamed(name)) Rcpp::stop("the group needs a `%s`", name);
  return group[name];
}

// Turns R's positions into zero-based ones, keeping their order and any duplicates. With limit 3,
// the positions 3 and 1 become 2 and 0, while 0, 4 or NA stops. An empty vector passes and gives
// an empty result, so callers that need at least one entry must test for that themselves.
std::vector<std::size_t> one_based(SEXP x, std::size_t limit, const char* what) {
  if (TYPEOF(x) != INTSXP) Rcpp::stop("%s must be an integer vector", what);
  std::vector<std::size_t> out;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    const int v = INTEGER(x)[i];
    if (v == NA_INTEGER || v < 1 || static_cast<std::size_t>(v) > limit) {
      Rcpp::stop("%s must lie between 1 and %d", what, static_cast<int>(limit));
    }
    out.push_back(static_cast<std::size_t>(v - 1));
  }
  return out;
}

// Copies the values after checking type and length only; an integer vector is refused, not
// coerced. NaN and infinities pass, so callers that need finite values test them afterwards.
std::vector<double> doubles(SEXP x, std::size_t length, const char* what) {
  if (TYPEOF(x) != REALSXP || static_cast<std::size_t>(XLENGTH(x)) != length) {
    Rcpp::stop("%s must be a double vector of length %d", what, static_cast<int>(length));
  }
  return std::vector<double>(REAL(x), REAL(x) + length);
}

// A basis: a double matrix, or list(design, terms) of a double design matrix
// and the basis terms (as read_terms() reads them) of its squares and
// products, which are then computed where they are read.
basis_source read_basis(SEXP x) {
  // The storage type alone decides between the two forms: any list is taken as a split basis,
  // anything else as a plain matrix.
  const bool split = TYPEOF(x) == VECSXP;
  if (split && XLENGTH(x) != 2) {
    Rcpp::stop("the basis must be a double matrix, or list(design, terms) of two");
  }
  SEXP design = split ? VECTOR_ELT(x, 0) : x;
  if (TYPEOF(design) != REALSXP || !Rf_isMatrix(design)) {
    Rcpp::stop("the basis must be a double matrix, or list(design, terms) with a double design matrix");
  }
  const std::size_t rows = static_cast<std::size_t>(Rf_nrows(design));
  const std::size_t columns = static_cast<std::size_t>(Rf_ncols(design));
  std::vector<const double*> starts;
  // R stores matrices by column, so column j begins j * rows values in: with 100 rows, column 2
  // starts at offset 200. These pointers borrow the design's memory, so the basis must not outlive
  // the R object it was read from.
  for (std::size_t j = 0; j < columns; ++j) starts.push_back(REAL(design) + j * rows);
  basis_terms terms;
  if (split) {
    if (TYPEOF(VECTOR_ELT(x, 1)) != VECSXP) Rcpp::stop("basis terms must be a list");
    terms = read_terms(VECTOR_ELT(x, 1), static_cast<R_xlen_t>(columns));
  }
  return basis_source(std::move(starts), rows, std::move(terms));
}

// The basis's column names: the design's, then the terms' `names`; NULL
// when neither has any.
SEXP basis_names(SEXP x) {
  // Expects an x that read_basis() has already accepted, since the list's elements are taken here
  // without checking its length or types again.
  const bool split = TYPEOF(x) == VECSXP;
  SEXP dimnames = Rf_getAttrib(split ? VECTOR_ELT(x, 0) : x, R_DimNamesSymbol);
  // Dimnames can exist with row names only; the element taken here is then NULL and counts as no
  // column names.
  SEXP design = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 1);
  if (!split) return design;
  const Rcpp::List terms(VECTOR_ELT(x, 1));
  SEXP extra = terms.containsElementNamed("names") ? SEXP(terms["names"]) : R_NilValue;
  if (Rf_isNull(design) && Rf_isNull(extra)) return R_NilValue;
  const R_xlen_t p = Rf_ncols(VECTOR_ELT(x, 0));
  // The number of terms is the length of their `first` element, and the names must match it one to
  // one.
  const R_xlen_t m = XLENGTH(terms["first"]);
  if (!Rf_isNull(extra) && (TYPEOF(extra) != STRSXP || XLENGTH(extra) != m)) {
    Rcpp::stop("basis terms need one name per term");
  }
  // A new character vector is filled with empty strings, so whichever part has no names keeps
  // blanks. Three unnamed design columns followed by two named terms give three blanks and then
  // the two names.
  Rcpp::CharacterVector names(p + m);
  for (R_xlen_t j = 0; j < p && !Rf_isNull(design); ++j) names[j] = STRING_ELT(design, j);
  for (R_xlen_t e = 0; e < m && !Rf_isNull(extra); ++e) names[p + e] = STRING_ELT(extra, e);
  return names;
}

// One value per column of a basis, named by its columns.
Rcpp::NumericVector named_by_columns(const std::vector<double>& values, SEXP x) {
  Rcpp::NumericVector out = Rcpp::wrap(values);
  // The RObject protects a freshly built name vector, which nothing else owns, while it is being
  // attached to the result.
  Rcpp::RObject names = basis_names(x);
  if (!names.isNULL()) out.attr("names") = names;
  return out;
}

// Builds the group that the balance routines work on and checks all its values once, so that they
// can rely on finite numbers. Fields are fetched from the last to the first, which makes a missing
// `scale` reported before a missing `centre`, and all of them must be present before the basis
// itself is read.
group_basis read_group(SEXP group) {
  if (TYPEOF(group) != VECSXP) Rcpp::stop("the group must be a list");
  const Rcpp::List list(group);
  SEXP scale = group_field(list, "scale");
  SEXP centre = group_field(list, "centre");
  SEXP columns = group_field(list, "columns");
  SEXP rows = group_field(list, "rows");
  basis_source x = read_basis(group_field(list, "x"));
  // The dimensions are taken now because x is moved into the group further down.
  const std::size_t x_rows = x.rows(), x_columns = x.columns();
  std::vector<double> centre_values, scale_values;
  // Standardizing takes both vectors or none. When both are NULL the two value vectors stay empty,
  // and that is what the group receives.
  if (Rf_isNull(centre) != Rf_isNull(scale)) Rcpp::stop("the group needs both a centre and a scale, or neither");
  if (!Rf_isNull(centre)) {
    // Centre and scale have one entry per column of x, not per selected column, so a selection of
    // columns does not shorten them.
    centre_values = doubles(centre, x_columns, "the group's centre");
    scale_values = doubles(scale, x_columns, "the group's scale");
  }
  std::vector<std::size_t> column_values(x_columns);
  if (Rf_isNull(columns)) {
    // NULL selects every column in its own order: three columns give 0, 1, 2.
    for (std::size_t j = 0; j < x_columns; ++j) column_values[j] = j;
  } else {
    column_values = one_based(columns, x_columns, "the group's columns");
  }
  std::vector<std::size_t> row_values;
  if (!Rf_isNull(rows)) {
    row_values = one_based(rows, x_rows, "the group's rows");
    // NULL means all rows, whereas an empty integer vector selects none and is refused. Row
    // positions stay empty for NULL, which is why the constructor below is also told whether
    // `rows` was NULL.
    if (row_values.empty()) Rcpp::stop("the group has no rows");
  } else if (x_rows == 0) {
    Rcpp::stop("the group has no rows");
  }
  group_basis z(std::move(x), std::move(row_values), Rf_isNull(rows), column_values,
                centre_values, scale_values);
  // The check reads each column as the group delivers it, after selection and standardization, so
  // it also catches a centre or scale that makes a value non-finite. The reported position counts
  // within the group: with rows 5 and 9 selected, a bad value in row 9 of x is reported as row 2.
  std::vector<double> column;
  for (std::size_t j = 0; j < z.columns(); ++j) {
    z.column(j, column);
    for (std::size_t i = 0; i < z.rows(); ++i) {
      if (!std::isfinite(column[i])) {
        Rcpp::stop("the group's standardized basis has a missing or infinite value (row %d, column %d)",
                   static_cast<int>(i + 1), static_cast<int>(j + 1));
      }
    }
  }
  return z;
}

// One finite nonnegative weight per row of the group, not all zero.
std::vector<double> read_weights(SEXP b, const group_basis& z) {
  // The length is that of the selected rows, so the group must be read before its weights. Single
  // zeros are allowed: 0, 2, 0 passes with a total of 2, while 0, 0, 0 stops.
  const std::vector<double> out = doubles(b, z.rows(), "the weights `b`");
  double total = 0;
  for (double v : out) {
    if (!std::isfinite(v) || v < 0) Rcpp::stop("the weights `b` must be finite and nonnegative");
    total += v;
  }
  if (!(total > 0)) Rcpp::stop("the weights `b` must not all be zero");
  return out;
}

// NULL, or a previous solution list(columns, lambda) to start from.
bool read_start(SEXP start, tilt_solution& out) {
  // False tells the caller to solve without a starting point; true means `out` holds a checked
  // one.
  if (Rf_isNull(start)) return false;
  if (TYPEOF(start) != VECSXP) Rcpp::stop("`start` must be NULL or a list");
  const Rcpp::List list(start);
  SEXP lambda = group_field(list, "lambda");
  SEXP columns = group_field(list, "columns");
  // Columns of another type make the start ignored, not an error, and its multipliers are then not
  // looked at.
  if (TYPEOF(columns) != INTSXP) return false;  // never identical to the movable columns
  // The start is read before the group, so the number of columns is not known yet and any positive
  // integer is accepted. Passing this check therefore does not show that the columns exist in the
  // group.
  out.columns = one_based(columns, static_cast<std::size_t>(INT_MAX), "the start's columns");
  out.lambda = doubles(lambda, out.columns.size(), "the start's multipliers");
  for (double v : out.lambda) {
    if (!std::isfinite(v)) Rcpp::stop("the start's multipliers must be finite");
  }
  return true;
}

double positive_number(SEXP x, const char* what) {
  const double v = Rcpp::as<double>(x);
  // The negated comparison also refuses NaN, for which v > 0 is false; the second test refuses
  // infinity.
  if (!(v > 0) || !std::isfinite(v)) Rcpp::stop("%s must be a finite positive number", what);
  return v;
}

// A numeric or logical matrix as doubles: read in place when it is double.
Rcpp::NumericMatrix numeric_matrix(SEXP x) {
  // The type is tested first because the NumericMatrix constructor would otherwise coerce other
  // storage types by itself. A double matrix shares R's memory, while an integer or logical one
  // becomes a new copy owned by the returned object.
  const int type = TYPEOF(x);
  if ((type != REALSXP && type != INTSXP && type != LGLSXP) || !Rf_isMatrix(x)) {
    Rcpp::stop("the design must be a numeric matrix");
  }
  return Rcpp::NumericMatrix(x);
}

// A numeric or logical matrix, read as doubles (`coerced` holds the copy of
// one that is not double), or a split basis.
basis_source read_summarised(SEXP x, Rcpp::NumericMatrix& coerced) {
  // The basis keeps bare pointers to its columns, so a converted copy must outlive it. That is why
  // the copy lives in the caller's `coerced`; held in a local variable here, it could be freed on
  // return and leave the pointers dangling. For a split basis `coerced` is left untouched.
  if (TYPEOF(x) == VECSXP) return read_basis(x);
  coerced = numeric_matrix(x);
  return read_basis(coerced);
}

// The inverse of one_based(): 0 and 2 go back to R as 1 and 3.
Rcpp::IntegerVector one_based_columns(const std::vector<std::size_t>& columns) {
  Rcpp::IntegerVector out(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) out[j] = static_cast<int>(columns[j] + 1);
  return out;
}

// A solver that finds no solution is reported to R as NULL, not as an error. The list has the
// integer `columns` and double `lambda` that read_start() accepts, so one call's result can be
// passed as the `start` of the next.
Rcpp::RObject solution_or_null(bool found, const tilt_solution& solution) {
  if (!found) return R_NilValue;
  return Rcpp::List::create(Rcpp::Named("columns") = one_based_columns(solution.columns),
                            Rcpp::Named("lambda") = Rcpp::wrap(solution.lambda));
}

}  // namespace

extern "C" SEXP _KELVO_rotation_matrix(SEXP d) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Declared after `result`, so it is destroyed first: closing the scope writes the random seed
  // back to R, which can allocate, and `result` must still protect the returned value at that
  // moment. The other routines that open a scope keep the same order.
  Rcpp::RNGScope rng_scope;
  const int dimension = Rcpp::as<int>(d);
  result = Rcpp::wrap(rotation_matrix(dimension));
  return result;
  END_RCPP
}

// Gathers the arguments into one fit_config and hands it to run_adaboost(). Arguments arrive by
// position, so their order here must match the R caller's, and their number must match the 24 in
// the registration table.
extern "C" SEXP _KELVO_run_adaboost(SEXP X, SEXP group_labels, SEXP n_trees, SEXP max_resol,
                                    SEXP learning_rate, SEXP split_props, SEXP train_flags,
                                    SEXP min_node_size, SEXP ignored_scalar, SEXP l2_loss,
                                    SEXP size_burnin, SEXP size_backfitting, SEXP thin,
                                    SEXP prob_moves, SEXP lambda_scale, SEXP omega_a,
                                    SEXP omega_b, SEXP prior_alpha, SEXP prior_beta,
                                    SEXP store_forest, SEXP quiet, SEXP subsample_indices,
                                    SEXP row_weights, SEXP store_draw_weights) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  fit_config config;
  set_store_draw_weights(store_draw_weights, config);
  set_row_weights(row_weights, config);
  // From here on the statements run strictly from the last argument to the first; moving one
  // changes which error a caller sees when several arguments are bad. The conversions check that a
  // value can be converted, and no ranges are tested in this routine.
  config.subsample_indices = Rcpp::as<arma::imat>(subsample_indices);
  config.quiet = Rcpp::as<bool>(quiet);
  config.store_forest = Rcpp::as<bool>(store_forest);
  config.prior_beta = Rcpp::as<double>(prior_beta);
  config.prior_alpha = Rcpp::as<double>(prior_alpha);
  config.omega_b = Rcpp::as<double>(omega_b);
  config.omega_a = Rcpp::as<double>(omega_a);
  config.lambda_scale = Rcpp::as<double>(lambda_scale);
  config.prob_moves = Rcpp::as<arma::vec>(prob_moves);
  config.thin = Rcpp::as<int>(thin);
  config.size_backfitting = Rcpp::as<int>(size_backfitting);
  config.size_burnin = Rcpp::as<int>(size_burnin);
  config.l2_loss = Rcpp::as<bool>(l2_loss);
  config.ignored_scalar = Rcpp::as<double>(ignored_scalar);
  config.min_node_size = Rcpp::as<double>(min_node_size);
  config.train_flags = Rcpp::as<arma::ivec>(train_flags);
  config.split_props = Rcpp::as<arma::vec>(split_props);
  config.learning_rate = Rcpp::as<double>(learning_rate);
  config.max_resol = Rcpp::as<int>(max_resol);
  config.n_trees = Rcpp::as<int>(n_trees);
  config.group_labels = Rcpp::as<arma::ivec>(group_labels);
  config.X = as_double_matrix(X);
  // The configuration is moved, not copied, and must not be used after this call.
  result = run_adaboost(std::move(config));
  return result;
  END_RCPP
}

// Both evaluation routines take a list of records and the points, and
// convert the points first.
template <typename Body>
SEXP evaluation_routine(Body body, SEXP records, SEXP points) {
  // Body is deduced from the function passed in, so both evaluators share this conversion and
  // error handling. It must accept the record list and the point matrix, in that order, and return
  // something an RObject can hold.
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  // A double matrix is borrowed from `points`, so the body must not keep a reference to it beyond
  // the call.
  const arma::mat point_matrix = as_double_matrix(points);
  const Rcpp::List record_list(records);  // a non-list goes through as.list
  result = body(record_list, point_matrix);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_evaluate_balance_weight_boosting(SEXP tree_list, SEXP points) {
  return evaluation_routine(evaluate_balance_weight_boosting, tree_list, points);
}

extern "C" SEXP _KELVO_evaluate_balance_weight_BART(SEXP forest_list, SEXP points) {
  return evaluation_routine(evaluate_balance_weight_BART, forest_list, points);
}

// Opens no random-number scope, since scale_by_classes() draws nothing. `columns` is passed on
// unconverted because that function takes either a data frame or a matrix. With starts 1, 2 and
// values 0, 0.5, 1, a covariate of 1.5 has one start at or below it and maps to 0.5, while 2 maps
// to 1.
extern "C" SEXP _KELVO_scale_by_classes(SEXP columns, SEXP starts, SEXP values) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const Rcpp::List value_list(values);
  const Rcpp::List start_list(starts);
  result = scale_by_classes(columns, start_list, value_list);
  return result;
  END_RCPP
}

// Gives the boosting weights for unscaled covariates. The starts and values describe the same
// mapping as in scale_by_classes(); where every cut can be moved onto the columns' own values, the
// rows are compared as they are instead of being scaled first.
extern "C" SEXP _KELVO_evaluate_boosting_by_classes(SEXP tree_list, SEXP columns, SEXP starts,
                                                    SEXP values) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const Rcpp::List value_list(values);
  const Rcpp::List start_list(starts);
  const Rcpp::List record_list(tree_list);
  result = evaluate_boosting_by_classes(record_list, columns, start_list, value_list);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_rank_scaling(SEXP X, SEXP keep_cdf) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const bool keep = Rcpp::as<bool>(keep_cdf);
  // Integer matrices are refused here, because the NumericMatrix constructor would convert them
  // without complaint. Each value is then replaced by the share of rows at or below it: 3, 1, 3, 2
  // becomes 1, 0.25, 1, 0.5. Without keep_cdf the `columns` element holds only NULLs.
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rcpp::stop("the covariates must be a double matrix");
  const Rcpp::NumericMatrix matrix(X);
  result = rank_scaling(matrix, keep);
  return result;
  END_RCPP
}

// Derives, for each column, the classes that the cuts can tell apart, in the form
// scale_by_classes() reads: one more scaled value than starts. Design values 1, 2, 3 scaled to
// 0.25, 0.5, 1 with a single cut at 0.4 give the start 2 and the scaled values 0.25 and 0.5.
extern "C" SEXP _KELVO_classes_from_rows(SEXP design, SEXP scaled, SEXP cuts) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const Rcpp::List cut_list(cuts);
  // Scaled comes first to keep the last-to-first order of checks. Both matrices share one message,
  // so the error does not tell which of them was wrong.
  for (SEXP x : {scaled, design}) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rcpp::stop("the design must be a double matrix");
  }
  const Rcpp::NumericMatrix scaled_matrix(scaled);
  const Rcpp::NumericMatrix design_matrix(design);
  result = classes_from_rows(design_matrix, scaled_matrix, cut_list);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_estimand_weights(SEXP multiplier, SEXP group, SEXP estimand, SEXP k,
                                       SEXP p1, SEXP normaliser_control,
                                       SEXP normaliser_treated) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const double treated_value = Rcpp::as<double>(normaliser_treated);
  const double control_value = Rcpp::as<double>(normaliser_control);
  const double p1_value = Rcpp::as<double>(p1);
  const double k_value = Rcpp::as<double>(k);
  const std::string estimand_value = Rcpp::as<std::string>(estimand);
  // These constructors coerce other storage types, but share R's memory when the type already
  // matches, so the vectors must be treated as read-only.
  const Rcpp::IntegerVector group_values(group);
  const Rcpp::NumericVector multiplier_values(multiplier);
  result = estimand_weights(multiplier_values, group_values, estimand_value, k_value, p1_value,
                            control_value, treated_value);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_tilt_weights(SEXP w, SEXP design, SEXP rows, SEXP columns, SEXP lower,
                                    SEXP upper, SEXP slope, SEXP intercept, SEXP normaliser,
                                    SEXP terms) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const double normaliser_value = Rcpp::as<double>(normaliser);
  const double intercept_value = Rcpp::as<double>(intercept);
  const Rcpp::NumericVector slope_values(slope);
  const Rcpp::NumericVector upper_values(upper);
  const Rcpp::NumericVector lower_values(lower);
  const Rcpp::IntegerVector column_values(columns);
  const Rcpp::IntegerVector row_values(rows);
  const Rcpp::NumericVector weights(w);
  // The design and the terms go through as raw R objects; unlike the other arguments they have not
  // been converted or checked at this point.
  result = tilt_weights(weights, design, row_values, column_values, lower_values, upper_values,
                        slope_values, intercept_value, normaliser_value, terms);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_balance_exact(SEXP group, SEXP b, SEXP columns, SEXP start,
                                     SEXP tolerance, SEXP max_iterations, SEXP max_lambda) {
  BEGIN_RCPP
  Rcpp::RObject result;
  newton_settings settings;
  settings.max_lambda = positive_number(max_lambda, "`max_lambda`");
  settings.max_iterations = Rcpp::as<int>(max_iterations);
  // NA converts to the smallest int, so this test refuses it as well.
  if (settings.max_iterations < 1) Rcpp::stop("`max_iterations` must be at least 1");
  settings.tolerance = positive_number(tolerance, "`tolerance`");
  tilt_solution previous;
  const bool has_start = read_start(start, previous);
  // Everything that does not depend on the group is read before it; the weights and `columns`
  // follow because their checks need its row and column counts.
  const group_basis z = read_group(group);
  const std::vector<double> weights = read_weights(b, z);
  std::vector<std::size_t> known;
  // These are positions among the group's selected columns, not among the columns of x.
  if (!Rf_isNull(columns)) known = one_based(columns, z.columns(), "`columns`");
  tilt_solution solution;
  // Null pointers stand for arguments that were not given. An empty integer vector is therefore
  // different from NULL: it reaches the solver as a list of no columns.
  const bool found = solve_exact_balance(z, weights, Rf_isNull(columns) ? nullptr : &known,
                                         has_start ? &previous : nullptr, settings, solution);
  result = solution_or_null(found, solution);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_balance_penalised(SEXP group, SEXP b, SEXP delta, SEXP start,
                                         SEXP max_lambda) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const double largest = positive_number(max_lambda, "`max_lambda`");
  tilt_solution previous;
  const bool has_start = read_start(start, previous);
  const group_basis z = read_group(group);
  // One penalty per selected column, in the group's order. Zero is accepted here, whereas
  // balance_closest requires its penalties to be strictly positive.
  const std::vector<double> penalties = doubles(delta, z.columns(), "the penalties `delta`");
  for (double v : penalties) {
    if (!std::isfinite(v) || v < 0) Rcpp::stop("the penalties `delta` must be finite and nonnegative");
  }
  const std::vector<double> weights = read_weights(b, z);
  tilt_solution solution;
  const bool found = solve_penalised_balance(z, weights, penalties,
                                             has_start ? &previous : nullptr, largest, solution);
  result = solution_or_null(found, solution);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_balance_closest(SEXP group, SEXP b, SEXP penalised, SEXP deltas,
                                       SEXP max_lambda) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const double largest = positive_number(max_lambda, "`max_lambda`");
  if (TYPEOF(deltas) != REALSXP) Rcpp::stop("the penalties `deltas` must be a double vector");
  // The penalties are copied in the order given, neither sorted nor stripped of duplicates, and an
  // empty vector passes the checks.
  const std::vector<double> path(REAL(deltas), REAL(deltas) + XLENGTH(deltas));
  for (double v : path) {
    if (!std::isfinite(v) || !(v > 0)) Rcpp::stop("the penalties `deltas` must be finite and positive");
  }
  const group_basis z = read_group(group);
  if (TYPEOF(penalised) != LGLSXP || static_cast<std::size_t>(XLENGTH(penalised)) != z.columns()) {
    Rcpp::stop("`penalised` must be one TRUE or FALSE per column of the group");
  }
  std::vector<bool> which(z.columns());
  for (std::size_t j = 0; j < which.size(); ++j) {
    const int v = LOGICAL(penalised)[j];
    // Without this test NA, a nonzero int, would mark the column as penalised.
    if (v == NA_LOGICAL) Rcpp::stop("`penalised` must be one TRUE or FALSE per column of the group");
    which[j] = v != 0;
  }
  const std::vector<double> weights = read_weights(b, z);
  tilt_solution solution;
  const bool found = closest_balance(z, weights, which, path, largest, solution);
  result = solution_or_null(found, solution);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_movable_columns(SEXP group, SEXP b) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const group_basis z = read_group(group);
  const std::vector<double> weights = read_weights(b, z);
  // The positions count within the group, so they can be passed directly as `columns` to the exact
  // solver or to the tilt routine.
  result = one_based_columns(movable_columns(z, weights));
  return result;
  END_RCPP
}

// Applies given multipliers without solving for them, so the two elements of a solver's result can
// be passed back here with the same group and weights. Unlike a start, `columns` must be an
// integer vector within the group's range; anything else stops.
extern "C" SEXP _KELVO_tilt(SEXP group, SEXP b, SEXP columns, SEXP lambda) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const group_basis z = read_group(group);
  tilt_solution solution;
  solution.columns = one_based(columns, z.columns(), "`columns`");
  solution.lambda = doubles(lambda, solution.columns.size(), "the multipliers `lambda`");
  for (double v : solution.lambda) {
    if (!std::isfinite(v)) Rcpp::stop("the multipliers `lambda` must be finite");
  }
  const std::vector<double> weights = read_weights(b, z);
  std::vector<double> tilted, means;
  // Both output vectors are filled by this one call and copied to R below.
  tilted_means(z, weights, solution, tilted, means);
  result = Rcpp::List::create(Rcpp::Named("weights") = Rcpp::wrap(tilted),
                              Rcpp::Named("means") = Rcpp::wrap(means));
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_column_summaries(SEXP x) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Declared before the basis is read because it may own the memory the basis points into. Names
  // are taken from x itself, so they do not depend on whether a copy was made.
  Rcpp::NumericMatrix coerced;
  const column_summaries summaries = summarise_columns(read_summarised(x, coerced));
  result = Rcpp::List::create(Rcpp::Named("mean") = named_by_columns(summaries.mean, x),
                              Rcpp::Named("sd") = named_by_columns(summaries.sd, x),
                              Rcpp::Named("min") = named_by_columns(summaries.min, x),
                              Rcpp::Named("max") = named_by_columns(summaries.max, x));
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_column_means(SEXP x, SEXP rows) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::NumericMatrix coerced;
  const basis_source basis = read_summarised(x, coerced);
  // Positions are checked against the rows of the whole basis, since no group selection is
  // involved here.
  const std::vector<std::size_t> row_values = one_based(rows, basis.rows(), "the rows");
  result = named_by_columns(column_means(basis, row_values), x);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_column_variances(SEXP x, SEXP rows) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Takes plain matrices only: a split basis is a list and is refused by the type check. `matrix`
  // must stay alive through the computation, as it may own the converted values. The result
  // carries no column names.
  const Rcpp::NumericMatrix matrix = numeric_matrix(x);
  const std::vector<std::size_t> row_values =
      one_based(rows, static_cast<std::size_t>(matrix.nrow()), "the rows");
  result = Rcpp::wrap(column_variances(matrix.begin(), static_cast<std::size_t>(matrix.nrow()),
                                       static_cast<std::size_t>(matrix.ncol()), row_values));
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_weighted_column_means(SEXP x, SEXP w, SEXP rows) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Read directly as a basis, so an integer or logical matrix is refused here, while the
  // unweighted means accept one.
  const basis_source basis = read_basis(x);
  // The weights cover every row of x, including rows that `rows` leaves out, so they are not in
  // the order of `rows`.
  const std::vector<double> weights = doubles(w, basis.rows(), "the weights `w`");
  const std::vector<std::size_t> row_values = one_based(rows, basis.rows(), "the rows");
  result = named_by_columns(weighted_column_means(basis, weights, row_values), x);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_describe_columns(SEXP x) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const Rcpp::NumericMatrix matrix = numeric_matrix(x);
  const column_facts facts = describe_columns(matrix.begin(),
                                              static_cast<std::size_t>(matrix.nrow()),
                                              static_cast<std::size_t>(matrix.ncol()));
  // Built as a logical vector explicitly, so that R receives TRUE and FALSE whatever type the
  // flags are stored in.
  Rcpp::LogicalVector binary(facts.binary.begin(), facts.binary.end());
  result = Rcpp::List::create(Rcpp::Named("binary") = binary,
                              Rcpp::Named("largest") = Rcpp::wrap(facts.largest));
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_balance_basis(SEXP design, SEXP terms, SEXP names) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Checked before the conversion because the CharacterVector constructor would turn other types
  // into strings. Only the names are checked here; the design and the terms are passed on as they
  // came.
  if (TYPEOF(names) != STRSXP) Rcpp::stop("the basis's names must be a character vector");
  const Rcpp::CharacterVector name_values(names);
  result = balance_basis(design, terms, name_values);
  return result;
  END_RCPP
}

// R calls each routine with its registered number of arguments. The detour
// through void (*)() is the documented way to cast function pointers quietly.
template <typename Function>
DL_FUNC routine(Function* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

// Each count must equal the number of SEXP parameters of its function, as R uses it to choose how
// to call the pointer; a wrong count would call the function with the wrong arguments. A new
// routine needs a row here before R can find it, and the row of nulls must stay last because it
// marks the end of the table.
static const R_CallMethodDef call_routines[] = {
    {"_KELVO_rotation_matrix", routine(&_KELVO_rotation_matrix), 1},
    {"_KELVO_run_adaboost", routine(&_KELVO_run_adaboost), 24},
    {"_KELVO_evaluate_balance_weight_boosting", routine(&_KELVO_evaluate_balance_weight_boosting), 2},
    {"_KELVO_evaluate_balance_weight_BART", routine(&_KELVO_evaluate_balance_weight_BART), 2},
    {"_KELVO_scale_by_classes", routine(&_KELVO_scale_by_classes), 3},
    {"_KELVO_estimand_weights", routine(&_KELVO_estimand_weights), 7},
    {"_KELVO_tilt_weights", routine(&_KELVO_tilt_weights), 10},
    {"_KELVO_rank_scaling", routine(&_KELVO_rank_scaling), 2},
    {"_KELVO_classes_from_rows", routine(&_KELVO_classes_from_rows), 3},
    {"_KELVO_evaluate_boosting_by_classes", routine(&_KELVO_evaluate_boosting_by_classes), 4},
    {"_KELVO_balance_exact", routine(&_KELVO_balance_exact), 7},
    {"_KELVO_balance_penalised", routine(&_KELVO_balance_penalised), 5},
    {"_KELVO_balance_closest", routine(&_KELVO_balance_closest), 5},
    {"_KELVO_movable_columns", routine(&_KELVO_movable_columns), 2},
    {"_KELVO_tilt", routine(&_KELVO_tilt), 4},
    {"_KELVO_column_summaries", routine(&_KELVO_column_summaries), 1},
    {"_KELVO_column_means", routine(&_KELVO_column_means), 2},
    {"_KELVO_column_variances", routine(&_KELVO_column_variances), 2},
    {"_KELVO_describe_columns", routine(&_KELVO_describe_columns), 1},
    {"_KELVO_weighted_column_means", routine(&_KELVO_weighted_column_means), 3},
    {"_KELVO_balance_basis", routine(&_KELVO_balance_basis), 3},
    {nullptr, nullptr, 0}};

// R runs this when it loads the library and finds it by name, so the part after R_init_ must match
// the library's name.
extern "C" void R_init_KELVO(DllInfo* dll) {
  // The null tables are those for .C, .Fortran and .External, which have no routines here.
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  // Turns off lookup of unregistered symbols, leaving the table above as the only way to reach a
  // routine by name.
  R_useDynamicSymbols(dll, FALSE);
}
