# Which outcome model the augmented estimator uses by default: the weighting
# estimator alone against the augmented one with each outcome model (a
# natural-spline additive regression, a linear regression, Bayesian additive
# regression trees), on the designs of study-designs.R, for the ATT, the ATE
# and the ATO, with the default weights. Reports bias, RMSE, the coverage and
# width of the normal interval from each estimator's linearisation standard
# error, and the seconds per estimate.
#
#   R_LIBS=.Rlib Rscript bench/augment.R [sets=20] [n=1000] [workers=2]
#       [designs=all] [models=none,spline,linear,bart]
#
# Data set `set` of a design is drawn from the study's data_seed(), so these
# are the study's data sets. Results go to bench/augment-results.rds.

suppressPackageStartupMessages({
  library(KELVO)
  library(future)
})
options(width = 200, warn = 1)
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  assign("bench_dir", here, envir = globalenv())
  source(file.path(here, "study-designs.R"))
  source(file.path(here, "bench-utils.R"))
}, envir = globalenv())

argument <- function(name, default) {
  given <- grep(paste0("^", name, "="), commandArgs(trailingOnly = TRUE), value = TRUE)
  if (length(given)) sub("^[^=]*=", "", given[1]) else default
}
sets <- as.integer(argument("sets", 20))
n <- as.integer(argument("n", 1000))
workers <- as.integer(argument("workers", 2))
design_names <- strsplit(argument("designs", paste(names(study_designs), collapse = ",")), ",")[[1]]
models <- strsplit(argument("models", "none,spline,linear,bart"), ",")[[1]]
estimands <- c("ATT", "ATE", "ATO")

one_set <- function(design, set) {
  set.seed(data_seed(design$name, n, set))
  data <- design$simulate(n)
  formula <- reformulate(design$covariates, "treat")
  rows <- list()
  for (estimand in estimands) {
    fit <- suppressWarnings(kelvo(formula, data, estimand = estimand))
    for (model in models) {
      started <- proc.time()[["elapsed"]]
      effect <- tryCatch(suppressWarnings(kelvo_effect(
        fit, data$y, augment = if (model == "none") FALSE else model, se = "linearisation")),
        error = function(e) NULL)
      rows[[length(rows) + 1]] <- data.frame(
        design = design$name, role = design$role, set = set, estimand = estimand, model = model,
        estimate = if (is.null(effect)) NA else effect$estimate,
        se = if (is.null(effect)) NA else effect$std.error,
        seconds = proc.time()[["elapsed"]] - started)
    }
  }
  do.call(rbind, rows)
}

plan(multisession, workers = workers)
started <- proc.time()[["elapsed"]]
designs <- study_designs[design_names]
truths <- lapply(designs, true_effects)
jobs <- expand.grid(set = seq_len(sets), design = design_names, stringsAsFactors = FALSE)
designs_file <- file.path(bench_dir, "study-designs.R")
results <- do.call(rbind, future.apply::future_lapply(seq_len(nrow(jobs)), function(j) {
  # A worker session has none of this session's functions: the designs are
  # read again there.
  sys.source(designs_file, globalenv())
  one_set(study_designs[[jobs$design[j]]], jobs$set[j])
}, future.seed = TRUE))
plan(sequential)
results$truth <- mapply(function(d, e) truths[[d]][[e]], results$design, results$estimand)
saveRDS(results, file.path(bench_dir, "augment-results.rds"))

summarise <- function(r) {
  error <- r$estimate - r$truth
  covered <- abs(error) <= qnorm(0.975) * r$se
  data.frame(design = r$design[1], role = r$role[1], estimand = r$estimand[1], model = r$model[1],
             sets = sum(is.finite(r$estimate)), bias = mean(error, na.rm = TRUE),
             rmse = sqrt(mean(error^2, na.rm = TRUE)), coverage = mean(covered, na.rm = TRUE),
             width = mean(2 * qnorm(0.975) * r$se, na.rm = TRUE),
             seconds = mean(r$seconds))
}
table <- do.call(rbind, lapply(split(results, list(results$design, results$estimand,
                                                   results$model), drop = TRUE), summarise))
table <- table[order(match(table$design, design_names), table$estimand,
                     match(table$model, models)), ]
best <- ave(table$rmse, table$design, table$estimand, FUN = min)
table$ratio <- table$rmse / best
cat(sprintf("n = %d, %d data sets per design, %s; %.0f s\n\n", n, sets,
            paste(estimands, collapse = ", "), proc.time()[["elapsed"]] - started))
print(table, row.names = FALSE, digits = 3)
cat("\nRMSE over the best model's, by design and estimand:\n")
wide <- reshape(table[c("design", "estimand", "model", "ratio")], idvar = c("design", "estimand"),
                timevar = "model", direction = "wide")
print(wide, row.names = FALSE, digits = 3)
