// Evaluation side: trees rebuilt from their records and dropped points.
#ifndef KELVO_EVALUATION_H
#define KELVO_EVALUATION_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <functional>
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

class FlatForest;

// One rebuilt tree. Its nodes live in one array, so freeing it never recurses
// however deep the record's tree is.
class PredictionTree {
 public:
  // A single leaf covering the unit cube in `n_coords` coordinates.
  explicit PredictionTree(arma::uword n_coords);

  // Rebuilds the tree from a record (a list with "d", "l" and "beta").
  void construct_tree(const Rcpp::List& record);

 private:
  friend class FlatForest;
  std::vector<PredictionNode> nodes;
  arma::uword d_g;

  std::int32_t add_child(std::int32_t parent, bool is_left);
};

// The cuts and leaf factors of many rebuilt trees in one array, for walking
// blocks of points through every tree while the block stays in cache. Every
// point takes exactly as many steps down a tree as the tree is deep: a leaf
// leads back to itself (its cut is -infinity, so every point "goes right"
// onto the leaf), so the steps need no test for having arrived.
class FlatForest {
 public:
  // For points stored column-major with `stride` rows.
  explicit FlatForest(std::size_t stride) : stride(stride) {}

  // Appends a rebuilt tree; its cuts were checked against the points' width.
  void append(const PredictionTree& tree);
  std::size_t n_trees() const { return trees.size(); }

  // Replaces every cut position by move(coordinate, position), which may
  // refuse by returning false; then no cut is changed.
  template <typename Move>
  bool move_cuts(Move move) {
    std::vector<double> moved(cuts.size());
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      moved[k] = cuts[k].split_loc;
      if (!move(cuts[k].column / stride, moved[k])) return false;
    }
    for (std::size_t k = 0; k < cuts.size(); ++k) cuts[k].split_loc = moved[k];
    return true;
  }

  // Multiplies w[k], k < count, by the leaf factor, pow(beta, 0.5), of trees
  // [first_tree, last_tree) in order, for the points first_point + k of the
  // column-major matrix `points`.
  void multiply_leaf_factors(std::size_t first_tree, std::size_t last_tree, const double* points,
                             std::size_t first_point, std::size_t count, double* w) const;

 private:
  struct Cut {
    double split_loc;
    // split_dim * stride, where the cut coordinate's column starts; below
    // 2^32, since the points have fewer elements than that.
    std::uint32_t column;
    std::int32_t left;  // the right child follows the left one
  };
  struct Tree {
    std::int32_t root;
    std::int32_t depth;
  };
  std::size_t stride;
  std::vector<Cut> cuts;
  std::vector<double> factor;  // pow(beta, 0.5) of every node
  std::vector<Tree> trees;
};

Rcpp::List evaluate_balance_weight_boosting(const Rcpp::List& tree_list, const arma::mat& points);
Rcpp::List evaluate_balance_weight_BART(const Rcpp::List& forest_list, const arma::mat& points);

// The trees' multipliers at covariates that are not yet scaled: each block of
// rows is mapped through `scale_block(first_row, count, buffer)` into a small
// column-major buffer with `points_per_block` rows, then walked through the
// trees. Equal to scaling every row first and evaluating the scaled matrix,
// without the scaled matrix.
// The buffer has evaluation_block_rows() rows and `n_coords` columns; the
// forest comes from forest_for_blocks().
using scale_block_function = std::function<void(std::size_t first_row, std::size_t count,
                                                double* buffer)>;
std::size_t evaluation_block_rows();
FlatForest forest_for_blocks(const Rcpp::List& tree_list, arma::uword n_coords);
arma::vec evaluate_boosting_in_blocks(const FlatForest& forest, std::size_t n_rows,
                                      arma::uword n_coords,
                                      const scale_block_function& scale_block);

#endif
