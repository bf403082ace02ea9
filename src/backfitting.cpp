// The backfitting sampler: sweeps over the boosted trees with GROW, PRUNE and
// CHANGE moves, redrawn leaf factors and a redrawn rate `omega`. Every variate
// comes from R's generator in a fixed order, so fits follow R's seed.
#include <algorithm>
#include <cmath>

#include "model.h"
#include "utilities.h"

namespace {

// Michael, Schucany and Haas: one normal, then one uniform.
double rinversegauss_single(double mu, double lambda) {
  const double z = ::Rf_rnorm(0.0, 1.0);
  const double y = z * z;
  const double s = std::pow(4 * mu * lambda * y + y * y * mu * mu, 0.5);
  const double x = y * mu * mu / (2 * lambda) + mu - (mu / (2 * lambda)) * s;
  const double u = ::Rf_runif(0.0, 1.0);
  if (mu / (mu + x) > u) return x;
  return mu * mu / x;
}

// Log of the tree prior's ratio for splitting a leaf at depth d.
double log_grow_prior_ratio(double alpha, double beta, int depth) {
  const double d = depth;
  const double stays = 1 - alpha * std::pow(d + 2, -beta);
  return std::log(alpha * (stays * stays) / (std::pow(d + 1, beta) - alpha));
}

double log_prune_prior_ratio(double alpha, double beta, int depth) {
  const double d = depth;
  const double stays = 1 - alpha * std::pow(d + 2, -beta);
  return std::log((std::pow(d + 1, beta) - alpha) / ((stays * stays) * alpha));
}

std::vector<std::int32_t> merged_rows(const Node& node) {
  std::vector<std::int32_t> rows(node.left->indices);
  rows.insert(rows.end(), node.right->indices.begin(), node.right->indices.end());
  return rows;
}

}  // namespace

void class_balancePM::backfitting() {
  start_backfitting();
  const long long first_draw = -static_cast<long long>(cfg.size_burnin);
  for (long long w = first_draw; w < cfg.size_backfitting; ++w) {
    for (int s = 0; s < cfg.thin; ++s) {
      const bool keep = w >= 0 && s == cfg.thin - 1;
      Rcpp::List draw_forest;
      Rcpp::List* recording = (keep && cfg.store_forest) ? &draw_forest : nullptr;
      for (int t = 0; t < n_trees_kept; ++t) tree_step(t, recording);
      update_omega();
      if (keep) store_draw(static_cast<int>(w), recording);
    }
  }
  forest.clear();
}

void class_balancePM::start_backfitting() {
  if (!cfg.quiet) Rcpp::Rcout << "backfitting in progress..." << std::endl;
  min_group_count = std::min(group_counts[0], group_counts[1]);
  group_ratios[0] = static_cast<double>(min_group_count) / group_counts[0];
  group_ratios[1] = static_cast<double>(min_group_count) / group_counts[1];
  prob_grow = cfg.prob_moves[0];
  prob_prune = cfg.prob_moves[1];
  balance_weight_BART_data.zeros(n_obs, cfg.size_backfitting);
  omega_store.zeros(cfg.size_backfitting);
  lambda_store.zeros(cfg.size_backfitting);
  weights_group1 = boosting_weights;
  for (int j = 0; j < n_obs; ++j) weights_group0[j] = 1 / boosting_weights[j];
  mu = 1.0;
  lambda = n_trees_kept * cfg.lambda_scale;
  lambda_store.fill(lambda);
  omega = 0.5;
}

void class_balancePM::tree_step(int t, Rcpp::List* draw_forest) {
  tree_index = t;
  tree_parity = t % 2;
  Node& root = *forest[t];
  remove_tree_factors(root);

  std::vector<Node*> leaves, prunable;
  root.collect_leaf_nodes(leaves);
  root.collect_SecGI_nodes(prunable);
  n_leaf_nodes = static_cast<int>(leaves.size());
  n_SecGI_nodes = static_cast<int>(prunable.size());

  const double u = ::Rf_runif(0.0, 1.0);
  if (u < prob_grow) {
    GROW(*leaves[random_number(n_leaf_nodes)]);
  } else if (u < prob_grow + prob_prune) {
    if (n_SecGI_nodes > 0) PRUNE(*prunable[random_number(n_SecGI_nodes)]);
  } else if (n_SecGI_nodes > 0) {
    CHANGE(*prunable[random_number(n_SecGI_nodes)]);
  }

  leaves.clear();
  root.collect_leaf_nodes(leaves);
  for (Node* leaf : leaves) update_beta(*leaf);
  if (draw_forest) append_tree_record(root, *draw_forest);
}

// Divides the tree's leaf factors out of every row's weights. Every row sits
// in exactly one leaf list, so walking the lists touches each row once, as a
// descent per row would, with the same arithmetic. Each leaf's weight sums
// are taken on the way: its rows keep these weights until its factor is
// redrawn, so the move and the redraw can use them as they stand.
void class_balancePM::remove_tree_factors(Node& root) {
  std::vector<Node*> leaves;
  root.collect_leaf_nodes(leaves);
  const int* labels = cfg.group_labels.memptr();
  for (Node* leaf : leaves) {
    const double F = std::pow(leaf->beta, 0.5);
    double sum1 = 0.0, sum0 = 0.0;
    for (const std::int32_t row : leaf->indices) {
      const double w1 = weights_group1[row] / F;
      const double w0 = weights_group0[row] * F;
      weights_group1[row] = w1;
      weights_group0[row] = w0;
      const bool group1 = labels[row] != 0;
      sum1 += value_or_zero(w1, group1);
      sum0 += value_or_zero(w0, !group1);
    }
    leaf->weight_sum1 = sum1;
    leaf->weight_sum0 = sum0;
  }
}

void class_balancePM::store_draw(int k, const Rcpp::List* draw_forest) {
  balance_weight_BART_data.col(k) = weights_group1;
  omega_store[k] = omega;
  lambda_store[k] = lambda;
  if (draw_forest) forest_list.push_back(*draw_forest);
  if (!cfg.quiet) print_progress_backfitting(k);
}

void class_balancePM::print_progress_backfitting(int k) {
  const double n = cfg.size_backfitting;
  if (k == 0) {
    Rcpp::Rcout << "0%" << "|--------------------------------------------------|" << "100%"
                << "\n" << "   ";
  }
  const int a = static_cast<int>(std::ceil(k * 50.0 / n));
  const int b = static_cast<int>(std::ceil((k + 1.0) * 50.0 / n));
  for (int i = a; i < b; ++i) Rcpp::Rcout << "*";
  if (k == cfg.size_backfitting - 1) Rcpp::Rcout << "  " << "\n";
  Rcpp::Rcout.flush();
}

bool class_balancePM::accept(double log_ratio) const {
  const double u = ::Rf_runif(0.0, 1.0);
  return log_ratio > std::log(u);  // NaN rejects, +Inf accepts
}

// Draws a split rule (coordinate, then fraction) for `node` and builds the
// two children it would have; `get_new_node` writes the rule onto `node`.
void class_balancePM::propose_split(Node& node, std::unique_ptr<Node>& new_left,
                                    std::unique_ptr<Node>& new_right) {
  const int dim = random_number(n_dims);
  const double prop = ::Rf_runif(1e-100, 1.0);
  new_left = get_new_node(node, true, dim, prop);
  new_right = get_new_node(node, false, dim, prop);
}

void class_balancePM::assign_rows(const std::vector<std::int32_t>& rows, Node& node,
                                  Node& new_left, Node& new_right) const {
  const int dim = node.split_dim;
  const double cut = node.split_loc;
  std::vector<unsigned char> goes_left(rows.size());
  std::size_t n_left = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    goes_left[j] = cut > coordinate(rows[j], dim);
    n_left += goes_left[j];
  }
  // Each row is written to both lists and only the list it belongs to moves
  // on, which avoids a branch on the random side; one spare slot per list
  // takes the write that does not count.
  std::vector<std::int32_t>& left = new_left.indices;
  std::vector<std::int32_t>& right = new_right.indices;
  left.resize(n_left + 1);
  right.resize(rows.size() - n_left + 1);
  std::size_t at_left = 0, at_right = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    left[at_left] = rows[j];
    right[at_right] = rows[j];
    at_left += goes_left[j];
    at_right += 1 - goes_left[j];
  }
  left.pop_back();
  right.pop_back();
}

void class_balancePM::GROW(Node& leaf) {
  const bool flag = root_or_has_nieces(leaf);
  const double ml_parent = compute_log_ML(leaf);
  propose_split(leaf, leaf.left, leaf.right);
  assign_rows(leaf.indices, leaf, *leaf.left, *leaf.right);
  refresh_sums(*leaf.left);
  refresh_sums(*leaf.right);
  const double ml_left = compute_log_ML(*leaf.left);
  const double ml_right = compute_log_ML(*leaf.right);

  const double proposal = flag ? static_cast<double>(n_leaf_nodes) / (n_SecGI_nodes + 1)
                               : static_cast<double>(n_leaf_nodes) / n_SecGI_nodes;
  const double L = log_grow_prior_ratio(cfg.prior_alpha, cfg.prior_beta, leaf.depth) +
                   std::log(proposal) + (std::log(prob_prune) - std::log(prob_grow)) +
                   (ml_left + ml_right - ml_parent);
  if (accept(L)) {
    release_indices(leaf);
  } else {
    // The rejected rule stays in the leaf's split fields; nothing reads them.
    leaf.left.reset();
    leaf.right.reset();
  }
}

void class_balancePM::PRUNE(Node& node) {
  node.indices = merged_rows(node);
  refresh_sums(node);
  const double ml_parent = compute_log_ML(node);
  const double ml_left = compute_log_ML(*node.left);
  const double ml_right = compute_log_ML(*node.right);
  const double L = log_prune_prior_ratio(cfg.prior_alpha, cfg.prior_beta, node.depth) +
                   std::log(static_cast<double>(n_SecGI_nodes) / (n_leaf_nodes - 1)) +
                   (std::log(prob_grow) - std::log(prob_prune)) +
                   (ml_parent - ml_left - ml_right);
  if (accept(L)) {
    node.left.reset();
    node.right.reset();
  } else {
    release_indices(node);
  }
}

void class_balancePM::CHANGE(Node& node) {
  const std::vector<std::int32_t> rows = merged_rows(node);
  if (rows.empty()) return;
  const double ml_old_left = compute_log_ML(*node.left);
  const double ml_old_right = compute_log_ML(*node.right);
  const int old_dim = node.split_dim;
  const double old_prop = node.split_prop, old_loc = node.split_loc;

  std::unique_ptr<Node> new_left, new_right;
  propose_split(node, new_left, new_right);
  assign_rows(rows, node, *new_left, *new_right);
  refresh_sums(*new_left);
  refresh_sums(*new_right);
  const double L = (compute_log_ML(*new_left) + compute_log_ML(*new_right)) -
                   (ml_old_left + ml_old_right);
  if (accept(L)) {
    node.left = std::move(new_left);
    node.right = std::move(new_right);
  } else {
    node.split_dim = old_dim;
    node.split_prop = old_prop;
    node.split_loc = old_loc;
  }
}

void class_balancePM::refresh_sums(Node& node) const {
  sum_group_weights(node.indices, node.indices.size(), node.weight_sum1, node.weight_sum0);
}

void class_balancePM::conditional_parameters(const Node& node, double& A, double& B,
                                             double& M) const {
  const double S1 = node.weight_sum1, S0 = node.weight_sum0;
  const double a1 = 2 * group_ratios[1] * omega * S1;
  const double a0 = 2 * group_ratios[0] * omega * S0;
  const double e = lambda / (mu * mu);
  if (tree_parity == 0) {
    B = a0 + lambda;
    A = a1 + e;
  } else {
    B = a1 + lambda;
    A = a0 + e;
  }
  M = std::pow(B / A, 0.5);
}

double class_balancePM::compute_log_ML(const Node& node) const {
  if (node.indices.empty()) return 0.0;
  double A, B, M;
  conditional_parameters(node, A, B, M);
  return 0.5 * (std::log(lambda) - std::log(B)) + lambda / mu - B / M;
}

void class_balancePM::update_beta(Node& leaf) {
  if (leaf.indices.empty()) {
    double x = rinversegauss_single(mu, lambda);
    if (tree_parity == 1) x = 1 / x;
    leaf.beta = x * x;
    return;
  }
  double A, B, M;
  conditional_parameters(leaf, A, B, M);
  const double y = rinversegauss_single(M, B);
  const double x = tree_parity == 0 ? y : 1 / y;
  leaf.beta = x * x;
  for (const std::int32_t row : leaf.indices) {
    weights_group1[row] = weights_group1[row] * x;
    weights_group0[row] = weights_group0[row] / x;
  }
}

void class_balancePM::update_omega() {
  double rate = cfg.omega_b;
  for (int i = 0; i < n_obs; ++i) {
    const bool group1 = in_group1(i);
    const double term1 = value_or_zero(weights_group1[i] * group_ratios[1], group1);
    const double term0 = value_or_zero(weights_group0[i] * group_ratios[0], !group1);
    rate += term1 + term0;  // one of the two is +0.0, so this adds the row's term exactly
  }
  const double shape = 2 * min_group_count + cfg.omega_a;
  omega = ::Rf_rgamma(shape, 1 / rate);
}
