# One internal function per compiled routine: each passes its arguments to
# .Call unchanged. The user-facing functions build on these.

native_run_adaboost <- function(X, group_labels, n_trees, max_resol, learning_rate,
                                split_props, train_flags, min_node_size, ignored_scalar,
                                l2_loss, size_burnin, size_backfitting, thin, prob_moves,
                                lambda_scale, omega_a, omega_b, prior_alpha, prior_beta,
                                store_forest, quiet, subsample_indices) {
  .Call(`_KELVO_run_adaboost`, X, group_labels, n_trees, max_resol, learning_rate,
        split_props, train_flags, min_node_size, ignored_scalar, l2_loss, size_burnin,
        size_backfitting, thin, prob_moves, lambda_scale, omega_a, omega_b, prior_alpha,
        prior_beta, store_forest, quiet, subsample_indices)
}

native_evaluate_boosting <- function(tree_list, points) {
  .Call(`_KELVO_evaluate_balance_weight_boosting`, tree_list, points)
}

native_evaluate_posterior <- function(forest_list, points) {
  .Call(`_KELVO_evaluate_balance_weight_BART`, forest_list, points)
}

native_rotation_matrix <- function(d) {
  .Call(`_KELVO_rotation_matrix`, d)
}
