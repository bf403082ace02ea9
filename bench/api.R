# What the user-facing layer costs on top of the compiled core:
#   fit:     kelvo() with default settings but 100 trees, on 1e5 rows and 10
#            covariates, against the fit routine alone on the pre-scaled
#            design with the same arguments;
#   predict: predict() on 1e6 new rows against the evaluation routine alone on
#            the pre-scaled points.
# Usage: R_LIBS=.Rlib Rscript bench/api.R [n_fit] [n_predict]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))

args <- suppressWarnings(as.numeric(commandArgs(trailingOnly = TRUE)))
n_fit <- if (length(args) >= 1 && !is.na(args[1])) args[1] else 1e5
n_predict <- if (length(args) >= 2 && !is.na(args[2])) args[2] else 1e6
p <- 10
n_trees <- 100
reps <- 3

as_frame <- function(dat) {
  frame <- as.data.frame(dat$X)
  names(frame) <- paste0("x", seq_len(p))
  frame$treat <- dat$g
  frame
}
train_data <- as_frame(simulate_data(n_fit, p, seed = 1))
new_data <- as_frame(simulate_data(n_predict, p, seed = 2))

load_note()
set.seed(1)
fit <- kelvo(treat ~ ., data = train_data, n_trees = n_trees)
scaled <- KELVO:::apply_scaling(fit$scaling, KELVO:::design_matrix(fit$design, fit$covs))
s <- fit$settings

api_fit <- function() {
  set.seed(1)
  kelvo(treat ~ ., data = train_data, n_trees = n_trees)
}
core_only_fit <- function() {
  KELVO:::native_run_adaboost(
    scaled, fit$group, s$n_trees, s$depth, s$learning_rate, s$split_props,
    as.integer(fit$train), s$min_node_size, 0, s$loss == "squared", 0L, 0L, 1L,
    c(0.4, 0.4, 0.2), 1, 1, 1, 0.95, 2, FALSE, TRUE, matrix(0L, 0, 0)
  )
}
new_scaled <- KELVO:::apply_scaling(fit$scaling, KELVO:::design_matrix(fit$design, new_data))
api_predict <- function() predict(fit, new_data)
core_only_predict <- function() KELVO:::native_evaluate_boosting(fit$trees, new_scaled)

# Alternate the two sides so that load on the machine hits both alike.
best <- c(api_fit = Inf, core_fit = Inf, api_predict = Inf, core_predict = Inf)
for (r in seq_len(reps)) {
  best["api_fit"] <- min(best["api_fit"], time_best(api_fit, 1)$elapsed)
  best["core_fit"] <- min(best["core_fit"], time_best(core_only_fit, 1)$elapsed)
  best["api_predict"] <- min(best["api_predict"], time_best(api_predict, 1)$elapsed)
  best["core_predict"] <- min(best["core_predict"], time_best(core_only_predict, 1)$elapsed)
}

cat(sprintf("fit on %s rows x %d covariates, %d trees (%d kept); predict on %s rows\n\n",
            fmt_n(n_fit), p, n_trees, fit$n_trees, fmt_n(n_predict)))
print_table(data.frame(
  bench = c("kelvo() vs fit routine", "predict() vs evaluation routine"),
  api_s = fmt_s(best[c("api_fit", "api_predict")]),
  core_s = fmt_s(best[c("core_fit", "core_predict")]),
  ratio = fmt_r(best[c("api_fit", "api_predict")] / best[c("core_fit", "core_predict")]),
  goal = c("<= 1.3", "<= 1.3")
))
