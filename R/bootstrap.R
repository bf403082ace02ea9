# The bootstrap of the whole fit: rows resampled within each group, the
# weights refitted and the effect estimated again, as futures.

# One effect estimate per bootstrap replicate: rows resampled within each
# group, the weights refitted with the fit's settings and number of trees (a
# holdout drawn over the distinct rows, so that no row's copies sit on both
# sides), each resampled row keeping its sampling weight.
bootstrap_estimates <- function(fit, y, estimator, replicates) {
  estimate <- replicate_estimate(fit$design, fit$treat, fit$estimand, fit$treated,
                                 replicate_settings(fit), fit$layout, fit$s.weights,
                                 isTRUE(fit$outcome_balance), y, estimator)
  bootstrap_replicates(split(seq_along(fit$group), fit$group), replicates, 1L, estimate)[, 1L]
}

# One replicate's estimate as a function of its rows. It holds only what a
# refit needs, not the fit: the futures ship its environment to the workers.
replicate_estimate <- function(design, treat, estimand, treated, settings, layout, s,
                               balance_outcome, y, estimator) {
  function(rows) {
    refit <- suppressWarnings(kelvo_engine(
      design[rows, , drop = FALSE], treat[rows], estimand, treated, settings, layout = layout,
      covs = NULL, units = rows, s_weights = s[rows], refit = TRUE))
    if (balance_outcome) refit <- suppressWarnings(outcome_balance(refit, y[rows]))
    estimator(y[rows], effective_weights(refit$weights, s[rows]), refit$group, rows,
              base = s[rows])
  }
}

# The estimates of `replicates` bootstrap samples, one row each (`width`
# estimates): each group's rows (`by_group`) resampled, and `estimate(rows)`
# refitting on them. Replicates that cannot be refitted are left out with a
# warning. Replicates run as futures, each with its own random stream, so
# the result does not depend on the plan.
bootstrap_replicates <- function(by_group, replicates, width, estimate) {
  draws <- do.call(rbind, seeded_lapply(replicates, function(r) {
    rows <- resample_within_groups(by_group)
    tryCatch(estimate(rows), error = function(e) rep(NA_real_, width))
  }, chunk_size = NULL))
  kept <- draws[rowSums(!is.finite(draws)) == 0L, , drop = FALSE]
  if (nrow(kept) < nrow(draws)) {
    warning(sprintf("%d of %d bootstrap replicates could not be refitted and were left out",
                    nrow(draws) - nrow(kept), nrow(draws)), call. = FALSE)
  }
  if (nrow(kept) < 2L) stop("fewer than two bootstrap replicates could be refitted", call. = FALSE)
  kept
}

# A bootstrap sample's rows: each group's rows (`by_group`, a list of row
# indices) drawn with replacement to its own size.
resample_within_groups <- function(by_group) {
  unlist(lapply(by_group, function(g) g[sample.int(length(g), length(g), replace = TRUE)]),
         use.names = FALSE)
}

# A replicate refits with the fit's settings but keeps its number of trees
# rather than choosing it again: in bench/coverage.R both gave the same
# standard errors and coverage, and choosing again costs ten times as much.
# The trees grow on the rows the fit grew them on: all of them after
# cross-validation, else all but the holdout.
replicate_settings <- function(fit) {
  settings <- fit$settings
  revise_settings(settings, c(list(verbose = FALSE, stop_method = "all", n_trees = fit$n_trees),
                              if (settings$stop_method == "cv") list(holdout = 0)))
}

# The contrasts of each bootstrap replicate (one row each): rows resampled
# within each group, the whole several-group fit refitted with the fit's
# settings and each two-group fit's number of trees, and the contrasts
# estimated by `estimator(y, w, code, rows)` under the replicate's weights.
multi_bootstrap <- function(fit, y, estimator, replicates) {
  settings <- revise_settings(fit$settings, list(verbose = FALSE))
  # A fit saved before fits stored their plan has what it takes to rebuild it.
  plan <- if (is.null(fit$plan)) contrast_plan(fit$treat, fit$estimand, fit$focal) else fit$plan
  estimate <- contrasts_estimate(fit$design, plan, settings,
                                 unname(lapply(fit$fits, replicate_settings)), fit$layout, y,
                                 estimator)
  bootstrap_replicates(split(seq_along(fit$code), fit$code), replicates,
                       length(fit$levels) - 1L, estimate)
}

# One replicate's contrasts as a function of its rows, holding only what the
# refits need (see replicate_estimate()). The treatment is rebuilt from the
# plan as a factor, so that its levels keep their order.
contrasts_estimate <- function(design, plan, settings, contrast_settings, layout, y, estimator) {
  treat <- factor(as.character(plan$levels)[plan$code], levels = as.character(plan$levels))
  focal <- if (!is.null(plan$focal)) as.character(plan$levels)[[plan$focal]]
  function(rows) {
    refit <- suppressWarnings(kelvo_engine(
      design[rows, , drop = FALSE], treat[rows], plan$estimand, focal, settings, layout = layout,
      covs = NULL, units = rows, refit = TRUE, contrast_settings = contrast_settings))
    estimator(y[rows], refit$weights, refit$code, rows)
  }
}
