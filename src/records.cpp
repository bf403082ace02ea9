// Tree records (one named list of "d", "l", "beta" per tree, in preorder) and
// the fit's result list.
#include "model.h"

#include <cmath>

// Walks the tree without recursion: the stack holds nodes already recorded whose right subtree is
// still to be visited. The three vectors grow in step, one entry per node, with -1 in the fields a
// node does not use. A split on dimension 2 at 0.5 over leaves 0.1 and 0.3 gives d = 2, -1, -1, l
// = 0.5, -1, -1 and beta = -1, 0.1, 0.3.
void class_balancePM::record_tree(const Node& root) {
  std::vector<const Node*> stack;
  const Node* current = &root;
  for (;;) {
    while (current) {
      stack.push_back(current);
      if (current->left) {
        record_d.push_back(current->split_dim);
        record_l.push_back(current->split_prop);
        record_beta.push_back(-1.0);
      } else {
        record_d.push_back(-1);
        record_l.push_back(-1.0);
        record_beta.push_back(current->beta);
      }
      current = current->left.get();
    }
    if (stack.empty()) return;
    current = stack.back()->right.get();
    stack.pop_back();
  }
}

void class_balancePM::append_tree_record(const Node& root, Rcpp::List& target) {
  record_d.clear();
  record_l.clear();
  record_beta.clear();
  record_tree(root);
  // The flag is only ever anded here, so one non-finite leaf keeps it false through later trees.
  // The -1 stored for split nodes is finite and cannot trip it.
  for (const double beta : record_beta) records_finite = records_finite && std::isfinite(beta);
  Rcpp::List record = Rcpp::List::create(
      Rcpp::Named("d") = Rcpp::IntegerVector(record_d.begin(), record_d.end()),
      Rcpp::Named("l") = Rcpp::NumericVector(record_l.begin(), record_l.end()),
      Rcpp::Named("beta") = Rcpp::NumericVector(record_beta.begin(), record_beta.end()));
  target.push_back(record);
}

Rcpp::List class_balancePM::output() const {
  // Column vectors leave as one-column matrices.
  Rcpp::List result = Rcpp::List::create(
      Rcpp::Named("balance_weight_boosting_data") = Rcpp::wrap(boosting_weights),
      Rcpp::Named("n_nodes") = Rcpp::IntegerVector(n_nodes.begin(), n_nodes.end()),
      Rcpp::Named("loss_curve") = Rcpp::wrap(loss_curve),
      Rcpp::Named("tree_list") = tree_list,
      Rcpp::Named("c") = Rcpp::NumericVector::create(c));
  // Without backfitting the four elements below are absent from the list, not present and empty.
  if (cfg.size_backfitting == 0) return result;
  result.push_back(Rcpp::wrap(balance_weight_BART_data), "balance_weight_BART_data");
  result.push_back(Rcpp::wrap(omega_store), "omega_store");
  result.push_back(Rcpp::wrap(lambda_store), "lambda_store");
  result.push_back(forest_list, "forest_list");
  return result;
}
