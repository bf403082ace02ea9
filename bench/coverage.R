# Coverage of kelvo_effect()'s intervals by simulation with a known truth.
#
#   R_LIBS=.Rlib Rscript bench/coverage.R part=fast|augmented|bootstrap|bayes [sets=200]
#       [n=1000] [designs=mild,nonlinear,overlap] [replicates=100] [workers=2]
#       [first=1]
#   R_LIBS=.Rlib Rscript bench/coverage.R part=report [format=text|markdown]
#
# Data sets come from the designs of study-designs.R (the study's seeds), and
# the truths are the population ATT, ATE and ATO. The work is split in parts,
# each saved per design under bench/coverage-results/ and reported together:
#   fast: for the ATT, ATE and ATO of a boosting fit with the defaults, the
#     normal interval from the linearisation standard error of the weighted
#     difference in means (the fixed-weights sandwich where the fit has no
#     linearisation);
#   augmented: for the ATT and the ATE, the augmented estimator (default
#     outcome model) with its linearisation interval;
#   bootstrap: for the ATT and the ATE, the bootstrap of the whole fit with
#     `replicates` refits: the weighted difference in means with the tree
#     count re-chosen in every replicate (the default) and with the fit's
#     count kept;
#   bayes: for the ATT and the ATE, a Bayesian fit with the defaults and the
#     Bayesian bootstrap over its draws, weighting and augmented.
# Data sets `first` .. `first + sets - 1` are run, spread over `workers` R
# sessions; each has its own seeds, so results do not depend on the plan and
# parts can be run in pieces.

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
}, envir = globalenv())

argument <- function(name, default) {
  given <- grep(paste0("^", name, "="), commandArgs(trailingOnly = TRUE), value = TRUE)
  if (length(given)) sub("^[^=]*=", "", given[1]) else default
}
part <- argument("part", "report")
sets <- as.integer(argument("sets", 200))
first <- as.integer(argument("first", 1))
n <- as.integer(argument("n", 1000))
replicates <- as.integer(argument("replicates", 100))
workers <- as.integer(argument("workers", 2))
design_names <- strsplit(argument("designs", "mild,nonlinear,overlap"), ",")[[1]]
results_dir <- file.path(bench_dir, "coverage-results")
dir.create(results_dir, showWarnings = FALSE)

interval_row <- function(design, set, estimand, method, effect, seconds, truth, rhat = NA) {
  if (is.null(effect)) return(NULL)
  data.frame(design = design, set = set, estimand = estimand, method = method,
             estimate = effect$estimate, se = effect$std.error, lower = effect$conf.int[[1]],
             upper = effect$conf.int[[2]], truth = truth[[estimand]], seconds = seconds,
             rhat = rhat)
}

# An effect and the seconds it took, NULL if it failed.
timed_effect <- function(...) {
  started <- proc.time()[["elapsed"]]
  effect <- tryCatch(suppressWarnings(kelvo_effect(...)), error = function(e) {
    message("kelvo_effect failed: ", conditionMessage(e))
    NULL
  })
  list(effect = effect, seconds = proc.time()[["elapsed"]] - started)
}

fast_part <- function(design, set, data, formula, truth) {
  rows <- list()
  for (estimand in c("ATT", "ATE", "ATO")) {
    fit <- suppressWarnings(kelvo(formula, data, estimand = estimand))
    weighting <- timed_effect(fit, data$y, se = "linearisation")
    method <- "weighting, linearisation"
    if (is.null(weighting$effect)) {
      weighting <- timed_effect(fit, data$y, se = "sandwich")
      method <- "weighting, sandwich (no linearisation)"
    }
    rows <- c(rows, list(interval_row(design, set, estimand, method, weighting$effect,
                                      weighting$seconds, truth)))
  }
  rows
}

augmented_part <- function(design, set, data, formula, truth) {
  rows <- list()
  for (estimand in c("ATT", "ATE")) {
    fit <- suppressWarnings(kelvo(formula, data, estimand = estimand))
    augmented <- timed_effect(fit, data$y, augment = TRUE, se = "linearisation")
    rows <- c(rows, list(interval_row(design, set, estimand, "augmented, linearisation",
                                      augmented$effect, augmented$seconds, truth)))
  }
  rows
}

bootstrap_part <- function(design, set, data, formula, truth) {
  rows <- list()
  for (estimand in c("ATT", "ATE")) {
    fit <- suppressWarnings(kelvo(formula, data, estimand = estimand))
    # The same seed for each variant: the same resamples.
    seed <- data_seed(design, n, set) + match(estimand, c("ATT", "ATE"))
    set.seed(seed)
    rechosen <- timed_effect(fit, data$y, replicates = replicates)
    kept_fit <- fit
    kept_fit$settings$stop_method <- "all"
    kept_fit$settings$n_trees <- fit$n_trees
    kept_fit$settings$holdout <- 0  # every row trains, as in the fit
    set.seed(seed)
    kept <- timed_effect(kept_fit, data$y, replicates = replicates)
    rows <- c(rows, list(
      interval_row(design, set, estimand, "weighting, bootstrap", rechosen$effect,
                   rechosen$seconds, truth),
      interval_row(design, set, estimand, "weighting, bootstrap, count kept", kept$effect,
                   kept$seconds, truth)))
  }
  rows
}

bayes_part <- function(design, set, data, formula, truth) {
  rows <- list()
  for (estimand in c("ATT", "ATE")) {
    started <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(kelvo(formula, data, estimand = estimand, method = "bayes"))
    fit_seconds <- proc.time()[["elapsed"]] - started
    rhat <- max(fit$convergence$rhat, na.rm = TRUE)
    weighting <- timed_effect(fit, data$y)
    augmented <- timed_effect(fit, data$y, augment = TRUE)
    rows <- c(rows, list(
      interval_row(design, set, estimand, "bayes, weighting", weighting$effect,
                   fit_seconds + weighting$seconds, truth, rhat),
      interval_row(design, set, estimand, "bayes, augmented", augmented$effect,
                   fit_seconds + augmented$seconds, truth, rhat)))
  }
  rows
}

run_part <- function(part) {
  work <- switch(part, fast = fast_part, augmented = augmented_part, bootstrap = bootstrap_part,
                 bayes = bayes_part,
                 stop("unknown part: ", part))
  plan(multisession, workers = workers)
  on.exit(plan(sequential))
  for (name in design_names) {
    design <- study_designs[[name]]
    truth <- true_effects(design)
    started <- proc.time()[["elapsed"]]
    designs_file <- file.path(bench_dir, "study-designs.R")
    rows <- future.apply::future_lapply(first - 1L + seq_len(sets), function(set) {
      # A worker session has none of this session's functions: the designs
      # are read again there.
      sys.source(designs_file, globalenv())
      design <- study_designs[[name]]
      set.seed(data_seed(name, n, set))
      data <- design$simulate(n)
      do.call(rbind, work(name, set, data, reformulate(design$covariates, "treat"), truth))
    }, future.seed = TRUE, future.chunk.size = 1L)
    file <- file.path(results_dir, sprintf("%s-%s-n%d-%d-%d.rds", part, name, n, first,
                                           first + sets - 1L))
    saveRDS(do.call(rbind, rows), file)
    cat(sprintf("%s, %s: %d data sets in %.0f s -> %s\n", part, name, sets,
                proc.time()[["elapsed"]] - started, file))
  }
}

report <- function(format) {
  files <- list.files(results_dir, pattern = "\\.rds$", full.names = TRUE)
  results <- do.call(rbind, lapply(files, readRDS))
  cell <- split(results, list(results$design, results$estimand, results$method), drop = TRUE)
  table <- do.call(rbind, lapply(cell, function(r) {
    error <- r$estimate - r$truth
    covered <- r$lower <= r$truth & r$truth <= r$upper
    data.frame(design = r$design[1], estimand = r$estimand[1], method = r$method[1],
               sets = nrow(r), bias = mean(error), rmse = sqrt(mean(error^2)),
               coverage = mean(covered), mc_se = sqrt(mean(covered) * (1 - mean(covered)) / nrow(r)),
               mean_se = mean(r$se), sd_estimate = stats::sd(r$estimate),
               width = mean(r$upper - r$lower), seconds = mean(r$seconds),
               rhat_over_1.01 = if (all(is.na(r$rhat))) NA else mean(r$rhat > 1.01))
  }))
  table <- table[order(match(table$design, study_names()), table$estimand, table$method), ]
  if (format == "markdown") {
    numeric <- vapply(table, is.numeric, logical(1))
    table[numeric] <- lapply(table[numeric], function(x) formatC(x, digits = 3, format = "fg"))
    cat(paste0("| ", paste(names(table), collapse = " | "), " |\n"))
    cat(paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|\n"))
    cat(paste0("| ", apply(table, 1, paste, collapse = " | "), " |\n"), sep = "")
  } else {
    print(table, row.names = FALSE, digits = 3)
  }
  cat("\nGoal: coverage 0.93 to 0.97 for every default interval (95% intervals).\n")
}

study_names <- function() names(study_designs)

if (part == "report") report(argument("format", "text")) else run_part(part)
