# Evaluation of a boosted model at new points: wall time of KELVO's
# native_evaluate_boosting against gbm's predict (link scale) for the same
# number of trees and depth, and KELVO's peak extra memory during the
# evaluation beyond its result, relative to the size of the points matrix.
#
# Both models: 100 trees of depth 4 fitted on n = 1e5 rows on [0,1]^10
# (Beta(2,2)); then 1e6 new points from the same distribution are evaluated.
#
# Run:  R_LIBS=.Rlib Rscript bench/evaluate.R [n_points]
#       n_points defaults to 1e6; median of 3 evaluations of each package,
#       taken in turn.
#       Peak memory is taken from one more evaluation in a fresh child process
#       (see measure_in_child in bench-utils.R).

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "bench-utils.R"))
}, envir = globalenv())

n <- 1e5
p <- 10
n_trees <- 100
reps <- 3

dat <- simulate_data(n, p, seed = 42)
n_train <- floor(0.8 * n)
train_flags <- c(rep(1L, n_train), rep(0L, n - n_train))
tree_list <- core_fit(dat$X, dat$g, n_trees = n_trees, max_resol = 4,
                       train_flags = train_flags, min_node_size = 20)$tree_list
new_points <- function(m) {
  set.seed(7)
  matrix(stats::rbeta(m * p, 2, 2), m, p)
}
evaluate_kelvo <- function(points) KELVO:::native_evaluate_boosting(tree_list, points)

# Memory child: one evaluation; peak extra memory beyond the result, against
# the size of the points matrix.
child_m <- memory_child_n()
if (!is.na(child_m)) {
  points <- new_points(child_m)
  run <- run_measured(function() evaluate_kelvo(points))
  report_memory_child(run$peak_extra - as.numeric(object.size(run$value$balance_current)),
                      as.numeric(object.size(points)))
}

m <- bench_sizes(1e6)[1]
with_gbm <- has_package("gbm")
load_note()
points <- new_points(m)
predict_gbm <- NULL
if (with_gbm) {
  df <- data.frame(g = dat$g, dat$X)
  gbm_model <- gbm::gbm(g ~ ., data = df, distribution = "bernoulli", n.trees = n_trees,
                        interaction.depth = 4, bag.fraction = 1, n.minobsinnode = 20,
                        train.fraction = 0.8, shrinkage = 0.1, n.cores = 1, verbose = FALSE)
  newdata <- as.data.frame(points)
  names(newdata) <- names(df)[-1]
  predict_gbm <- function() {
    stats::predict(gbm_model, newdata = newdata, n.trees = n_trees, type = "link")
  }
}
times <- time_pair(function() evaluate_kelvo(points), predict_gbm, reps)
k_time <- times$kelvo
g_time <- times$peer
size_result <- as.numeric(object.size(times$value$balance_current))
rm(times, predict_gbm)
if (with_gbm) rm(newdata)
invisible(gc())
mem <- measure_in_child(m)

cat(sprintf("Evaluation: %d trees of depth 4 (fitted on n = %s, p = %d), %s new points, median of %d\n\n",
            n_trees, fmt_n(n), p, fmt_n(m), reps))
print_table(data.frame(
  points = fmt_n(m), KELVO_s = fmt_s(k_time), gbm_predict_s = fmt_s(g_time),
  KELVO_over_gbm = fmt_r(k_time / g_time), target = "<= 0.35"
))
cat("KELVO peak extra memory during evaluation, beyond the result\n")
print_table(data.frame(
  points_MB = sprintf("%.1f", mem[2] / 2^20), result_MB = sprintf("%.1f", size_result / 2^20),
  peak_extra_MB = sprintf("%.1f", mem[1] / 2^20), peak_over_points = fmt_r(mem[1] / mem[2]),
  target = "~1 (points are read in place)"
))
save_result(data.frame(
  bench = "evaluation", n = m, runs = reps, kelvo_s = k_time, peer = "gbm predict",
  peer_s = g_time, goal = 0.35, memory = mem[1] / mem[2], memory_goal = "~1 x size(points)"
))
