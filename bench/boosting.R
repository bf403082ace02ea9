# Boosting fit: wall time of KELVO's boosting stage against gbm's bernoulli
# boosting on the same data, KELVO's growth of time with n, and KELVO's peak
# extra memory during the fit relative to the size of X.
#
# Data: n rows on [0,1]^10 (Beta(2,2)), group from a logistic model, last 20% of
# the rows held out (train_flags 0; gbm's train.fraction = 0.8 takes the first 80%).
# Both fits: 100 trees of depth 4, at least 20 rows per node.
#
# Run:  R_LIBS=.Rlib Rscript bench/boosting.R [sizes...]
#       sizes default to 1e5 1e6; median of 3 runs of each package, taken in
#       turn, below 1e6 rows; 1 run each from 1e6 on (a gbm fit there takes
#       minutes). Peak memory is taken from one more fit in a fresh child
#       process (see measure_in_child in bench-utils.R).

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "bench-utils.R"))
}, envir = globalenv())

p <- 10
n_trees <- 100

simulate <- function(n) {
  dat <- simulate_data(n, p, seed = 42)
  n_train <- floor(0.8 * n)
  dat$train_flags <- c(rep(1L, n_train), rep(0L, n - n_train))
  dat
}
fit_kelvo <- function(dat) {
  core_fit(dat$X, dat$g, n_trees = n_trees, max_resol = 4, train_flags = dat$train_flags,
            learning_rate = 1, min_node_size = 20, l2_loss = FALSE)
}

# Memory child: one fit, peak extra memory against the size of X.
child_n <- memory_child_n()
if (!is.na(child_n)) {
  dat <- simulate(child_n)
  m <- run_measured(function() fit_kelvo(dat))
  report_memory_child(m$peak_extra, as.numeric(object.size(dat$X)))
}

sizes <- bench_sizes(c(1e5, 1e6))
with_gbm <- has_package("gbm")
load_note()

rows <- list()
for (n in sizes) {
  reps <- if (n >= 1e6) 1 else 3
  dat <- simulate(n)
  fit_gbm <- NULL
  if (with_gbm) {
    df <- data.frame(g = dat$g, dat$X)
    fit_gbm <- function() {
      gbm::gbm(g ~ ., data = df, distribution = "bernoulli", n.trees = n_trees,
               interaction.depth = 4, bag.fraction = 1, n.minobsinnode = 20,
               train.fraction = 0.8, shrinkage = 0.1, n.cores = 1, verbose = FALSE)
    }
  }
  times <- time_pair(function() fit_kelvo(dat), fit_gbm, reps)
  k_time <- times$kelvo
  g_time <- times$peer
  rm(times, fit_gbm)
  if (with_gbm) rm(df)
  rows[[length(rows) + 1]] <- data.frame(
    n = n, runs = reps, kelvo_s = k_time, gbm_s = g_time, ratio = k_time / g_time,
    peak_MB = NA_real_, peak_over_X = NA_real_
  )
  rm(dat)
  invisible(gc())
  mem <- measure_in_child(n)
  rows[[length(rows)]]$peak_MB <- mem[1] / 2^20
  rows[[length(rows)]]$peak_over_X <- mem[1] / mem[2]
}
res <- do.call(rbind, rows)

goal <- ifelse(res$n >= 1e6, 0.05, ifelse(res$n == 1e5, 0.15, NA))
target_ratio <- ifelse(is.na(goal), "-", paste("<=", goal))
cat(sprintf("Boosting fit: p = %d, %d trees, max_resol 4, weighted mode, 20%% test rows\n\n",
            p, n_trees))
print_table(data.frame(
  n = fmt_n(res$n), runs = res$runs, KELVO_s = fmt_s(res$kelvo_s), gbm_s = fmt_s(res$gbm_s),
  KELVO_over_gbm = fmt_r(res$ratio), target = target_ratio,
  peak_extra_MB = sprintf("%.1f", res$peak_MB), peak_over_X = fmt_r(res$peak_over_X),
  mem_target = "<= 3.5"
))

save_result(data.frame(
  bench = "boosting fit", n = res$n, runs = res$runs, kelvo_s = res$kelvo_s, peer = "gbm",
  peer_s = res$gbm_s, goal = goal, memory = res$peak_over_X, memory_goal = "<= 3.5 x size(X)"
))

if (nrow(res) > 1) {
  growth <- data.frame(
    from_n = fmt_n(res$n[-nrow(res)]), to_n = fmt_n(res$n[-1]),
    KELVO_time_ratio = fmt_r(res$kelvo_s[-1] / res$kelvo_s[-nrow(res)]),
    linear_target = fmt_r(res$n[-1] / res$n[-nrow(res)])
  )
  cat("KELVO time growth (linear in n means time ratio ~ n ratio)\n")
  print_table(growth)
}
