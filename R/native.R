# The compiled routines. One internal function per routine passes its
# arguments to .Call unchanged; native_boost() and native_sample() call the
# fit routine by name for its two uses, with every argument that use does not
# set at the value that switches it off, so no caller writes out the
# routine's 24 positional arguments. `row_weights` (NULL: every row counts
# once) and `store_draw_weights` are the only ones with a default, so callers
# written before them still run. With `store_draw_weights = FALSE` the
# sampler keeps no rows x draws matrix: "balance_weight_BART_data" (every kept
# draw's row weights under NULL or TRUE) comes back with zero columns, every
# other element is the same, and a draw that is not finite is refused as
# before.

native_run_adaboost <- function(X, group_labels, n_trees, max_resol, learning_rate,
                                split_props, train_flags, min_node_size, ignored_scalar,
                                l2_loss, size_burnin, size_backfitting, thin, prob_moves,
                                lambda_scale, omega_a, omega_b, prior_alpha, prior_beta,
                                store_forest, quiet, subsample_indices, row_weights = NULL,
                                store_draw_weights = NULL) {
  .Call(`_KELVO_run_adaboost`, X, group_labels, n_trees, max_resol, learning_rate,
        split_props, train_flags, min_node_size, ignored_scalar, l2_loss, size_burnin,
        size_backfitting, thin, prob_moves, lambda_scale, omega_a, omega_b, prior_alpha,
        prior_beta, store_forest, quiet, subsample_indices, row_weights, store_draw_weights)
}

native_evaluate_boosting <- function(tree_list, points) {
  .Call(`_KELVO_evaluate_balance_weight_boosting`, tree_list, points)
}

native_evaluate_posterior <- function(forest_list, points) {
  .Call(`_KELVO_evaluate_balance_weight_BART`, forest_list, points)
}

# values[[j]][k + 1] for each value x of column j, with k the number of
# starts[[j]] at or below x. `columns` is a numeric matrix or a list of
# numeric columns of one length.
native_scale_by_classes <- function(columns, starts, values) {
  .Call(`_KELVO_scale_by_classes`, columns, starts, values)
}

# The boosted trees' multipliers at the rows of `columns` (a matrix or a
# list of columns), each column first mapped as native_scale_by_classes()
# maps it; no scaled matrix is made.
native_evaluate_boosting_by_classes <- function(tree_list, columns, starts, values) {
  .Call(`_KELVO_evaluate_boosting_by_classes`, tree_list, columns, starts, values)
}

# The empirical CDF of every column of the double matrix X: list(scaled,
# columns), each column's distinct sorted `values` and the `cdf` at each.
native_rank_scaling <- function(X, keep_cdf = TRUE) {
  .Call(`_KELVO_rank_scaling`, X, keep_cdf)
}

# The trees' classes of each column (list(starts, scaled)) from the rows of
# the design, of its rank scaling, and the sorted distinct cut points.
native_classes_from_rows <- function(design, scaled, cuts) {
  .Call(`_KELVO_classes_from_rows`, design, scaled, cuts)
}

# Each row's estimand weight from its multiplier and group, divided by its
# group's normaliser (see estimands.R for the formulas).
native_estimand_weights <- function(multiplier, group, estimand, k, p1, normaliser_control,
                                    normaliser_treated) {
  .Call(`_KELVO_estimand_weights`, multiplier, group, estimand, k, p1, normaliser_control,
        normaliser_treated)
}

# `w` with each one-based row r of `rows` multiplied by exp(eta_r) and divided
# by `normaliser`: eta_r is `intercept` plus, over k in order,
# clamp(design[r, columns[k]], lower[k], upper[k]) * slope[k]. `design` is a
# numeric matrix or a list of numeric columns.
native_tilt_weights <- function(w, design, rows, columns, lower, upper, slope, intercept,
                                normaliser, terms = NULL) {
  .Call(`_KELVO_tilt_weights`, w, design, rows, columns, lower, upper, slope, intercept,
        normaliser, terms)
}

# Boosting alone: `n_trees` trees of depth `depth` grown on the rows where
# `train` is TRUE (the others give the held-out loss), each on its column of
# zero-based `subsamples` when there are any. `row_weights`, one nonnegative
# number per row, counts each row that many times in every sum over rows
# (min_node_size still counts rows, those of weight 0 not at all); NULL counts
# every row once.
native_boost <- function(X, group, n_trees, depth = 3L, learning_rate = 0.05,
                         split_props = (1:9) / 10, train = rep(TRUE, nrow(X)),
                         min_node_size = 10, squared_loss = FALSE,
                         subsamples = matrix(0L, 0L, 0L), store_forest = FALSE, quiet = TRUE,
                         row_weights = NULL) {
  native_run_adaboost(
    X = X, group_labels = group, n_trees = n_trees, max_resol = depth,
    learning_rate = learning_rate, split_props = split_props,
    train_flags = as.integer(train), min_node_size = min_node_size, ignored_scalar = 0,
    l2_loss = squared_loss, size_burnin = 0L, size_backfitting = 0L, thin = 1L,
    prob_moves = c(0.4, 0.4, 0.2), lambda_scale = 1, omega_a = 1, omega_b = 1,
    prior_alpha = 0.95, prior_beta = 2, store_forest = store_forest, quiet = quiet,
    subsample_indices = subsamples, row_weights = row_weights
  )
}

# The sampler on every row: `burnin` discarded and `draws` kept draws of
# `thin` sweeps each over an ensemble of `n_trees` trees. The boosting stage
# before it grows single-leaf trees (depth 0), which still rescale the groups
# by `learning_rate`, so that and the loss are the sampler's arguments too.
# The sampler refuses `row_weights` other than NULL: its likelihood counts rows.
# `store_draw_weights = FALSE` leaves out the rows x draws matrix of the
# draws' row weights, for callers that evaluate the stored forests instead.
native_sample <- function(X, group, n_trees, burnin = 250L, draws = 250L, thin = 4L,
                          prob_moves = c(0.25, 0.25, 0.5), lambda_scale = 1, omega_a = 1,
                          omega_b = 1, prior_alpha = 0.95, prior_beta = 2,
                          learning_rate = 0.05, split_props = (1:9) / 10, min_node_size = 10,
                          squared_loss = FALSE, store_forest = TRUE, quiet = TRUE,
                          row_weights = NULL, store_draw_weights = TRUE) {
  native_run_adaboost(
    X = X, group_labels = group, n_trees = n_trees, max_resol = 0L,
    learning_rate = learning_rate, split_props = split_props,
    train_flags = rep(1L, nrow(X)), min_node_size = min_node_size, ignored_scalar = 0,
    l2_loss = squared_loss, size_burnin = burnin, size_backfitting = draws, thin = thin,
    prob_moves = prob_moves, lambda_scale = lambda_scale, omega_a = omega_a,
    omega_b = omega_b, prior_alpha = prior_alpha, prior_beta = prior_beta,
    store_forest = store_forest, quiet = quiet, subsample_indices = matrix(0L, 0L, 0L),
    row_weights = row_weights, store_draw_weights = store_draw_weights
  )
}

# The balance step's solver (see calibration.R). A group is list(x, rows,
# columns, centre, scale): the standardized basis (x[rows, columns] - centre)
# / scale of one reweighted group, read in place (NULL rows or columns: all;
# NULL centre and scale: x as it is), x a double matrix or a split_basis();
# `b` its rows' weights. The solves
# return list(columns, lambda), the multipliers on the columns of the group
# that move, or NULL when balance is out of reach.

# Exact balance from `start` (a previous solution) on `columns`, the group's
# movable columns when known (NULL: found from b).
native_balance_exact <- function(group, b, columns, start, tolerance, max_iterations,
                                 max_lambda) {
  .Call(`_KELVO_balance_exact`, group, b, columns, start, tolerance, max_iterations, max_lambda)
}

# Balance with the ridge penalty `delta` per column of the group.
native_balance_penalised <- function(group, b, delta, start, max_lambda) {
  .Call(`_KELVO_balance_penalised`, group, b, delta, start, max_lambda)
}

# The closest balance along the penalties `deltas` on the `penalised` columns.
native_balance_closest <- function(group, b, penalised, deltas, max_lambda) {
  .Call(`_KELVO_balance_closest`, group, b, penalised, deltas, max_lambda)
}

# The columns of the group that reweighting can move independently.
native_movable_columns <- function(group, b) {
  .Call(`_KELVO_movable_columns`, group, b)
}

# list(weights, means): b exp(eta - max(eta)) with eta the group's `columns`
# times `lambda`, and each column's mean under those weights.
native_tilt <- function(group, b, columns, lambda) {
  .Call(`_KELVO_tilt`, group, b, columns, lambda)
}

# list(mean, sd, min, max) of each column of a numeric matrix or a
# split_basis(), as colMeans(), sd(), min() and max() give them.
native_column_summaries <- function(x) {
  .Call(`_KELVO_column_summaries`, x)
}

# colMeans(x[rows, ]) of a numeric matrix or a split_basis(), without the
# copy of the rows.
native_column_means <- function(x, rows) {
  .Call(`_KELVO_column_means`, x, rows)
}

# var() of each column of a double matrix over the rows `rows`, without the
# copy of the rows.
native_column_variances <- function(x, rows) {
  .Call(`_KELVO_column_variances`, x, rows)
}

# list(binary, largest): whether each column holds only 0 and 1, and its
# largest absolute value, in one pass over the matrix.
native_describe_columns <- function(x) {
  .Call(`_KELVO_describe_columns`, x)
}

# drop(crossprod(x[rows, ], w[rows])) / sum(w[rows]) of a split_basis() (or
# a double matrix) and finite weights, without the copy of the rows.
native_weighted_column_means <- function(x, w, rows) {
  .Call(`_KELVO_weighted_column_means`, x, w, rows)
}

# The balance basis: the columns of `design` (a numeric matrix or a list of
# numeric columns) and the squares and products of `terms` (as
# native_tilt_weights() reads them), with the column names `names`.
native_balance_basis <- function(design, terms, names) {
  .Call(`_KELVO_balance_basis`, design, terms, names)
}
