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

// Sum of weights[r] over rows [begin, end) of `rows`, in order, continuing from `sum`.
double continue_sum(double sum, const double* weights, const std::int32_t* rows,
                    std::int32_t begin, std::int32_t end) {
  for (std::int32_t j = begin; j < end; ++j) sum += weights[rows[j]];
  return sum;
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
  tree_rows.clear();
}

void class_balancePM::start_backfitting() {
  if (!cfg.quiet) Rcpp::Rcout << "backfitting in progress..." << std::endl;
  min_group_count = std::min(group_counts[0], group_counts[1]);
  group_ratios[0] = static_cast<double>(min_group_count) / group_counts[0];
  group_ratios[1] = static_cast<double>(min_group_count) / group_counts[1];
  prob_grow = cfg.prob_moves[0];
  prob_prune = cfg.prob_moves[1];
  balance_weight_BART_data.zeros(n_obs, cfg.store_draw_weights ? cfg.size_backfitting : 0);
  omega_store.zeros(cfg.size_backfitting);
  lambda_store.zeros(cfg.size_backfitting);
  weights_group1 = boosting_weights;
  for (int j = 0; j < n_obs; ++j) weights_group0[j] = 1 / boosting_weights[j];
  tree_rows.assign(forest.size(), TreeRows());
  for (std::size_t t = 0; t < forest.size(); ++t) take_rows(*forest[t], tree_rows[t]);
  mu = 1.0;
  lambda = n_trees_kept * cfg.lambda_scale;
  lambda_store.fill(lambda);
  omega = 0.5;
}

// Moves the row lists of a tree's leaves into the tree's row arrays, each
// leaf's rows split by group in list order; a node's ranges are then the
// union of its children's.
void class_balancePM::take_rows(Node& root, TreeRows& rows) {
  std::vector<Node*> leaves;
  root.collect_leaf_nodes(leaves);
  const int* labels = cfg.group_labels.memptr();
  for (Node* leaf : leaves) {
    for (int g = 0; g < 2; ++g) leaf->rows_begin[g] = static_cast<std::int32_t>(rows.rows[g].size());
    for (const std::int32_t row : leaf->indices) rows.rows[labels[row] != 0].push_back(row);
    for (int g = 0; g < 2; ++g) leaf->rows_end[g] = static_cast<std::int32_t>(rows.rows[g].size());
    release_indices(*leaf);
  }
  // Parents after children: the reverse of a preorder.
  std::vector<Node*> preorder, stack{&root};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    preorder.push_back(node);
    if (!node->is_leaf()) {
      stack.push_back(node->right.get());
      stack.push_back(node->left.get());
    }
  }
  for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
    Node* node = *it;
    if (node->is_leaf()) continue;
    release_indices(*node);
    for (int g = 0; g < 2; ++g) {
      node->rows_begin[g] = node->left->rows_begin[g];
      node->rows_end[g] = node->right->rows_end[g];
    }
  }
}

void class_balancePM::tree_step(int t, Rcpp::List* draw_forest) {
  tree_index = t;
  tree_parity = t % 2;
  Node& root = *forest[t];
  TreeRows& rows = tree_rows[t];
  remove_tree_factors(root, rows);

  std::vector<Node*> leaves, prunable;
  root.collect_leaf_nodes(leaves);
  root.collect_SecGI_nodes(prunable);
  n_leaf_nodes = static_cast<int>(leaves.size());
  n_SecGI_nodes = static_cast<int>(prunable.size());

  const double u = ::Rf_runif(0.0, 1.0);
  if (u < prob_grow) {
    GROW(*leaves[random_number(n_leaf_nodes)], rows);
  } else if (u < prob_grow + prob_prune) {
    if (n_SecGI_nodes > 0) PRUNE(*prunable[random_number(n_SecGI_nodes)], rows);
  } else if (n_SecGI_nodes > 0) {
    CHANGE(*prunable[random_number(n_SecGI_nodes)], rows);
  }

  leaves.clear();
  root.collect_leaf_nodes(leaves);
  for (Node* leaf : leaves) update_beta(*leaf, rows);
  if (draw_forest) append_tree_record(root, *draw_forest);
}

// Divides the tree's leaf factors out of every row's weights. Every row sits
// in exactly one leaf, so walking the leaves touches each row once, as a
// descent per row would, with the same arithmetic. Each leaf's weight sums
// are taken on the way: its rows keep these weights until its factor is
// redrawn, so the move and the redraw can use them as they stand. Group-1
// rows' group-0 weights are never read, so they are left alone.
void class_balancePM::remove_tree_factors(Node& root, const TreeRows& rows) {
  std::vector<Node*> leaves;
  root.collect_leaf_nodes(leaves);
  double* w1 = weights_group1.memptr();
  double* w0 = weights_group0.memptr();
  for (Node* leaf : leaves) {
    const double F = std::pow(leaf->beta, 0.5);
    const std::int32_t* rows1 = rows.rows[1].data();
    const std::int32_t* rows0 = rows.rows[0].data();
    // The two groups' sums are independent chains of additions; running them
    // in one loop lets them overlap.
    std::int32_t j1 = leaf->rows_begin[1], j0 = leaf->rows_begin[0];
    const std::int32_t end1 = leaf->rows_end[1], end0 = leaf->rows_end[0];
    double sum1 = 0.0, sum0 = 0.0;
    for (; j1 < end1 && j0 < end0; ++j1, ++j0) {
      const std::int32_t r1 = rows1[j1], r0 = rows0[j0];
      w1[r1] = w1[r1] / F;
      sum1 += w1[r1];
      w1[r0] = w1[r0] / F;
      w0[r0] = w0[r0] * F;
      sum0 += w0[r0];
    }
    for (; j1 < end1; ++j1) {
      const std::int32_t r1 = rows1[j1];
      w1[r1] = w1[r1] / F;
      sum1 += w1[r1];
    }
    for (; j0 < end0; ++j0) {
      const std::int32_t r0 = rows0[j0];
      w1[r0] = w1[r0] / F;
      w0[r0] = w0[r0] * F;
      sum0 += w0[r0];
    }
    leaf->weight_sum1 = sum1;
    leaf->weight_sum0 = sum0;
  }
}

// Each draw's weights are checked as they are kept, so the check needs no
// stored matrix of them.
void class_balancePM::store_draw(int k, const Rcpp::List* draw_forest) {
  draws_finite = draws_finite && weights_group1.is_finite();
  if (cfg.store_draw_weights) balance_weight_BART_data.col(k) = weights_group1;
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

// Proposes the partition of `node`'s rows by its (proposed) cut into the
// scratch lists, each group's rows split into left and right ones in order,
// and gives the new children their ranges and weight sums.
void class_balancePM::partition_rows(const Node& node, const TreeRows& rows, Node& new_left,
                                     Node& new_right) {
  const double* column = cfg.X.memptr() + static_cast<std::size_t>(node.split_dim) * n_obs;
  const double cut = node.split_loc;
  std::int32_t n_left[2], n_right[2];
  for (int g = 0; g < 2; ++g) {
    const std::int32_t begin = node.rows_begin[g], end = node.rows_end[g];
    const std::int32_t* from = rows.rows[g].data();
    const std::size_t room = static_cast<std::size_t>(end - begin) + 1;
    if (proposal_left[g].size() < room) proposal_left[g].resize(room);
    if (proposal_right[g].size() < room) proposal_right[g].resize(room);
    std::int32_t* left_rows = proposal_left[g].data();
    std::int32_t* right_rows = proposal_right[g].data();
    // The sides first, in a loop of independent loads; then each row is
    // written to both lists and only the list it belongs to moves on, which
    // avoids a branch on the random side; one spare slot per list takes the
    // write that does not count.
    if (proposal_side.size() < room) proposal_side.resize(room);
    unsigned char* goes_left = proposal_side.data();
    for (std::int32_t j = begin; j < end; ++j) goes_left[j - begin] = cut > column[from[j]];
    std::int32_t at_left = 0, at_right = 0;
    for (std::int32_t j = begin; j < end; ++j) {
      const std::int32_t row = from[j];
      const bool left = goes_left[j - begin];
      left_rows[at_left] = row;
      right_rows[at_right] = row;
      at_left += left;
      at_right += !left;
    }
    n_left[g] = at_left;
    n_right[g] = at_right;
    new_left.rows_begin[g] = begin;
    new_left.rows_end[g] = begin + at_left;
    new_right.rows_begin[g] = begin + at_left;
    new_right.rows_end[g] = end;
  }
  // The four sums, each over its list in order, as independent chains.
  const double* w1 = weights_group1.memptr();
  const double* w0 = weights_group0.memptr();
  const std::int32_t* left1 = proposal_left[1].data();
  const std::int32_t* right1 = proposal_right[1].data();
  const std::int32_t* left0 = proposal_left[0].data();
  const std::int32_t* right0 = proposal_right[0].data();
  const std::int32_t common =
      std::min(std::min(n_left[1], n_right[1]), std::min(n_left[0], n_right[0]));
  double sum_left1 = 0.0, sum_right1 = 0.0, sum_left0 = 0.0, sum_right0 = 0.0;
  for (std::int32_t j = 0; j < common; ++j) {
    sum_left1 += w1[left1[j]];
    sum_right1 += w1[right1[j]];
    sum_left0 += w0[left0[j]];
    sum_right0 += w0[right0[j]];
  }
  new_left.weight_sum1 = continue_sum(sum_left1, w1, left1, common, n_left[1]);
  new_right.weight_sum1 = continue_sum(sum_right1, w1, right1, common, n_right[1]);
  new_left.weight_sum0 = continue_sum(sum_left0, w0, left0, common, n_left[0]);
  new_right.weight_sum0 = continue_sum(sum_right0, w0, right0, common, n_right[0]);
}

// An accepted partition: the children's ranges take the proposed rows.
void class_balancePM::commit_partition(const Node& left, const Node& right,
                                       TreeRows& rows) const {
  for (int g = 0; g < 2; ++g) {
    std::int32_t* to = rows.rows[g].data();
    std::copy(proposal_left[g].data(), proposal_left[g].data() + (left.rows_end[g] - left.rows_begin[g]),
              to + left.rows_begin[g]);
    std::copy(proposal_right[g].data(),
              proposal_right[g].data() + (right.rows_end[g] - right.rows_begin[g]),
              to + right.rows_begin[g]);
  }
}

void class_balancePM::GROW(Node& leaf, TreeRows& rows) {
  const bool flag = root_or_has_nieces(leaf);
  const double ml_parent = compute_log_ML(leaf);
  propose_split(leaf, leaf.left, leaf.right);
  partition_rows(leaf, rows, *leaf.left, *leaf.right);
  const double ml_left = compute_log_ML(*leaf.left);
  const double ml_right = compute_log_ML(*leaf.right);

  const double proposal = flag ? static_cast<double>(n_leaf_nodes) / (n_SecGI_nodes + 1)
                               : static_cast<double>(n_leaf_nodes) / n_SecGI_nodes;
  const double L = log_grow_prior_ratio(cfg.prior_alpha, cfg.prior_beta, leaf.depth) +
                   std::log(proposal) + (std::log(prob_prune) - std::log(prob_grow)) +
                   (ml_left + ml_right - ml_parent);
  if (accept(L)) {
    commit_partition(*leaf.left, *leaf.right, rows);
  } else {
    // The rejected rule stays in the leaf's split fields; nothing reads them.
    leaf.left.reset();
    leaf.right.reset();
  }
}

// The merged row list is the left child's followed by the right child's,
// which is exactly the node's range; its sums continue the left child's.
void class_balancePM::PRUNE(Node& node, const TreeRows& rows) {
  const Node& right = *node.right;
  node.weight_sum1 = continue_sum(node.left->weight_sum1, weights_group1.memptr(),
                                  rows.rows[1].data(), right.rows_begin[1], right.rows_end[1]);
  node.weight_sum0 = continue_sum(node.left->weight_sum0, weights_group0.memptr(),
                                  rows.rows[0].data(), right.rows_begin[0], right.rows_end[0]);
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
  }
}

void class_balancePM::CHANGE(Node& node, TreeRows& rows) {
  if (!node.has_rows()) return;
  const double ml_old_left = compute_log_ML(*node.left);
  const double ml_old_right = compute_log_ML(*node.right);
  const int old_dim = node.split_dim;
  const double old_prop = node.split_prop, old_loc = node.split_loc;

  std::unique_ptr<Node> new_left, new_right;
  propose_split(node, new_left, new_right);
  partition_rows(node, rows, *new_left, *new_right);
  const double L = (compute_log_ML(*new_left) + compute_log_ML(*new_right)) -
                   (ml_old_left + ml_old_right);
  if (accept(L)) {
    commit_partition(*new_left, *new_right, rows);
    node.left = std::move(new_left);
    node.right = std::move(new_right);
  } else {
    node.split_dim = old_dim;
    node.split_prop = old_prop;
    node.split_loc = old_loc;
  }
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
  if (!node.has_rows()) return 0.0;
  double A, B, M;
  conditional_parameters(node, A, B, M);
  return 0.5 * (std::log(lambda) - std::log(B)) + lambda / mu - B / M;
}

void class_balancePM::update_beta(Node& leaf, const TreeRows& rows) {
  if (!leaf.has_rows()) {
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
  // Group-1 rows' group-0 weights are never read; they are left alone.
  double* w1 = weights_group1.memptr();
  double* w0 = weights_group0.memptr();
  const std::int32_t* rows1 = rows.rows[1].data();
  const std::int32_t* rows0 = rows.rows[0].data();
  for (std::int32_t j = leaf.rows_begin[1]; j < leaf.rows_end[1]; ++j) {
    w1[rows1[j]] = w1[rows1[j]] * x;
  }
  for (std::int32_t j = leaf.rows_begin[0]; j < leaf.rows_end[0]; ++j) {
    const std::int32_t r = rows0[j];
    w1[r] = w1[r] * x;
    w0[r] = w0[r] / x;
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
