// Operations on fitting-side tree nodes that need no model data.
#include "node.h"

#include <cmath>
#include <stdexcept>

Node::~Node() {
  std::vector<std::unique_ptr<Node>> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    if (node->left) pending.push_back(std::move(node->left));
    if (node->right) pending.push_back(std::move(node->right));
    // `node` now has no children, so its destructor does not descend.
  }
}

void Node::collect_leaf_nodes(std::vector<Node*>& out) {
  std::vector<Node*> stack{this};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (node->is_leaf()) {
      out.push_back(node);
    } else {
      // The right child is pushed first so that the left one, with its whole subtree, is popped
      // before it; this yields the left-to-right order.
      stack.push_back(node->right.get());
      stack.push_back(node->left.get());
    }
  }
}

void Node::collect_SecGI_nodes(std::vector<Node*>& out) {
  std::vector<Node*> stack{this};
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (node->is_leaf()) continue;
    // Only a split node whose two children are both leaves qualifies, so an unsplit root adds
    // nothing.
    if (node->left->is_leaf() && node->right->is_leaf()) {
      out.push_back(node);
    } else {
      stack.push_back(node->right.get());
      stack.push_back(node->left.get());
    }
  }
}

std::int32_t child_id(std::int32_t parent_id, bool is_left) {
  // Parent 5 gives 10 and 11. Parent 2^30 gives 2^31 on the left, which the last line maps to
  // -2147483647 - 1, the lowest int.
  const std::uint32_t id = 2u * static_cast<std::uint32_t>(parent_id) + (is_left ? 0u : 1u);
  if (id <= 0x7FFFFFFFu) return static_cast<std::int32_t>(id);
  // Two's-complement wrap, spelled out so no conversion is implementation-defined.
  return -static_cast<std::int32_t>(~id) - 1;
}

void release_indices(Node& node) {
  // Swapping with an empty temporary frees the capacity, which clear() would keep.
  std::vector<std::int32_t>().swap(node.indices);
}

// The root takes position 0, so no left child can sit there and 0 is free to mark a leaf. Leaf
// entries point into the live tree, which must outlive this copy, and later changes to beta do not
// reach the stored factors.
FlatTree::FlatTree(Node& root, arma::uword p) : cuts(1) {
  std::vector<std::pair<Node*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    Node* node = pending.back().first;
    const std::size_t at = pending.back().second;
    pending.pop_back();
    if (node->is_leaf()) {
      cuts[at] = {0, 0.0, 0, node, std::pow(node->beta, 0.5)};
      continue;
    }
    // The cast turns a negative dimension into a huge one, so this one test rejects both ends.
    if (static_cast<std::uint32_t>(node->split_dim) >= p) {
      throw std::out_of_range("Mat::operator(): index out of bounds");
    }
    // Splitting the root puts its children at 1 and 2. Entries are reached by position because
    // resize may move them.
    const std::size_t left = cuts.size();
    cuts.resize(left + 2);
    cuts[at] = {node->split_dim, node->split_loc, left, nullptr, 0.0};
    pending.push_back({node->right.get(), left + 1});
    pending.push_back({node->left.get(), left});
  }
}

// An in-order walk; a null node adds nothing, and the caller sets the starting count.
void count_total_nodes(const Node* node, int& counter) {
  std::vector<const Node*> stack;
  while (node || !stack.empty()) {
    while (node) {
      stack.push_back(node);
      node = node->left.get();
    }
    node = stack.back();
    stack.pop_back();
    ++counter;
    node = node->right.get();
  }
}

bool root_or_has_nieces(const Node& node) {
  if (!node.parent) return true;
  const Node* sibling = (node.parent->left.get() == &node) ? node.parent->right.get()
                                                          : node.parent->left.get();
  return !sibling->is_leaf();
}
