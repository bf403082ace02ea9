# Results that tabulate: tidy() and glance() of fits, effects and curves
# (on the generics package's generics, so that any results table that reads
# model summaries reads them), and summary() of an effect and of a curve.
# Every number is read from the object or from its summary(), confint() or
# as.data.frame(); nothing is refitted.

#' @importFrom generics tidy glance
#' @export
generics::tidy

#' @export
generics::glance

#' Tidy tables of effects and fits
#'
#' `tidy()` turns a result into a data frame of one row per estimate and
#' `glance()` into a one-row summary, as the broom family of packages does
#' for models, so that KELVO's results stack with other models' rows.
#'
#' `tidy()` of an effect from [kelvo_effect()] has a row per estimand (two
#' groups: `term` is "ATT", say), per contrast (several groups: "b - a") or
#' per dose (a continuous treatment: "dose = 1.5", with the dose itself in
#' the column `dose`). Its interval is [confint()]'s at `conf.level`: the
#' percentile interval of the bootstrap replicates or posterior draws, else
#' the normal interval (on the log scale for a ratio). `statistic` and
#' `p.value` are the z test of no effect (a difference of 0, a ratio of 1,
#' on the log scale) and are given only where the interval is normal; with
#' replicates or draws they are `NA`, as they are for a dose's curve, whose
#' estimates are mean outcomes with no null value to test.
#'
#' `tidy()` of a fit is the balance table of [summary.kelvo()] (the design
#' columns only) with the covariate as `term`: the SMDs, variance ratios and
#' Kolmogorov-Smirnov statistics of two groups, each group's SMD from the
#' target for several groups, or each covariate's correlation with a dose.
#'
#' @param x An effect from [kelvo_effect()] (class "kelvo_effect", or
#'   "kelvo_curve" for a dose) or a fit from [kelvo()] or [kelvo_fit()].
#' @param conf.level The confidence level of the interval; by default the one
#'   the effect was computed with.
#' @param ... Not used.
#' @return `tidy()` of an effect: a data frame with `term`, `estimate`,
#'   `std.error`, `statistic`, `p.value`, `conf.low` and `conf.high` (and
#'   `dose` first for a curve). `glance()` of an effect: one row with
#'   `estimand`, `measure`, `effect` ("population" or "sample"), `interval`
#'   (how the interval was obtained), `n.draws` (bootstrap replicates or
#'   posterior draws; 0 for a normal interval), `outcome.model` (the
#'   augmented estimator's model, `NA` without one), `conf.level` and
#'   `nobs`; of a curve, `estimand`, `treatment`, `interval`, `n.doses`,
#'   `df.spline` (the curve's degrees of freedom), `slope` and
#'   `slope.std.error` (the slope of the curve over the doses),
#'   `outcome.model`, `conf.level` and `nobs`.
#'
#'   `tidy()` of a fit: the balance table with `term` in place of
#'   `covariate`. `glance()` of a fit: one row with `estimand`, `method`,
#'   `n.trees` (the trees kept; for several groups `n.trees.<level>`, one
#'   per two-group fit), the effective sample size of each group
#'   after weighting (`ess.control` and `ess.treated`, `ess.<level>` for
#'   several groups, `ess` for a dose), `max.smd`, the largest |SMD| after
#'   weighting of a design column (for several groups, of a group from the
#'   target), or for a dose `max.corr`, the largest |correlation|, and
#'   `nobs`.
#' @seealso [kelvo_effect-methods] for [confint()] and [as.data.frame()].
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + re74 + re75, data = lalonde, n_trees = 50)
#' est <- kelvo_effect(fit, re78, augment = FALSE, se = "sandwich")
#' tidy(est)
#' tidy(est, conf.level = 0.9)
#' glance(est)
#' tidy(fit)
#' glance(fit)
#' # The rows of several estimates stack.
#' spline <- kelvo_effect(fit, re78, augment = "spline")
#' rbind(weighted = tidy(est), augmented = tidy(spline))
#' @name tidy.kelvo_effect
#' @export
tidy.kelvo_effect <- function(x, conf.level = x$level, ...) {
  conf.level <- check_number(conf.level, "conf.level", 0, 1, open_lower = TRUE, open_upper = TRUE)
  interval <- confint(x, level = conf.level)
  z <- effect_z(x)
  data.frame(term = rownames(interval), estimate = unname(x$estimate),
             std.error = unname(x$std.error), statistic = z,
             p.value = 2 * stats::pnorm(-abs(z)), conf.low = unname(interval[, 1L]),
             conf.high = unname(interval[, 2L]), stringsAsFactors = FALSE)
}

# The z statistic of no effect where the interval is normal (no replicates
# or draws), on the scale the interval is taken on: a ratio's log.
effect_z <- function(x) {
  if (length(x$draws)) return(rep(NA_real_, length(x$estimate)))
  z <- if (!is.null(x$scale_se)) log(x$estimate) / x$scale_se else x$estimate / x$std.error
  unname(z)
}

#' @rdname tidy.kelvo_effect
#' @export
tidy.kelvo_curve <- function(x, conf.level = x$level, ...) {
  conf.level <- check_number(conf.level, "conf.level", 0, 1, open_lower = TRUE, open_upper = TRUE)
  interval <- confint(x, level = conf.level)
  data.frame(term = rownames(interval), dose = x$at, estimate = x$estimate,
             std.error = x$std.error, statistic = NA_real_, p.value = NA_real_,
             conf.low = unname(interval[, 1L]), conf.high = unname(interval[, 2L]),
             stringsAsFactors = FALSE)
}

#' @rdname tidy.kelvo_effect
#' @export
glance.kelvo_effect <- function(x, ...) {
  data.frame(estimand = x$estimand, measure = if (is.null(x$measure)) "difference" else x$measure,
             effect = if (is.null(x$effect)) "population" else x$effect, interval = x$interval,
             n.draws = as.integer(x$n_draws), outcome.model = outcome_model_name(x),
             conf.level = x$level, nobs = if (is.null(x$n)) NA_integer_ else as.integer(x$n),
             stringsAsFactors = FALSE)
}

#' @rdname tidy.kelvo_effect
#' @export
glance.kelvo_curve <- function(x, ...) {
  data.frame(estimand = x$estimand, treatment = x$treatment, interval = x$interval,
             n.doses = length(x$at), df.spline = x$df, slope = x$slope$estimate,
             slope.std.error = x$slope$std.error, outcome.model = outcome_model_name(x),
             conf.level = x$level, nobs = as.integer(x$n), stringsAsFactors = FALSE)
}

outcome_model_name <- function(x) if (is.null(x$augment)) NA_character_ else x$augment

#' @rdname tidy.kelvo_effect
#' @export
tidy.kelvo <- function(x, ...) {
  balance <- summary(x, beyond = FALSE)$balance
  names(balance)[names(balance) == "covariate"] <- "term"
  rownames(balance) <- NULL
  balance
}

#' @rdname tidy.kelvo_effect
#' @export
glance.kelvo <- function(x, ...) {
  s <- summary(x, beyond = FALSE)
  dose <- is_continuous_fit(x)
  ess <- if (dose) list(ess = s$ess[["after"]]) else {
    after <- s$ess["after", ]
    stats::setNames(as.list(unname(after)), paste0("ess.", names(after)))
  }
  worst <- if (dose) list(max.corr = max(abs(s$balance$corr_after))) else
    list(max.smd = max(abs(s$balance$smd_after)))
  # Several groups keep a tree count per two-group fit, named for it.
  trees <- as.list(as.integer(x$n_trees))
  names(trees) <- if (length(trees) == 1L) "n.trees" else paste0("n.trees.", names(x$n_trees))
  data.frame(c(list(estimand = x$estimand, method = x$method), trees, ess, worst,
               list(nobs = length(x$weights))),
             check.names = FALSE, stringsAsFactors = FALSE)
}

#' Summary of a treatment effect
#'
#' A table of the estimates with their standard errors and intervals, the
#' means of the two potential outcomes that each estimate compares, and how
#' the interval was obtained. For a dose's curve, the curve at each dose and
#' its slope. [print()] of the effect shows the same; the summary is the
#' table as an object.
#'
#' @param object An effect from [kelvo_effect()].
#' @param level The confidence level of the intervals; by default the one the
#'   effect was computed with.
#' @param x A summary from `summary()` of an effect.
#' @param digits The significant digits printed.
#' @param ... Not used.
#' @return An object of class "summary.kelvo_effect": a list with `table`
#'   ([tidy()] of the effect at `level`, with `mean_level` and
#'   `mean_reference`: the potential-outcome means of the treated and the
#'   controls, or of each contrast's level and the reference level),
#'   `estimand`, `measure` (in words: "risk ratio"), `interval`, `level`, `effect`, `augment`,
#'   `reference` (several groups) and `unavailable`; for a curve, of class
#'   "summary.kelvo_curve", with `table` (tidy() of the curve), `slope`,
#'   `df`, `treatment`, `interval`, `level`, `augment` and `unavailable`.
#'   `print()` returns `x` invisibly.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + re74 + re75, data = lalonde, n_trees = 50)
#' s <- summary(kelvo_effect(fit, re78, augment = "spline"), level = 0.9)
#' s
#' s$table
#' @export
summary.kelvo_effect <- function(object, level = object$level, ...) {
  table <- tidy(object, conf.level = level)
  means <- object$means
  if (!is.null(means)) {
    if (is.null(object$reference)) {
      table$mean_level <- means[["treated"]]
      table$mean_reference <- means[["control"]]
    } else {
      # The contrasts run over the levels other than the reference, in order.
      reference <- as.character(object$reference)
      table$mean_level <- unname(means[setdiff(names(means), reference)])
      table$mean_reference <- means[[reference]]
    }
  }
  structure(list(table = table, estimand = object$estimand,
                 measure = measure_label(if (is.null(object$measure)) "difference" else
                   object$measure, identical(object$outcome, "binary")),
                 interval = object$interval, level = level, effect = object$effect,
                 augment = object$augment, reference = object$reference,
                 unavailable = object$unavailable),
            class = "summary.kelvo_effect")
}

#' @rdname summary.kelvo_effect
#' @export
print.summary.kelvo_effect <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%s of a kelvo fit (%s%s)\n\n", x$estimand, x$measure,
              if (is.null(x$augment)) "" else sprintf(", augmented by the %s outcome model",
                                                      x$augment)))
  t <- x$table
  table <- cbind(t$estimate, t$std.error, t$conf.low, t$conf.high)
  heading <- c("Estimate", "Std. Error", percent_labels(x$level))
  if (!is.null(t$mean_level)) {
    table <- cbind(table, t$mean_level, t$mean_reference)
    heading <- c(heading, if (is.null(x$reference)) c("Mean treated", "Mean control") else
      c("Mean level", sprintf("Mean %s", as.character(x$reference))))
  }
  dimnames(table) <- list(t$term, heading)
  print(table, digits = digits)
  cat(sprintf("\n%s%% interval: %s.\n", format(100 * x$level), x$interval))
  print_unavailable(x)
  invisible(x)
}

#' @rdname summary.kelvo_effect
#' @export
summary.kelvo_curve <- function(object, level = object$level, ...) {
  structure(list(table = tidy(object, conf.level = level), slope = object$slope, df = object$df,
                 treatment = object$treatment, interval = object$interval, level = level,
                 augment = object$augment, unavailable = object$unavailable),
            class = "summary.kelvo_curve")
}

#' @rdname summary.kelvo_effect
#' @export
print.summary.kelvo_curve <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Average dose-response curve of %s%s\n\n", x$treatment,
              if (is.null(x$augment)) "" else sprintf(" (augmented by the %s outcome model)",
                                                      x$augment)))
  t <- x$table
  table <- cbind(t$dose, t$estimate, t$std.error, t$conf.low, t$conf.high)
  dimnames(table) <- list(rep("", nrow(t)),
                          c(x$treatment, "Estimate", "Std. Error", percent_labels(x$level)))
  print(table, digits = digits)
  s <- x$slope
  # The slope's own interval was drawn at the effect's level; the table's
  # level may differ, so the slope is shown with its standard error alone.
  cat(sprintf("\nSlope of the curve over the doses: %s (Std. Error %s)\n",
              format(s$estimate, digits = digits), format(s$std.error, digits = digits)))
  cat(sprintf("%s%% interval: %s; the spline has %d degrees of freedom.\n",
              format(100 * x$level), x$interval, as.integer(x$df)))
  print_unavailable(x)
  invisible(x)
}
