# What the user-facing layer costs on top of the compiled core:
#   fit:     kelvo() with 100 trees and no tree-count search (stop_method
#            "all"), on 1e5 rows and 10 covariates, against the fit routine
#            alone on the pre-scaled design with the same arguments;
#   predict: predict() on 1e6 new rows against the evaluation routine alone on
#            the pre-scaled points;
#   own:     the same fit against every compiled routine it calls, each timed
#            where it is called: what the R code costs of its own;
#   memory:  the peak extra resident memory of a default kelvo() fit on 1e6
#            rows x 10 covariates, in a fresh process, against the size of
#            its data frame; and whether a 1e7-row default fit runs at all
#            (with --large).
# Usage: R_LIBS=.Rlib Rscript bench/api.R [n_fit] [n_predict] [--large]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))

p <- 10
as_frame <- function(dat) {
  frame <- as.data.frame(dat$X)
  names(frame) <- paste0("x", seq_len(p))
  frame$treat <- dat$g
  frame
}

# The memory child: builds the data, then measures one default fit.
child_n <- memory_child_n()
if (!is.na(child_n)) {
  suppressPackageStartupMessages(library(KELVO))
  data <- as_frame(simulate_data(child_n, p, seed = 1))
  set.seed(1)
  measured <- run_measured(function() kelvo(treat ~ ., data = data))
  report_memory_child(measured$peak_extra, as.numeric(utils::object.size(data)))
}

args <- commandArgs(trailingOnly = TRUE)
large <- "--large" %in% args
sizes <- suppressWarnings(as.numeric(args[!startsWith(args, "--")]))
n_fit <- if (length(sizes) >= 1 && !is.na(sizes[1])) sizes[1] else 1e5
n_predict <- if (length(sizes) >= 2 && !is.na(sizes[2])) sizes[2] else 1e6
n_trees <- 100
reps <- 3

train_data <- as_frame(simulate_data(n_fit, p, seed = 1))
new_data <- as_frame(simulate_data(n_predict, p, seed = 2))

load_note()
api_fit <- function() {
  set.seed(1)
  kelvo(treat ~ ., data = train_data, n_trees = n_trees, stop_method = "all")
}
fit <- api_fit()
learned <- KELVO:::learn_scaling(fit$design, fit$settings$scaling)
scaled <- learned$scaled
s <- fit$settings
core_only_fit <- function() {
  KELVO:::native_boost(scaled, fit$group, n_trees = s$n_trees, depth = s$depth,
                       learning_rate = s$learning_rate, split_props = s$split_props,
                       train = fit$train, min_node_size = s$min_node_size,
                       squared_loss = s$loss == "squared")
}
new_scaled <- KELVO:::apply_scaling(learned$scaling, KELVO:::design_matrix(fit$layout, new_data))
api_predict <- function() predict(fit, new_data)
# The cross-validated count (5 folds of 100 trees, then the refit), against
# one routine call with the same settings.
api_cv <- function() {
  set.seed(1)
  kelvo(treat ~ ., data = train_data, n_trees = n_trees, stop_method = "cv")
}
core_only_predict <- function() KELVO:::native_evaluate_boosting(fit$trees, new_scaled)

# The same fit against every compiled routine it calls (the fit routine,
# the scaling, the trees' evaluation, the balance solves, the column
# summaries), each timed where it is called: what the R code costs of its
# own.
time_in_compiled <- function(run) {
  ns <- asNamespace("KELVO")
  spent <- 0
  wrappers <- setdiff(grep("^native_", ls(ns), value = TRUE), c("native_boost", "native_sample"))
  originals <- mget(wrappers, envir = ns)
  timed <- lapply(originals, function(f) function(...) {
    started <- proc.time()[["elapsed"]]
    on.exit(spent <<- spent + proc.time()[["elapsed"]] - started)
    f(...)
  })
  replace <- function(functions) for (name in wrappers) {
    unlockBinding(name, ns)
    assign(name, functions[[name]], envir = ns)
    lockBinding(name, ns)
  }
  replace(timed)
  on.exit(replace(originals))
  total <- system.time(run())[["elapsed"]]
  c(total = total, compiled = spent)
}

# Alternate the two sides so that load on the machine hits both alike.
best <- c(api_fit = Inf, core_fit = Inf, api_predict = Inf, core_predict = Inf, api_cv = Inf)
own <- c(total = Inf, compiled = Inf)
for (r in seq_len(reps)) {
  split <- time_in_compiled(api_fit)
  if (split[["total"]] < own[["total"]]) own <- split
  best["api_fit"] <- min(best["api_fit"], time_best(api_fit, 1)$elapsed)
  best["core_fit"] <- min(best["core_fit"], time_best(core_only_fit, 1)$elapsed)
  best["api_predict"] <- min(best["api_predict"], time_best(api_predict, 1)$elapsed)
  best["core_predict"] <- min(best["core_predict"], time_best(core_only_predict, 1)$elapsed)
  best["api_cv"] <- min(best["api_cv"], time_best(api_cv, 1)$elapsed)
}

cat(sprintf("fit on %s rows x %d covariates, %d trees; predict on %s rows\n\n",
            fmt_n(n_fit), p, n_trees, fmt_n(n_predict)))
print_table(data.frame(
  bench = c("kelvo() vs fit routine", "predict() vs evaluation routine",
            "kelvo(stop_method = \"cv\") vs fit routine"),
  api_s = fmt_s(best[c("api_fit", "api_predict", "api_cv")]),
  core_s = fmt_s(best[c("core_fit", "core_predict", "core_fit")]),
  ratio = fmt_r(best[c("api_fit", "api_predict", "api_cv")] /
                  best[c("core_fit", "core_predict", "core_fit")]),
  goal = c("<= 1.3", "<= 1.3", "<= 7")
))
cat(sprintf(paste0("\nkelvo() against all the compiled routines it calls: %s s in all, %s s in ",
                   "compiled code, ratio %s\n"),
            fmt_s(own[["total"]]), fmt_s(own[["compiled"]]), fmt_r(own[["total"]] / own[["compiled"]])))
rm(train_data, new_data, fit, scaled, new_scaled)
invisible(gc())

memory_sizes <- c(1e6, if (large) 1e7)
memory <- t(vapply(memory_sizes, measure_in_child, numeric(2)))
cat("\nPeak extra memory of a default kelvo() fit (fresh process)\n")
print_table(data.frame(
  rows = fmt_n(memory_sizes),
  data_frame_MB = sprintf("%.0f", memory[, 2] / 2^20),
  peak_extra_MB = sprintf("%.0f", memory[, 1] / 2^20),
  ratio = fmt_r(memory[, 1] / memory[, 2]),
  goal = c("<= 4", if (large) "runs")
))
