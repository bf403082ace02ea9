# The effect study: kelvo_effect()'s estimates and intervals against the
# peers' weights used as their guides recommend and against an outcome model
# alone, on the simulation designs of study-designs.R, for the ATT and the
# ATE, judged by bias, spread and RMSE against the known truth and by the
# coverage of the 95% intervals, both around the population's effect and
# around each data set's own (the mean of the row effects over its target
# rows, saved with its results as `truth_sample`).
#
# The designs (study-designs.R): continuous outcomes, among them
# "targeted" (the untreated outcome itself drives treatment); 0/1 outcomes
# "binary" (prevalence 0.30) and "rare" (0.05), whose effects are risk
# differences; and "count" (negative binomial counts), whose effects are
# differences in means. For those three the ratio of the two potential
# outcomes' means is also known, which kelvo.rr is judged against.
#
#   R_LIBS=.Rlib Rscript bench/effects.R run [designs=V,T] [n=1000] [sets=10] [chunk=5]
#       [estimands=ATT,ATE] [methods=all] [cores=1] [time_limit=300] [results=DIR]
#   R_LIBS=.Rlib Rscript bench/effects.R report [designs=...] [n=...] [estimands=...]
#       [methods=...] [format=text|markdown] [results=DIR]
#
# A report shows every size and method saved unless told otherwise.
#
# Defaults: every design, n = 1000, 10 data sets in chunks of 5, both
# estimands, every method but kelvo.boot, one core, 300 seconds at most per
# fit and per effect, results under bench/effects-results/.
#
# The methods:
#   kelvo.default  kelvo() and kelvo_effect() with their defaults;
#   kelvo.dm       the same fit, the weighted difference in means with the
#                  fixed-weights sandwich interval;
#   kelvo.lin      the same fit, the default estimate with the linearisation
#                  interval;
#   kelvo.boot     the same fit, the default estimate with 100 bootstrap
#                  replicates (slow: run only when named, or with `coverage`);
#   kelvo.ob       the same fit, the default estimate with balance = "outcome";
#   kelvo.ob.dm    the same, the weighted difference in means;
#   kelvo.exact.dm a fit with balance_penalty = 0 (squares and products
#                  balanced exactly), the weighted difference in means;
#   kelvo.sq.dm    a fit without the products (interactions = FALSE), the
#                  weighted difference in means (only when named);
#   kelvo.keep7, kelvo.keep7.dm, kelvo.keep3, kelvo.keep3.dm, kelvo.keep2.dm
#                  a fit with keep_ess = 0.7, 0.3 or 0.2, the default
#                  estimate and the weighted difference in means (only when
#                  named);
#   kelvo.min, kelvo.min.dm  a fit with cv_rule = "min", the default estimate
#                  and the weighted difference in means (only when named);
#   kelvo.sample   the same fit and estimate as kelvo.default, its interval
#                  for the data set's own effect (effect = "sample"), judged
#                  first by its coverage of the sample truth;
#   kelvo.splits1  the default estimate cross-fitted on one fold split (the
#                  former default) rather than three (only when named);
#   kelvo.ratio    the augmenting BART given the fit's density ratio as a
#                  covariate (only when named);
#   kelvo.spline, kelvo.linear  the default estimate augmented by the spline
#                  or the linear model (logistic for 0/1 outcomes; only when
#                  named);
#   kelvo.rr       the ratio of the two potential outcomes' means
#                  (measure = "ratio"), on binary and count designs only,
#                  judged against the ratio truth on its own scale (only when
#                  named; no RMSE ratio to the peers);
#   <peer>.dm      WeightIt's weights (glm, ebal, cbps, gbm, bart), the
#                  weighted difference in means;
#   <peer>.reg     the same weights in a weighted regression of y on treat
#                  interacted with the covariates, averaged over the target
#                  population (g-computation): linear for a continuous
#                  outcome, logistic (quasibinomial) for a 0/1 one and
#                  log-linear (quasipoisson) for a count, the last two with
#                  the delta method on the coefficients' HC0 sandwich;
#   bart.outcome   BART of the outcome alone, the effect per posterior draw
#                  (probit BART for a 0/1 outcome, its draws made
#                  probabilities before they are averaged).
# `methods` also takes the groups "all", "kelvo" (kelvo.* but kelvo.boot),
# "peers" (every <peer>.dm, <peer>.reg and bart.outcome) and "coverage"
# (kelvo.default, kelvo.lin, kelvo.boot); "all" leaves out kelvo.lin, which
# is kelvo.default wherever the default interval is the linearisation, and
# every method marked "only when named".
#
# As in study.R, each design x n x chunk of data sets x method x estimand is
# saved on its own as soon as its chunk is done and a run skips what is
# saved; data set `set` is drawn from data_seed(), so every method sees the
# same data, and the peers' weights are those of study.R at the same n. The
# kelvo.* methods share one fit per data set and estimand, refitted from the
# same seed when a later run adds a method.

options(width = 200, warn = 1)

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  assign("bench_dir", here, envir = globalenv())
  source(file.path(here, "study-designs.R"))
  source(file.path(here, "study-common.R"))
}, envir = globalenv())

# --- the methods ---------------------------------------------------------------

# The calls of kelvo_effect() on the shared fit, beyond `fit` and the outcome.
kelvo_effect_args <- list(
  default = list(),
  dm = list(augment = FALSE, se = "sandwich"),
  lin = list(se = "linearisation"),
  boot = list(se = "bootstrap", replicates = 100L),
  ob = list(balance = "outcome"),
  ob.dm = list(balance = "outcome", augment = FALSE, se = "sandwich"),
  exact.dm = list(augment = FALSE, se = "sandwich"),
  min = list(),
  min.dm = list(augment = FALSE, se = "sandwich"),
  sample = list(effect = "sample"),
  splits1 = list(splits = 1L),
  ratio = list(augment = "bart.ratio"),
  rr = list(measure = "ratio"),
  spline = list(augment = "spline"),
  linear = list(augment = "linear"),
  sq.dm = list(augment = FALSE, se = "sandwich"),
  keep7 = list(),
  keep7.dm = list(augment = FALSE, se = "sandwich"),
  keep3 = list(),
  keep3.dm = list(augment = FALSE, se = "sandwich"),
  keep2.dm = list(augment = FALSE, se = "sandwich")
)
# Methods whose fit differs from the default one: their kelvo() arguments.
# exact.dm is the weights before the balance of the squares became "auto".
# min and min.dm keep the tree count at the held-out minimum (cv_rule = "min").
# sq.dm balances no products (interactions = FALSE); keepK and keepK.dm keep
# K tenths of the tree weights' effective sample size.
kelvo_fit_args <- list(exact.dm = list(balance_penalty = 0), min = list(cv_rule = "min"),
                       min.dm = list(cv_rule = "min"), sq.dm = list(interactions = FALSE),
                       keep7 = list(keep_ess = 0.7), keep7.dm = list(keep_ess = 0.7),
                       keep3 = list(keep_ess = 0.3), keep3.dm = list(keep_ess = 0.3),
                       keep2.dm = list(keep_ess = 0.2))

# The peers' weights, as arguments to WeightIt::weightit() (those of study.R).
peer_configs <- list(
  glm = list(method = "glm"),
  ebal = list(method = "ebal", moments = 2, int = TRUE),
  cbps = list(method = "cbps"),
  gbm = list(method = "gbm", criterion = "smd.mean"),
  bart = list(method = "bart")
)
# The package each method needs beyond WeightIt; a method whose package is missing is skipped.
peer_packages <- c(gbm = "gbm", bart = "dbarts")

kelvo_method_names <- function() paste0("kelvo.", names(kelvo_effect_args))
# Run only when named: slow, or a variant the default groups would double.
named_only <- c("kelvo.boot", "kelvo.lin", "kelvo.min", "kelvo.min.dm", "kelvo.splits1",
                "kelvo.ratio", "kelvo.rr", "kelvo.spline",
                "kelvo.linear", "kelvo.sq.dm", "kelvo.keep7", "kelvo.keep7.dm", "kelvo.keep3",
                "kelvo.keep3.dm", "kelvo.keep2.dm")
# Methods whose estimate is a ratio of the two potential outcomes' means,
# judged against the ratio truths; they run on binary and count designs only.
ratio_methods <- "kelvo.rr"
method_applies <- function(method, design) {
  !(method %in% ratio_methods) || design$outcome != "continuous"
}
peer_method_names <- function() {
  c(as.vector(t(outer(names(peer_configs), c(".dm", ".reg"), paste0))), "bart.outcome")
}
all_method_names <- function() c(kelvo_method_names(), peer_method_names())
is_kelvo <- function(method) startsWith(method, "kelvo.")
method_groups <- function() list(
  all = setdiff(all_method_names(), named_only),
  kelvo = setdiff(kelvo_method_names(), named_only),
  peers = peer_method_names(),
  coverage = c("kelvo.default", "kelvo.lin", "kelvo.boot")
)

# --- one step: a fit or an effect ----------------------------------------------

# One row of results. `fit` is the step that made the weights (NULL for an
# outcome model alone), `step` the one that made the estimate; `ess` each
# group's Kish effective sample size over its number of rows.
result_row <- function(key, method, fit, step, ess = c(control = NA, treated = NA),
                       balance = NA_real_) {
  value <- step$value
  error <- if (!is.null(fit) && !is.na(fit$error)) paste("weights:", fit$error) else step$error
  warnings <- c(if (length(fit$warnings)) paste("weights:", fit$warnings), step$warnings)
  if (is.na(error) && is.null(value)) error <- "no estimate"
  ok <- is.na(error)
  field <- function(name, i = 1L) {
    x <- if (ok) value[[name]] else NULL
    if (length(x) >= i && !is.null(x[[i]])) x[[i]] else NA
  }
  data.frame(key, method = method,
             estimate = as.numeric(field("estimate")), std.error = as.numeric(field("std.error")),
             lower = as.numeric(field("conf.int", 1L)), upper = as.numeric(field("conf.int", 2L)),
             interval = as.character(field("interval")),
             ess_control = ess[["control"]], ess_treated = ess[["treated"]],
             max_smd = balance,
             fit_seconds = if (is.null(fit)) NA_real_ else fit$seconds,
             seconds = if (is.null(step$seconds)) NA_real_ else step$seconds,
             error = error, warnings = paste(warnings, collapse = " | "),
             stringsAsFactors = FALSE)
}

# A step that did not run because the one before it failed.
skipped_step <- function() list(value = NULL, seconds = NA_real_, error = NA_character_,
                                warnings = character())

# The largest |SMD| of the weights over the covariate columns `M`, their
# squares (non-binary columns) and the products of every two columns, as
# balance tools report them: treated minus control, over the treated's
# standard deviation (ATT) or the root mean of both groups' variances
# (ATE); a binary term's difference raw. Terms constant in the data are
# left out.
largest_smd <- function(M, treat, w, estimand) {
  binary <- function(x) all(x %in% c(0, 1))
  columns <- lapply(seq_len(ncol(M)), function(j) M[, j])
  squares <- lapply(Filter(function(x) !binary(x), columns), function(x) x^2)
  pairs <- if (ncol(M) > 1L) utils::combn(ncol(M), 2L) else matrix(0L, 2L, 0L)
  products <- lapply(seq_len(ncol(pairs)), function(k) M[, pairs[1L, k]] * M[, pairs[2L, k]])
  treated <- treat == 1
  smd <- vapply(c(columns, squares, products), function(x) {
    if (stats::var(x) == 0) return(NA_real_)
    difference <- stats::weighted.mean(x[treated], w[treated]) -
      stats::weighted.mean(x[!treated], w[!treated])
    if (binary(x)) return(difference)
    spread <- if (estimand == "ATT") stats::var(x[treated]) else
      (stats::var(x[treated]) + stats::var(x[!treated])) / 2
    if (spread == 0) NA_real_ else difference / sqrt(spread)
  }, 1)
  max(abs(smd), na.rm = TRUE)
}

ess_shares <- function(w, treat) {
  c(control = kish_ess(w[treat == 0]) / sum(treat == 0),
    treated = kish_ess(w[treat == 1]) / sum(treat == 1))
}

# --- KELVO ---------------------------------------------------------------------

# One fit, then each requested effect call on it. Every call starts from the
# same seed, whatever ran before it: the augmented estimate's cross-fitting
# then draws the same folds and trees, so calls that differ only in their
# interval give the same estimate, and coverage compares the intervals alone.
kelvo_rows <- function(key, d, covariates, methods, seed, time_limit, M) {
  y <- d$y
  fit_with <- function(extra) {
    set.seed(seed + 1L)
    fit <- run_step(function() do.call(KELVO::kelvo, c(list(weights_formula(covariates),
                                                            data = quote(d),
                                                            estimand = key$estimand), extra)),
                    time_limit)
    fit$ess <- if (!is.null(fit$value)) {
      fit$value$ess[c("control", "treated")] /
        c(sum(fit$value$group == 0L), sum(fit$value$group == 1L))
    } else c(control = NA, treated = NA)
    fit$balance <- if (!is.null(fit$value)) {
      largest_smd(M, d$treat, stats::weights(fit$value), key$estimand)
    } else NA_real_
    fit
  }
  # One fit per distinct set of kelvo() arguments, shared by its methods.
  fits <- list()
  fit_for <- function(extra) {
    key <- paste(deparse(extra), collapse = "")
    if (is.null(fits[[key]])) fits[[key]] <<- fit_with(extra)
    fits[[key]]
  }
  rows <- lapply(methods, function(method) {
    name <- sub("^kelvo\\.", "", method)
    args <- kelvo_effect_args[[name]]
    fit <- fit_for(if (name %in% names(kelvo_fit_args)) kelvo_fit_args[[name]] else list())
    model <- fit$value
    ess <- fit$ess
    step <- if (is.null(model)) skipped_step() else {
      set.seed(seed + 2L)
      # By name, as a user writes it: the outcome is the fit's data column `y`.
      run_step(function() do.call(KELVO::kelvo_effect, c(list(quote(model), quote(y)), args)),
               time_limit)
    }
    result_row(key, method, fit, step, ess, fit$balance)
  })
  do.call(rbind, rows)
}

# --- the peers -----------------------------------------------------------------

# The data are passed by name, not by value, so that WeightIt does not copy
# the whole data frame into the call it stores.
peer_rows <- function(key, d, covariates, peer, methods, seed, time_limit, R, outcome, M) {
  set.seed(seed + 1L)
  fit <- run_step(function() {
    w <- do.call(WeightIt::weightit, c(list(weights_formula(covariates), data = quote(d),
                                            estimand = key$estimand), peer_configs[[peer]]))$weights
    problem <- weights_problem(w, d$treat)
    if (!is.na(problem)) stop(problem, call. = FALSE)
    w
  }, time_limit)
  w <- fit$value
  ess <- if (!is.null(w)) ess_shares(w, d$treat) else c(control = NA, treated = NA)
  balance <- if (!is.null(w)) largest_smd(M, d$treat, w, key$estimand) else NA_real_
  rows <- lapply(methods, function(method) {
    step <- if (is.null(w)) skipped_step() else run_step(function() {
      if (endsWith(method, ".dm")) weighted_difference(d$y, d$treat, w) else
        weighted_regression(d$y, d$treat, R, w, key$estimand, outcome)
    }, time_limit)
    result_row(key, method, fit, step, ess, balance)
  })
  do.call(rbind, rows)
}

# The weighted difference in means is the treat coefficient of y ~ treat
# with the weights; its HC0 sandwich holds the weights fixed.
weighted_difference <- function(y, treat, w) {
  regression_estimate(stats::lm(y ~ treat, weights = w), "HC0 sandwich, weights held fixed")
}

# With the covariates centred at the target population's means (the treated
# for the ATT, everyone for the ATE) and interacted with treat, the treat
# coefficient equals the g-computation estimate averaged over that
# population. A 0/1 outcome gets a weighted logistic regression and a count
# a weighted log-linear one (quasi families: the weights need not be whole
# numbers), each target row predicted under both treatments.
weighted_regression <- function(y, treat, R, w, estimand, outcome = "continuous") {
  target <- if (estimand == "ATT") treat == 1 else rep(TRUE, length(treat))
  if (outcome != "continuous") {
    family <- if (outcome == "binary") stats::quasibinomial() else stats::quasipoisson()
    return(glm_g_computation(y, treat, R, w, target, family))
  }
  centred <- sweep(R, 2, colMeans(R[target, , drop = FALSE]))
  regression_estimate(stats::lm(y ~ treat * centred, weights = w),
                      "HC0 sandwich of the treat coefficient, weights held fixed")
}

regression_estimate <- function(model, how) {
  estimate <- stats::coef(model)[["treat"]]
  se <- if (has_sandwich) sqrt(sandwich::vcovHC(model, type = "HC0")["treat", "treat"]) else NA_real_
  list(estimate = estimate, std.error = se,
       conf.int = estimate + c(-1, 1) * stats::qnorm(0.975) * se,
       interval = if (has_sandwich) paste("normal interval,", how))
}

has_sandwich <- requireNamespace("sandwich", quietly = TRUE)

# The mean over the target rows of the predicted outcome under treatment
# minus that under control. Its standard error is the delta method on the
# coefficients' HC0 sandwich (weights held fixed): the gradient of the
# averaged difference is the mean of mu'(eta1) z1 - mu'(eta0) z0.
glm_g_computation <- function(y, treat, R, w, target, family) {
  Z <- cbind(intercept = 1, treat = treat, R, treat * R)
  colnames(Z) <- c("intercept", "treat", colnames(R), paste0("treat:", colnames(R)))
  R_target <- R[target, , drop = FALSE]
  Z1 <- cbind(1, 1, R_target, R_target)
  Z0 <- cbind(1, 0, R_target, 0 * R_target)
  fit <- function(columns) stats::glm(y ~ Z[, columns, drop = FALSE] - 1, family = family,
                                      weights = w)
  model <- fit(seq_len(ncol(Z)))
  # A column the weighted data cannot identify (a level absent from a group)
  # is dropped, so that the sandwich has a coefficient for every column.
  kept <- which(!is.na(stats::coef(model)))
  if (length(kept) < ncol(Z)) model <- fit(kept)
  beta <- stats::coef(model)
  eta1 <- drop(Z1[, kept, drop = FALSE] %*% beta)
  eta0 <- drop(Z0[, kept, drop = FALSE] %*% beta)
  estimate <- mean(family$linkinv(eta1) - family$linkinv(eta0))
  se <- if (has_sandwich) {
    gradient <- colMeans(family$mu.eta(eta1) * Z1[, kept, drop = FALSE] -
                           family$mu.eta(eta0) * Z0[, kept, drop = FALSE])
    sqrt(drop(gradient %*% sandwich::vcovHC(model, type = "HC0") %*% gradient))
  } else NA_real_
  list(estimate = estimate, std.error = se,
       conf.int = estimate + c(-1, 1) * stats::qnorm(0.975) * se,
       interval = if (has_sandwich) {
         paste0("normal interval, delta method on the HC0 sandwich of a weighted ",
                family$family, " regression, weights held fixed")
       })
}

# --- BART of the outcome alone -------------------------------------------------

# For the ATT the controls' outcome surface predicts the treated's untreated
# outcomes; for the ATE one surface in (covariates, treat) predicts every
# row under both treatments. The effect is taken per posterior draw, so the
# draws give its standard error and interval. A 0/1 outcome gets a probit
# BART, whose draws are on the probit scale: each goes through pnorm() before
# the averaging.
bart_outcome <- function(y, treat, M, estimand) {
  binary <- all(y %in% c(0, 1))
  run <- function(x, y, x_test) {
    draws <- dbarts::bart(x.train = x, y.train = y, x.test = x_test, ndpost = 500L,
                          nskip = 200L, verbose = FALSE,
                          seed = sample.int(.Machine$integer.max, 1L))$yhat.test
    if (binary) stats::pnorm(draws) else draws
  }
  if (estimand == "ATT") {
    treated <- treat == 1
    draws <- mean(y[treated]) - rowMeans(run(M[!treated, , drop = FALSE], y[!treated],
                                             M[treated, , drop = FALSE]))
  } else {
    n <- length(y)
    predicted <- run(cbind(M, treat = treat), y, rbind(cbind(M, treat = 1), cbind(M, treat = 0)))
    draws <- rowMeans(predicted[, seq_len(n), drop = FALSE] -
                        predicted[, n + seq_len(n), drop = FALSE])
  }
  list(estimate = mean(draws), std.error = stats::sd(draws),
       conf.int = stats::quantile(draws, c(0.025, 0.975), names = FALSE),
       interval = sprintf("percentile interval of %d posterior draws", length(draws)))
}

# --- one data set --------------------------------------------------------------

# The same without each factor's first level, for a regression with an
# intercept, whose coefficients are then all identified.
regression_matrix <- function(X) {
  R <- stats::model.matrix(~ ., data = X)[, -1, drop = FALSE]
  attr(R, "assign") <- attr(R, "contrasts") <- NULL
  R
}

# Every requested (method, estimand) pair on data set `set` of a design.
run_data_set <- function(design, n, set, tasks, time_limit) {
  seed <- data_seed(design$name, n, set)
  set.seed(seed)
  d <- design$simulate(n)
  X <- d[design$covariates]
  M <- covariate_matrix(X)
  R <- regression_matrix(X)
  rows <- list()
  for (estimand in unique(tasks$estimand)) {
    methods <- tasks$method[tasks$estimand == estimand]
    # The data set's own effect, kept with every row: reports need no draws.
    truth <- sample_truth(design, X, d$treat, estimand)
    key <- data.frame(design = design$name, n = n, set = set, estimand = estimand,
                      truth_sample = truth[["difference"]], stringsAsFactors = FALSE)
    first <- length(rows) + 1L
    kelvo <- methods[is_kelvo(methods)]
    if (length(kelvo)) {
      rows <- c(rows, list(kelvo_rows(key, d, design$covariates, kelvo, seed, time_limit, M)))
    }
    for (peer in names(peer_configs)) {
      wanted <- intersect(methods, paste0(peer, c(".dm", ".reg")))
      if (length(wanted)) {
        rows <- c(rows, list(peer_rows(key, d, design$covariates, peer, wanted, seed,
                                       time_limit, R, design$outcome, M)))
      }
    }
    if ("bart.outcome" %in% methods) {
      set.seed(seed + 1L)
      step <- run_step(function() bart_outcome(d$y, d$treat, M, estimand), time_limit)
      rows <- c(rows, list(result_row(key, "bart.outcome", NULL, step)))
    }
    for (i in seq(first, length.out = length(rows) - first + 1L)) {
      ratio <- rows[[i]]$method %in% ratio_methods
      rows[[i]]$truth_sample[ratio] <- truth[["ratio"]]
    }
  }
  do.call(rbind, rows)
}

# --- chunks of data sets -------------------------------------------------------

# The (method, estimand) pairs of a chunk that are not saved yet.
missing_tasks <- function(design, n, sets, methods, estimands) {
  tasks <- expand.grid(method = methods, estimand = estimands, stringsAsFactors = FALSE)
  tasks <- tasks[vapply(tasks$method, method_applies, logical(1), design), , drop = FALSE]
  if (nrow(tasks) == 0) return(tasks)
  saved <- file.exists(mapply(chunk_file, design$name, n, list(sets), tasks$method,
                              tasks$estimand))
  tasks[!saved, , drop = FALSE]
}

run_study <- function(options) {
  dir.create(results_dir, showWarnings = FALSE, recursive = TRUE)
  methods <- available_methods(options$methods)
  if (!has_sandwich && any(endsWith(methods, ".reg") | endsWith(methods, ".dm"))) {
    cat("NOTE: package 'sandwich' is not installed; the peers' estimates get no interval.\n")
  }
  run_chunks(options, methods)
  cat("Done. Tables: Rscript bench/effects.R report\n")
}

# Mean seconds per data set (weights + effect) and failures of each method,
# for the progress line.
chunk_summary <- function(rows) {
  by_method <- split(rows, factor(rows$method, intersect(all_method_names(), rows$method)))
  paste(vapply(names(by_method), function(m) {
    r <- by_method[[m]]
    failed <- sum(!is.na(r$error))
    seconds <- mean(ifelse(is.na(r$fit_seconds), 0, r$fit_seconds) + r$seconds, na.rm = TRUE)
    sprintf("%s %.1fs%s", m, seconds, if (failed) sprintf(" (%d failed)", failed) else "")
  }, ""), collapse = ", ")
}

method_packages <- function(method) {
  if (is_kelvo(method)) return("KELVO")
  if (method == "bart.outcome") return("dbarts")
  peer <- sub("\\.(dm|reg)$", "", method)
  extra <- peer_packages[peer]
  c("WeightIt", if (!is.na(extra)) extra)
}

available_methods <- function(methods) {
  if (any(is_kelvo(methods))) wait_for_kelvo()
  keep <- vapply(methods, function(m) {
    package <- method_packages(m)
    ok <- all(vapply(package, requireNamespace, logical(1), quietly = TRUE))
    if (!ok) cat(sprintf("NOTE: %s needs %s, not installed; skipped.\n", m,
                         paste(package, collapse = " and ")))
    ok
  }, logical(1))
  methods[keep]
}

# --- the report ----------------------------------------------------------------

read_results <- function(options) {
  files <- list.files(results_dir, pattern = "_sets[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
  if (length(files) == 0) stop("no results under ", results_dir, "; run the study first")
  # Results saved before the sample truth was kept have none.
  rows <- do.call(rbind, lapply(files, function(f) {
    r <- readRDS(f)
    if (is.null(r$truth_sample)) r$truth_sample <- rep(NA_real_, nrow(r))
    # Results saved before the largest |SMD| was kept have none.
    if (is.null(r$max_smd)) r$max_smd <- rep(NA_real_, nrow(r))
    r[c(setdiff(names(r), "truth_sample"), "truth_sample")]
  }))
  rows <- rows[!duplicated(rows[c("design", "n", "set", "method", "estimand")]), ]
  keep <- rows$design %in% options$designs & (length(options$n) == 0 | rows$n %in% options$n) &
    (is.na(options$sets) | rows$set <= options$sets) &
    rows$estimand %in% options$estimands & rows$method %in% options$methods
  if (!any(keep)) stop("no saved results match the designs, n, estimands and methods asked for",
                       call. = FALSE)
  rows[keep, ]
}

# How an interval was made, in a word, from kelvo_effect()'s description.
interval_kind <- function(interval) {
  ifelse(is.na(interval), "none",
    ifelse(grepl("bootstrap", interval) & grepl("Bayesian", interval), "Bayesian bootstrap",
    ifelse(grepl("bootstrap", interval), "bootstrap",
    ifelse(grepl("linearisation", interval), "linearisation",
    ifelse(grepl("sandwich", interval), "sandwich", substr(interval, 1, 30))))))
}

# Bias, spread, RMSE, coverage and the rest for one design x n x estimand x
# method; failed runs are counted and left out of the means. The coverage
# and spread are also taken around each data set's own effect
# (truth_sample), which an interval for the sample's effect aims at.
summarise_method <- function(rows, truth) {
  ok <- is.na(rows$error) & is.finite(rows$estimate)
  r <- rows[ok, ]
  error <- r$estimate - truth
  has_interval <- is.finite(r$lower) & is.finite(r$upper)
  covered <- r$lower[has_interval] <= truth & truth <= r$upper[has_interval]
  sample <- r$truth_sample
  has_sample <- has_interval & is.finite(sample)
  covered_sample <- r$lower[has_sample] <= sample[has_sample] &
    sample[has_sample] <= r$upper[has_sample]
  kinds <- table(interval_kind(r$interval[has_interval]))
  data.frame(
    design = rows$design[1], n = rows$n[1], estimand = rows$estimand[1],
    method = rows$method[1], sets = nrow(rows), failed = sum(!ok),
    warned = sum(nzchar(rows$warnings) & ok), truth = truth,
    bias = mean(error), sd = if (nrow(r) > 1) stats::sd(r$estimate) else NA_real_,
    rmse = sqrt(mean(error^2)),
    coverage = if (any(has_interval)) mean(covered) else NA_real_,
    coverage_sample = if (any(has_sample)) mean(covered_sample) else NA_real_,
    sd_sample = if (sum(is.finite(sample)) > 1) stats::sd(r$estimate - sample, na.rm = TRUE)
                else NA_real_,
    rmse_sample = if (any(is.finite(sample))) sqrt(mean((r$estimate - sample)^2, na.rm = TRUE))
                  else NA_real_,
    intervals = sum(has_interval),
    mean_se = if (any(has_interval)) mean(r$std.error[has_interval]) else NA_real_,
    fit_seconds = mean(rows$fit_seconds), seconds = mean(rows$seconds, na.rm = TRUE),
    min_ess = mean(pmin(r$ess_control, r$ess_treated)),
    max_smd = mean(r$max_smd),
    kinds = paste(sprintf("%s %d", names(kinds), kinds), collapse = ", "),
    stringsAsFactors = FALSE)
}

# The ratio truths of a binary or count design, for its heading.
ratio_truths <- function(design, truth) {
  if (design$outcome == "continuous") return("")
  odds <- if (design$outcome == "binary") {
    sprintf("; odds ratio ATT %.3f, ATE %.3f", truth[["ATT.odds"]], truth[["ATE.odds"]])
  } else ""
  sprintf("; %s ATT %.3f, ATE %.3f%s; %s %.3f",
          if (design$outcome == "binary") "risk ratio" else "ratio of means",
          truth[["ATT.ratio"]], truth[["ATE.ratio"]], odds,
          if (design$outcome == "binary") "prevalence" else "mean outcome", truth[["outcome_mean"]])
}

fmt <- function(x, digits = 3) ifelse(is.na(x), "-", formatC(x, digits = digits, format = "f"))

format_summary <- function(s) {
  data.frame(method = s$method, sets = s$sets, failed = s$failed, warned = s$warned,
             truth = fmt(s$truth), bias = fmt(s$bias), SD = fmt(s$sd), RMSE = fmt(s$rmse),
             `vs best peer` = fmt(s$vs_best_peer, 2), coverage = fmt(s$coverage, 2),
             coverage.sample = fmt(s$coverage_sample, 2),
             `SD around sample truth` = fmt(s$sd_sample),
             `mean SE` = fmt(s$mean_se), `s weights` = fmt(s$fit_seconds, 2),
             `s effect` = fmt(s$seconds, 2), `min ESS share` = fmt(s$min_ess, 2),
             check.names = FALSE)
}

# Per design x n x estimand: each KELVO method's RMSE over the best peer's,
# and the best peer with its RMSE.
ratio_table <- function(summary) {
  key <- unique(summary[c("design", "n", "estimand")])
  key$role <- vapply(key$design, function(d) study_designs[[d]]$role, "")
  for (m in setdiff(intersect(kelvo_method_names(), summary$method), ratio_methods)) {
    key[[m]] <- vapply(seq_len(nrow(key)), function(i) {
      hit <- summary$design == key$design[i] & summary$n == key$n[i] &
        summary$estimand == key$estimand[i] & summary$method == m
      if (any(hit)) fmt(summary$vs_best_peer[hit], 2) else "-"
    }, "")
  }
  key$`best peer` <- vapply(seq_len(nrow(key)), function(i) {
    hit <- which(summary$design == key$design[i] & summary$n == key$n[i] &
                   summary$estimand == key$estimand[i])[1]
    sprintf("%s %s", summary$best_peer[hit], fmt(summary$best_rmse[hit]))
  }, "")
  key
}

# The default's intervals per design x n x estimand, judged against both
# effects: the population's (kelvo.default's interval) and the sample's own
# (kelvo.sample's, the same estimate), each with its mean standard error
# beside the spread it should match.
intervals_table <- function(summary) {
  default <- summary[summary$method == "kelvo.default", ]
  if (!nrow(default)) return(NULL)
  rows <- lapply(seq_len(nrow(default)), function(i) {
    d <- default[i, ]
    own <- summary[summary$method == "kelvo.sample" & summary$design == d$design &
                     summary$n == d$n & summary$estimand == d$estimand, ]
    data.frame(design = d$design, n = d$n, estimand = d$estimand, sets = d$sets, bias = fmt(d$bias),
               SD = fmt(d$sd), coverage = fmt(d$coverage, 2), `mean SE` = fmt(d$mean_se),
               `coverage, sample effect` = if (nrow(own)) fmt(own$coverage_sample, 2) else "-",
               `mean SE, sample` = if (nrow(own)) fmt(own$mean_se) else "-",
               `SD around sample truth` = fmt(d$sd_sample), interval = d$kinds,
               `min ESS share` = fmt(d$min_ess, 2), check.names = FALSE)
  })
  do.call(rbind, rows)
}

# Per n and estimand: on how many designs kelvo.default is as good as the
# best peer, and within 10% of it.
count_table <- function(summary) {
  k <- summary[summary$method == "kelvo.default" & !is.na(summary$vs_best_peer), ]
  if (nrow(k) == 0) return(NULL)
  parts <- split(k, list(k$n, k$estimand), drop = TRUE)
  table <- do.call(rbind, lapply(parts, function(p) data.frame(
    n = p$n[1], estimand = p$estimand[1], designs = nrow(p),
    `ratio <= 1.0` = sum(p$vs_best_peer <= 1.0), `ratio <= 1.1` = sum(p$vs_best_peer <= 1.1),
    `median ratio` = fmt(stats::median(p$vs_best_peer), 2),
    worst = sprintf("%s %s", p$design[which.max(p$vs_best_peer)], fmt(max(p$vs_best_peer), 2)),
    check.names = FALSE)))
  table[order(table$n, table$estimand), ]
}

# The weights alone: KELVO's weighted difference in means (the default
# weights, and those with the squares balanced exactly) over the best
# weighting peer's difference in means, per design x n x estimand.
weights_table <- function(summary) {
  dm <- summary[endsWith(summary$method, ".dm") & !is.na(summary$rmse), ]
  key <- unique(dm[c("design", "n", "estimand")])
  if (!nrow(key)) return(NULL)
  rows <- lapply(seq_len(nrow(key)), function(i) {
    here <- dm[dm$design == key$design[i] & dm$n == key$n[i] & dm$estimand == key$estimand[i], ]
    peers <- here[!is_kelvo(here$method) & here$failed <= 0.1 * here$sets, ]
    if (!nrow(peers)) return(NULL)
    best <- peers[which.min(peers$rmse), ]
    ratio <- function(m) {
      hit <- here$method == m
      if (any(hit)) fmt(here$rmse[hit] / best$rmse, 2) else "-"
    }
    smd <- function(m) {
      hit <- here$method == m
      if (any(hit) && is.finite(here$max_smd[hit])) fmt(here$max_smd[hit], 3) else "-"
    }
    shown <- c("kelvo.dm", "kelvo.sq.dm", "kelvo.keep7.dm", "kelvo.keep3.dm", "kelvo.keep2.dm",
               "kelvo.exact.dm")
    ratios <- stats::setNames(lapply(shown, ratio), shown)
    data.frame(key[i, ], ratios,
               `best weighting peer` = sprintf("%s %s", best$method, fmt(best$rmse)),
               `max SMD kelvo.dm` = smd("kelvo.dm"), `max SMD ebal.dm` = smd("ebal.dm"),
               check.names = FALSE)
  })
  table <- do.call(rbind, rows)
  # Variants that were not run are left out.
  table[, vapply(table, function(column) !all(column == "-"), TRUE), drop = FALSE]
}

report_study <- function(options) {
  rows <- read_results(options)
  designs <- intersect(names(study_designs), unique(rows$design))
  truths <- lapply(stats::setNames(designs, designs), function(d) true_effects(study_designs[[d]]))
  # A ratio method is judged against the ratio of the means, on its own scale.
  truth <- function(d, e, m) {
    name <- if (m %in% ratio_methods) paste0(e, ".ratio") else e
    if (name %in% names(truths[[d]])) truths[[d]][[name]] else NA_real_
  }
  summary <- summarise_results(rows, truth, function(m) !is_kelvo(m))
  # Its RMSE is on another scale than the peers' differences.
  summary$vs_best_peer[summary$method %in% ratio_methods] <- NA
  markdown <- options$format == "markdown"
  show <- if (markdown) print_markdown else print_plain
  heading <- if (markdown) function(x) cat("#### ", x, "\n\n", sep = "") else
    function(x) cat(x, "\n", sep = "")
  for (name in designs) {
    heading(paste0(sprintf("%s (%s): %s. True ATT %.3f, ATE %.3f", name, study_designs[[name]]$role,
                           study_designs[[name]]$about, truths[[name]][["ATT"]],
                           truths[[name]][["ATE"]]), ratio_truths(study_designs[[name]],
                                                                  truths[[name]])))
    here <- summary[summary$design == name, ]
    for (part in split(here, list(here$n, here$estimand), drop = TRUE)) {
      cat(sprintf("n = %d, %s\n", part$n[1], part$estimand[1]))
      if (markdown) cat("\n")
      show(format_summary(part))
      kelvo <- part[is_kelvo(part$method) & nzchar(part$kinds), ]
      if (nrow(kelvo)) {
        cat("Intervals used: ", paste(sprintf("%s: %s", kelvo$method, kelvo$kinds),
                                      collapse = "; "), "\n\n", sep = "")
      }
    }
  }
  heading(paste("RMSE / best peer's RMSE (1.00 = the best peer; below 1 beats every peer; the",
                "peers are every method but KELVO's; those that failed on more than 10% of",
                "the data sets are not candidates)"))
  show(ratio_table(summary))
  weights <- weights_table(summary)
  if (!is.null(weights)) {
    heading(paste("The weights alone: weighted difference in means, RMSE over the best weighting",
                  "peer's (kelvo.sq.dm: no products; kelvo.keepK.dm: keep_ess = K/10;",
                  "kelvo.exact.dm: every square and product exact, balance_penalty = 0), and the",
                  "mean over data sets of the largest |SMD| over means, squares and products",
                  "(kelvo.dm, and entropy balancing with products, ebal.dm)"))
    show(weights)
  }
  intervals <- intervals_table(summary)
  if (!is.null(intervals)) {
    heading(paste("The default's intervals: coverage of the population effect (kelvo.default)",
                  "and of the sample's own effect (kelvo.sample), each mean SE beside the",
                  "spread it should match (SD; SD around the sample truth)"))
    show(intervals)
  }
  counts <- count_table(summary)
  if (!is.null(counts)) {
    heading("kelvo.default: designs where its RMSE is at most the best peer's, and at most 1.1 times it")
    show(counts)
  }
  cat(paste(
    "truth: the population's true effect (a ratio of means for kelvo.rr); bias, SD, RMSE: of",
    "the estimate against it, over the runs that did not fail (kelvo.rr on the ratio scale);",
    "coverage: share of the 95% intervals that hold the truth, mean SE: their mean standard",
    "error (both over the runs with an interval); coverage.sample and SD around sample truth:",
    "the same around each data set's own effect, the mean of the row effects over its target",
    "rows (none for results saved before it was kept); s weights: mean elapsed seconds of the fit",
    "that made the weights (shared by a fit's estimates), s effect: of the estimate itself;",
    "min ESS share: the smaller of the two groups' Kish effective sample size over its rows;",
    "warned: runs that gave a warning.\n", sep = "\n"))
  invisible(summary)
}

# --- command line --------------------------------------------------------------

# key=value arguments after the command; lists are comma-separated.
study_options <- function(args = commandArgs(trailingOnly = TRUE)) {
  parsed <- parse_command_line(args, c("designs", "n", "sets", "chunk", "estimands", "methods",
                                       "cores", "time_limit", "format", "results"))
  command <- parsed$command
  value <- parsed$value
  options <- list(
    command = command,
    designs = value("designs", names(study_designs)),
    # A report shows every size saved unless told otherwise.
    n = as.numeric(value("n", if (command == "run") 1000 else NULL)),
    # A report shows every data set saved unless told how many.
    sets = as.integer(value("sets", if (command == "run") 10 else NA)),
    chunk = as.integer(value("chunk", 5)),
    estimands = value("estimands", c("ATT", "ATE")),
    methods = expand_methods(value("methods", if (command == "run") "all" else
      all_method_names())),
    cores = min(2L, as.integer(value("cores", 1))),
    time_limit = as.numeric(value("time_limit", 300)),
    format = value("format", "text"),
    results = value("results", file.path(bench_dir, "effects-results"))
  )
  check_options(options)
}

expand_methods <- function(methods) {
  groups <- method_groups()
  unique(unlist(lapply(methods, function(m) if (m %in% names(groups)) groups[[m]] else m)))
}

check_options <- function(options) {
  check_study_options(options, all_method_names(),
                      paste0(" and the groups ", paste(names(method_groups()), collapse = ", ")),
                      sets_required = options$command == "run")
  if (length(options$results) != 1) stop("results is one folder", call. = FALSE)
  options
}

options_given <- study_options()
results_dir <- options_given$results
if (options_given$command == "run") run_study(options_given) else report_study(options_given)
