// The module's boundary with R: the four .Call routines, the helpers that
// scale covariates and tilt weights, and their registration.
// Each wrapper opens R's random-number scope, converts its arguments from the
// last to the first (so that among several bad arguments the error names the
// one with the highest position), runs the body and lets Rcpp turn any
// escaping exception into an R error.
#include <R_ext/Rdynload.h>

#include "evaluation.h"
#include "model.h"
#include "scaling.h"
#include "weights.h"
#include "utilities.h"

namespace {

// A double matrix is only read, so it is used in place instead of copied;
// other storage types are converted (and coerced) as usual.
arma::mat as_double_matrix(SEXP x) {
  if (TYPEOF(x) != REALSXP) return Rcpp::as<arma::mat>(x);
  Rcpp::Shield<SEXP> dims(Rf_getAttrib(x, R_DimSymbol));
  if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
  const arma::uword rows = INTEGER(dims)[0], cols = INTEGER(dims)[1];
  if ((rows > 0xFFFF || cols > 0xFFFF) &&
      static_cast<double>(rows) * static_cast<double>(cols) > 4294967295.0) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
  return arma::mat(REAL(x), rows, cols, /*copy_aux_mem=*/false, /*strict=*/true);
}

// NULL leaves every row counting once; otherwise any numeric vector, whose
// values the model checks.
void set_row_weights(SEXP row_weights, fit_config& config) {
  if (Rf_isNull(row_weights)) return;
  if ((TYPEOF(row_weights) != REALSXP && TYPEOF(row_weights) != INTSXP) ||
      Rf_isFactor(row_weights)) {
    Rcpp::stop("row_weights must be NULL or a numeric vector");
  }
  config.row_weights = Rcpp::as<arma::vec>(row_weights);
  config.has_row_weights = true;
}

}  // namespace

extern "C" SEXP _KELVO_rotation_matrix(SEXP d) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int dimension = Rcpp::as<int>(d);
  result = Rcpp::wrap(rotation_matrix(dimension));
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_run_adaboost(SEXP X, SEXP group_labels, SEXP n_trees, SEXP max_resol,
                                    SEXP learning_rate, SEXP split_props, SEXP train_flags,
                                    SEXP min_node_size, SEXP ignored_scalar, SEXP l2_loss,
                                    SEXP size_burnin, SEXP size_backfitting, SEXP thin,
                                    SEXP prob_moves, SEXP lambda_scale, SEXP omega_a,
                                    SEXP omega_b, SEXP prior_alpha, SEXP prior_beta,
                                    SEXP store_forest, SEXP quiet, SEXP subsample_indices,
                                    SEXP row_weights) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  fit_config config;
  set_row_weights(row_weights, config);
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
  result = run_adaboost(std::move(config));
  return result;
  END_RCPP
}

// Both evaluation routines take a list of records and the points, and
// convert the points first.
template <typename Body>
SEXP evaluation_routine(Body body, SEXP records, SEXP points) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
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

extern "C" SEXP _KELVO_scale_by_classes(SEXP columns, SEXP starts, SEXP values) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const Rcpp::List value_list(values);
  const Rcpp::List start_list(starts);
  result = scale_by_classes(columns, start_list, value_list);
  return result;
  END_RCPP
}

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
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rcpp::stop("the covariates must be a double matrix");
  const Rcpp::NumericMatrix matrix(X);
  result = rank_scaling(matrix, keep);
  return result;
  END_RCPP
}

extern "C" SEXP _KELVO_classes_from_rows(SEXP design, SEXP scaled, SEXP cuts) {
  BEGIN_RCPP
  Rcpp::RObject result;
  const Rcpp::List cut_list(cuts);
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
  result = tilt_weights(weights, design, row_values, column_values, lower_values, upper_values,
                        slope_values, intercept_value, normaliser_value, terms);
  return result;
  END_RCPP
}

// R calls each routine with its registered number of arguments. The detour
// through void (*)() is the documented way to cast function pointers quietly.
template <typename Function>
DL_FUNC routine(Function* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

static const R_CallMethodDef call_routines[] = {
    {"_KELVO_rotation_matrix", routine(&_KELVO_rotation_matrix), 1},
    {"_KELVO_run_adaboost", routine(&_KELVO_run_adaboost), 23},
    {"_KELVO_evaluate_balance_weight_boosting", routine(&_KELVO_evaluate_balance_weight_boosting), 2},
    {"_KELVO_evaluate_balance_weight_BART", routine(&_KELVO_evaluate_balance_weight_BART), 2},
    {"_KELVO_scale_by_classes", routine(&_KELVO_scale_by_classes), 3},
    {"_KELVO_estimand_weights", routine(&_KELVO_estimand_weights), 7},
    {"_KELVO_tilt_weights", routine(&_KELVO_tilt_weights), 10},
    {"_KELVO_rank_scaling", routine(&_KELVO_rank_scaling), 2},
    {"_KELVO_classes_from_rows", routine(&_KELVO_classes_from_rows), 3},
    {"_KELVO_evaluate_boosting_by_classes", routine(&_KELVO_evaluate_boosting_by_classes), 4},
    {nullptr, nullptr, 0}};

extern "C" void R_init_KELVO(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
