// The fit: its configuration, the model state and the stages that run on it.
#ifndef KELVO_MODEL_H
#define KELVO_MODEL_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <memory>
#include <vector>

#include "node.h"
#include "utilities.h"

static_assert(sizeof(arma::sword) == 4, "the package relies on 32-bit Armadillo sizes");

// The 24 arguments of a fit, in the order of the fit routine.
struct fit_config {
  arma::mat X;
  arma::ivec group_labels;
  int n_trees = 0;
  int max_resol = 0;
  double learning_rate = 0.0;
  arma::vec split_props;
  arma::ivec train_flags;
  double min_node_size = 0.0;
  double ignored_scalar = 0.0;  // accepted for compatibility; nothing reads it
  bool l2_loss = false;
  int size_burnin = 0;
  int size_backfitting = 0;
  int thin = 1;
  arma::vec prob_moves;
  double lambda_scale = 0.0;
  double omega_a = 0.0;
  double omega_b = 0.0;
  double prior_alpha = 0.0;
  double prior_beta = 0.0;
  bool store_forest = false;
  bool quiet = false;
  arma::imat subsample_indices;
  // Optional: row i counts row_weights[i] times in every sum over rows. When
  // absent every row counts once, through the very same arithmetic as before.
  bool has_row_weights = false;
  arma::vec row_weights;
  // Optional: false keeps no draw's row weights (the result's matrix of them
  // has no columns), for callers that evaluate the stored forests instead.
  bool store_draw_weights = true;
};

// Checks the sampler arguments, builds the model, runs the stages and returns
// the result list.
Rcpp::List run_adaboost(fit_config config);

// The rows of the tree being grown, gathered contiguously so that splitting
// streams through memory instead of chasing rows scattered over the data.
// Each node owns a range [begin, end) of one buffer; a cut writes the node's
// rows, stably, into the same range of the other buffer, left child first, so
// both children keep their rows in the parent's order. A row carries its bin
// on every coordinate relative to its node's cell rather than its coordinates:
// a cut changes the cell on one coordinate only, so only that bin is
// recomputed, and the other coordinates' bins move with the row.
template <typename Bin>
struct RowBuffer {
  std::vector<std::int32_t> row;   // the data row
  std::vector<double> weight;      // the row's weight in its own group, times its row weight
  std::vector<double> residual;    // least-squares mode only
  std::vector<unsigned char> group1;
  // Nonzero when some coordinate of the row has no bin in its node's cell
  // (outside the cell, or NaN); such a row stops the fit if its node is examined.
  std::vector<unsigned char> outside;
  std::vector<Bin> bins;           // row j's bins at [j * stride, j * stride + p)
};

template <typename Bin>
struct GrowthRows {
  // A node at depth k keeps its rows in buffer[k % 2], except that a root
  // gathered once per fit (root_kept) keeps them in `root`. The buffers live
  // as long as the model, so later trees reuse their memory.
  RowBuffer<Bin> buffer[2];
  RowBuffer<Bin> root;
  bool root_kept = false;
  RowBuffer<Bin>& of_depth(std::int32_t depth) {
    return depth == 0 && root_kept ? root : buffer[depth % 2];
  }
  std::size_t stride = 0;          // bins per row, padded to whole 8-byte words
  // Every data row's bins in the unit cube, computed once per fit: a node
  // whose cell still spans [0, 1] on a coordinate bins it exactly the same way.
  std::vector<Bin> root_bins;
  std::vector<unsigned char> root_outside;
  // Scratch of a cut: each row's side and its coordinate on the cut dimension.
  std::vector<unsigned char> goes_left;
  std::vector<double> cut_coordinate;
};

// Per-bin totals of one coordinate's bin in a node. Weighted mode keeps one
// table per group (the weights and the row count); least-squares mode one
// table of the residuals, their squares and the rows of each group, and with
// row weights also each group's mass (the sum of its rows' row weights).
struct WeightCell {
  double sum;
  std::uint32_t count;
};
struct ResidualCell {
  double sum;
  double sum_squares;
  std::uint32_t count[2];
};
struct WeightedResidualCell {
  double sum;          // row weight times residual
  double sum_squares;  // row weight times squared residual
  double mass[2];
  std::uint32_t count[2];
};

// A sampler tree's rows, one array per group. Every node owns a range of each
// array, and a node's range is its left child's followed by its right
// child's, so a leaf's rows are contiguous and a merge moves nothing. A
// node's rows of one group keep the order of its row list: only each group's
// own order matters, since its sums run over one group's rows at a time and
// a row's weights are moved independently of all others.
struct TreeRows {
  std::vector<std::int32_t> rows[2];
};

class class_balancePM {
 public:
  explicit class_balancePM(fit_config config);
  class_balancePM(const class_balancePM&) = delete;
  class_balancePM& operator=(const class_balancePM&) = delete;

  void do_boosting();
  void backfitting();
  // Each stage's results must be finite numbers before the next step reads them;
  // these raise the error that names the arguments able to push them out of range.
  void check_boosting_results() const;
  void check_sampler_results() const;
  Rcpp::List output() const;

 private:
  const fit_config cfg;

  // Set-up state.
  int n_obs = 0;
  int n_dims = 0;
  int n_split_props = 0;
  int n_bins = 0;
  int group_counts[2] = {0, 0};
  arma::vec weights_group1;
  arma::vec weights_group0;
  arma::vec residuals;
  int n_train = 0;
  arma::uvec train_indices;
  arma::uvec test_indices;
  int n0_train = 0, n1_train = 0, n0_test = 0, n1_test = 0;
  // Each group's mass among the training and the held-out rows: its row count,
  // or with row weights the sum of its rows' weights.
  double mass0_train = 0.0, mass1_train = 0.0, mass0_test = 0.0, mass1_test = 0.0;
  bool has_subsamples = false;
  arma::vec loss_curve;
  double c = 1.0;

  // Result containers.
  Rcpp::List tree_list;
  Rcpp::List forest_list;
  std::vector<int> n_nodes;

  // Boosting working fields. Bins fit in a byte unless split_props is very long.
  GrowthRows<std::uint8_t> rows8;
  GrowthRows<std::uint32_t> rows32;
  std::vector<WeightCell> weight_cells;      // 2 x p x n_bins, group 0 first
  std::vector<ResidualCell> residual_cells;  // p x n_bins
  std::vector<WeightedResidualCell> weighted_residual_cells;  // p x n_bins
  std::vector<double> running;               // 8 (12 with masses) x p x n_bins running sums
  std::vector<double> candidate_left, candidate_right, candidate_criterion;
  std::vector<std::int32_t> other_rows;      // rows outside the subsample
  std::vector<std::int32_t> current_subsample;
  int subsample_size = 0;
  double subsample_mass0 = 0.0, subsample_mass1 = 0.0;  // as the training masses
  double weight_sum0 = 0.0, weight_sum1 = 0.0;
  int tree_index = 0;
  std::vector<std::unique_ptr<Node>> forest;
  int n_trees_kept = 0;
  arma::vec boosting_weights;

  // Record buffers.
  std::vector<std::int32_t> record_d;
  std::vector<double> record_l;
  std::vector<double> record_beta;
  bool records_finite = true;  // false once a recorded leaf factor is not finite

  // Backfitting working fields.
  int min_group_count = 0;
  double group_ratios[2] = {0.0, 0.0};
  double prob_grow = 0.0, prob_prune = 0.0;
  double mu = 1.0;
  double lambda = 0.0;
  double omega = 0.5;
  int tree_parity = 0;
  int n_leaf_nodes = 0, n_SecGI_nodes = 0;
  std::vector<TreeRows> tree_rows;  // parallel to `forest`
  // A proposed partition's rows of each group, going left and going right.
  std::vector<std::int32_t> proposal_left[2], proposal_right[2];
  std::vector<unsigned char> proposal_side;
  arma::mat balance_weight_BART_data;  // n_obs x draws, or n_obs x 0 when not stored
  bool draws_finite = true;  // false once a kept draw's row weights are not finite
  arma::vec omega_store;
  arma::vec lambda_store;

  // Set-up (model.cpp).
  void init();
  void check_row_weights() const;
  void check_subsamples();
  void check_supported_input();

  // Node construction (model.cpp).
  std::unique_ptr<Node> get_root_node() const;
  std::unique_ptr<Node> get_new_node(Node& parent, bool is_left, int dim, double prop) const;
  void add_children(Node& node, int dim, double prop) const;
  // Coordinate d of data row `row`, read from the column-major data.
  double coordinate(std::int32_t row, int d) const {
    return cfg.X.memptr()[static_cast<std::size_t>(row) + static_cast<std::size_t>(d) * n_obs];
  }
  bool in_group1(std::int32_t row) const { return cfg.group_labels[row] != 0; }
  // How much a row counts in the sums over rows: its row weight, or 1.
  double row_mass(std::int32_t row) const {
    return cfg.has_row_weights ? cfg.row_weights[row] : 1.0;
  }
  // The row's current weight in its own group, as the trees sum it.
  double growth_weight(std::int32_t row, bool group1) const {
    const double w = group1 ? weights_group1[row] : weights_group0[row];
    return cfg.has_row_weights ? cfg.row_weights[row] * w : w;
  }

  // Sums of the current weights over the first `count` rows of `row_list`, in
  // order: group 1's `weights_group1` into sum1, group 0's `weights_group0`
  // into sum0, each term times the row's weight when there are row weights.
  template <typename RowList>
  void sum_group_weights(const RowList& row_list, std::size_t count, double& sum1,
                         double& sum0) const {
    const double* w1 = weights_group1.memptr();
    const double* w0 = weights_group0.memptr();
    const int* labels = cfg.group_labels.memptr();
    double s1 = 0.0, s0 = 0.0;  // locals, so the sums stay in registers
    if (cfg.has_row_weights) {
      const double* s = cfg.row_weights.memptr();
      for (std::size_t i = 0; i < count; ++i) {
        const auto row = row_list[i];
        const bool group1 = labels[row] != 0;
        s1 += value_or_zero(s[row] * w1[row], group1);
        s0 += value_or_zero(s[row] * w0[row], !group1);
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const auto row = row_list[i];
        const bool group1 = labels[row] != 0;
        s1 += value_or_zero(w1[row], group1);
        s0 += value_or_zero(w0[row], !group1);
      }
    }
    sum1 = s1;
    sum0 = s0;
  }

  // Boosting stage (boosting.cpp).
  void choose_subsample();
  void drop_weightless_rows();
  void sum_subsample_weights();
  void set_residuals();
  double root_loss() const;
  void grow_tree(Node& root);
  template <typename Bin>
  void prepare_root_bins(GrowthRows<Bin>& rows);
  template <typename Bin>
  void gather_root_rows(const Node& root, GrowthRows<Bin>& rows);
  template <typename Bin>
  void construct_tree(Node& root, GrowthRows<Bin>& rows);
  bool examined(const Node& node, std::size_t n_rows) const {
    return node.depth < cfg.max_resol && static_cast<double>(n_rows) > cfg.min_node_size;
  }
  template <typename Bin>
  bool split_node(Node& node, GrowthRows<Bin>& rows, std::size_t begin, std::size_t end,
                  std::size_t& n_left, bool& children_done);
  template <typename Bin>
  double accumulate_bins(const RowBuffer<Bin>& rows, std::size_t stride, std::size_t begin,
                         std::size_t end);
  template <typename Bin>
  double accumulate_weighted_residuals(const RowBuffer<Bin>& rows, std::size_t stride,
                                       std::size_t begin, std::size_t end);
  void form_running_sums();
  void evaluate_candidates(double node_size);
  template <typename Bin>
  std::size_t mark_sides(const Node& node, GrowthRows<Bin>& rows, std::size_t begin,
                         std::size_t end);
  template <typename Bin>
  void send_rows(const Node& node, GrowthRows<Bin>& rows, std::size_t begin, std::size_t end,
                 std::size_t n_left);
  template <std::size_t Words, typename Bin>
  void move_rows(const RowBuffer<Bin>& from, RowBuffer<Bin>& to, const GrowthRows<Bin>& rows,
                 std::size_t begin, std::size_t end, std::size_t n_left, std::size_t d) const;
  template <typename Bin>
  void finish_children(Node& node, GrowthRows<Bin>& rows, std::size_t begin, std::size_t end);
  double leaf_beta(bool empty, double S0, double S1) const;
  template <typename Bin>
  void finish_leaf(Node& node, const RowBuffer<Bin>& rows, std::size_t begin, std::size_t end);
  void rescale_row(std::int32_t row, double f) {
    weights_group1[row] = weights_group1[row] * f;
    weights_group0[row] = weights_group0[row] / f;
  }
  void list_other_rows();
  void input_indices_for_leaves(Node& root);
  void update_balancing_weights(Node& root);
  void sum_training_weights();
  void renormalise_weights();
  double test_loss() const;

  // Records (records.cpp).
  void record_tree(const Node& root);
  void append_tree_record(const Node& root, Rcpp::List& target);

  // Backfitting stage (backfitting.cpp).
  void start_backfitting();
  void take_rows(Node& root, TreeRows& rows);
  void tree_step(int t, Rcpp::List* draw_forest);
  void remove_tree_factors(Node& root, const TreeRows& rows);
  void store_draw(int k, const Rcpp::List* draw_forest);
  void print_progress_backfitting(int k);
  void GROW(Node& leaf, TreeRows& rows);
  void PRUNE(Node& node, const TreeRows& rows);
  void CHANGE(Node& node, TreeRows& rows);
  void propose_split(Node& node, std::unique_ptr<Node>& new_left,
                     std::unique_ptr<Node>& new_right);
  void partition_rows(const Node& node, const TreeRows& rows, Node& new_left,
                      Node& new_right);
  void commit_partition(const Node& left, const Node& right, TreeRows& rows) const;
  bool accept(double log_ratio) const;
  void conditional_parameters(const Node& node, double& A, double& B, double& M) const;
  double compute_log_ML(const Node& node) const;
  void update_beta(Node& leaf, const TreeRows& rows);
  void update_omega();
};

#endif
