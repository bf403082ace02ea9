# Calls for a run under valgrind (make valgrind): fits with and without the
# sampler, fits that fail part-way, evaluations good and malformed, and the
# rotation. Every call that must fail is checked to fail, so that the error
# paths really run; any other outcome stops the script.
suppressPackageStartupMessages(library(KELVO))
ns <- asNamespace("KELVO")
rotation_matrix <- function(d) .Call(ns$`_KELVO_rotation_matrix`, d)

fit <- function(X, g, n_trees = 4L, max_resol = 3L, size_burnin = 0L, size_backfitting = 0L,
                split_props = (1:9) / 10, subsample_indices = matrix(0L, 0, 0),
                prob_moves = c(0.4, 0.4, 0.2), train_flags = rep(1L, nrow(X)), l2_loss = FALSE) {
  ns$native_run_adaboost(
    X = X, group_labels = g, n_trees = n_trees, max_resol = max_resol, learning_rate = 0.5,
    split_props = split_props, train_flags = train_flags, min_node_size = 2, ignored_scalar = 0,
    l2_loss = l2_loss, size_burnin = size_burnin, size_backfitting = size_backfitting, thin = 1L,
    prob_moves = prob_moves, lambda_scale = 1, omega_a = 1, omega_b = 1, prior_alpha = 0.95,
    prior_beta = 2, store_forest = TRUE, quiet = TRUE, subsample_indices = subsample_indices)
}
fails <- function(expr) {
  failed <- tryCatch({ force(expr); FALSE }, error = function(e) TRUE)
  if (!failed) stop("a call that must fail succeeded")
}

set.seed(1)
n <- 60
X <- matrix(runif(n * 3), n, 3)
g <- rep_len(c(0L, 1L), n)
pts <- matrix(runif(20 * 3), 20, 3)

boost <- fit(X, g)
boost_l2 <- fit(X, g, l2_loss = TRUE, max_resol = 6L)
sampled <- fit(X, g, n_trees = 3L, max_resol = 0L, size_burnin = 3L, size_backfitting = 5L)
sub <- matrix(as.integer(c(0:29, 30:59)), ncol = 2)
subsampled <- fit(X, g, n_trees = 2L, subsample_indices = sub)
stopifnot(nrow(ns$native_evaluate_boosting(boost$tree_list, pts)$balance_current) == 20,
          ncol(ns$native_evaluate_posterior(sampled$forest_list, pts)$balance_store) == 5)
invisible(rotation_matrix(5L))

# Failures: in the argument checks, in the data set-up, in the boosting stage
# and inside the sampler after draws.
fails(fit(X, g[-1]))
fails(fit(X, rep(0L, n)))
fails(fit(X, g, subsample_indices = matrix(c(0L, 0L, 1L), ncol = 1), n_trees = 1L))
fails(fit(X, g, split_props = numeric(0)))
fails(fit(X[, 0, drop = FALSE], g, n_trees = 1L, max_resol = 0L, size_backfitting = 2L,
          prob_moves = c(0.98, 0.01, 0.01)))
fails(fit(X, g, n_trees = "a"))
fails(fit(as.data.frame(X), g))
bad <- boost$tree_list
bad[[2]]$d[1] <- 7L
fails(ns$native_evaluate_boosting(bad, pts))
bad[[2]] <- list(d = c(0L, 0L), l = 0.5, beta = 1)
fails(ns$native_evaluate_boosting(bad, pts))
fails(ns$native_evaluate_posterior(list(list(unname(boost$tree_list[[1]]))), pts))
fails(ns$native_evaluate_posterior(list(bad), pts))
fails(rotation_matrix(-1L))
fails(rotation_matrix("a"))

# The exported functions, once each.
df <- data.frame(treat = g, x1 = X[, 1], x2 = X[, 2], f = factor(rep_len(c("a", "b", "c"), n)))
k <- kelvo(treat ~ ., df, n_trees = 10L, min_node_size = 2)
invisible(predict(k, df))
invisible(summary(k))
fails(kelvo(treat ~ ., df[1:3, ], n_trees = 10L))
cat("valgrind calls done\n")
