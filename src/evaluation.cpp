// Weights of new points from recorded trees: the boosting trees of a fit, or
// every stored draw of the sampler.
#include "evaluation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "node.h"

PredictionTree::PredictionTree(arma::uword n_coords) : nodes(1), d_g(n_coords) {}

std::int32_t PredictionTree::add_child(std::int32_t parent, bool is_left) {
  // Positions are 32-bit; no record that fits in memory today comes near this.
  if (nodes.size() >= 0x7FFFFFFFu) Rcpp::stop("a tree record has too many nodes");
  PredictionNode child;
  child.id = child_id(nodes[parent].id, is_left);
  child.depth = nodes[parent].depth + 1;
  nodes.push_back(child);
  return static_cast<std::int32_t>(nodes.size() - 1);
}

void PredictionTree::construct_tree(const Rcpp::List& record) {
  const arma::ivec d = Rcpp::as<arma::ivec>(record["d"]);
  const arma::vec l = Rcpp::as<arma::vec>(record["l"]);
  const arma::vec beta = Rcpp::as<arma::vec>(record["beta"]);

  // The current node's cell. Instead of a copy of the bounds per node, an undo
  // log restores a parent's cell when its right child's turn comes, so memory
  // stays proportional to the depth even for very deep records.
  std::vector<double> lower(d_g, 0.0), upper(d_g, 1.0);
  struct Change {
    arma::uword dim;
    bool is_upper;
    double old_value;
  };
  struct PendingRight {
    std::int32_t node;
    std::size_t log_mark;
    arma::uword dim;
    double cut;
  };
  std::vector<Change> log;
  std::vector<PendingRight> pending;

  std::int32_t current = 0;
  for (arma::uword i = 0;; ++i) {
    const int dim = d(i);
    if (dim < 0) {
      nodes[current].beta = beta(i);
      if (pending.empty()) return;
      const PendingRight next = pending.back();
      pending.pop_back();
      for (; log.size() > next.log_mark; log.pop_back()) {
        const Change& undo = log.back();
        (undo.is_upper ? upper : lower)[undo.dim] = undo.old_value;
      }
      log.push_back({next.dim, false, lower[next.dim]});
      lower[next.dim] = next.cut;
      current = next.node;
      continue;
    }
    const double prop = l(i);
    nodes[current].split_dim = dim;
    nodes[current].split_prop = prop;
    const arma::uword k = static_cast<arma::uword>(dim);
    if (k >= d_g) throw std::out_of_range("Mat::operator(): index out of bounds");
    // The same expression, in the same order, as on the fitting side, so the
    // rebuilt cut is bit-identical to the fitted one.
    const double cut = (upper[k] - lower[k]) * prop + lower[k];
    nodes[current].split_loc = cut;
    const std::int32_t left = add_child(current, true);
    const std::int32_t right = add_child(current, false);
    nodes[current].left = left;
    nodes[current].right = right;
    pending.push_back({right, log.size(), k, cut});
    log.push_back({k, true, upper[k]});
    upper[k] = cut;
    current = left;
  }
}

std::vector<double> PredictionTree::leaf_factors() const {
  // One power per node rather than one per point: the same values, far fewer calls.
  std::vector<double> factor(nodes.size());
  for (std::size_t at = 0; at < nodes.size(); ++at) factor[at] = std::pow(nodes[at].beta, 0.5);
  return factor;
}

void PredictionTree::find_terminal_nodes(const double* x, arma::uword stride, int count,
                                        std::int32_t* leaf) const {
  // The points descend side by side, so that their independent chains of
  // loads overlap instead of each waiting on the last. Children sit side by
  // side (right = left + 1), so each step is arithmetic, not a branch. Every
  // cut coordinate was checked against the points' width during the rebuild.
  for (int k = 0; k < count; ++k) leaf[k] = 0;
  for (bool moving = true; moving;) {
    moving = false;
    for (int k = 0; k < count; ++k) {
      const PredictionNode& n = nodes[leaf[k]];
      if (n.left < 0) continue;
      leaf[k] = n.left + static_cast<std::int32_t>(!(n.split_loc > x[k * stride + n.split_dim]));
      moving = true;
    }
  }
}

namespace {

// Points one per column. A matrix without elements may have no storage at all
// (a converted integer matrix of zero columns), and transposing it would
// address that missing storage, so its transpose is only given its shape.
arma::mat points_by_column(const arma::mat& points) {
  if (points.n_elem == 0) return arma::mat(points.n_cols, points.n_rows);
  return points.t();
}

}  // namespace

arma::vec product_of_leaf_factors(const Rcpp::List& records, const arma::mat& points_t) {
  arma::vec w(points_t.n_cols, arma::fill::ones);
  const arma::uword m = points_t.n_cols, p = points_t.n_rows;
  for (R_xlen_t t = 0; t < records.size(); ++t) {
    PredictionTree tree(p);
    tree.construct_tree(Rcpp::List(records[t]));  // a non-list goes through as.list
    const std::vector<double> factor = tree.leaf_factors();
    std::int32_t leaf[PredictionTree::batch];
    for (arma::uword i = 0; i < m; i += PredictionTree::batch) {
      const int count = static_cast<int>(std::min<arma::uword>(PredictionTree::batch, m - i));
      tree.find_terminal_nodes(points_t.colptr(i), p, count, leaf);
      for (int k = 0; k < count; ++k) w[i + k] *= factor[leaf[k]];
    }
  }
  return w;
}

Rcpp::List evaluate_balance_weight_boosting(const Rcpp::List& tree_list, const arma::mat& points) {
  const arma::mat points_t = points_by_column(points);
  return Rcpp::List::create(
      Rcpp::Named("balance_current") = Rcpp::wrap(product_of_leaf_factors(tree_list, points_t)));
}

Rcpp::List evaluate_balance_weight_BART(const Rcpp::List& forest_list, const arma::mat& points) {
  const arma::uword n_draws = static_cast<arma::uword>(forest_list.size());
  arma::mat weights(points.n_rows, n_draws, arma::fill::zeros);
  const arma::mat points_t = points_by_column(points);
  for (arma::uword s = 0; s < n_draws; ++s) {
    // Every draw is rebuilt, so a malformed record fails even without points;
    // a column of no rows has nothing to copy (and no storage to address).
    const arma::vec draw_weights = product_of_leaf_factors(Rcpp::List(forest_list[s]), points_t);
    if (draw_weights.n_elem > 0) weights.col(s) = draw_weights;
  }
  return Rcpp::List::create(Rcpp::Named("balance_store") = Rcpp::wrap(weights));
}
