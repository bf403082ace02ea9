// Fitting-side partition tree node, shared by the boosting stage, the
// backfitting sampler and the tree records.
#ifndef KELVO_NODE_H
#define KELVO_NODE_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <memory>
#include <vector>

struct Node {
  std::int32_t id = 1;
  std::int32_t depth = 0;
  arma::vec lower;
  arma::vec upper;
  std::int32_t split_dim = 0;
  double split_prop = 0.0;
  double split_loc = 0.0;
  double beta = 1.0;
  std::vector<std::int32_t> indices;
  Node* parent = nullptr;
  std::unique_ptr<Node> left;
  std::unique_ptr<Node> right;
  double loss = 0.0;
  // The sampler's sums of the current weights over the node's rows (group 1's
  // `weights_group1`, group 0's `weights_group0`), refreshed before each use.
  double weight_sum1 = 0.0;
  double weight_sum0 = 0.0;
  // The sampler keeps a node's rows as ranges [rows_begin[g], rows_end[g]) of
  // its tree's row array of group g (see TreeRows), in place of `indices`.
  std::int32_t rows_begin[2] = {0, 0};
  std::int32_t rows_end[2] = {0, 0};
  bool has_rows() const { return rows_end[0] > rows_begin[0] || rows_end[1] > rows_begin[1]; }

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Frees the subtree with an explicit stack: trees grown by the sampler have
  // no depth bound, and a recursive free could exhaust the call stack.
  ~Node();

  bool is_leaf() const { return !left; }

  // Both append, left to right in the order of the cells; the sampler draws
  // from these lists by position, so the order matters.
  void collect_leaf_nodes(std::vector<Node*>& out);
  void collect_SecGI_nodes(std::vector<Node*>& out);
};

// Heap numbering of a child (2k, 2k + 1), computed in unsigned arithmetic so
// that ids of nodes deeper than 30 wrap instead of overflowing.
std::int32_t child_id(std::int32_t parent_id, bool is_left);

// Releases a node's row list and its storage.
void release_indices(Node& node);

// A read-only copy of a tree's cuts for dropping many rows at once. Children
// sit side by side, so each step of a descent is arithmetic rather than a
// branch the processor would often mispredict on random data.
class FlatTree {
 public:
  // Fails with the bounds error when a cut names a coordinate beyond p.
  FlatTree(Node& root, arma::uword p);
  // The leaf whose cell holds point `row` of a column-major matrix `data`
  // with `stride` rows: its coordinate d is data[row + d * stride].
  Node* leaf_of(const double* data, std::size_t row, std::size_t stride) const {
    return entry_of(data, row, stride).leaf;
  }
  // That leaf's factor, pow(beta, 0.5), taken when the copy was made.
  double leaf_factor_of(const double* data, std::size_t row, std::size_t stride) const {
    return entry_of(data, row, stride).leaf_factor;
  }

 private:
  struct Cut {
    std::int32_t split_dim;
    double split_loc;
    std::size_t left;  // position of the left child; 0 marks a leaf
    Node* leaf;
    double leaf_factor;
  };
  std::vector<Cut> cuts;

  const Cut& entry_of(const double* data, std::size_t row, std::size_t stride) const {
    std::size_t at = 0;
    while (cuts[at].left != 0) {
      const Cut& cut = cuts[at];
      const double coordinate = data[row + static_cast<std::size_t>(cut.split_dim) * stride];
      at = cut.left + static_cast<std::size_t>(!(cut.split_loc > coordinate));
    }
    return cuts[at];
  }
};

// Number of nodes of the subtree, added to `counter`.
void count_total_nodes(const Node* node, int& counter);

// True when the node is the root or its sibling has children.
bool root_or_has_nieces(const Node& node);

#endif
