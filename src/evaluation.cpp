// Weights of new points from recorded trees: the boosting trees of a fit, or
// every stored draw of the sampler.
#include "evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

void FlatForest::append(const PredictionTree& tree) {
  const std::size_t offset = cuts.size();
  // Positions are 32-bit; no set of records that fits in memory comes near this.
  if (tree.nodes.size() > 0x7FFFFFFFu - offset) Rcpp::stop("a tree record has too many nodes");
  std::int32_t depth = 0;
  for (std::size_t at = 0; at < tree.nodes.size(); ++at) {
    const PredictionNode& node = tree.nodes[at];
    const std::int32_t position = static_cast<std::int32_t>(offset + at);
    if (node.left < 0) {
      cuts.push_back({-std::numeric_limits<double>::infinity(), 0, position - 1});
    } else {
      const std::size_t column = static_cast<std::size_t>(node.split_dim) * stride;
      cuts.push_back({node.split_loc, static_cast<std::uint32_t>(column),
                      static_cast<std::int32_t>(offset) + node.left});
    }
    // One power per node rather than one per point: the same values, far fewer calls.
    factor.push_back(std::pow(node.beta, 0.5));
    depth = std::max(depth, node.depth);
  }
  trees.push_back({static_cast<std::int32_t>(offset), depth});
}

namespace {

// One step down: to the left child when the cut lies strictly above the
// point's coordinate, otherwise to the right child beside it.
template <typename Cut>
inline std::int32_t step_down(const Cut* cut, const double* x, std::int32_t at) {
  const Cut& c = cut[at];
  return c.left + static_cast<std::int32_t>(!(c.split_loc > x[c.column]));
}

}  // namespace

void FlatForest::multiply_leaf_factors(std::size_t first_tree, std::size_t last_tree,
                                       const double* points, std::size_t first_point,
                                       std::size_t count, double* w) const {
  // Eight points descend side by side, their positions in registers, so that
  // their independent chains of loads overlap instead of each waiting on the
  // last. Children sit side by side, so each step is arithmetic, not a branch.
  const double* x = points + first_point;
  const Cut* cut = cuts.data();
  for (std::size_t t = first_tree; t < last_tree; ++t) {
    const std::int32_t root = trees[t].root, depth = trees[t].depth;
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
      std::int32_t a0 = root, a1 = root, a2 = root, a3 = root;
      std::int32_t a4 = root, a5 = root, a6 = root, a7 = root;
      for (std::int32_t step = 0; step < depth; ++step) {
        a0 = step_down(cut, x + k, a0);
        a1 = step_down(cut, x + k + 1, a1);
        a2 = step_down(cut, x + k + 2, a2);
        a3 = step_down(cut, x + k + 3, a3);
        a4 = step_down(cut, x + k + 4, a4);
        a5 = step_down(cut, x + k + 5, a5);
        a6 = step_down(cut, x + k + 6, a6);
        a7 = step_down(cut, x + k + 7, a7);
      }
      w[k] *= factor[a0];
      w[k + 1] *= factor[a1];
      w[k + 2] *= factor[a2];
      w[k + 3] *= factor[a3];
      w[k + 4] *= factor[a4];
      w[k + 5] *= factor[a5];
      w[k + 6] *= factor[a6];
      w[k + 7] *= factor[a7];
    }
    for (; k < count; ++k) {
      std::int32_t at = root;
      for (std::int32_t step = 0; step < depth; ++step) at = step_down(cut, x + k, at);
      w[k] *= factor[at];
    }
  }
}

namespace {

// Points per block: a block's coordinates stay in the first-level cache.
constexpr std::size_t points_per_block = 256;

// Rebuilds every record of `records` into `forest`, in list order.
void append_records(const Rcpp::List& records, arma::uword n_coords, FlatForest& forest) {
  for (R_xlen_t t = 0; t < records.size(); ++t) {
    PredictionTree tree(n_coords);
    tree.construct_tree(Rcpp::List(records[t]));  // a non-list goes through as.list
    forest.append(tree);
  }
}

}  // namespace

// Points are read in place, column by column: a block of consecutive rows
// covers one short run per coordinate, so no transposed copy is needed.
Rcpp::List evaluate_balance_weight_boosting(const Rcpp::List& tree_list, const arma::mat& points) {
  const std::size_t m = points.n_rows;
  FlatForest forest(m);
  append_records(tree_list, points.n_cols, forest);
  arma::vec w(m, arma::fill::ones);
  for (std::size_t i = 0; i < m; i += points_per_block) {
    const std::size_t count = std::min(points_per_block, m - i);
    forest.multiply_leaf_factors(0, forest.n_trees(), points.memptr(), i, count, w.memptr() + i);
  }
  return Rcpp::List::create(Rcpp::Named("balance_current") = Rcpp::wrap(w));
}

std::size_t evaluation_block_rows() { return points_per_block; }

FlatForest forest_for_blocks(const Rcpp::List& tree_list, arma::uword n_coords) {
  FlatForest forest(points_per_block);
  append_records(tree_list, n_coords, forest);
  return forest;
}

arma::vec evaluate_boosting_in_blocks(const FlatForest& forest, std::size_t n_rows,
                                      arma::uword n_coords,
                                      const scale_block_function& scale_block) {
  std::vector<double> buffer(points_per_block * n_coords);
  arma::vec w(n_rows, arma::fill::ones);
  for (std::size_t i = 0; i < n_rows; i += points_per_block) {
    const std::size_t count = std::min(points_per_block, n_rows - i);
    scale_block(i, count, buffer.data());
    forest.multiply_leaf_factors(0, forest.n_trees(), buffer.data(), 0, count, w.memptr() + i);
  }
  return w;
}

Rcpp::List evaluate_balance_weight_BART(const Rcpp::List& forest_list, const arma::mat& points) {
  const arma::uword n_draws = static_cast<arma::uword>(forest_list.size());
  const std::size_t m = points.n_rows;
  arma::mat weights(m, n_draws, arma::fill::zeros);
  // Every draw is rebuilt, so a malformed record fails even without points.
  FlatForest forest(m);
  std::vector<std::size_t> draw_end(n_draws);
  for (arma::uword s = 0; s < n_draws; ++s) {
    append_records(Rcpp::List(forest_list[s]), points.n_cols, forest);
    draw_end[s] = forest.n_trees();
  }
  for (std::size_t i = 0; i < m; i += points_per_block) {
    const std::size_t count = std::min(points_per_block, m - i);
    for (arma::uword s = 0; s < n_draws; ++s) {
      double* w = weights.colptr(s) + i;
      std::fill(w, w + count, 1.0);
      forest.multiply_leaf_factors(s == 0 ? 0 : draw_end[s - 1], draw_end[s], points.memptr(), i,
                                   count, w);
    }
  }
  return Rcpp::List::create(Rcpp::Named("balance_store") = Rcpp::wrap(weights));
}
