# Boosting weights on simulated data: two groups on the unit cube whose
# covariate means differ, brought into balance by 50 boosting trees.
library(KELVO)

set.seed(2026)
n <- 2000
p <- 4
X <- matrix(rbeta(n * p, 2, 2), n, p, dimnames = list(NULL, paste0("x", 1:p)))
treated <- rbinom(n, 1, plogis(4 * (X[, 1] - 0.5) + 2 * (X[, 2] - 0.5)))
train <- rbinom(n, 1, 0.8)  # 20% of the rows are held out for the loss curve

fit <- KELVO:::native_run_adaboost(
  X, treated,
  n_trees = 50L, max_resol = 3L, learning_rate = 0.5, split_props = (1:9) / 10,
  train_flags = train, min_node_size = 20, ignored_scalar = 0, l2_loss = FALSE,
  size_burnin = 0L, size_backfitting = 0L, thin = 1L, prob_moves = c(0.4, 0.4, 0.2),
  lambda_scale = 1, omega_a = 1, omega_b = 1, prior_alpha = 0.95, prior_beta = 2,
  store_forest = FALSE, quiet = FALSE, subsample_indices = matrix(0L, 0, 0)
)

# The returned vector holds the group-1 weight of every row; a group-0 row's
# own weight is its reciprocal.
w <- fit$balance_weight_boosting_data[, 1]
w <- ifelse(treated == 1, w, 1 / w)

cat("\nHeld-out loss after every 10th tree:\n")
shown <- seq(10, 50, by = 10)
print(data.frame(tree = shown, loss = round(fit$loss_curve[shown, 1], 4)), row.names = FALSE)

group_means <- function(weights) {
  sapply(colnames(X), function(v) {
    m1 <- weighted.mean(X[treated == 1, v], weights[treated == 1])
    m0 <- weighted.mean(X[treated == 0, v], weights[treated == 0])
    c(group1 = m1, group0 = m0, difference = m1 - m0)
  })
}
cat("\nCovariate means by group, before weighting:\n")
print(round(group_means(rep(1, n)), 4))
cat("\nCovariate means by group, after weighting:\n")
print(round(group_means(w), 4))
cat(sprintf("\n%d trees with %d nodes in all; scale factor c = %.4f\n",
            length(fit$tree_list), sum(fit$n_nodes), fit$c))
