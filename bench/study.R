# The weighting study of issue 16: KELVO against the peers available through
# WeightIt, on the simulation designs of study-designs.R, for the ATT and the
# ATE, judged by the error of the weighted difference in means against the
# known truth.
#
#   R_LIBS=.Rlib Rscript bench/study.R run [designs=mild,nonlinear] [n=500,2000]
#       [sets=20] [chunk=10] [estimands=ATT,ATE] [methods=all] [cores=1] [time_limit=60]
#   R_LIBS=.Rlib Rscript bench/study.R report [designs=...] [n=...] [estimands=...]
#       [methods=...] [format=text|markdown]
#
# Defaults: every design, n = 500, 2000 and 10000, 20 data sets in chunks of
# 10, both estimands, every method, one core, 60 seconds at most per fit.
# `methods` takes names ("glm", "kelvo.default"), "peers", "kelvo" (every
# KELVO configuration) or "all".
#
# Each design x n x chunk of data sets x method x estimand is saved on its own
# under bench/study-results/ as soon as its chunk is done; a run skips what is
# already saved, so the study can be run in parts, stopped and resumed, and a
# new KELVO configuration adds its own files without refitting the peers.
# Data set `set` of a design at size n is drawn from a seed that depends on
# those three only (data_seed()), so every method sees the same data.

options(width = 200, warn = 1)

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  assign("bench_dir", here, envir = globalenv())
  source(file.path(here, "study-designs.R"))
  source(file.path(here, "study-common.R"))
}, envir = globalenv())

results_dir <- file.path(bench_dir, "study-results")

# --- the methods ---------------------------------------------------------------

# KELVO settings to compare, each a list of extra arguments to kelvo(). New
# arguments (a cross-validated tree count, a wider balance basis, ...) are
# compared by adding an entry here; its results are saved under its own name.
kelvo_configs <- list(
  # The defaults chosen by this study: the tree count by 5-fold
  # cross-validation (one-standard-error rule), balance of means and squares.
  default = list(),
  # The defaults before it: one 20% holdout, balance of the means.
  holdout.m1 = list(stop_method = "holdout", moments = 1),
  cv.m1 = list(moments = 1),
  holdout.m2 = list(stop_method = "holdout"),
  m2i = list(interactions = TRUE),
  holdout.m2i = list(stop_method = "holdout", interactions = TRUE),
  m2i.p10 = list(interactions = TRUE, balance_penalty = 10),
  m2i.p30 = list(interactions = TRUE, balance_penalty = 30),
  m2i.p100 = list(interactions = TRUE, balance_penalty = 100),
  m2i.p300 = list(interactions = TRUE, balance_penalty = 300),
  m2i.p1000 = list(interactions = TRUE, balance_penalty = 1000),
  m2i.p3000 = list(interactions = TRUE, balance_penalty = 3000),
  cvmin.m2i.p1000 = list(cv_rule = "min", interactions = TRUE, balance_penalty = 1000)
)

# The peers, as arguments to WeightIt::weightit(). "gbm" keeps WeightIt's own
# balance criterion, named only so that it does not warn that it chose one;
# "ebal" balances means, squares and pairwise products.
peer_configs <- list(
  glm = list(method = "glm"),
  ebal = list(method = "ebal", moments = 2, int = TRUE),
  cbps = list(method = "cbps"),
  gbm = list(method = "gbm", criterion = "smd.mean"),
  bart = list(method = "bart"),
  energy = list(method = "energy")
)
# Energy balancing works on the n x n distance matrix: its time and memory grow
# with n^2, so it is left out above this size.
energy_max_n <- 2000
# The package each peer needs beyond WeightIt; a peer whose package is missing is skipped.
peer_packages <- c(gbm = "gbm", bart = "dbarts", energy = "osqp")

kelvo_method_names <- function() paste0("kelvo.", names(kelvo_configs))
all_method_names <- function() c(kelvo_method_names(), names(peer_configs))
is_peer <- function(method) method %in% names(peer_configs)

# --- one fit -------------------------------------------------------------------

# The data are passed by name, not by value, so that neither package copies
# the whole data frame into the call it stores.
kelvo_weights <- function(d, covariates, estimand, args) {
  fit <- do.call(KELVO::kelvo, c(list(weights_formula(covariates), data = quote(d),
                                      estimand = estimand), args))
  stats::weights(fit)
}

peer_weights <- function(d, covariates, estimand, args) {
  fit <- do.call(WeightIt::weightit, c(list(weights_formula(covariates), data = quote(d),
                                            estimand = estimand), args))
  fit$weights
}

method_runner <- function(method) {
  if (is_peer(method)) {
    args <- peer_configs[[method]]
    function(d, covariates, estimand) peer_weights(d, covariates, estimand, args)
  } else {
    args <- kelvo_configs[[sub("^kelvo\\.", "", method)]]
    function(d, covariates, estimand) kelvo_weights(d, covariates, estimand, args)
  }
}

# Runs one fit; returns its weights (NULL when it failed), the elapsed
# seconds, the error message and the warnings it gave. A fit that runs past
# `time_limit` seconds is stopped and counted as failed: some peers' solvers
# can search for hours on balance constraints that no weights can meet.
run_fit <- function(runner, d, covariates, estimand, time_limit) {
  step <- run_step(function() runner(d, covariates, estimand), time_limit)
  w <- step$value
  error <- step$error
  if (is.na(error)) error <- weights_problem(w, d$treat)
  if (!is.na(error)) w <- NULL
  list(weights = w, time = step$seconds, error = error,
       warnings = paste(step$warnings, collapse = " | "))
}

# --- what is measured on one fit -----------------------------------------------

weighted_difference <- function(w, y, treat) {
  sum(w * y * treat) / sum(w * treat) - sum(w * y * (1 - treat)) / sum(w * (1 - treat))
}

# Standard deviations that scale the mean differences, as balance tables do:
# the treated group's for the ATT, the pooled one for the ATE; binary columns
# keep the raw difference in proportions.
smd_scale <- function(M, treat, estimand) {
  sd1 <- apply(M[treat == 1, , drop = FALSE], 2, stats::sd)
  sd0 <- apply(M[treat == 0, , drop = FALSE], 2, stats::sd)
  s <- if (estimand == "ATT") sd1 else sqrt((sd1^2 + sd0^2) / 2)
  binary <- apply(M, 2, function(x) all(x %in% c(0, 1)))
  s[binary] <- 1
  s[!is.finite(s) | s == 0] <- 1
  s
}

max_abs_smd <- function(M, w, treat, scale) {
  if (is.null(M) || ncol(M) == 0) return(NA_real_)
  m1 <- colSums(M[treat == 1, , drop = FALSE] * w[treat == 1]) / sum(w[treat == 1])
  m0 <- colSums(M[treat == 0, , drop = FALSE] * w[treat == 0]) / sum(w[treat == 0])
  max(abs(m1 - m0) / scale)
}

# One row of results for one fit.
fit_row <- function(fit, d, prepared, estimand, design, n, set, method) {
  row <- data.frame(design = design, n = n, set = set, method = method, estimand = estimand,
                    estimate = NA_real_, ess_control = NA_real_, ess_treated = NA_real_,
                    max_smd = NA_real_, max_smd_hidden = NA_real_, time = fit$time,
                    error = fit$error, warnings = fit$warnings, stringsAsFactors = FALSE)
  w <- fit$weights
  if (is.null(w)) return(row)
  treat <- d$treat
  row$estimate <- weighted_difference(w, d$y, treat)
  row$ess_control <- kish_ess(w[treat == 0])
  row$ess_treated <- kish_ess(w[treat == 1])
  row$max_smd <- max_abs_smd(prepared$covariates, w, treat, prepared$scale[[estimand]]$covariates)
  row$max_smd_hidden <- max_abs_smd(prepared$hidden, w, treat, prepared$scale[[estimand]]$hidden)
  row
}

# What the balance measures need, computed once per data set.
prepare_balance <- function(design, d, estimands) {
  X <- d[design$covariates]
  M <- covariate_matrix(X)
  H <- design$hidden(X)
  scale <- lapply(stats::setNames(estimands, estimands), function(estimand) list(
    covariates = smd_scale(M, d$treat, estimand),
    hidden = if (!is.null(H)) smd_scale(H, d$treat, estimand)))
  list(covariates = M, hidden = H, scale = scale)
}

# --- one chunk of data sets ----------------------------------------------------

# Every (method, estimand) pair on data sets `sets` of a design at size n.
# Each fit starts from its own seed (the data set's, plus one), so methods
# that draw random numbers give the same weights whatever ran before them.
run_data_set <- function(design, n, set, tasks, time_limit) {
  seed <- data_seed(design$name, n, set)
  set.seed(seed)
  d <- design$simulate(n)
  prepared <- prepare_balance(design, d, unique(tasks$estimand))
  rows <- lapply(seq_len(nrow(tasks)), function(i) {
    set.seed(seed + 1L)
    fit <- run_fit(method_runner(tasks$method[i]), d, design$covariates, tasks$estimand[i],
                   time_limit)
    fit_row(fit, d, prepared, tasks$estimand[i], design$name, n, set, tasks$method[i])
  })
  do.call(rbind, rows)
}

# The (method, estimand) pairs of a chunk that are not saved yet.
missing_tasks <- function(design, n, sets, methods, estimands) {
  tasks <- expand.grid(method = methods, estimand = estimands, stringsAsFactors = FALSE)
  if (n > energy_max_n) tasks <- tasks[tasks$method != "energy", , drop = FALSE]
  saved <- file.exists(mapply(chunk_file, design$name, n, list(sets), tasks$method,
                              tasks$estimand))
  tasks[!saved, , drop = FALSE]
}

run_study <- function(options) {
  dir.create(results_dir, showWarnings = FALSE, recursive = TRUE)
  methods <- available_methods(options$methods)
  if ("energy" %in% methods && any(options$n > energy_max_n)) {
    cat(sprintf("NOTE: energy is skipped at n > %d (its time and memory grow with n^2).\n",
                energy_max_n))
  }
  truths <- study_truths(options$designs)
  run_chunks(options, methods)
  cat("Done. Tables: Rscript bench/study.R report\n")
}

# Mean seconds per fit and failures of each method, for the progress line.
chunk_summary <- function(rows) {
  by_method <- split(rows, rows$method)
  paste(vapply(names(by_method), function(m) {
    r <- by_method[[m]]
    failed <- sum(!is.na(r$error))
    sprintf("%s %.1fs%s", m, mean(r$time), if (failed) sprintf(" (%d failed)", failed) else "")
  }, ""), collapse = ", ")
}

available_methods <- function(methods) {
  if (any(startsWith(methods, "kelvo."))) wait_for_kelvo()
  keep <- vapply(methods, function(m) {
    package <- if (startsWith(m, "kelvo.")) "KELVO" else c("WeightIt", peer_packages[m])
    package <- package[!is.na(package)]
    ok <- all(vapply(package, requireNamespace, logical(1), quietly = TRUE))
    if (!ok) cat(sprintf("NOTE: %s needs %s, not installed; skipped.\n", m,
                         paste(package, collapse = " and ")))
    ok
  }, logical(1))
  methods[keep]
}

# The designs' true effects, from 1e6 draws each, computed once and kept with
# the results; recomputed when a design's code changes.
study_truths <- function(designs) {
  file <- file.path(results_dir, "truths.rds")
  saved <- if (file.exists(file)) readRDS(file) else list()
  for (name in designs) {
    design <- study_designs[[name]]
    code <- design_code(design)
    if (!is.null(saved[[name]]) && identical(saved[[name]]$code, code)) next
    set.seed(data_seed(name, 1e6, 0))
    saved[[name]] <- c(design$truth(1e6), list(code = code))
    dir.create(results_dir, showWarnings = FALSE, recursive = TRUE)
    saveRDS(saved, file)
  }
  saved[designs]
}

# A binary or count design's effect also depends on its baseline, through
# the link; the continuous designs' codes stay what they were.
design_code <- function(design) {
  parts <- design[c("draw_covariates", "propensity", "effect",
                    if (design$outcome != "continuous") "outcome_control")]
  c(unlist(lapply(parts, function(f) deparse(body(f)))),
    if (design$outcome != "continuous") c(design$outcome, design$count_size))
}

# --- the report ----------------------------------------------------------------

read_results <- function(options) {
  files <- list.files(results_dir, pattern = "_sets[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
  if (length(files) == 0) stop("no results under ", results_dir, "; run the study first")
  rows <- do.call(rbind, lapply(files, readRDS))
  rows <- rows[!duplicated(rows[c("design", "n", "set", "method", "estimand")]), ]
  keep <- rows$design %in% options$designs & rows$n %in% options$n &
    rows$estimand %in% options$estimands & rows$method %in% options$methods
  rows[keep, ]
}

# Bias, RMSE and the rest for one design x n x estimand x method; failed fits
# are counted and left out of the means.
summarise_method <- function(rows, truth) {
  ok <- is.na(rows$error)
  r <- rows[ok, ]
  error <- r$estimate - truth
  data.frame(
    design = rows$design[1], n = rows$n[1], estimand = rows$estimand[1],
    method = rows$method[1], sets = nrow(rows), failed = sum(!ok),
    warned = sum(nzchar(rows$warnings) & ok),
    bias = mean(error), rmse = sqrt(mean(error^2)),
    ess_control = mean(r$ess_control), ess_treated = mean(r$ess_treated),
    max_smd = mean(r$max_smd), max_smd_hidden = mean(r$max_smd_hidden),
    time = mean(rows$time), stringsAsFactors = FALSE)
}

format_summary <- function(s) {
  data.frame(method = s$method, sets = s$sets, failed = s$failed, warned = s$warned,
             bias = sprintf("%.3f", s$bias), RMSE = sprintf("%.3f", s$rmse),
             `vs best peer` = sprintf("%.2f", s$vs_best_peer),
             `ESS control` = sprintf("%.0f", s$ess_control),
             `ESS treated` = sprintf("%.0f", s$ess_treated),
             `max SMD` = sprintf("%.3f", s$max_smd),
             `max SMD hidden` = sprintf("%.3f", s$max_smd_hidden),
             `s/fit` = sprintf("%.2f", s$time), check.names = FALSE)
}

# RMSE over the best peer's, one row per design x n x estimand and one column
# per method: where each method stands at a glance.
ratio_table <- function(summary) {
  key <- unique(summary[c("design", "n", "estimand")])
  methods <- intersect(all_method_names(), summary$method)
  for (m in methods) {
    key[[m]] <- vapply(seq_len(nrow(key)), function(i) {
      hit <- summary$design == key$design[i] & summary$n == key$n[i] &
        summary$estimand == key$estimand[i] & summary$method == m
      if (any(hit)) sprintf("%.2f", summary$vs_best_peer[hit]) else "-"
    }, "")
  }
  key$role <- vapply(key$design, function(d) study_designs[[d]]$role, "")
  key$`best peer` <- vapply(seq_len(nrow(key)), function(i) {
    hit <- which(summary$design == key$design[i] & summary$n == key$n[i] &
                   summary$estimand == key$estimand[i])[1]
    sprintf("%s %.3f", summary$best_peer[hit], summary$rmse[hit] / summary$vs_best_peer[hit])
  }, "")
  key
}

# Each KELVO configuration beside the best peer of its cell: the error, the
# control ESS and the balance of the hidden terms, side by side.
kelvo_table <- function(summary) {
  kelvo <- summary[!is_peer(summary$method), ]
  peer_row <- function(i) {
    which(summary$design == kelvo$design[i] & summary$n == kelvo$n[i] &
            summary$estimand == kelvo$estimand[i] & summary$method == kelvo$best_peer[i])[1]
  }
  peer <- summary[vapply(seq_len(nrow(kelvo)), peer_row, 1L), ]
  data.frame(design = kelvo$design, n = kelvo$n, estimand = kelvo$estimand,
             method = kelvo$method, sets = kelvo$sets, bias = sprintf("%.3f", kelvo$bias),
             RMSE = sprintf("%.3f", kelvo$rmse), `best peer` = peer$method,
             `its bias` = sprintf("%.3f", peer$bias), `its RMSE` = sprintf("%.3f", peer$rmse),
             ratio = sprintf("%.2f", kelvo$vs_best_peer),
             `ESS control` = sprintf("%.0f / %.0f", kelvo$ess_control, peer$ess_control),
             `max SMD hidden` = sprintf("%.3f / %.3f", kelvo$max_smd_hidden, peer$max_smd_hidden),
             `s/fit` = sprintf("%.2f / %.2f", kelvo$time, peer$time), check.names = FALSE)
}

report_study <- function(options) {
  rows <- read_results(options)
  truths <- study_truths(unique(rows$design))
  summary <- summarise_results(rows, function(d, e, m) truths[[d]]$effect[[e]], is_peer)
  show <- if (options$format == "markdown") print_markdown else print_plain
  heading <- if (options$format == "markdown") function(x) cat("#### ", x, "\n\n", sep = "") else
    function(x) cat(x, "\n", sep = "")
  for (name in intersect(names(study_designs), summary$design)) {
    truth <- truths[[name]]
    heading(sprintf("%s (%s): %s. True ATT %.3f, ATE %.3f; 1%%-99%% of propensities %.3f-%.3f",
                    name, study_designs[[name]]$role, study_designs[[name]]$about,
                    truth$effect[["ATT"]], truth$effect[["ATE"]], truth$propensity_range[1],
                    truth$propensity_range[2]))
    for (part in split(summary[summary$design == name, ],
                       list(summary$n[summary$design == name],
                            summary$estimand[summary$design == name]), drop = TRUE)) {
      cat(sprintf("n = %d, %s\n", part$n[1], part$estimand[1]))
      if (options$format == "markdown") cat("\n")
      show(format_summary(part))
    }
  }
  heading(paste("RMSE / best peer's RMSE (1.00 = the best peer; below 1 beats every peer;",
                "peers that failed on more than 10% of the data sets are not candidates)"))
  show(ratio_table(summary))
  heading("KELVO beside the best peer (ESS control, max SMD hidden, s/fit: KELVO / best peer)")
  show(kelvo_table(summary))
  if ("energy" %in% options$methods && any(summary$n > energy_max_n)) {
    cat(sprintf("energy is not run at n > %d: its time and memory grow with n^2.\n", energy_max_n))
  }
  cat(paste(
    "bias, RMSE: of the weighted difference in means against the true effect, over the fits",
    "that did not fail; ESS: Kish's, per group; max SMD: the largest |standardized mean",
    "difference| over the covariates (factor levels apart, binary ones as raw differences),",
    "max SMD hidden: over the design's nonlinear terms (squares, products, periodic terms);",
    "warned: fits that gave a warning; s/fit: mean elapsed seconds per fit.\n", sep = "\n"))
  invisible(summary)
}

# --- command line --------------------------------------------------------------

# key=value arguments after the command; lists are comma-separated.
study_options <- function(args = commandArgs(trailingOnly = TRUE)) {
  parsed <- parse_command_line(args, c("designs", "n", "sets", "chunk", "estimands", "methods",
                                       "cores", "time_limit", "format"))
  command <- parsed$command
  value <- parsed$value
  options <- list(
    command = command,
    designs = value("designs", names(study_designs)),
    n = as.numeric(value("n", c(500, 2000, 10000))),
    sets = as.integer(value("sets", 20)),
    chunk = as.integer(value("chunk", 10)),
    estimands = value("estimands", c("ATT", "ATE")),
    methods = expand_methods(value("methods", "all")),
    cores = min(2L, as.integer(value("cores", 1))),
    time_limit = as.numeric(value("time_limit", 60)),
    format = value("format", "text")
  )
  check_options(options)
}

expand_methods <- function(methods) {
  unique(unlist(lapply(methods, function(m) switch(m,
    all = all_method_names(), peers = names(peer_configs), kelvo = kelvo_method_names(), m))))
}

check_options <- function(options) check_study_options(options, all_method_names())

options_given <- study_options()
if (options_given$command == "run") run_study(options_given) else report_study(options_given)
