// The boosting stage: one greedily grown tree per iteration, each moving the
// two groups' weights towards each other cell by cell.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model.h"

namespace {

[[noreturn]] void throw_bin_out_of_range() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}

// The binning rule: a = (x - lo) / width, t = a / ((1 - a) + a), and the bin is
// t * n_bins truncated, a coordinate on the upper edge folded into the last
// bin. The range is tested before the conversion to int, so a NaN or a huge
// value never reaches it; such values have no bin and raise the bounds error,
// as any other coordinate outside the cell does.
inline int find_cell_x_is_in(double x, double lo, double width, int n_bins) {
  const double a = (x - lo) / width;
  // The denominator rounds to exactly 1 whenever a lies in [0, 1], and
  // dividing by 1 is exact, so the division is skipped then.
  const double denominator = (1 - a) + a;
  const double t = denominator == 1.0 ? a : a / denominator;
  const double scaled = t * n_bins;
  if (!(scaled > -1.0 && scaled < static_cast<double>(n_bins) + 1.0)) throw_bin_out_of_range();
  const int b = static_cast<int>(scaled);
  return b == n_bins ? n_bins - 1 : b;
}

// The bins of one row's p coordinates. Where SSE2 is available two
// coordinates go through the rule at once: its lanes round exactly as the
// scalar operations do, and a pair that is not plainly inside the cell (a
// denominator other than 1, a value near or beyond the range) takes the
// scalar rule, which also raises the error.
inline void bin_coordinates(const double* x, const double* lo, const double* width, int p,
                            int n_bins, int* bins) {
  int d = 0;
#if defined(__SSE2__)
  const __m128d one = _mm_set1_pd(1.0), scale = _mm_set1_pd(n_bins);
  const __m128d below = _mm_set1_pd(-1.0), above = _mm_set1_pd(n_bins + 1.0);
  for (; d + 2 <= p; d += 2) {
    const __m128d a = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(x + d), _mm_loadu_pd(lo + d)),
                                 _mm_loadu_pd(width + d));
    const __m128d denominator = _mm_add_pd(_mm_sub_pd(one, a), a);
    const __m128d scaled = _mm_mul_pd(a, scale);
    const __m128d plain = _mm_and_pd(_mm_cmpeq_pd(denominator, one),
                                     _mm_and_pd(_mm_cmpgt_pd(scaled, below),
                                                _mm_cmplt_pd(scaled, above)));
    if (_mm_movemask_pd(plain) != 3) {
      bins[d] = find_cell_x_is_in(x[d], lo[d], width[d], n_bins);
      bins[d + 1] = find_cell_x_is_in(x[d + 1], lo[d + 1], width[d + 1], n_bins);
      continue;
    }
    const __m128i truncated = _mm_cvttpd_epi32(scaled);
    const int b0 = _mm_cvtsi128_si32(truncated);
    const int b1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(truncated, 1));
    bins[d] = b0 == n_bins ? n_bins - 1 : b0;
    bins[d + 1] = b1 == n_bins ? n_bins - 1 : b1;
  }
#endif
  for (; d < p; ++d) bins[d] = find_cell_x_is_in(x[d], lo[d], width[d], n_bins);
}

// Forward (bins 0..b) and backward (bins b..last) running sums of each
// coordinate's row of a per-bin table laid out as table[d * n_bins + b].
template <typename T>
void running_sums(const std::vector<T>& table, int n_dims, int n_bins,
                  std::vector<double>& forward, std::vector<double>& backward) {
  forward.assign(table.size(), 0.0);
  backward.assign(table.size(), 0.0);
  for (int d = 0; d < n_dims; ++d) {
    const std::size_t base = static_cast<std::size_t>(d) * n_bins;
    double sum = 0.0;
    for (int b = 0; b < n_bins; ++b) forward[base + b] = sum += table[base + b];
    sum = 0.0;
    for (int b = n_bins - 1; b >= 0; --b) backward[base + b] = sum += table[base + b];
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
    construct_tree(*root);
    if (cfg.size_backfitting > 0) input_indices_for_leaves(*root);
    update_balancing_weights(*root);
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
    subsample_size = static_cast<int>(column.n_elem);
    subsample_n0 = subsample_n1 = 0;
    for (std::int32_t row : current_subsample) (in_group1(row) ? subsample_n1 : subsample_n0) += 1;
  } else {
    current_subsample.assign(train_indices.begin(), train_indices.end());
    subsample_size = n_train;
    subsample_n0 = n0_train;
    subsample_n1 = n1_train;
  }
}

void class_balancePM::sum_subsample_weights() {
  sum_group_weights(current_subsample, subsample_size, weight_sum1, weight_sum0);
}

void class_balancePM::set_residuals() {
  residuals.zeros();
  const double n1 = subsample_n1, n0 = subsample_n0;
  for (int i = 0; i < subsample_size; ++i) {
    const std::int32_t row = current_subsample[i];
    residuals[row] = in_group1(row) ? weights_group1[row] / n1 : -weights_group0[row] / n0;
  }
}

double class_balancePM::root_loss() const {
  if (!cfg.l2_loss) return 1.0;
  const double m = subsample_size;
  const double sum_squares = arma::dot(residuals, residuals);
  const double mean = arma::accu(residuals) / m;
  return sum_squares / m - mean * mean;
}

void class_balancePM::gather_root_rows(const Node& root) {
  const std::size_t n = root.indices.size(), p = n_dims;
  rows.coords.resize(n * p);
  rows.weight.resize(n);
  rows.group1.resize(n);
  if (cfg.l2_loss) rows.residual.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t row = root.indices[j];
    for (std::size_t d = 0; d < p; ++d) rows.coords[j * p + d] = coordinate(row, d);
    rows.group1[j] = in_group1(row);
    rows.weight[j] = rows.group1[j] ? weights_group1[row] : weights_group0[row];
    if (cfg.l2_loss) rows.residual[j] = residuals[row];
  }
}

// Preorder walk: a node, then its left subtree, then its right subtree. Right
// children wait on a stack with their ranges of rows.
void class_balancePM::construct_tree(Node& root) {
  struct PendingRight {
    Node* node;
    std::size_t begin, end;
  };
  std::vector<PendingRight> pending;
  gather_root_rows(root);
  Node* current = &root;
  std::size_t begin = 0, end = root.indices.size();
  for (;;) {
    std::size_t n_left = 0;
    const bool was_split = split_node(*current, begin, end, n_left);
    if (!was_split) compute_beta(*current, begin, end);
    release_indices(*current);
    if (was_split) {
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

bool class_balancePM::split_node(Node& node, std::size_t begin, std::size_t end,
                                 std::size_t& n_left) {
  const std::size_t n = end - begin;
  if (!(node.depth < cfg.max_resol && static_cast<double>(n) > cfg.min_node_size)) return false;

  const int p = n_dims, nb = n_bins, n_cand = n_split_props;
  const std::size_t n_cells = static_cast<std::size_t>(p) * nb;
  std::vector<double> lo(p), width(p);
  for (int d = 0; d < p; ++d) {
    lo[d] = node.lower[d];
    width[d] = node.upper[d] - node.lower[d];
  }

  // Per-bin sums, each cell accumulating the node's rows in list order.
  // Counts are kept as integers: cheaper to add, and exact in double later.
  std::vector<double> F(n_cells, 0.0), G(n_cells, 0.0);
  std::vector<std::uint32_t> N0(n_cells, 0), N1(n_cells, 0);
  std::vector<int> bins(p);
  for (std::size_t j = begin; j < end; ++j) {
    const double* x = rows.coords.data() + j * p;
    bin_coordinates(x, lo.data(), width.data(), p, nb, bins.data());
    const bool group1 = rows.group1[j];
    std::vector<std::uint32_t>& count = group1 ? N1 : N0;
    if (cfg.l2_loss) {
      const double r = rows.residual[j];
      const double r2 = r * r;
      for (int d = 0; d < p; ++d) {
        const std::size_t cell = static_cast<std::size_t>(d) * nb + bins[d];
        F[cell] += r;
        G[cell] += r2;
        count[cell] += 1;
      }
    } else {
      std::vector<double>& sum = group1 ? G : F;
      const double w = rows.weight[j];
      for (int d = 0; d < p; ++d) {
        const std::size_t cell = static_cast<std::size_t>(d) * nb + bins[d];
        sum[cell] += w;
        count[cell] += 1;
      }
    }
  }

  std::vector<double> Ff, Fb, Gf, Gb, N0f, N0b, N1f, N1b;
  running_sums(F, p, nb, Ff, Fb);
  running_sums(G, p, nb, Gf, Gb);
  running_sums(N0, p, nb, N0f, N0b);
  running_sums(N1, p, nb, N1f, N1b);

  // Candidate (d, k) sits at d + p * k, so a plain scan runs k outer, d inner.
  const std::size_t n_candidates = static_cast<std::size_t>(p) * n_cand;
  std::vector<double> L(n_candidates), R(n_candidates), C(n_candidates);
  const double n_rows = static_cast<double>(n);
  for (int d = 0; d < p; ++d) {
    for (int k = 0; k < n_cand; ++k) {
      const std::size_t at = static_cast<std::size_t>(d) + static_cast<std::size_t>(p) * k;
      const std::size_t left = static_cast<std::size_t>(d) * nb + k;  // forward sums at k
      const std::size_t right = left + 1;                              // backward sums at k + 1
      const double nL0 = N0f[left], nR0 = N0b[right], nL1 = N1f[left], nR1 = N1b[right];
      const double min_size = cfg.min_node_size;
      if (min_size > nL0 || min_size > nR0 || min_size > nL1 || min_size > nR1) {
        L[at] = R[at] = 1e100;
        if (cfg.l2_loss) C[at] = 1e100;
        continue;
      }
      if (cfg.l2_loss) {
        const double nL = nL0 + nL1, nR = nR0 + nR1;
        const double mean_left = Ff[left] / nL, mean_right = Fb[right] / nR;
        L[at] = Gf[left] / nL - mean_left * mean_left;
        R[at] = Gb[right] / nR - mean_right * mean_right;
        C[at] = (nL / n_rows) * L[at] + (nR / n_rows) * R[at];
      } else {
        L[at] = std::pow((Ff[left] / weight_sum0) * (Gf[left] / weight_sum1), 0.5);
        R[at] = std::pow((Fb[right] / weight_sum0) * (Gb[right] / weight_sum1), 0.5);
      }
    }
  }
  if (!cfg.l2_loss) {
    for (std::size_t i = 0; i < n_candidates; ++i) C[i] = L[i] + R[i];
  }

  if (n_candidates == 0) throw std::logic_error("index_min(): object has no elements");
  // Strictly smaller wins: ties go to the smallest k, then d; NaN never wins.
  double best = std::numeric_limits<double>::infinity();
  std::size_t best_at = 0;
  for (std::size_t i = 0; i < n_candidates; ++i) {
    if (C[i] < best) {
      best = C[i];
      best_at = i;
    }
  }
  if (!(node.loss > C[best_at])) return false;

  const int d = static_cast<int>(best_at % p);
  const int k = static_cast<int>(best_at / p);
  add_children(node, d, cfg.split_props[k]);
  n_left = send_rows(node, begin, end);
  node.left->loss = L[best_at];
  node.right->loss = R[best_at];
  return true;
}

// Partitions the node's range so that the rows going left (the cut lies
// strictly above their coordinate) come first; both sides keep list order.
// Returns the number of rows going left.
std::size_t class_balancePM::send_rows(const Node& node, std::size_t begin, std::size_t end) {
  const std::size_t p = n_dims, d = node.split_dim;
  const double cut = node.split_loc;
  rows.spill_coords.clear();
  rows.spill_weight.clear();
  rows.spill_residual.clear();
  rows.spill_group1.clear();
  std::size_t kept = begin;
  for (std::size_t j = begin; j < end; ++j) {
    const auto row_coords = rows.coords.begin() + j * p;
    if (cut > row_coords[d]) {
      if (kept != j) {
        std::copy(row_coords, row_coords + p, rows.coords.begin() + kept * p);
        rows.weight[kept] = rows.weight[j];
        rows.group1[kept] = rows.group1[j];
        if (cfg.l2_loss) rows.residual[kept] = rows.residual[j];
      }
      ++kept;
    } else {
      rows.spill_coords.insert(rows.spill_coords.end(), row_coords, row_coords + p);
      rows.spill_weight.push_back(rows.weight[j]);
      rows.spill_group1.push_back(rows.group1[j]);
      if (cfg.l2_loss) rows.spill_residual.push_back(rows.residual[j]);
    }
  }
  std::copy(rows.spill_coords.begin(), rows.spill_coords.end(), rows.coords.begin() + kept * p);
  std::copy(rows.spill_weight.begin(), rows.spill_weight.end(), rows.weight.begin() + kept);
  std::copy(rows.spill_group1.begin(), rows.spill_group1.end(), rows.group1.begin() + kept);
  if (cfg.l2_loss) {
    std::copy(rows.spill_residual.begin(), rows.spill_residual.end(), rows.residual.begin() + kept);
  }
  return kept - begin;
}

void class_balancePM::compute_beta(Node& node, std::size_t begin, std::size_t end) {
  if (begin == end) {
    node.beta = 1.0;
    return;
  }
  double S0 = 0.0, S1 = 0.0;
  for (std::size_t j = begin; j < end; ++j) {
    if (rows.group1[j]) {
      S1 += rows.weight[j];
    } else {
      S0 += rows.weight[j];
    }
  }
  if (S0 == 0 || S1 == 0) {
    node.beta = 1.0;
  } else {
    const double n0 = subsample_n0, n1 = subsample_n1;
    node.beta = std::pow((S0 / n0) / (S1 / n1), cfg.learning_rate);
  }
}

void class_balancePM::input_indices_for_leaves(Node& root) {
  const FlatTree tree(root, cfg.X.n_cols);
  for (int i = 0; i < n_obs; ++i) tree.leaf_of(cfg.X.memptr(), i, n_obs)->indices.push_back(i);
}

void class_balancePM::update_balancing_weights(Node& root) {
  const FlatTree tree(root, cfg.X.n_cols);
  for (int i = 0; i < n_obs; ++i) {
    const double f = tree.leaf_factor_of(cfg.X.memptr(), i, n_obs);
    weights_group1[i] = weights_group1[i] * f;
    weights_group0[i] = weights_group0[i] / f;
  }
}

void class_balancePM::sum_training_weights() {
  sum_group_weights(train_indices, n_train, weight_sum1, weight_sum0);
}

void class_balancePM::renormalise_weights() {
  const double n0 = n0_train, n1 = n1_train;
  const double s = std::sqrt((weight_sum0 / n0) / (weight_sum1 / n1));
  c *= s;
  weights_group1 *= s;
  const double inverse = 1.0 / s;
  weights_group0 *= inverse;
}

double class_balancePM::test_loss() const {
  double sum1, sum0;
  sum_group_weights(test_indices, static_cast<std::size_t>(n_obs - n_train), sum1, sum0);
  const double A0 = n0_test > 0 ? sum0 / n0_test : 0.0;
  const double A1 = n1_test > 0 ? sum1 / n1_test : 0.0;
  return A0 + A1;
}
