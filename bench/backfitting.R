# Backfitting sampler: the whole fit against dbarts::bart with the same number
# of trees and draws, and KELVO's time per tree update (one tree step of a
# sweep: factor removal, one move, leaf redraws) with its growth in n.
#
# Data: n rows on [0,1]^5 (Beta(2,2)); KELVO gets the group from a logistic
# model, dbarts a continuous response (a smooth function of X plus noise).
# Sampler: 50 trees, max_resol 0, 100 burn-in + 200 kept draws, thin 1,
# prob_moves (0.25, 0.25, 0.5), store_forest FALSE (also TRUE at the smallest n).
# Time per tree update = (fit time - boosting-only time) / ((100 + 200) * 1 * 50).
#
# Run:  R_LIBS=.Rlib Rscript bench/backfitting.R [sizes...]
#       sizes default to 1e4 1e5; median of 3 fits of each package, taken in
#       turn (the stored-forest fit: one run).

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
reps <- 3
n_updates <- (burnin + kept) * thin * n_trees
with_dbarts <- has_package("dbarts")
load_note()

sampler_fit <- function(dat, store_forest) {
  set.seed(1)
  core_fit(dat$X, dat$g, n_trees = n_trees, max_resol = 0, size_burnin = burnin,
            size_backfitting = kept, thin = thin, prob_moves = c(0.25, 0.25, 0.5),
            lambda_scale = 1, omega_a = 1, omega_b = 1, prior_alpha = 0.95, prior_beta = 2,
            store_forest = store_forest, quiet = TRUE)
}

rows <- list()
for (n in sizes) {
  dat <- simulate_data(n, p, seed = 42)
  boost_s <- time_pair(function() core_fit(dat$X, dat$g, n_trees = n_trees, max_resol = 0),
                       NULL, reps)$kelvo
  fit_bart <- NULL
  if (with_dbarts) {
    X <- dat$X
    set.seed(2)
    y <- sin(2 * pi * X[, 1]) + 2 * (X[, 2] - 0.5)^2 + X[, 3] * X[, 4] + stats::rnorm(n, sd = 0.5)
    fit_bart <- function() {
      set.seed(3)
      dbarts::bart(x.train = X, y.train = y, ntree = n_trees, nskip = burnin, ndpost = kept,
                   nchain = 1, nthread = 1, verbose = FALSE, keeptrees = FALSE)
    }
  }
  times <- time_pair(function() sampler_fit(dat, store_forest = FALSE), fit_bart, reps)
  stored_s <- NA_real_
  if (n == min(sizes)) {
    stored_s <- time_pair(function() sampler_fit(dat, store_forest = TRUE), NULL, 1)$kelvo
  }
  rows[[length(rows) + 1]] <- data.frame(n = n, boost_s = boost_s, fit_s = times$kelvo,
                                         stored_s = stored_s, bart_s = times$peer)
  rm(dat, times, fit_bart)
  invisible(gc())
}
res <- do.call(rbind, rows)
res$per_update_us <- (res$fit_s - res$boost_s) / n_updates * 1e6
goal <- ifelse(res$n == 1e5, 0.75, NA)

cat(sprintf(paste0("Backfitting: p = %d, %d trees, %d burn-in + %d kept draws, thin %d ",
                   "(%d tree updates); median of %d fits\n\n"),
            p, n_trees, burnin, kept, thin, n_updates, reps))
print_table(data.frame(
  n = fmt_n(res$n), boosting_only_s = fmt_s(res$boost_s), KELVO_fit_s = fmt_s(res$fit_s),
  per_tree_update_us = sprintf("%.2f", res$per_update_us),
  with_store_forest_s = fmt_s(res$stored_s), dbarts_s = fmt_s(res$bart_s),
  KELVO_over_dbarts = fmt_r(res$fit_s / res$bart_s),
  target = ifelse(is.na(goal), "-", paste("<=", goal))
))

notes <- character()
if (nrow(res) > 1) {
  growth <- data.frame(
    from_n = fmt_n(res$n[-nrow(res)]), to_n = fmt_n(res$n[-1]),
    per_update_ratio = fmt_r(res$per_update_us[-1] / res$per_update_us[-nrow(res)]),
    linear_target = fmt_r(res$n[-1] / res$n[-nrow(res)])
  )
  cat("KELVO growth of time per tree update (linear in n means ratio ~ n ratio)\n")
  print_table(growth)
  notes <- sprintf("sampler time per tree update: %s us at n = %s; growth %s -> %s: x%s (goal: no faster than n, x%s)",
                   paste(sprintf("%.1f", res$per_update_us), collapse = " / "),
                   paste(fmt_n(res$n), collapse = " / "), growth$from_n, growth$to_n,
                   growth$per_update_ratio, growth$linear_target)
}
save_result(data.frame(
  bench = "sampler fit", n = res$n, runs = reps, kelvo_s = res$fit_s, peer = "dbarts",
  peer_s = res$bart_s, goal = goal, memory = NA_real_, memory_goal = "-"
), notes)
