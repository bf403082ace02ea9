// The fit driver, the model's set-up with its data checks, and node creation.
#include "model.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

bool valid_move_probabilities(const arma::vec& prob_moves) {
  if (prob_moves.n_elem != 3) return false;
  for (arma::uword i = 0; i < 3; ++i) {
    if (!(std::abs(prob_moves[i]) <= std::numeric_limits<double>::max())) return false;
  }
  for (arma::uword i = 0; i < 3; ++i) {
    if (!(prob_moves[i] > 0.0)) return false;
  }
  const double sum = prob_moves[0] + prob_moves[1] + prob_moves[2];
  return std::abs(sum - 1.0) <= 1e-12;
}

void check_sampler_arguments(const fit_config& cfg) {
  // R's integer NA is the most negative int, so each test below rejects it too.
  if (cfg.thin <= 0) Rcpp::stop("thin must be a positive integer");
  if (cfg.size_burnin < 0) Rcpp::stop("size_burnin must be a nonnegative integer");
  if (cfg.size_backfitting < 0) Rcpp::stop("size_backfitting must be a nonnegative integer");
  if (cfg.size_backfitting > 0 && !valid_move_probabilities(cfg.prob_moves)) {
    Rcpp::stop("prob_moves must contain three finite positive probabilities summing to one");
  }
  if (cfg.size_backfitting > 0 && cfg.max_resol != 0) {
    Rcpp::stop("BART requires max_resol = 0 so every initial tree is unsplit");
  }
  // The sampler's likelihood counts rows (its gamma shape is 2 min(N0, N1)):
  // weighted, it would be a pseudo-posterior whose spread follows the scale of
  // the weights, so its draws would not measure the uncertainty of the fit.
  if (cfg.size_backfitting > 0 && cfg.has_row_weights) {
    Rcpp::stop("row_weights cannot be used with the sampler; size_backfitting must be 0");
  }
}

// The sampler's prior parameters. The driver checks them only once the data
// set-up has passed, so every earlier message keeps its precedence.
struct prior_parameters {
  double lambda_scale, omega_a, omega_b, prior_alpha, prior_beta;
};

bool finite_positive(double x) {
  return x > 0.0 && x <= std::numeric_limits<double>::max();  // NaN fails both
}

// The tree prior's log term at depth d, log[a (1 - a (d+2)^-b)^2 / ((d+1)^b - a)],
// and its negative are finite at every depth d >= 0 exactly when 0 < a < 1 and
// 0 <= b < inf: a <= 0 or a >= 1 breaks it at the root, b < 0 at the depth
// where (d+1)^b falls below a, and an infinite b at depth 1.
void check_prior_parameters(const prior_parameters& p) {
  if (!finite_positive(p.lambda_scale)) Rcpp::stop("lambda_scale must be a finite positive number");
  if (!finite_positive(p.omega_a)) Rcpp::stop("omega_a must be a finite positive number");
  if (!finite_positive(p.omega_b)) Rcpp::stop("omega_b must be a finite positive number");
  if (!(p.prior_alpha > 0.0 && p.prior_alpha < 1.0)) {
    Rcpp::stop("prior_alpha must be a number strictly between 0 and 1");
  }
  if (!(p.prior_beta >= 0.0 && p.prior_beta <= std::numeric_limits<double>::max())) {
    Rcpp::stop("prior_beta must be a finite nonnegative number");
  }
}

}  // namespace

Rcpp::List run_adaboost(fit_config config) {
  check_sampler_arguments(config);
  const bool run_sampler = config.size_backfitting > 0;
  const prior_parameters prior = {config.lambda_scale, config.omega_a, config.omega_b,
                                  config.prior_alpha, config.prior_beta};
  class_balancePM model(std::move(config));
  if (run_sampler) check_prior_parameters(prior);
  model.do_boosting();
  model.check_boosting_results();
  if (run_sampler) {
    model.backfitting();
    model.check_sampler_results();
  }
  return model.output();
}

// The checks above cannot foresee overflow: how far the weights move depends on
// the data and on how many trees and draws act on them, so the results are
// checked instead, and a result that is not finite is refused, never returned.
void class_balancePM::check_boosting_results() const {
  if (!boosting_weights.is_finite() || !std::isfinite(c) || !loss_curve.is_finite() ||
      !records_finite) {
    Rcpp::stop("learning_rate gives boosting weights that are not finite numbers; "
               "use a smaller positive learning_rate");
  }
}

void class_balancePM::check_sampler_results() const {
  if (!draws_finite || !omega_store.is_finite() || !lambda_store.is_finite() ||
      !records_finite) {
    Rcpp::stop("the sampler's draws are not finite numbers; lambda_scale, omega_a or omega_b "
               "is too extreme for these data");
  }
}

class_balancePM::class_balancePM(fit_config config) : cfg(std::move(config)) {
  init();
}

void class_balancePM::init() {
  n_obs = static_cast<int>(cfg.X.n_rows);
  n_dims = static_cast<int>(cfg.X.n_cols);
  if (cfg.group_labels.n_elem != cfg.X.n_rows) {
    Rcpp::stop("group_labels must have one value per data row");
  }
  if (n_obs == 0) Rcpp::stop("group_labels must contain both groups");
  int n_ones = 0;
  for (int i = 0; i < n_obs; ++i) {
    const int label = cfg.group_labels[i];
    if (label != 0 && label != 1) Rcpp::stop("group_labels must contain only 0 and 1");
    n_ones += label;
  }
  if (n_ones == 0 || n_ones == n_obs) Rcpp::stop("group_labels must contain both groups");

  // The bin count must fit an int; no real vector comes near this.
  if (cfg.split_props.n_elem >= 0x7FFFFFFFu) Rcpp::stop("split_props is too long");
  n_split_props = static_cast<int>(cfg.split_props.n_elem);
  n_bins = n_split_props + 1;
  group_counts[0] = n_obs - n_ones;
  group_counts[1] = n_ones;
  weights_group1.zeros(n_obs);
  weights_group0.zeros(n_obs);
  residuals.zeros(n_obs);
  if (cfg.has_row_weights) check_row_weights();

  std::vector<arma::uword> train, test;
  for (arma::uword i = 0; i < cfg.train_flags.n_elem; ++i) {
    if (cfg.train_flags[i] == 1) train.push_back(i);
    if (cfg.train_flags[i] == 0) test.push_back(i);
  }
  train_indices = arma::uvec(train);
  test_indices = arma::uvec(test);
  // Counts rows flagged 1; flags other than 0 and 1 are rejected further down.
  n_train = static_cast<int>(train.size());

  for (int i = 0; i < n_obs; ++i) {
    const bool training = cfg.train_flags(i) != 0;  // checked: flags may be too short
    if (in_group1(i)) {
      (training ? n1_train : n1_test) += 1;
      (training ? mass1_train : mass1_test) += row_mass(i);
    } else {
      (training ? n0_train : n0_test) += 1;
      (training ? mass0_train : mass0_test) += row_mass(i);
    }
  }

  has_subsamples = cfg.subsample_indices.n_elem > 0;
  if (has_subsamples) check_subsamples();
  check_supported_input();

  loss_curve.zeros(cfg.n_trees);
  c = 1.0;
}

// Row weights are read for every row, so they are checked before anything
// reads them. Their total bounds every mass the fit forms.
void class_balancePM::check_row_weights() const {
  const arma::vec& s = cfg.row_weights;
  if (s.n_elem != cfg.X.n_rows) Rcpp::stop("row_weights must have one value per data row");
  double total = 0.0;
  for (arma::uword i = 0; i < s.n_elem; ++i) {
    if (!(s[i] >= 0.0 && s[i] <= std::numeric_limits<double>::max())) {
      Rcpp::stop("row_weights must be finite nonnegative numbers");
    }
    total += s[i];
  }
  if (!(total <= std::numeric_limits<double>::max())) {
    Rcpp::stop("row_weights must have a finite sum");
  }
}

void class_balancePM::check_subsamples() {
  if (static_cast<long long>(cfg.subsample_indices.n_cols) != cfg.n_trees) {
    Rcpp::stop("subsample_indices must have one column per tree");
  }
  for (arma::uword j = 0; j < cfg.subsample_indices.n_cols; ++j) {
    const arma::ivec sorted = arma::sort(cfg.subsample_indices.col(j));
    bool has_group[2] = {false, false}, has_mass[2] = {false, false};
    for (arma::uword i = 0; i < sorted.n_elem; ++i) {
      const int v = sorted[i];
      if (v < 0 || v >= n_obs || cfg.train_flags[v] != 1) {
        Rcpp::stop("subsample_indices must index training observations");
      }
      if (i > 0 && v == sorted[i - 1]) {
        Rcpp::stop("subsample_indices must not repeat an observation within a tree");
      }
      has_group[in_group1(v) ? 1 : 0] = true;
      if (row_mass(v) > 0.0) has_mass[in_group1(v) ? 1 : 0] = true;
    }
    if (!has_group[0] || !has_group[1]) Rcpp::stop("each subsample must contain both groups");
    // A group whose rows all weigh 0 is absent from the tree, as above.
    if (!has_mass[0] || !has_mass[1]) {
      Rcpp::stop("row_weights must be positive on some row of each group in every subsample");
    }
  }
}

// Input the stages cannot handle soundly: inconsistent training flags, a
// negative tree count, and training rows from one group only (the boosting
// loop divides by both groups' training counts).
void class_balancePM::check_supported_input() {
  bool flags_ok = cfg.train_flags.n_elem == cfg.X.n_rows;
  for (arma::uword i = 0; flags_ok && i < cfg.train_flags.n_elem; ++i) {
    flags_ok = cfg.train_flags[i] == 0 || cfg.train_flags[i] == 1;
  }
  if (!flags_ok) Rcpp::stop("train_flags must hold one 0 or 1 per data row");
  if (cfg.n_trees < 0) Rcpp::stop("n_trees must be a nonnegative integer");
  if (!has_subsamples && (n0_train == 0 || n1_train == 0)) {
    Rcpp::stop("training rows must contain both groups");
  }
  // The renormalisation divides by both groups' training masses.
  if (cfg.has_row_weights && !(mass0_train > 0.0 && mass1_train > 0.0)) {
    Rcpp::stop("row_weights must be positive on some training row of each group");
  }
}

std::unique_ptr<Node> class_balancePM::get_root_node() const {
  std::unique_ptr<Node> root(new Node());
  root->lower.zeros(n_dims);
  root->upper.ones(n_dims);
  if (static_cast<std::size_t>(subsample_size) > current_subsample.size()) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  root->indices.assign(current_subsample.begin(), current_subsample.begin() + subsample_size);
  return root;
}

std::unique_ptr<Node> class_balancePM::get_new_node(Node& parent, bool is_left, int dim,
                                                    double prop) const {
  parent.split_dim = dim;
  parent.split_prop = prop;
  const arma::uword d = static_cast<arma::uword>(dim);
  if (d >= parent.lower.n_elem || d >= parent.upper.n_elem) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  // The evaluation side rebuilds cuts with this very expression, in this order.
  parent.split_loc = (parent.upper[d] - parent.lower[d]) * prop + parent.lower[d];

  std::unique_ptr<Node> child(new Node());
  child->depth = parent.depth + 1;
  child->lower = parent.lower;
  child->upper = parent.upper;
  child->id = child_id(parent.id, is_left);
  if (is_left) {
    child->upper[d] = parent.split_loc;
  } else {
    child->lower[d] = parent.split_loc;
  }
  child->parent = &parent;
  return child;
}

void class_balancePM::add_children(Node& node, int dim, double prop) const {
  node.left = get_new_node(node, true, dim, prop);
  node.right = get_new_node(node, false, dim, prop);
}
