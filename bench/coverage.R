# Coverage of kelvo_effect()'s intervals by simulation with a known truth.
#
#   R_LIBS=<lib> Rscript bench/coverage.R [reps] [replicates] [workers]
#
# reps (default 200) data sets of n = 1000 rows from design B of designs.R
# (nonlinear propensity with interactions, heterogeneous effect), for the ATT
# and the ATE, and for both methods with their defaults:
#   - boosting: bootstrap of the whole fit, `replicates` (default 200) refits;
#   - bayes: 4 chains, Bayesian bootstrap over the pooled posterior draws.
# Reference: logistic-regression propensity weights (main effects) with the
# sandwich interval of a weighted regression, on the same data sets.
# The truth is the population estimand (1e6 draws). Data sets are spread over
# `workers` (default 2) R sessions with future's multisession plan; every
# data set has its own seed, so the results do not depend on the plan.
# Prints bias, RMSE, coverage of the 95% interval, mean standard error and
# mean interval width; raw results go to bench/coverage-results.rds.

suppressPackageStartupMessages({
  library(KELVO)
  library(future)
})
options(width = 200, warn = 1)
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  assign("bench_here", here, envir = globalenv())
  source(file.path(here, "designs.R"))
}, envir = globalenv())

args <- as.integer(commandArgs(trailingOnly = TRUE))
reps <- if (length(args) >= 1) args[1] else 200L
replicates <- if (length(args) >= 2) args[2] else 200L
workers <- if (length(args) >= 3) args[3] else 2L
n <- 1000
design <- "B"
estimands <- c("ATT", "ATE")
started <- proc.time()[["elapsed"]]

set.seed(20261215)
truth <- truths(design)$effect[estimands]
cat(sprintf("Design %s, n = %d, %d data sets, %d bootstrap replicates, %d workers\n",
            design, n, reps, replicates, workers))
cat("True effects:", paste(names(truth), format(truth, digits = 4), collapse = ", "), "\n\n")

formula <- treat ~ x1 + x2 + x3 + x4 + x5 + x6

logistic_interval <- function(X, treat, y, estimand) {
  w <- logistic_weights(X, treat, estimand)
  fit <- lm(y ~ treat, weights = w)
  se <- sqrt(sandwich::vcovHC(fit, type = "HC0")[2, 2])
  c(estimate = coef(fit)[[2]], se = se)
}

one_data_set <- function(r) {
  set.seed(1000 + r)
  d <- simulate(n, design)
  data <- cbind(d$X, treat = d$treat, y = d$y)
  rows <- list()
  add <- function(method, estimand, estimate, se, lower, upper, seconds) {
    rows[[length(rows) + 1]] <<- data.frame(
      rep = r, method = method, estimand = estimand, estimate = estimate, se = se,
      lower = lower, upper = upper, truth = truth[[estimand]], seconds = seconds)
  }
  for (estimand in estimands) {
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(kelvo(formula, data, estimand = estimand))
    est <- suppressWarnings(kelvo_effect(fit, y, replicates = replicates))
    add("boosting", estimand, est$estimate, est$std.error, est$conf.int[[1]], est$conf.int[[2]],
        proc.time()[["elapsed"]] - t0)
    add("boosting, sandwich SE", estimand, est$estimate, est$sandwich_se,
        est$estimate - 1.96 * est$sandwich_se, est$estimate + 1.96 * est$sandwich_se, NA)

    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(kelvo(formula, data, estimand = estimand, method = "bayes"))
    est <- suppressWarnings(kelvo_effect(fit, y))
    add("bayes", estimand, est$estimate, est$std.error, est$conf.int[[1]], est$conf.int[[2]],
        proc.time()[["elapsed"]] - t0)
    rhat <- max(fit$convergence$rhat, est$convergence$rhat, na.rm = TRUE)
    rows[[length(rows)]]$max_rhat <- rhat

    l <- logistic_interval(d$X, d$treat, d$y, estimand)
    add("logistic weights", estimand, l[["estimate"]], l[["se"]], l[["estimate"]] - 1.96 * l[["se"]],
        l[["estimate"]] + 1.96 * l[["se"]], NA)
  }
  rows <- lapply(rows, function(x) { if (is.null(x$max_rhat)) x$max_rhat <- NA_real_; x })
  do.call(rbind, rows)
}

plan(multisession, workers = workers)
results <- do.call(rbind, future.apply::future_lapply(seq_len(reps), one_data_set,
                                                       future.seed = TRUE,
                                                       future.chunk.size = 1L))
plan(sequential)
saveRDS(results, file.path(bench_here, "coverage-results.rds"))

summary_rows <- lapply(split(results, list(results$method, results$estimand), drop = TRUE), function(x) {
  error <- x$estimate - x$truth
  data.frame(method = x$method[1], estimand = x$estimand[1], reps = nrow(x),
             bias = mean(error), rmse = sqrt(mean(error^2)),
             coverage = mean(x$lower <= x$truth & x$truth <= x$upper),
             coverage_mc_se = sqrt(mean(x$lower <= x$truth & x$truth <= x$upper) *
                                     (1 - mean(x$lower <= x$truth & x$truth <= x$upper)) / nrow(x)),
             mean_se = mean(x$se), sd_estimate = sd(x$estimate), mean_width = mean(x$upper - x$lower),
             seconds = mean(x$seconds), max_rhat_over_1.01 = mean(x$max_rhat > 1.01))
})
table <- do.call(rbind, summary_rows)
table <- table[order(table$estimand, table$method), ]
rownames(table) <- NULL
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\nTarget: coverage 0.93-0.97, RMSE no worse than logistic weights. Wall time %.0f s.\n",
            proc.time()[["elapsed"]] - started))
