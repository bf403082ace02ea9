# Backfitting sampler: KELVO's wall time per tree update (one tree step of a
# sweep: factor removal, one move, leaf redraws), its growth with n, and the
# whole fit against dbarts::bart with the same number of trees and draws.
#
# Data: n rows on [0,1]^5 (Beta(2,2)); KELVO gets the group from a logistic
# model, dbarts a continuous response (a smooth function of X plus noise).
# Sampler: 50 trees, max_resol 0, 100 burn-in + 200 kept draws, thin 1,
# prob_moves (0.25, 0.25, 0.5), store_forest FALSE (also TRUE at the smallest n).
# Time per tree update = (fit time - boosting-only time) / ((100 + 200) * 1 * 50).
#
# Run:  R_LIBS=.Rlib Rscript bench/backfitting.R [sizes...]
#       sizes default to 1e4 1e5; one run of each fit.

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "bench-utils.R"))
}, envir = globalenv())

sizes <- bench_sizes(c(1e4, 1e5))
p <- 5
n_trees <- 50
burnin <- 100
kept <- 200
thin <- 1
n_updates <- (burnin + kept) * thin * n_trees
with_dbarts <- has_package("dbarts")
load_note()

sampler_fit <- function(dat, store_forest) {
  core_fit(dat$X, dat$g, n_trees = n_trees, max_resol = 0, size_burnin = burnin,
            size_backfitting = kept, thin = thin, prob_moves = c(0.25, 0.25, 0.5),
            lambda_scale = 1, omega_a = 1, omega_b = 1, prior_alpha = 0.95, prior_beta = 2,
            store_forest = store_forest, quiet = TRUE)
}

rows <- list()
for (n in sizes) {
  dat <- simulate_data(n, p, seed = 42)
  set.seed(1)
  boost_s <- time_best(function() core_fit(dat$X, dat$g, n_trees = n_trees, max_resol = 0), 3)$elapsed
  set.seed(1)
  fit_s <- time_best(function() sampler_fit(dat, store_forest = FALSE), 1)$elapsed
  stored_s <- NA_real_
  if (n == min(sizes)) {
    set.seed(1)
    stored_s <- time_best(function() sampler_fit(dat, store_forest = TRUE), 1)$elapsed
  }

  bart_s <- NA_real_
  if (with_dbarts) {
    X <- dat$X
    set.seed(2)
    y <- sin(2 * pi * X[, 1]) + 2 * (X[, 2] - 0.5)^2 + X[, 3] * X[, 4] + stats::rnorm(n, sd = 0.5)
    set.seed(3)
    bart_s <- time_best(function() {
      dbarts::bart(x.train = X, y.train = y, ntree = n_trees, nskip = burnin, ndpost = kept,
                   nchain = 1, nthread = 1, verbose = FALSE, keeptrees = FALSE)
    }, 1)$elapsed
  }
  rows[[length(rows) + 1]] <- data.frame(n = n, boost_s = boost_s, fit_s = fit_s,
                                         stored_s = stored_s, bart_s = bart_s)
  rm(dat)
  invisible(gc())
}
res <- do.call(rbind, rows)
res$per_update_us <- (res$fit_s - res$boost_s) / n_updates * 1e6

cat(sprintf(paste0("Backfitting: p = %d, %d trees, %d burn-in + %d kept draws, thin %d ",
                   "(%d tree updates); one run per fit\n\n"),
            p, n_trees, burnin, kept, thin, n_updates))
print_table(data.frame(
  n = fmt_n(res$n), boosting_only_s = fmt_s(res$boost_s), KELVO_fit_s = fmt_s(res$fit_s),
  per_tree_update_us = sprintf("%.2f", res$per_update_us),
  with_store_forest_s = fmt_s(res$stored_s), dbarts_s = fmt_s(res$bart_s),
  KELVO_over_dbarts = fmt_r(res$fit_s / res$bart_s), target = "<= 1"
))

if (nrow(res) > 1) {
  cat("KELVO growth of time per tree update (linear in n means ratio ~ n ratio)\n")
  print_table(data.frame(
    from_n = fmt_n(res$n[-nrow(res)]), to_n = fmt_n(res$n[-1]),
    per_update_ratio = fmt_r(res$per_update_us[-1] / res$per_update_us[-nrow(res)]),
    linear_target = fmt_r(res$n[-1] / res$n[-nrow(res)])
  ))
}
