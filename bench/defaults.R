# Calibration of kelvo()'s tuning defaults by simulation with a known truth.
#
#   R_LIBS=<lib> Rscript bench/defaults.R          # full study (~20 min on one free core)
#   R_LIBS=<lib> Rscript bench/defaults.R quick    # a few minutes
#   R_LIBS=<lib> Rscript bench/defaults.R bayes    # the Bayesian method's settings
#
# Three designs with known group densities (so the true density ratio, the
# true ATT, ATE and ATG and each estimand's target covariate means are known):
#   A  mild: treatment logistic-linear in the covariates;
#   B  harder: nonlinear propensity with interactions, a quadratic and a sine,
#      stronger separation;
#   C  poor overlap: strong linear-plus-quadratic propensity.
# Covariates (p = 6): x1 normal, x2 lognormal (skewed), x3 uniform, x4 binary,
# x5 binary depending on x1, x6 normal correlated with x1. The outcome depends
# on x nonlinearly and the effect tau(x) varies with x, so ATT, ATE and ATG
# differ.
#
# Every tree configuration is fitted once per data set with all its trees kept
# (stop_method = "all"); the stopping rules, estimands and the exact-balance
# step are then applied to the recorded trees with the package's own internal
# functions, the same way kelvo() does after its fit. A check at the start
# confirms that this reproduces kelvo_fit()'s weights exactly. The chosen
# combination is then fitted through kelvo_fit() itself, as a user would.
#
# Output: printed tables; raw results in bench/defaults-results.rds.

suppressPackageStartupMessages(library(KELVO))
options(width = 200, warn = 1)
quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
started <- proc.time()[["elapsed"]]
progress <- function(...) {
  cat(sprintf("[%6.0fs] ", proc.time()[["elapsed"]] - started), sprintf(...), "\n", sep = "")
  flush.console()
}

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  source(file.path(here, "designs.R"))
}, envir = globalenv())

# --- weights from recorded trees -----------------------------------------------

estimands <- c("ATT", "ATE", "ATG")
stops <- c("holdout", "smd.max", "smd.mean", "all")

# Running products of the trees' multipliers: column t holds the weights'
# multipliers after the first t trees.
running_multipliers <- function(trees, scaled) {
  M <- matrix(0, nrow(scaled), length(trees))
  m <- rep(1, nrow(scaled))
  for (t in seq_along(trees)) {
    m <- m * KELVO:::tree_multipliers(trees[t], scaled)
    M[, t] <- m
  }
  M
}

# Max and mean |SMD| of the estimand weights after each prefix of the trees.
balance_curves <- function(M, group, estimand, design, denominator) {
  curves <- matrix(0, ncol(M), 2, dimnames = list(NULL, c("max", "mean")))
  for (t in seq_len(ncol(M))) {
    w <- KELVO:::balancing_weights(M[, t], group, estimand, design, exact = FALSE)$weights
    s <- abs(KELVO:::weighted_smd(design, group, w, denominator))
    curves[t, ] <- c(max(s), mean(s))
  }
  curves
}

final_weights <- function(m, group, estimand, design, exact) {
  suppressWarnings(KELVO:::balancing_weights(m, group, estimand, design, exact)$weights)
}

# --- tree configurations -------------------------------------------------------
# One or two knobs at a time around the placeholders; `caps` are the tree
# counts at which the recorded ensemble is cut (the first 200 trees of a
# 500-tree fit are the 200-tree fit: growing is deterministic given the rows).
base <- list(n_trees = 500L, depth = 3L, learning_rate = 0.1, min_node_size = 10,
             subsample = 1, holdout = 0.2)
configs <- list(
  base      = list(caps = c(200L, 500L)),
  lr0.05    = list(learning_rate = 0.05, caps = c(200L, 500L)),
  lr0.3     = list(learning_rate = 0.3, n_trees = 200L, caps = 200L),
  depth2    = list(depth = 2L, n_trees = 200L, caps = 200L),
  depth4    = list(depth = 4L, n_trees = 200L, caps = 200L),
  mns5      = list(min_node_size = 5, n_trees = 200L, caps = 200L),
  mns20     = list(min_node_size = 20, n_trees = 200L, caps = 200L),
  sub0.5    = list(subsample = 0.5, n_trees = 200L, caps = 200L),
  holdout0  = list(holdout = 0, n_trees = 200L, caps = 200L)
)
# The recommended defaults, fitted through kelvo_fit() as a user would.
chosen <- list(n_trees = 200L, depth = 3L, learning_rate = 0.05, min_node_size = 10,
               subsample = 1, holdout = 0.2, stop_method = "smd.max", exact_balance = TRUE)

fit_config <- function(X, treat, config) {
  settings <- modifyList(base, config[names(config) != "caps"])
  time <- system.time(fit <- kelvo_fit(
    X, treat, estimand = "ATT", n_trees = settings$n_trees, depth = settings$depth,
    learning_rate = settings$learning_rate, min_node_size = settings$min_node_size,
    holdout = settings$holdout, subsample = settings$subsample, stop_method = "all"
  ))[["elapsed"]]
  list(fit = fit, time = time)
}

# All stopping rules, estimands and exact-balance choices of one fitted
# configuration, at each cap.
evaluate_config <- function(label, config, X, treat, y, truth, keep_means = FALSE) {
  fitted <- fit_config(X, treat, config)
  fit <- fitted$fit
  design <- fit$design
  scaled <- KELVO:::learn_scaling(design, fit$settings$scaling)$scaled
  group <- fit$group
  M <- running_multipliers(fit$trees, scaled)
  rows <- list()
  for (estimand in estimands) {
    denominator <- KELVO:::smd_denominator(design, group, KELVO:::spread_groups(estimand))
    curve_time <- system.time(curves <- balance_curves(M, group, estimand, design,
                                                       denominator))[["elapsed"]]
    for (cap in config$caps) {
      for (stop in stops) {
        if (stop == "holdout" && identical(config$holdout, 0)) next
        if (stop == "all" && label != "base") next
        kept <- switch(stop,
          holdout = which.min(fit$loss_curve[seq_len(cap)]),
          smd.max = which.min(curves[seq_len(cap), "max"]),
          smd.mean = which.min(curves[seq_len(cap), "mean"]),
          all = cap)
        for (exact in c(FALSE, TRUE)) {
          t0 <- proc.time()[["elapsed"]]
          w <- final_weights(M[, kept], group, estimand, design, exact)
          extra <- proc.time()[["elapsed"]] - t0
          rows[[length(rows) + 1L]] <- summarise_weights(
            w, X, treat, y, truth, estimand, design, denominator,
            method = sprintf("%s/%d/%s/%s", label, cap, stop, if (exact) "eb" else "-"),
            n_trees = kept,
            time = fitted$time * cap / length(fit$trees) +
              (if (stop %in% c("smd.max", "smd.mean")) curve_time * cap / ncol(M) else 0) + extra,
            keep_means = keep_means)
        }
      }
    }
  }
  rows
}

summarise_weights <- function(w, X, treat, y, truth, estimand, design, denominator, method,
                              n_trees, time, keep_means = FALSE) {
  s <- abs(KELVO:::weighted_smd(design, treat, w, denominator))
  ess <- KELVO:::effective_sample_size(w, treat)
  row <- data.frame(method = method, estimand = estimand,
                    estimate = effect_estimate(w, y, treat), truth = truth$effect[[estimand]],
                    max_smd = max(s), mean_smd = mean(s), ess0 = ess[["control"]],
                    ess1 = ess[["treated"]], n_trees = n_trees, time = time)
  if (keep_means) {
    # Distance of each weighted group's covariate means (and of x1^2, log x2)
    # from every estimand's target in this sample, in population SDs.
    F <- target_features(X)
    for (g in 0:1) {
      rows <- treat == g
      means <- colSums(F[rows, , drop = FALSE] * w[rows]) / sum(w[rows])
      for (target in estimands) {
        row[[sprintf("dev%d_%s", g, target)]] <-
          max(abs(means - truth$sample_means[[target]]) / truth$sd)
      }
    }
  }
  row
}

run_data_set <- function(design, n, rep, truth, config_names = names(configs)) {
  set.seed(1000 * match(design, c("A", "B", "C")) + 100 * log10(n) + rep)
  d <- simulate(n, design)
  keep_means <- TRUE
  truth$sample_means <- sample_targets(d$X, d$propensity, d$treat)
  rows <- list()
  for (label in config_names) {
    rows <- c(rows, evaluate_config(label, configs[[label]], d$X, d$treat, d$y, truth,
                                    keep_means))
  }
  # Every simulated covariate is numeric (the binary ones 0/1), so the design
  # matrix is the covariates themselves.
  dm <- as.matrix(d$X)
  for (estimand in estimands) {
    denominator <- KELVO:::smd_denominator(dm, d$treat, KELVO:::spread_groups(estimand))
    time <- system.time(w <- logistic_weights(d$X, d$treat, estimand))[["elapsed"]]
    rows[[length(rows) + 1L]] <- summarise_weights(w, d$X, d$treat, d$y, truth, estimand, dm,
                                                   denominator, "logistic", NA, time, keep_means)
    time <- system.time(fit <- do.call(kelvo_fit, c(list(d$X, d$treat, estimand = estimand),
                                                     chosen)))[["elapsed"]]
    rows[[length(rows) + 1L]] <- summarise_weights(fit$weights, d$X, d$treat, d$y, truth,
                                                   estimand, dm, denominator, "chosen",
                                                   fit$n_trees, time, keep_means)
    time <- system.time(fit <- kelvo_fit(d$X, d$treat, estimand = estimand))[["elapsed"]]
    rows[[length(rows) + 1L]] <- summarise_weights(fit$weights, d$X, d$treat, d$y, truth,
                                                   estimand, dm, denominator, "placeholders",
                                                   fit$n_trees, time, keep_means)
  }
  out <- do.call(rbind, rows)
  cbind(design = design, n = n, rep = rep, out)
}

# --- the recorded-tree path reproduces kelvo_fit() ------------------------------

check_reproduction <- function() {
  set.seed(7)
  d <- simulate(1500, "B")
  for (case in list(list("ATT", "smd.max", TRUE), list("ATE", "holdout", FALSE),
                    list("ATG", "smd.mean", TRUE))) {
    set.seed(11)
    direct <- kelvo_fit(d$X, d$treat, estimand = case[[1]], stop_method = case[[2]],
                        exact_balance = case[[3]], n_trees = 200L)
    set.seed(11)
    fit <- kelvo_fit(d$X, d$treat, n_trees = 500L, stop_method = "all")
    design <- fit$design
    scaled <- KELVO:::learn_scaling(design, fit$settings$scaling)$scaled
    M <- running_multipliers(fit$trees, scaled)[, 1:200]
    denominator <- KELVO:::smd_denominator(design, fit$group, KELVO:::spread_groups(case[[1]]))
    curves <- balance_curves(M, fit$group, case[[1]], design, denominator)
    kept <- switch(case[[2]], holdout = which.min(fit$loss_curve[1:200]),
                   smd.max = which.min(curves[, "max"]), smd.mean = which.min(curves[, "mean"]))
    w <- final_weights(M[, kept], fit$group, case[[1]], design, case[[3]])
    gap <- max(abs(w - direct$weights) / direct$weights)
    progress("reproduction check %s/%s/exact=%s: trees %d vs %d, max relative gap %.1e",
             case[[1]], case[[2]], case[[3]], kept, direct$n_trees, gap)
    if (kept != direct$n_trees || gap > 1e-8) stop("recorded-tree path differs from kelvo_fit()")
  }
}

# --- summaries -----------------------------------------------------------------

summarise_results <- function(results) {
  key <- interaction(results$design, results$n, results$method, results$estimand, drop = TRUE,
                     sep = "|")
  cells <- split(results, key)
  rows <- lapply(cells, function(r) {
    data.frame(design = r$design[1], n = r$n[1], method = r$method[1], estimand = r$estimand[1],
               reps = nrow(r),
               bias = mean(r$estimate - r$truth),
               rmse = sqrt(mean((r$estimate - r$truth)^2)),
               max_smd = mean(r$max_smd), mean_smd = mean(r$mean_smd),
               ess0 = mean(r$ess0), ess1 = mean(r$ess1), trees = mean(r$n_trees),
               time = mean(r$time))
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out[order(out$design, out$n, out$estimand, out$method), ]
}

show <- function(title, table) {
  cat("\n==", title, "==\n")
  num <- vapply(table, is.numeric, TRUE)
  table[num] <- lapply(table[num], function(x) signif(x, 3))
  print(table, row.names = FALSE)
}

# Averages of a measure over designs and sizes for a set of methods, one column
# per estimand: the compact view used to choose.
compare <- function(summary, methods, measure) {
  s <- summary[summary$method %in% methods, ]
  s$cell <- paste(s$design, s$n)
  out <- tapply(s[[measure]], list(s$method, paste(s$estimand, s$cell)), mean)
  out <- as.data.frame(out)
  out <- out[methods[methods %in% rownames(out)], , drop = FALSE]
  cbind(method = rownames(out), out)
}

# --- LaLonde -------------------------------------------------------------------

lalonde_study <- function(seeds) {
  path <- "/work/shared/data/lalonde.csv"
  if (!file.exists(path)) path <- file.path("..", "shared", "data", "lalonde.csv")
  if (!file.exists(path)) {
    progress("LaLonde data not found; skipped")
    return(NULL)
  }
  d <- read.csv(path, stringsAsFactors = TRUE)
  f <- treat ~ age + educ + race + married + nodegree + re74 + re75
  balance <- function(fit, w = fit$weights) {
    design <- fit$design
    c(max_smd = max(abs(KELVO:::weighted_smd(design, fit$group, w, fit$denominator))),
      ess0 = KELVO:::effective_sample_size(w, fit$group)[["control"]])
  }
  rows <- list()
  add <- function(method, seed, b, trees) {
    rows[[length(rows) + 1L]] <<- data.frame(method = method, seed = seed,
                                             max_smd = b[["max_smd"]], ess0 = b[["ess0"]],
                                             trees = trees)
  }
  grid <- list(
    placeholders = list(),
    "smd.max" = list(stop_method = "smd.max"),
    "smd.mean" = list(stop_method = "smd.mean"),
    "exact" = list(exact_balance = TRUE),
    "smd.max+exact" = list(stop_method = "smd.max", exact_balance = TRUE),
    "smd.mean+exact" = list(stop_method = "smd.mean", exact_balance = TRUE),
    "lr0.05+exact" = list(learning_rate = 0.05, exact_balance = TRUE),
    "lr0.05/500+smd.max+exact" = list(learning_rate = 0.05, n_trees = 500L,
                                      stop_method = "smd.max", exact_balance = TRUE),
    "depth2+smd.max+exact" = list(depth = 2L, stop_method = "smd.max", exact_balance = TRUE),
    "mns20+smd.max+exact" = list(min_node_size = 20, stop_method = "smd.max",
                                 exact_balance = TRUE),
    "mns5+smd.max" = list(min_node_size = 5, stop_method = "smd.max"),
    "holdout0+smd.max+exact" = list(holdout = 0, stop_method = "smd.max", exact_balance = TRUE),
    "chosen" = chosen
  )
  for (seed in seeds) {
    for (label in names(grid)) {
      set.seed(seed)
      fit <- suppressWarnings(do.call(kelvo, c(list(f, d, estimand = "ATT"), grid[[label]])))
      add(label, seed, balance(fit), fit$n_trees)
    }
  }
  fit <- kelvo(f, d)
  ps <- fitted(glm(f, data = d, family = binomial))
  add("logistic", NA, balance(fit, ifelse(d$treat == 1, 1, ps / (1 - ps))), NA)
  raw <- do.call(rbind, rows)
  out <- aggregate(cbind(max_smd, ess0, trees) ~ method, raw, mean, na.action = na.pass)
  out$max_smd_worst <- tapply(raw$max_smd, raw$method, max)[out$method]
  out[match(c(names(grid), "logistic"), out$method), ]
}

# --- run -----------------------------------------------------------------------

# The Bayesian method's study is its own run (defaults-bayes.R).
if ("bayes" %in% commandArgs(trailingOnly = TRUE)) {
  local({
    file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
    here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
    source(file.path(here, "defaults-bayes.R"), local = globalenv())
  })
  quit(save = "no")
}

check_reproduction()

sizes <- if (quick) c(500, 2000) else c(500, 2000, 10000)
reps <- if (quick) c(`500` = 2, `2000` = 1) else c(`500` = 10, `2000` = 5, `10000` = 2)
truth <- list()
for (design in c("A", "B", "C")) {
  set.seed(99)
  truth[[design]] <- truths(design, if (quick) 2e5 else 1e6)
  progress("design %s: P(T=1) %.2f, propensity 1%%-99%% [%.3f, %.3f]; true ATT %.3f ATE %.3f ATG %.3f",
           design, truth[[design]]$treated_share, truth[[design]]$propensity_range[1],
           truth[[design]]$propensity_range[2], truth[[design]]$effect[["ATT"]],
           truth[[design]]$effect[["ATE"]], truth[[design]]$effect[["ATG"]])
}

results <- list()
for (n in sizes) {
  for (design in c("A", "B", "C")) {
    for (rep in seq_len(reps[[as.character(n)]])) {
      results[[length(results) + 1L]] <- run_data_set(design, n, rep, truth[[design]])
    }
    progress("design %s, n = %d: %d replications done", design, n, reps[[as.character(n)]])
  }
}
results <- do.call(rbind, results)
summary_table <- summarise_results(results)

# Tables: the stopping rule and exact balance at the base configuration, then
# each knob at the best stopping rule, then the chosen combination against the
# placeholders and logistic regression.
stop_methods <- c(paste0("base/200/", rep(stops, each = 2), c("/-", "/eb")), "logistic")
knob_methods <- c("base/200/smd.max/eb", "base/500/smd.max/eb", "lr0.05/200/smd.max/eb",
                  "lr0.05/500/smd.max/eb", "lr0.3/200/smd.max/eb", "depth2/200/smd.max/eb",
                  "depth4/200/smd.max/eb", "mns5/200/smd.max/eb",
                  "mns20/200/smd.max/eb", "sub0.5/200/smd.max/eb",
                  "holdout0/200/smd.max/eb", 
                  "base/200/holdout/-", "lr0.05/500/holdout/-", "depth2/200/holdout/-",
                  "mns20/200/holdout/-")
final_methods <- c("placeholders", "chosen", "logistic")
for (measure in c("rmse", "bias", "max_smd", "ess0")) {
  show(sprintf("stopping rule x exact balance, base trees: %s (columns estimand design n)",
               measure), compare(summary_table, stop_methods, measure))
}
for (measure in c("rmse", "max_smd", "ess0")) {
  show(sprintf("one knob at a time, smd.max + exact balance: %s", measure),
       compare(summary_table, knob_methods, measure))
}
show("chosen defaults vs placeholders vs logistic, per design x n x estimand",
     summary_table[summary_table$method %in% final_methods, ])

if ("dev0_ATT" %in% names(results)) {
  # Each estimand's weighted group means against every estimand's target in
  # the sample (max over covariates, x1^2 and log x2 of |difference| / population
  # SD): the own target should be near 0 and the others clearly off.
  check <- results[results$method %in% c("chosen", "base/200/smd.max/-", "base/200/holdout/-") &
                     results$n == max(results$n), ]
  dev_cols <- grep("^dev", names(check), value = TRUE)
  target_check <- aggregate(check[dev_cols], check[c("design", "method", "estimand")], mean)
  show(sprintf("estimand target check at n = %d: mean over reps of max |weighted mean - target| / SD (dev<group>_<target>)",
               max(results$n)), target_check)
}

progress("LaLonde")
lalonde <- lalonde_study(if (quick) 1:2 else 1:10)
if (!is.null(lalonde)) show("LaLonde ATT: mean over holdout seeds of max |SMD| and control ESS",
                            lalonde)

out <- file.path(if (dir.exists("bench")) "bench" else ".", "defaults-results.rds")
if (!quick) saveRDS(list(results = results, summary = summary_table, truth = truth,
                         lalonde = lalonde), out)
progress("done%s", if (quick) " (quick mode; nothing saved)" else paste(";", out, "written"))
