# Shared fixtures: a caller of the fit routine with defaults for every argument,
# and small simulated data sets on the unit cube.

fit_defaults <- list(
  n_trees = 5L, max_resol = 3L, learning_rate = 1, split_props = (1:9) / 10,
  train_flags = NULL, min_node_size = 2, ignored_scalar = 0, l2_loss = FALSE,
  size_burnin = 0L, size_backfitting = 0L, thin = 1L, prob_moves = c(0.4, 0.4, 0.2),
  lambda_scale = 1, omega_a = 1, omega_b = 1, prior_alpha = 0.95, prior_beta = 2,
  store_forest = TRUE, quiet = TRUE, subsample_indices = matrix(0L, 0, 0)
)

# Calls the fit routine with `X`, `group_labels` and the defaults above, any of
# which `...` overrides. train_flags defaults to every row a training row.
# A NULL in `...` is passed on as NULL (the routine's checks see it).
run_fit <- function(X, group_labels, ...) {
  args <- fit_defaults
  overrides <- list(...)
  for (name in names(overrides)) args[name] <- list(overrides[[name]])
  if (is.null(args$train_flags)) args$train_flags <- rep(1L, NROW(X))
  do.call(KELVO:::native_run_adaboost, c(list(X = X, group_labels = group_labels), args))
}

# n rows on [0,1]^p, group drawn from a logistic model in the first coordinate.
simulate_groups <- function(n = 200, p = 3, seed = 1) {
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  X <- matrix(stats::rbeta(n * p, 2, 2), n, p)
  g <- stats::rbinom(n, 1, stats::plogis(3 * X[, 1] - 1.5))
  g[1:2] <- c(0L, 1L)  # both groups present however small n is
  list(X = X, g = as.integer(g))
}

evaluate_boosting <- function(tree_list, points) {
  KELVO:::native_evaluate_boosting(tree_list, points)$balance_current
}

evaluate_posterior <- function(forest_list, points) {
  KELVO:::native_evaluate_posterior(forest_list, points)$balance_store
}

# A fit whose balance step costs a group more than half its effective size
# warns (tested on its own); tests of something else hear no more of it.
without_cost_warning <- function(expr) {
  withCallingHandlers(expr, kelvo_balance_cost = function(w) invokeRestart("muffleWarning"))
}

# The same for the balance step's two trade-off warnings: its cost, and a
# term it had to leave further out than the tree weights did.
without_balance_warnings <- function(expr) {
  withCallingHandlers(expr, kelvo_balance_cost = function(w) invokeRestart("muffleWarning"),
                      kelvo_balance_worse = function(w) invokeRestart("muffleWarning"))
}
