# Never worse than the tree weights: on every design of the two-group study
# (study-designs.R), on groups-effect.R's three groups and on every design of
# the continuous-treatment study (continuous-designs.R), the default kelvo()
# fit's balance under three weightings: none (before), the tree weights alone
# (before the balance step) and the final weights. Each term summary()
# reports is scored: two groups, the SMD of each design column and of each
# square and pairwise product (summary()'s `balance` and `beyond`); several
# groups, each group's SMD from the target on each design column; a dose,
# the correlation of each design column with the dose, and of each square
# and product as cobalt's bal.tab(poly = 2, int = TRUE) expands them.
#
#   R_LIBS=.Rlib Rscript bench/balance-guard.R [sets=10] [designs=all] [estimands=ATT,ATE]
#
# `designs` takes kinds ("two", "several", "dose") or single designs
# ("two/mild", "several/three", "dose/product"); a bare number is `sets`.
# `estimands` applies to two and several groups (the ATT of three groups has
# group a as its focal group, as in groups-effect.R); a dose's is the ATE.
# Sizes as in the studies: n = 1000 for two groups and doses, 900 for three
# groups. Prints a line per design as it goes, then one markdown table.

options(width = 200, warn = 1)

local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
  assign("bench_dir", here, envir = globalenv())
  source(file.path(here, "study-designs.R"))
  source(file.path(here, "study-common.R"))
  source(file.path(here, "continuous-designs.R"))
  source(file.path(here, "continuous-methods.R"))
}, envir = globalenv())

suppressPackageStartupMessages(library(KELVO))

# A term counts as worse under the final weights than under the tree
# weights when its |SMD| or |correlation| grew by more than this.
worse_by <- 0.01

# The statistics recomputed here must equal summary()'s to this tolerance;
# otherwise the tree weights' column would not be comparable.
agreement <- 1e-8

# --- the designs -----------------------------------------------------------------

# groups-effect.R's three groups: four normal covariates, the group drawn
# by a multinomial logit in x1, x2, x3 and x1^2.
three_groups <- function(n, set) {
  set.seed(1000 + set)
  d <- as.data.frame(matrix(stats::rnorm(4L * n), n, dimnames = list(NULL, paste0("x", 1:4))))
  eta <- cbind(a = 0, b = 0.8 * d$x1 - 0.6 * d$x2, c = -0.7 * d$x1 + 0.6 * d$x3 + 0.4 * d$x1^2)
  p <- exp(eta) / rowSums(exp(eta))
  d$g <- factor(c("a", "b", "c")[apply(p, 1L, function(q) sample.int(3L, 1L, prob = q))],
                levels = c("a", "b", "c"))
  d
}

# Every design as a case: its kind, name, n, how data set `set` is drawn
# (with the seed the fit then starts from) and the formula.
guard_cases <- function() {
  two <- lapply(study_designs, function(design) list(
    kind = "two", name = design$name, n = 1000L,
    simulate = function(set) {
      seed <- data_seed(design$name, 1000L, set)
      set.seed(seed)
      list(data = design$simulate(1000L), seed = seed + 1L)
    },
    formula = weights_formula(design$covariates)))
  several <- list(list(
    kind = "several", name = "three", n = 900L,
    simulate = function(set) list(data = three_groups(900L, set), seed = 2000L + set),
    formula = g ~ x1 + x2 + x3 + x4))
  dose <- lapply(continuous_designs, function(design) list(
    kind = "dose", name = design$name, n = 1000L,
    simulate = function(set) {
      seed <- continuous_seed(design$name, 1000L, set)
      list(data = design$simulate(1000L, seed), seed = seed + 1L)
    },
    formula = dose_formula(design$covariates), covariates = design$covariates))
  cases <- c(two, several, dose)
  names(cases) <- vapply(cases, function(case) paste0(case$kind, "/", case$name), "")
  cases
}

# --- statistics under any weights -------------------------------------------------

binary_column <- function(x) all(x %in% c(0, 1))

# Each column's SMD denominator as summary() takes it for two groups: the
# unweighted SD of the treated (ATT), of the controls (ATC) or the root mean
# of both variances (ATE); 1 for a binary or constant column.
two_group_denominator <- function(x, group, estimand) {
  spread <- switch(estimand, ATT = 1L, ATC = 0L, c(0L, 1L))
  variance <- lapply(spread, function(g) apply(x[group == g, , drop = FALSE], 2, stats::var))
  sd <- sqrt(Reduce(`+`, variance) / length(spread))
  sd[apply(x, 2, binary_column) | !is.finite(sd) | sd == 0] <- 1
  sd
}

group_means <- function(x, w, rows) drop(crossprod(x[rows, , drop = FALSE], w[rows])) / sum(w[rows])

two_group_smd <- function(x, group, w, denominator) {
  (group_means(x, w, group == 1L) - group_means(x, w, group == 0L)) / denominator
}

# Stops when a recomputed statistic differs from summary()'s.
check_agreement <- function(mine, reported, what) {
  gap <- max(abs(mine - reported))
  if (!is.finite(gap) || gap > agreement) {
    stop(sprintf("the %s recomputed here differ from summary()'s by %.2g", what, gap),
         call. = FALSE)
  }
}

# One row per term: its family ("mean" for a design column, "beyond" for a
# square or product), and its signed SMD or correlation before weighting,
# under the tree weights and under the final weights.
term_table <- function(term, family, before, trees, final) {
  data.frame(term = term, family = family, before = unname(before), trees = unname(trees),
             final = unname(final), stringsAsFactors = FALSE)
}

# Two groups: the tree weights are the estimand weights before the balance
# step, on the scale warn_balance_cost() reads them (SMDs do not depend on
# it).
two_group_terms <- function(fit, d) {
  s <- summary(fit, beyond = TRUE)
  group <- fit$group
  trees <- KELVO:::tree_weights(fit$weight_model, fit$multiplier, group)
  design <- fit$design
  ones <- rep(1, length(group))
  check_agreement(two_group_smd(design, group, ones, fit$denominator), s$balance$smd_before,
                  "SMDs before weighting")
  check_agreement(two_group_smd(design, group, fit$weights, fit$denominator), s$balance$smd_after,
                  "SMDs after weighting")
  means <- term_table(s$balance$covariate, "mean", s$balance$smd_before,
                      two_group_smd(design, group, trees, fit$denominator), s$balance$smd_after)
  if (is.null(s$beyond) || !nrow(s$beyond)) return(means)
  extra <- KELVO:::beyond_terms(design, fit$layout)
  if (!identical(unname(colnames(extra)), s$beyond$covariate)) {
    stop("the squares and products differ from summary()'s", call. = FALSE)
  }
  denominator <- two_group_denominator(extra, group, fit$estimand)
  check_agreement(two_group_smd(extra, group, ones, denominator), s$beyond$smd_before,
                  "SMDs of the squares and products before weighting")
  check_agreement(two_group_smd(extra, group, fit$weights, denominator), s$beyond$smd_after,
                  "SMDs of the squares and products after weighting")
  rbind(means, term_table(s$beyond$covariate, "beyond", s$beyond$smd_before,
                          two_group_smd(extra, group, trees, denominator), s$beyond$smd_after))
}

# Several groups: each reweighted group's tree weights are its contrast's
# (fit$fits, named by the level) before that contrast's balance step, put
# where the fit puts the contrast's final weights; a group the estimand
# leaves alone keeps weight 1.
several_group_trees <- function(fit) {
  levels <- as.character(fit$levels)
  w <- rep(1, length(fit$code))
  for (level in names(fit$fits)) {
    record <- fit$fits[[level]]
    rows <- fit$code == match(level, levels)
    final <- record$weights[record$group == 0L]
    if (max(abs(final - fit$weights[rows])) > agreement * max(final)) {
      stop("a contrast's weights are not the fit's weights of its group", call. = FALSE)
    }
    trees <- KELVO:::tree_weights(record$weight_model, record$multiplier, record$group)
    w[rows] <- trees[record$group == 0L]
  }
  w
}

# Each group's SMD from the target as summary() gives it: the target is the
# whole sample's means (ATE) or the focal group's (ATT), the denominator
# the root mean of the groups' variances (of the focal group's for the ATT).
several_group_smd <- function(design, code, w, estimand, focal) {
  K <- max(code)
  spread <- if (estimand == "ATT") focal else seq_len(K)
  variance <- lapply(spread, function(k) apply(design[code == k, , drop = FALSE], 2, stats::var))
  sd <- sqrt(Reduce(`+`, variance) / length(spread))
  sd[apply(design, 2, binary_column) | !is.finite(sd) | sd == 0] <- 1
  target <- if (estimand == "ATT") group_means(design, rep(1, length(w)), code == focal) else
    colMeans(design)
  as.vector(vapply(seq_len(K), function(k) (group_means(design, w, code == k) - target) / sd,
                   numeric(ncol(design))))
}

several_group_terms <- function(fit, d) {
  s <- summary(fit)
  focal <- if (fit$estimand == "ATT") match(fit$focal, fit$levels)
  smd <- function(w) several_group_smd(fit$design, fit$code, w, fit$estimand, focal)
  check_agreement(smd(rep(1, length(fit$code))), s$balance$smd_before, "SMDs before weighting")
  check_agreement(smd(fit$weights), s$balance$smd_after, "SMDs after weighting")
  term_table(paste0(s$balance$group, ": ", s$balance$covariate), "mean", s$balance$smd_before,
             smd(several_group_trees(fit)), s$balance$smd_after)
}

# A dose: the tree weights are the observed rows' weights of the stacked
# contrast (fitted without a balance step of its own), mean 1, as
# combine_stacked() takes them.
dose_trees <- function(fit) {
  record <- fit$fits[[1L]]
  trees <- record$weights[record$group == 0L]
  trees / mean(trees)
}

dose_terms <- function(fit, d, covariates) {
  s <- summary(fit)
  dose <- as.numeric(fit$treat)
  ones <- rep(1, length(dose))
  trees <- dose_trees(fit)
  check_agreement(weighted_correlations(fit$design, dose, ones), s$balance$corr_before,
                  "correlations before weighting")
  check_agreement(weighted_correlations(fit$design, dose, fit$weights), s$balance$corr_after,
                  "correlations after weighting")
  extra <- square_and_product_terms(d[covariates])
  extra <- extra[, apply(extra, 2, column_sd) > 0, drop = FALSE]
  rbind(term_table(s$balance$covariate, "mean", s$balance$corr_before,
                   weighted_correlations(fit$design, dose, trees), s$balance$corr_after),
        term_table(colnames(extra), "beyond", weighted_correlations(extra, dose, ones),
                   weighted_correlations(extra, dose, trees),
                   weighted_correlations(extra, dose, fit$weights)))
}

# --- one data set -----------------------------------------------------------------

# kelvo() with its defaults (the estimand aside), its warnings counted and
# kept off the console.
quiet_fit <- function(formula, d, ...) {
  warned <- 0L
  fit <- withCallingHandlers(kelvo(formula, data = d, ...), warning = function(w) {
    warned <<- warned + 1L
    invokeRestart("muffleWarning")
  })
  list(fit = fit, warned = warned)
}

fit_arguments <- function(case, estimand) {
  switch(case$kind, dose = list(),
         several = if (estimand == "ATT") list(estimand = "ATT", treated = "a") else
           list(estimand = estimand),
         list(estimand = estimand))
}

# The terms of data set `set`, with the seconds of the fit and its warnings.
# On a dose's first data set the tree weights are checked against a fit
# without the balance step from the same seed: the trees must not depend
# on it.
guard_data_set <- function(case, set, estimand) {
  drawn <- case$simulate(set)
  args <- fit_arguments(case, estimand)
  set.seed(drawn$seed)
  started <- proc.time()[["elapsed"]]
  run <- do.call(quiet_fit, c(list(case$formula, drawn$data), args))
  seconds <- proc.time()[["elapsed"]] - started
  terms <- switch(case$kind,
    two = two_group_terms(run$fit, drawn$data),
    several = several_group_terms(run$fit, drawn$data),
    dose = dose_terms(run$fit, drawn$data, case$covariates))
  if (case$kind == "dose" && set == 1L) {
    set.seed(drawn$seed)
    plain <- do.call(quiet_fit, c(list(case$formula, drawn$data, exact_balance = FALSE), args))$fit
    gap <- max(abs(plain$weights - dose_trees(run$fit)))
    if (gap > 1e-8) stop(sprintf("%s: the tree weights differ from a fit without the balance step by %.2g",
                                 paste(case$kind, case$name), gap), call. = FALSE)
  }
  cbind(set = set, terms, seconds = seconds, warned = run$warned)
}

# --- the summary of a design ------------------------------------------------------

# One row per design and estimand: the terms per fit (means + squares and
# products), the largest growth of |SMD| (|corr|) from the tree weights to
# the final weights and the term where it happened, how many terms grew by
# more than `worse_by`, the largest final |SMD| of a mean that ends above
# its unweighted value (with the excess), and the largest |SMD| (|corr|)
# over the squares and products under the tree and the final weights (the
# mean over data sets of each set's largest).
summarise_guard <- function(case, estimand, rows) {
  growth <- abs(rows$final) - abs(rows$trees)
  at <- which.max(growth)
  means <- rows$family == "mean"
  above <- means & abs(rows$final) > abs(rows$before) + 1e-12
  beyond <- rows$family == "beyond"
  per_set_largest <- function(column) {
    if (!any(beyond)) return("-")
    sprintf("%.3f", mean(tapply(abs(rows[[column]][beyond]), rows$set[beyond], max)))
  }
  worst_above <- if (any(above)) {
    i <- which(above)[which.max(abs(rows$final[above]))]
    sprintf("%.3f (+%.3f, %s)", abs(rows$final[i]), abs(rows$final[i]) - abs(rows$before[i]),
            rows$term[i])
  } else "-"
  sets <- length(unique(rows$set))
  per_set <- rows[!duplicated(rows$set), ]
  data.frame(
    kind = case$kind, design = case$name, estimand = estimand, n = case$n, sets = sets,
    terms = sprintf("%d + %d", sum(means) / sets, sum(beyond) / sets),
    largest_growth = sprintf("%+.3f", growth[at]),
    at = sprintf("%s (set %d)", rows$term[at], rows$set[at]),
    worse = sprintf("%d of %d", sum(growth > worse_by), nrow(rows)),
    mean_above_before = worst_above,
    beyond_trees = per_set_largest("trees"), beyond_final = per_set_largest("final"),
    fits_warned = sum(per_set$warned > 0), seconds = sprintf("%.1f", mean(per_set$seconds)),
    stringsAsFactors = FALSE)
}

# --- command line ------------------------------------------------------------------

guard_options <- function(args) {
  bare <- args[!grepl("=", args)]
  pairs <- args[grepl("=", args)]
  given <- stats::setNames(sub("^[^=]*=", "", pairs), sub("=.*$", "", pairs))
  unknown <- setdiff(names(given), c("sets", "designs", "estimands"))
  if (length(unknown)) stop("unknown option(s): ", paste(unknown, collapse = ", "),
                            "; known: sets, designs, estimands", call. = FALSE)
  if (length(bare) > 1 || (length(bare) && !is.na(given["sets"]))) {
    stop("give the number of data sets once", call. = FALSE)
  }
  sets <- suppressWarnings(as.integer(if (length(bare)) bare else if (!is.na(given["sets"]))
    given[["sets"]] else 10L))
  if (is.na(sets) || sets < 1) stop("sets must be a positive whole number", call. = FALSE)
  cases <- guard_cases()
  wanted <- if (is.na(given["designs"])) "all" else strsplit(given[["designs"]], ",")[[1]]
  chosen <- unique(unlist(lapply(wanted, function(w) {
    kinds <- vapply(cases, `[[`, "", "kind")
    if (w == "all") names(cases) else if (w %in% kinds) names(cases)[kinds == w] else w
  })))
  bad <- setdiff(chosen, names(cases))
  if (length(bad)) stop("unknown design(s): ", paste(bad, collapse = ", "), "; known: all, two, ",
                        "several, dose, ", paste(names(cases), collapse = ", "), call. = FALSE)
  estimands <- if (is.na(given["estimands"])) c("ATT", "ATE") else
    strsplit(given[["estimands"]], ",")[[1]]
  if (!length(estimands) || !all(estimands %in% c("ATT", "ATE"))) {
    stop("estimands are ATT and ATE", call. = FALSE)
  }
  list(sets = sets, cases = cases[chosen], estimands = estimands)
}

main <- function() {
  options <- guard_options(commandArgs(trailingOnly = TRUE))
  started <- proc.time()[["elapsed"]]
  summary <- list()
  for (case in options$cases) {
    for (estimand in if (case$kind == "dose") "ATE" else options$estimands) {
      rows <- do.call(rbind, lapply(seq_len(options$sets), function(set) {
        guard_data_set(case, set, estimand)
      }))
      row <- summarise_guard(case, estimand, rows)
      summary[[length(summary) + 1L]] <- row
      cat(sprintf("[%6.0fs] %-8s %-12s %s: largest growth %s, worse %s\n",
                  proc.time()[["elapsed"]] - started, case$kind, case$name, estimand,
                  row$largest_growth, row$worse))
      flush.console()
    }
  }
  cat(sprintf("\nBalance under the tree weights and the final weights, %d data sets each (%.0f s)\n\n",
              options$sets, proc.time()[["elapsed"]] - started))
  print_markdown(do.call(rbind, summary))
}

if (sys.nframe() == 0) main()
