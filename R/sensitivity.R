# How much an estimate hangs on the settings: the fit refitted under the
# main alternatives (balance basis, tree-count rule, scaling), each with the
# same random stream, and the effect, balance and effective sample sizes of
# every version tabled beside the fit's own.

#' How much the estimate hangs on the settings
#'
#' Refits a boosting fit under the main alternative settings and estimates
#' the effect under each, so that an estimate that moves with choices the
#' data cannot settle shows itself. The alternatives: the balance basis
#' (the means only, `moments = 1`; the squares and products exactly,
#' `balance_penalty = 0`; no products, `interactions = FALSE`), the tree-count rule
#' (the held-out minimum, `cv_rule = "min"`; balance, `stop_method =
#' "smd.max"`) and the scaling (`scaling = "minmax"`); an alternative that
#' is the fit's own setting is left out. Every refit draws its folds or
#' holdout from the same random stream, so that the versions differ by
#' their settings only.
#'
#' @param fit A boosting fit from [kelvo()] or [kelvo_fit()].
#' @param outcome The outcome, as for [kelvo_effect()].
#' @param ... Passed to [kelvo_effect()] for every version (for instance
#'   `augment = FALSE, se = "sandwich"` for a quick look at the weighting
#'   estimate).
#' @return A data frame of class "kelvo_sensitivity", one row per version
#'   ("as fitted" first, then the argument that was changed): `setting`, `estimate`, `std.error`, `conf.low`,
#'   `conf.high`, `max_smd` (the largest |SMD| of the design columns after
#'   weighting), `max_smd_beyond` (of their squares and pairwise products, see
#'   [summary.kelvo()]), `ess_control` and `ess_treated`. For a fit of
#'   several groups, one row per version and contrast, with `contrast`
#'   after `setting`, `max_smd` the largest |SMD| of any group against the
#'   target (see [kelvo_multi]), `max_smd_beyond` `NA`, and each group's
#'   effective sample size as `ess_<level>`.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
#'              data = lalonde, n_trees = 60)
#' kelvo_sensitivity(fit, re78, augment = FALSE, se = "sandwich")
#' @export
kelvo_sensitivity <- function(fit, outcome, ...) {
  if (!inherits(fit, "kelvo")) stop("`fit` must be a fit from kelvo() or kelvo_fit()", call. = FALSE)
  check_capability(fit_kind_of(check_fit_fields(fit)), "sensitivity", TRUE)
  if (missing(outcome)) stop("`outcome` is missing", call. = FALSE)
  y <- outcome_values(fit, substitute(outcome), parent.frame(), function() outcome)
  refuse_covariate_outcome(fit, substitute(outcome), y)
  seed <- sample.int(.Machine$integer.max, 1L)
  several <- several_levels(fit)
  # A several-group fit names its focal group where two groups name the treated.
  treated <- if (several) fit$focal else fit$treated
  versions <- c(list("as fitted" = fit), lapply(sensitivity_settings(fit$settings), function(settings) {
    with_seed(seed, suppressWarnings(kelvo_engine(
      fit$design, fit$treat, fit$estimand, treated, settings, layout = fit$layout,
      covs = fit$covs, s_weights = fit$s.weights)))
  }))
  # The versions' outcome models are fitted once for each set of inputs
  # they see (crossfit_store()); the weights do not enter them.
  crossfit <- crossfit_store()
  rows <- lapply(names(versions), function(name) {
    version <- versions[[name]]
    effect <- with_seed(seed, outcome_effect(version, y, ..., crossfit = crossfit))
    if (several) group_sensitivity_rows(name, version, effect) else
      sensitivity_row(name, version, effect)
  })
  structure(do.call(rbind, rows), class = c("kelvo_sensitivity", "data.frame"),
            estimand = fit$estimand)
}

# A two-group version's row: its effect, its largest |SMD| of the design
# columns and of their squares and products, and each group's effective
# sample size.
sensitivity_row <- function(name, version, effect) {
  balance <- summary.kelvo(version)
  data.frame(setting = name, estimate = effect$estimate, std.error = effect$std.error,
             conf.low = effect$conf.int[[1L]], conf.high = effect$conf.int[[2L]],
             max_smd = max(abs(balance$balance$smd_after)),
             max_smd_beyond = if (is.null(balance$beyond)) NA_real_ else
               max(abs(balance$beyond$smd_after)),
             ess_control = version$ess[["control"]], ess_treated = version$ess[["treated"]],
             stringsAsFactors = FALSE)
}

# A several-group version's rows: one per contrast, with the largest |SMD|
# of any group against the target and each group's effective sample size.
group_sensitivity_rows <- function(name, version, effect) {
  interval <- matrix(effect$conf.int, ncol = 2L)
  ess <- as.list(version$ess)
  names(ess) <- paste0("ess_", names(version$ess))
  data.frame(setting = name, contrast = names(effect$estimate), estimate = unname(effect$estimate),
             std.error = unname(effect$std.error), conf.low = interval[, 1L],
             conf.high = interval[, 2L],
             max_smd = max(abs(summarise_groups(version)$balance$smd_after)),
             max_smd_beyond = NA_real_, ess, stringsAsFactors = FALSE, check.names = FALSE)
}

# The alternatives to a fit's settings, named as the table shows them;
# those equal to the fit's own are left out.
sensitivity_settings <- function(settings) {
  changes <- list(
    "moments = 1" = list(moments = 1L),
    "balance_penalty = 0" = list(balance_penalty = 0),
    "interactions = FALSE" = list(interactions = FALSE),
    "cv_rule = \"min\"" = list(cv_rule = "min"),
    "stop_method = \"smd.max\"" = list(stop_method = "smd.max"),
    "scaling = \"minmax\"" = list(scaling = "minmax"))
  if (!settings$exact_balance) changes <- changes[-(1:3)]
  if (settings$stop_method != "cv") changes[[grep("cv_rule", names(changes))]] <- NULL
  versions <- lapply(changes, function(change) revise_settings(settings, change))
  Filter(function(version) !identical(version, settings), versions)
}

# Runs `code` under set.seed(seed) and puts the caller's generator back.
with_seed <- function(seed, code) {
  restore <- save_random_state()
  on.exit(restore())
  set.seed(seed)
  code
}

#' @export
print.kelvo_sensitivity <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%s under the main alternative settings (the same random stream for each)\n\n",
              attr(x, "estimand")))
  fixed <- function(v, places) formatC(v, format = "f", digits = places)
  if (!is.null(x$contrast)) {
    ess <- grep("^ess_", names(x), value = TRUE)
    shown <- data.frame(Setting = x$setting, Contrast = x$contrast,
                        Estimate = format(x$estimate, digits = digits),
                        SE = format(x$std.error, digits = digits), SMD = fixed(x$max_smd, 3L),
                        lapply(stats::setNames(x[ess], sub("^ess_", "ESS ", ess)), fixed, 1L),
                        check.names = FALSE)
    print(shown, right = TRUE, row.names = FALSE)
    cat("\nSMD: the largest |SMD| of the design columns of any group against the target\n",
        "after weighting (see summary()).\n", sep = "")
  } else {
    shown <- data.frame(Estimate = format(x$estimate, digits = digits),
                        SE = format(x$std.error, digits = digits),
                        SMD = fixed(x$max_smd, 3L), `SMD sq/prod` = fixed(x$max_smd_beyond, 3L),
                        `ESS ctrl` = fixed(x$ess_control, 1L), `ESS trt` = fixed(x$ess_treated, 1L),
                        row.names = x$setting, check.names = FALSE)
    print(shown, right = TRUE)
    cat("\nSMD: the largest |SMD| of the design columns after weighting; SMD sq/prod: of\n",
        "their squares and pairwise products (see summary()).\n", sep = "")
  }
  by <- if (is.null(x$contrast)) rep("", nrow(x)) else x$contrast
  for (contrast in unique(by)) {
    spread <- range(x$estimate[by == contrast])
    cat(sprintf("%sEstimates%s range from %s to %s.\n", if (contrast == by[[1L]]) "\n" else "",
                if (nzchar(contrast)) sprintf(" of %s", contrast) else "",
                format(spread[[1L]], digits = digits), format(spread[[2L]], digits = digits)))
  }
  invisible(x)
}
