// Evaluation side: trees rebuilt from their records and dropped points.
#ifndef KELVO_EVALUATION_H
#define KELVO_EVALUATION_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <vector>

struct PredictionNode {
  std::int32_t id = 1;
  std::int32_t depth = 0;
  std::int32_t split_dim = 0;
  double split_prop = 0.0;
  double split_loc = 0.0;
  double beta = 1.0;
  // Positions of the children in the tree's node array; -1 in a leaf.
  std::int32_t left = -1;
  std::int32_t right = -1;
};

// One rebuilt tree. Its nodes live in one array, so freeing it never recurses
// however deep the record's tree is.
class PredictionTree {
 public:
  // A single leaf covering the unit cube in `n_coords` coordinates.
  explicit PredictionTree(arma::uword n_coords);

  // Rebuilds the tree from a record (a list with "d", "l" and "beta").
  void construct_tree(const Rcpp::List& record);

  // Positions of the leaves whose cells hold `count` (at most `batch`) points,
  // each given by n_coords values, the points stored `stride` apart.
  static constexpr int batch = 8;
  void find_terminal_nodes(const double* x, arma::uword stride, int count, std::int32_t* leaf) const;
  // pow(beta, 0.5) of every node, indexed by position.
  std::vector<double> leaf_factors() const;

 private:
  std::vector<PredictionNode> nodes;
  arma::uword d_g;

  std::int32_t add_child(std::int32_t parent, bool is_left);
};

// Product over the records' trees of each point's leaf factor, pow(beta, 0.5).
// `points_t` holds one point per column.
arma::vec product_of_leaf_factors(const Rcpp::List& records, const arma::mat& points_t);

Rcpp::List evaluate_balance_weight_boosting(const Rcpp::List& tree_list, const arma::mat& points);
Rcpp::List evaluate_balance_weight_BART(const Rcpp::List& forest_list, const arma::mat& points);

#endif
