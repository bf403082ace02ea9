// The boosting stage: one greedily grown tree per iteration, each moving the
// two groups' weights towards each other cell by cell.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "model.h"

namespace {

[[noreturn]] void throw_bin_out_of_range() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}

// The binning rule: a = (x - lo) / width, t = a / ((1 - a) + a), and the bin is
// t * n_bins truncated, a coordinate on the upper edge folded into the last
// bin. The range is tested before the conversion to int, so a NaN or a huge
// value never reaches it; such values have no bin and give -1, as any other
// coordinate outside the cell does.
inline int bin_or_none(double x, double lo, double width, int n_bins) {
  const double a = (x - lo) / width;
  // The denominator rounds to exactly 1 whenever a lies in [0, 1], and
  // dividing by 1 is exact, so the division is skipped then.
  const double denominator = (1 - a) + a;
  const double t = denominator == 1.0 ? a : a / denominator;
  const double scaled = t * n_bins;
  if (!(scaled > -1.0 && scaled < static_cast<double>(n_bins) + 1.0)) return -1;
  const int b = static_cast<int>(scaled);
  return b == n_bins ? n_bins - 1 : b;
}

// Bins per row, padded so that a row's bins are whole 8-byte words and move
// as a few word copies instead of a call to memmove.
template <typename Bin>
std::size_t bin_stride(int p) {
  const std::size_t bytes = (static_cast<std::size_t>(p) * sizeof(Bin) + 7) / 8 * 8;
  return bytes / sizeof(Bin);
}

// Copies one row's bins, `words` 8-byte words; Words > 0 fixes the count at
// compile time, so that the common widths copy without a loop or a call.
template <std::size_t Words, typename Bin>
inline void copy_bins(const Bin* from, Bin* to, std::size_t words) {
  const unsigned char* src = reinterpret_cast<const unsigned char*>(from);
  unsigned char* dst = reinterpret_cast<unsigned char*>(to);
  if (Words > 0) {
    std::uint64_t word[Words > 0 ? Words : 1];
    std::memcpy(word, src, 8 * Words);
    std::memcpy(dst, word, 8 * Words);
    return;
  }
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t word;
    std::memcpy(&word, src + 8 * w, 8);
    std::memcpy(dst + 8 * w, &word, 8);
  }
}

// Grows a vector to n entries; never shrinks, so later trees reuse the memory.
template <typename T>
void ensure_size(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

template <typename Bin>
void resize_buffer(RowBuffer<Bin>& buffer, std::size_t n, std::size_t stride, bool l2_loss) {
  ensure_size(buffer.row, n);
  ensure_size(buffer.weight, n);
  if (l2_loss) ensure_size(buffer.residual, n);
  ensure_size(buffer.group1, n);
  ensure_size(buffer.outside, n);
  ensure_size(buffer.bins, n * stride);
}

// Forward (bins 0..b) and backward (bins b..last) running sums of one value
// of each coordinate's row of per-bin cells, laid out as cells[d * n_bins + b].
template <typename Cell, typename Value>
void running_sums(const Cell* cells, int n_dims, int n_bins, Value value, double* forward,
                  double* backward) {
  for (int d = 0; d < n_dims; ++d) {
    const std::size_t base = static_cast<std::size_t>(d) * n_bins;
    double sum = 0.0;
    for (int b = 0; b < n_bins; ++b) forward[base + b] = sum += value(cells[base + b]);
    sum = 0.0;
    for (int b = n_bins - 1; b >= 0; --b) backward[base + b] = sum += value(cells[base + b]);
  }
}

}  // namespace

void class_balancePM::do_boosting() {
  if (!cfg.quiet && cfg.size_backfitting == 0) {
    Rcpp::Rcout << "boosting in progress..." << std::endl;
  }
  weights_group1.fill(1.0);
  weights_group0.fill(1.0);

  for (tree_index = 0; tree_index < cfg.n_trees; ++tree_index) {
    choose_subsample();
    sum_subsample_weights();
    if (cfg.l2_loss) set_residuals();
    std::unique_ptr<Node> root = get_root_node();
    root->loss = root_loss();
    grow_tree(*root);
    if (cfg.size_backfitting > 0) input_indices_for_leaves(*root);
    sum_training_weights();
    if (!cfg.l2_loss) renormalise_weights();
    loss_curve[tree_index] = test_loss();
    int counter = 0;
    count_total_nodes(root.get(), counter);
    n_nodes.push_back(counter);
    append_tree_record(*root, tree_list);
    if (cfg.size_backfitting > 0) forest.push_back(std::move(root));
  }

  boosting_weights = weights_group1;
  if (cfg.size_backfitting > 0) n_trees_kept = cfg.n_trees;
}

void class_balancePM::choose_subsample() {
  if (has_subsamples) {
    const arma::ivec column = cfg.subsample_indices.col(tree_index);
    current_subsample.assign(column.begin(), column.end());
    std::sort(current_subsample.begin(), current_subsample.end());
    drop_weightless_rows();
    subsample_size = static_cast<int>(current_subsample.size());
    subsample_mass0 = subsample_mass1 = 0.0;
    for (std::int32_t row : current_subsample) {
      (in_group1(row) ? subsample_mass1 : subsample_mass0) += row_mass(row);
    }
  } else if (tree_index == 0) {  // the same rows for every tree
    current_subsample.assign(train_indices.begin(), train_indices.end());
    drop_weightless_rows();
    subsample_size = static_cast<int>(current_subsample.size());
    subsample_mass0 = mass0_train;
    subsample_mass1 = mass1_train;
  }
}

// A row of weight 0 does not take part in growing the tree, as if it were
// absent, so it neither counts towards min_node_size nor stops the fit with a
// coordinate outside the cube; it still takes its leaf's factor by descent.
void class_balancePM::drop_weightless_rows() {
  if (!cfg.has_row_weights) return;
  const double* s = cfg.row_weights.memptr();
  current_subsample.erase(std::remove_if(current_subsample.begin(), current_subsample.end(),
                                         [s](std::int32_t row) { return s[row] == 0.0; }),
                          current_subsample.end());
}

void class_balancePM::sum_subsample_weights() {
  sum_group_weights(current_subsample, subsample_size, weight_sum1, weight_sum0);
}

void class_balancePM::set_residuals() {
  residuals.zeros();
  const double n1 = subsample_mass1, n0 = subsample_mass0;
  for (int i = 0; i < subsample_size; ++i) {
    const std::int32_t row = current_subsample[i];
    residuals[row] = in_group1(row) ? weights_group1[row] / n1 : -weights_group0[row] / n0;
  }
}

double class_balancePM::root_loss() const {
  if (!cfg.l2_loss) return 1.0;
  if (cfg.has_row_weights) {
    // The weighted variance of the residuals, summed in the subsample's order.
    double m = 0.0, sum = 0.0, sum_squares = 0.0;
    for (int i = 0; i < subsample_size; ++i) {
      const std::int32_t row = current_subsample[i];
      const double s = cfg.row_weights[row], r = residuals[row];
      m += s;
      sum += s * r;
      sum_squares += s * (r * r);
    }
    const double mean = sum / m;
    return sum_squares / m - mean * mean;
  }
  const double m = subsample_size;
  const double sum_squares = arma::dot(residuals, residuals);
  const double mean = arma::accu(residuals) / m;
  return sum_squares / m - mean * mean;
}

// Grows the tree on the subsample and moves the weights of every data row by
// its leaf's factor: the subsample's rows as their leaves are finished, the
// other rows by a descent of the finished tree.
void class_balancePM::grow_tree(Node& root) {
  if (n_bins <= 256) {
    construct_tree(root, rows8);
  } else {
    construct_tree(root, rows32);
  }
  update_balancing_weights(root);
}

template <typename Bin>
void class_balancePM::prepare_root_bins(GrowthRows<Bin>& rows) {
  const std::size_t n = n_obs, p = n_dims;
  rows.root_bins.assign(n * rows.stride, 0);
  rows.root_outside.assign(n, 0);
  for (std::size_t d = 0; d < p; ++d) {
    const double* column = cfg.X.memptr() + d * n;
    for (std::size_t i = 0; i < n; ++i) {
      // The root's cell: lower bound 0, width 1 - 0.
      const int b = bin_or_none(column[i], 0.0, 1.0, n_bins);
      if (b < 0) {
        rows.root_outside[i] = 1;
      } else {
        rows.root_bins[i * rows.stride + d] = static_cast<Bin>(b);
      }
    }
  }
}

// The root's rows. Without subsamples every tree starts from the same rows,
// so they are gathered once per fit, and later trees only refresh their
// weights (and residuals); with subsamples they are gathered for each tree.
template <typename Bin>
void class_balancePM::gather_root_rows(const Node& root, GrowthRows<Bin>& rows) {
  const std::size_t n = root.indices.size();
  rows.stride = bin_stride<Bin>(n_dims);
  resize_buffer(rows.buffer[0], n, rows.stride, cfg.l2_loss);
  resize_buffer(rows.buffer[1], n, rows.stride, cfg.l2_loss);
  ensure_size(rows.goes_left, n);
  ensure_size(rows.cut_coordinate, n);
  RowBuffer<Bin>& to = has_subsamples ? rows.buffer[0] : rows.root;
  if (rows.root_kept) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::int32_t row = to.row[j];
      to.weight[j] = growth_weight(row, to.group1[j]);
      if (cfg.l2_loss) to.residual[j] = residuals[row];
    }
    return;
  }
  const bool with_bins = examined(root, n);
  if (with_bins && rows.root_outside.empty() && n_obs > 0) prepare_root_bins(rows);
  resize_buffer(to, n, rows.stride, cfg.l2_loss);
  const std::size_t words = rows.stride * sizeof(Bin) / 8;
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t row = root.indices[j];
    to.row[j] = row;
    to.group1[j] = in_group1(row);
    to.weight[j] = growth_weight(row, to.group1[j]);
    if (cfg.l2_loss) to.residual[j] = residuals[row];
    if (with_bins) {
      to.outside[j] = rows.root_outside[row];
      copy_bins<0>(rows.root_bins.data() + static_cast<std::size_t>(row) * rows.stride,
                   to.bins.data() + j * rows.stride, words);
    }
  }
  if (!has_subsamples) {
    rows.root_kept = true;
    // The root's copy is all later trees need of the unit-cube bins.
    std::vector<Bin>().swap(rows.root_bins);
    std::vector<unsigned char>().swap(rows.root_outside);
  }
}

// Preorder walk: a node, then its left subtree, then its right subtree. Right
// children wait on a stack with their ranges of rows.
template <typename Bin>
void class_balancePM::construct_tree(Node& root, GrowthRows<Bin>& rows) {
  struct PendingRight {
    Node* node;
    std::size_t begin, end;
  };
  std::vector<PendingRight> pending;
  gather_root_rows(root, rows);
  Node* current = &root;
  std::size_t begin = 0, end = root.indices.size();
  for (;;) {
    std::size_t n_left = 0;
    bool children_done = false;
    const bool was_split = split_node(*current, rows, begin, end, n_left, children_done);
    if (!was_split) finish_leaf(*current, rows.of_depth(current->depth), begin, end);
    release_indices(*current);
    if (was_split && !children_done) {
      pending.push_back({current->right.get(), begin + n_left, end});
      current = current->left.get();
      end = begin + n_left;
    } else {
      if (pending.empty()) return;
      current = pending.back().node;
      begin = pending.back().begin;
      end = pending.back().end;
      pending.pop_back();
    }
  }
}

// Decides the node's cut from per-bin totals of its rows. When it cuts and
// neither child will be examined, the children are finished here, from the
// sides of the rows, without moving the rows (children_done).
template <typename Bin>
bool class_balancePM::split_node(Node& node, GrowthRows<Bin>& rows, std::size_t begin,
                                 std::size_t end, std::size_t& n_left, bool& children_done) {
  const std::size_t n = end - begin;
  if (!examined(node, n)) return false;

  const double size = accumulate_bins(rows.of_depth(node.depth), rows.stride, begin, end);
  form_running_sums();
  evaluate_candidates(size);

  const std::size_t n_candidates = static_cast<std::size_t>(n_dims) * n_split_props;
  if (n_candidates == 0) throw std::logic_error("index_min(): object has no elements");
  // Strictly smaller wins: ties go to the smallest k, then d; NaN never wins.
  const std::vector<double>& C = candidate_criterion;
  double best = std::numeric_limits<double>::infinity();
  std::size_t best_at = 0;
  for (std::size_t i = 0; i < n_candidates; ++i) {
    if (C[i] < best) {
      best = C[i];
      best_at = i;
    }
  }
  if (!(node.loss > C[best_at])) return false;

  const int d = static_cast<int>(best_at % n_dims);
  const int k = static_cast<int>(best_at / n_dims);
  add_children(node, d, cfg.split_props[k]);
  node.left->loss = candidate_left[best_at];
  node.right->loss = candidate_right[best_at];
  n_left = mark_sides(node, rows, begin, end);
  if (examined(*node.left, n_left) || examined(*node.right, n - n_left)) {
    send_rows(node, rows, begin, end, n_left);
  } else {
    finish_children(node, rows, begin, end);
    children_done = true;
  }
  return true;
}

// Per-bin totals, each cell accumulating the node's rows in list order.
// Counts are kept as integers: cheaper to add, and exact in double later.
// Returns the node's size as the least-squares criterion weighs it: its rows,
// or their mass with row weights. (Weighted mode's row weights are already in
// the rows' weights.)
template <typename Bin>
double class_balancePM::accumulate_bins(const RowBuffer<Bin>& rows, std::size_t stride,
                                        std::size_t begin, std::size_t end) {
  for (std::size_t j = begin; j < end; ++j) {
    if (rows.outside[j]) throw_bin_out_of_range();
  }
  if (cfg.l2_loss && cfg.has_row_weights) {
    return accumulate_weighted_residuals(rows, stride, begin, end);
  }
  const std::size_t p = n_dims, nb = n_bins, n_cells = p * nb;
  const Bin* bins = rows.bins.data();
  if (cfg.l2_loss) {
    residual_cells.assign(n_cells, ResidualCell{0.0, 0.0, {0, 0}});
    ResidualCell* cells = residual_cells.data();
    for (std::size_t j = begin; j < end; ++j) {
      const Bin* b = bins + j * stride;
      const double r = rows.residual[j];
      const double r2 = r * r;
      const int g = rows.group1[j];
      for (std::size_t d = 0, base = 0; d < p; ++d, base += nb) {
        ResidualCell& cell = cells[base + b[d]];
        cell.sum += r;
        cell.sum_squares += r2;
        cell.count[g] += 1;
      }
    }
  } else {
    weight_cells.assign(2 * n_cells, WeightCell{0.0, 0});
    for (std::size_t j = begin; j < end; ++j) {
      const Bin* b = bins + j * stride;
      const double w = rows.weight[j];
      WeightCell* cells = weight_cells.data() + (rows.group1[j] ? n_cells : 0);
      for (std::size_t d = 0, base = 0; d < p; ++d, base += nb) {
        WeightCell& cell = cells[base + b[d]];
        cell.sum += w;
        cell.count += 1;
      }
    }
  }
  return static_cast<double>(end - begin);
}

// Least-squares totals with row weights: each row's residual and squared
// residual count by its row weight, and each group's mass sits beside its
// rows, which min_node_size still counts.
template <typename Bin>
double class_balancePM::accumulate_weighted_residuals(const RowBuffer<Bin>& rows,
                                                      std::size_t stride, std::size_t begin,
                                                      std::size_t end) {
  const std::size_t p = n_dims, nb = n_bins, n_cells = p * nb;
  const Bin* bins = rows.bins.data();
  const double* row_weights = cfg.row_weights.memptr();
  weighted_residual_cells.assign(n_cells, WeightedResidualCell{0.0, 0.0, {0.0, 0.0}, {0, 0}});
  WeightedResidualCell* cells = weighted_residual_cells.data();
  double node_mass = 0.0;
  for (std::size_t j = begin; j < end; ++j) {
    const Bin* b = bins + j * stride;
    const double s = row_weights[rows.row[j]];
    const double r = rows.residual[j];
    const double sr = s * r, sr2 = s * (r * r);
    const int g = rows.group1[j];
    node_mass += s;
    for (std::size_t d = 0, base = 0; d < p; ++d, base += nb) {
      WeightedResidualCell& cell = cells[base + b[d]];
      cell.sum += sr;
      cell.sum_squares += sr2;
      cell.mass[g] += s;
      cell.count[g] += 1;
    }
  }
  return node_mass;
}

// The running sums of the four totals, F, G, N0 and N1, each forward and
// backward: in weighted mode F and N0 are group 0's weights and rows, G and
// N1 group 1's; in least-squares mode F and G are the residuals and their
// squares, and with row weights two more, M0 and M1, are the groups' masses.
void class_balancePM::form_running_sums() {
  const std::size_t n_cells = static_cast<std::size_t>(n_dims) * n_bins;
  const int p = n_dims, nb = n_bins;
  if (cfg.l2_loss && cfg.has_row_weights) {
    running.resize(12 * n_cells);
    double* at = running.data();
    const WeightedResidualCell* cells = weighted_residual_cells.data();
    using Cell = WeightedResidualCell;
    running_sums(cells, p, nb, [](const Cell& c) { return c.sum; }, at, at + n_cells);
    running_sums(cells, p, nb, [](const Cell& c) { return c.sum_squares; }, at + 2 * n_cells,
                 at + 3 * n_cells);
    running_sums(cells, p, nb, [](const Cell& c) { return c.count[0]; }, at + 4 * n_cells,
                 at + 5 * n_cells);
    running_sums(cells, p, nb, [](const Cell& c) { return c.count[1]; }, at + 6 * n_cells,
                 at + 7 * n_cells);
    running_sums(cells, p, nb, [](const Cell& c) { return c.mass[0]; }, at + 8 * n_cells,
                 at + 9 * n_cells);
    running_sums(cells, p, nb, [](const Cell& c) { return c.mass[1]; }, at + 10 * n_cells,
                 at + 11 * n_cells);
    return;
  }
  running.resize(8 * n_cells);
  double* at = running.data();
  if (cfg.l2_loss) {
    const ResidualCell* cells = residual_cells.data();
    running_sums(cells, p, nb, [](const ResidualCell& c) { return c.sum; }, at, at + n_cells);
    running_sums(cells, p, nb, [](const ResidualCell& c) { return c.sum_squares; },
                 at + 2 * n_cells, at + 3 * n_cells);
    running_sums(cells, p, nb, [](const ResidualCell& c) { return c.count[0]; },
                 at + 4 * n_cells, at + 5 * n_cells);
    running_sums(cells, p, nb, [](const ResidualCell& c) { return c.count[1]; },
                 at + 6 * n_cells, at + 7 * n_cells);
  } else {
    const WeightCell* group0 = weight_cells.data();
    const WeightCell* group1 = group0 + n_cells;
    auto sum = [](const WeightCell& c) { return c.sum; };
    auto count = [](const WeightCell& c) { return c.count; };
    running_sums(group0, p, nb, sum, at, at + n_cells);
    running_sums(group1, p, nb, sum, at + 2 * n_cells, at + 3 * n_cells);
    running_sums(group0, p, nb, count, at + 4 * n_cells, at + 5 * n_cells);
    running_sums(group1, p, nb, count, at + 6 * n_cells, at + 7 * n_cells);
  }
}

// Criterion of every candidate cut (d, k) from the running sums; candidate
// (d, k) sits at d + p * k, so a plain scan runs k outer, d inner. The count
// test reads the rows; the least-squares criterion their masses (the counts
// themselves without row weights) and the node's `node_size`.
void class_balancePM::evaluate_candidates(double node_size) {
  const int p = n_dims, nb = n_bins, n_cand = n_split_props;
  const std::size_t n_cells = static_cast<std::size_t>(p) * nb;
  const double* Ff = running.data();
  const double* Fb = Ff + n_cells;
  const double* Gf = Fb + n_cells;
  const double* Gb = Gf + n_cells;
  const double* N0f = Gb + n_cells;
  const double* N0b = N0f + n_cells;
  const double* N1f = N0b + n_cells;
  const double* N1b = N1f + n_cells;
  const bool masses = cfg.l2_loss && cfg.has_row_weights;
  const double* M0f = masses ? N1b + n_cells : N0f;
  const double* M0b = masses ? M0f + n_cells : N0b;
  const double* M1f = masses ? M0b + n_cells : N1f;
  const double* M1b = masses ? M1f + n_cells : N1b;
  const std::size_t n_candidates = static_cast<std::size_t>(p) * n_cand;
  candidate_left.resize(n_candidates);
  candidate_right.resize(n_candidates);
  candidate_criterion.resize(n_candidates);
  double* L = candidate_left.data();
  double* R = candidate_right.data();
  double* C = candidate_criterion.data();
  const double n = node_size;
  const double min_size = cfg.min_node_size;
  for (int d = 0; d < p; ++d) {
    for (int k = 0; k < n_cand; ++k) {
      const std::size_t at = static_cast<std::size_t>(d) + static_cast<std::size_t>(p) * k;
      const std::size_t left = static_cast<std::size_t>(d) * nb + k;  // forward sums at k
      const std::size_t right = left + 1;                              // backward sums at k + 1
      const double nL0 = N0f[left], nR0 = N0b[right], nL1 = N1f[left], nR1 = N1b[right];
      if (min_size > nL0 || min_size > nR0 || min_size > nL1 || min_size > nR1) {
        L[at] = R[at] = 1e100;
        if (cfg.l2_loss) C[at] = 1e100;
        continue;
      }
      if (cfg.l2_loss) {
        const double nL = M0f[left] + M1f[left], nR = M0b[right] + M1b[right];
        const double mean_left = Ff[left] / nL, mean_right = Fb[right] / nR;
        L[at] = Gf[left] / nL - mean_left * mean_left;
        R[at] = Gb[right] / nR - mean_right * mean_right;
        C[at] = (nL / n) * L[at] + (nR / n) * R[at];
      } else {
        L[at] = std::pow((Ff[left] / weight_sum0) * (Gf[left] / weight_sum1), 0.5);
        R[at] = std::pow((Fb[right] / weight_sum0) * (Gb[right] / weight_sum1), 0.5);
      }
    }
  }
  if (!cfg.l2_loss) {
    for (std::size_t i = 0; i < n_candidates; ++i) C[i] = L[i] + R[i];
  }
}

// Which side of the cut each of the node's rows goes to (left when the cut
// lies strictly above its coordinate); returns the number going left.
template <typename Bin>
std::size_t class_balancePM::mark_sides(const Node& node, GrowthRows<Bin>& rows,
                                        std::size_t begin, std::size_t end) {
  const RowBuffer<Bin>& from = rows.of_depth(node.depth);
  const double* column =
      cfg.X.memptr() + static_cast<std::size_t>(node.split_dim) * static_cast<std::size_t>(n_obs);
  const double cut = node.split_loc;
  unsigned char* goes_left = rows.goes_left.data();
  double* coordinate = rows.cut_coordinate.data();
  std::size_t n_left = 0;
  for (std::size_t j = begin; j < end; ++j) {
    const double x = column[from.row[j]];
    const bool left = cut > x;
    coordinate[j - begin] = x;
    goes_left[j - begin] = left;
    n_left += left;
  }
  return n_left;
}

// Writes the node's rows into the same range of the other buffer, the rows
// going left first, both sides in list order. Each row's bin on the cut
// coordinate is recomputed in its child's cell; its other bins stay valid.
template <typename Bin>
void class_balancePM::send_rows(const Node& node, GrowthRows<Bin>& rows, std::size_t begin,
                                std::size_t end, std::size_t n_left) {
  const RowBuffer<Bin>& from = rows.of_depth(node.depth);
  RowBuffer<Bin>& to = rows.buffer[(node.depth + 1) % 2];
  const std::size_t n = end - begin, d = node.split_dim;
  const std::size_t words = rows.stride * sizeof(Bin) / 8;
  const unsigned char* goes_left = rows.goes_left.data();

  // First the new bins, in a loop of independent divisions; the coordinate
  // scratch is overwritten with them. The children's cells on the cut
  // coordinate are taken from each child's own bounds.
  const Node& L = *node.left;
  const Node& R = *node.right;
  const double lo[2] = {R.lower[d], L.lower[d]};
  const double width[2] = {R.upper[d] - R.lower[d], L.upper[d] - L.lower[d]};
  double* new_bin = rows.cut_coordinate.data();
  for (std::size_t j = 0; j < n; ++j) {
    const int side = goes_left[j];
    new_bin[j] = bin_or_none(new_bin[j], lo[side], width[side], n_bins);
  }

  // Then the move; rows of 9 to 16 one-byte bins take the loop-free copy.
  if (words == 2) {
    move_rows<2>(from, to, rows, begin, end, n_left, d);
  } else {
    move_rows<0>(from, to, rows, begin, end, n_left, d);
  }
  if (cfg.l2_loss) {
    const double* residual_from = from.residual.data() + begin;
    double* residual_to = to.residual.data();
    std::size_t next_left = begin, next_right = begin + n_left;
    for (std::size_t j = 0; j < n; ++j) {
      const bool left = goes_left[j];
      residual_to[left ? next_left : next_right] = residual_from[j];
      next_left += left;
      next_right += !left;
    }
  }
}

// Every row is written to the next slot of its side; the slot counters live
// in registers, chosen without a branch.
template <std::size_t Words, typename Bin>
void class_balancePM::move_rows(const RowBuffer<Bin>& from, RowBuffer<Bin>& to,
                                const GrowthRows<Bin>& rows, std::size_t begin, std::size_t end,
                                std::size_t n_left, std::size_t d) const {
  const std::size_t n = end - begin, stride = rows.stride;
  const std::size_t words = stride * sizeof(Bin) / 8;
  const unsigned char* goes_left = rows.goes_left.data();
  const double* new_bin = rows.cut_coordinate.data();
  const std::int32_t* row_from = from.row.data() + begin;
  const double* weight_from = from.weight.data() + begin;
  const unsigned char* group_from = from.group1.data() + begin;
  const unsigned char* outside_from = from.outside.data() + begin;
  const Bin* bins_from = from.bins.data() + begin * stride;
  std::int32_t* row_to = to.row.data();
  double* weight_to = to.weight.data();
  unsigned char* group_to = to.group1.data();
  unsigned char* outside_to = to.outside.data();
  Bin* bins_to = to.bins.data();
  std::size_t next_left = begin, next_right = begin + n_left;
  for (std::size_t j = 0; j < n; ++j) {
    const bool left = goes_left[j];
    const std::size_t k = left ? next_left : next_right;
    next_left += left;
    next_right += !left;
    row_to[k] = row_from[j];
    weight_to[k] = weight_from[j];
    group_to[k] = group_from[j];
    Bin* bins = bins_to + k * stride;
    copy_bins<Words>(bins_from + j * stride, bins, words);
    const double b = new_bin[j];
    outside_to[k] = outside_from[j] | static_cast<unsigned char>(b < 0);
    bins[d] = static_cast<Bin>(b < 0 ? 0 : b);
  }
}

double class_balancePM::leaf_beta(bool empty, double S0, double S1) const {
  if (empty || S0 == 0 || S1 == 0) return 1.0;
  const double n0 = subsample_mass0, n1 = subsample_mass1;
  return std::pow((S0 / n0) / (S1 / n1), cfg.learning_rate);
}

// A leaf's multiplier from its rows' weights (each group's sum in list
// order), and its factor applied to the weights of those rows.
template <typename Bin>
void class_balancePM::finish_leaf(Node& node, const RowBuffer<Bin>& rows, std::size_t begin,
                                  std::size_t end) {
  double S0 = 0.0, S1 = 0.0;
  for (std::size_t j = begin; j < end; ++j) {
    const bool group1 = rows.group1[j];
    S1 += value_or_zero(rows.weight[j], group1);
    S0 += value_or_zero(rows.weight[j], !group1);
  }
  node.beta = leaf_beta(begin == end, S0, S1);
  const double f = std::pow(node.beta, 0.5);
  for (std::size_t j = begin; j < end; ++j) rescale_row(rows.row[j], f);
}

// Both children of a cut node as leaves, from the rows' sides: each child's
// sums run over its rows in list order, as they would after a partition.
template <typename Bin>
void class_balancePM::finish_children(Node& node, GrowthRows<Bin>& rows, std::size_t begin,
                                      std::size_t end) {
  const RowBuffer<Bin>& from = rows.of_depth(node.depth);
  const unsigned char* goes_left = rows.goes_left.data();
  double left0 = 0.0, left1 = 0.0, right0 = 0.0, right1 = 0.0;
  std::size_t n_left = 0;
  for (std::size_t j = begin; j < end; ++j) {
    const bool left = goes_left[j - begin];
    const bool group1 = from.group1[j];
    const double w = from.weight[j];
    left1 += value_or_zero(w, left && group1);
    left0 += value_or_zero(w, left && !group1);
    right1 += value_or_zero(w, !left && group1);
    right0 += value_or_zero(w, !left && !group1);
    n_left += left;
  }
  node.left->beta = leaf_beta(n_left == 0, left0, left1);
  node.right->beta = leaf_beta(n_left == end - begin, right0, right1);
  const double factor[2] = {std::pow(node.right->beta, 0.5), std::pow(node.left->beta, 0.5)};
  for (std::size_t j = begin; j < end; ++j) rescale_row(from.row[j], factor[goes_left[j - begin]]);
}

// The data rows outside the subsample, ascending: the held-out rows, or with
// subsamples every row the tree's subsample leaves out.
void class_balancePM::list_other_rows() {
  other_rows.clear();
  std::size_t next = 0;
  const std::size_t m = static_cast<std::size_t>(subsample_size);
  for (std::int32_t i = 0; i < n_obs; ++i) {
    if (next < m && current_subsample[next] == i) {
      ++next;
    } else {
      other_rows.push_back(i);
    }
  }
}

void class_balancePM::input_indices_for_leaves(Node& root) {
  const FlatTree tree(root, cfg.X.n_cols);
  for (int i = 0; i < n_obs; ++i) tree.leaf_of(cfg.X.memptr(), i, n_obs)->indices.push_back(i);
}

// The subsample's rows have their factors already (finish_leaf); the rest
// descend the finished tree.
void class_balancePM::update_balancing_weights(Node& root) {
  const FlatTree tree(root, cfg.X.n_cols);
  list_other_rows();
  for (const std::int32_t i : other_rows) rescale_row(i, tree.leaf_factor_of(cfg.X.memptr(), i, n_obs));
}

void class_balancePM::sum_training_weights() {
  sum_group_weights(train_indices, n_train, weight_sum1, weight_sum0);
}

void class_balancePM::renormalise_weights() {
  const double n0 = mass0_train, n1 = mass1_train;
  const double s = std::sqrt((weight_sum0 / n0) / (weight_sum1 / n1));
  c *= s;
  weights_group1 *= s;
  const double inverse = 1.0 / s;
  weights_group0 *= inverse;
}

double class_balancePM::test_loss() const {
  double sum1, sum0;
  sum_group_weights(test_indices, static_cast<std::size_t>(n_obs - n_train), sum1, sum0);
  const double A0 = mass0_test > 0 ? sum0 / mass0_test : 0.0;
  const double A1 = mass1_test > 0 ? sum1 / mass1_test : 0.0;
  return A0 + A1;
}
