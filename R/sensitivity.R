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
#' Each version's effect is the one [kelvo_effect()] gives on it under the
#' same seed, to the last digit. The augmented estimate's outcome models
#' never look at the weights, so versions whose models see the same rows,
#' folds and random stream share them: they are fitted once. On a
#' cross-validated fit of two groups that makes three fits (the fit's own
#' folds, which its own random stream drew; the folds the cross-validated
#' refits drew from the table's; those the models of the `stop_method =
#' "smd.max"` refit draw for themselves); several groups' models draw
#' their folds from the table's stream, and are fitted once for all
#' versions. Where a version's interval is the bootstrap (see `se` in
#' [kelvo_effect()]), its some hundreds of refits take most of the time: on
#' LaLonde with the defaults the table took about 110 s, of which the seven
#' outcome-model fits took 13 s before they were shared (three now) and
#' four versions' bootstraps most of the rest; for three groups (`race`,
#' the ATE, 60 trees), where every interval was the linearisation, it took
#' 15 s before and 5 s after (`bench/sensitivity-time.R`).
#'
#' @section Progress:
#' The table reports as it goes, as messages (`suppressMessages()` mutes
#' them): by default, once the call looks like taking more than about ten
#' seconds in all, a line for each refit (with the time the refits have
#' left) and for each version, such as "kelvo_sensitivity: version 3 of 7,
#' balance_penalty = 0 (elapsed 25.2 s, about 28.9 s left)". The time left
#' is for the whole call: the outcome models are counted once per set still
#' to fit, and the rest of a version's time from the versions done so far
#' whose interval is of the same kind (bootstrap or not); as the versions'
#' bootstraps cost from a few seconds to several times that, it is rough
#' until a few of them are done.
#'
#' @param fit A boosting fit from [kelvo()] or [kelvo_fit()].
#' @param outcome The outcome, as for [kelvo_effect()].
#' @param ... Passed to [kelvo_effect()] for every version (for instance
#'   `augment = FALSE, se = "sandwich"` for a quick look at the weighting
#'   estimate).
#' @param verbose `NA` (default) reports a line per refit and per version
#'   when the call runs longer than about ten seconds; `TRUE` reports them
#'   always, with every step of the refits and of the effects (as
#'   `verbose = TRUE` in [kelvo()] and [kelvo_effect()]); `FALSE` reports
#'   nothing. See Progress.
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
kelvo_sensitivity <- function(fit, outcome, ..., verbose = NA) {
  if (!inherits(fit, "kelvo")) stop("`fit` must be a fit from kelvo() or kelvo_fit()", call. = FALSE)
  check_capability(fit_kind_of(check_fit_fields(fit)), "sensitivity", TRUE)
  verbose <- check_verbosity(verbose)
  if (missing(outcome)) stop("`outcome` is missing", call. = FALSE)
  y <- outcome_values(fit, substitute(outcome), parent.frame(), function() outcome)
  refuse_covariate_outcome(fit, substitute(outcome), y)
  seed <- sample.int(.Machine$integer.max, 1L)
  several <- several_levels(fit)
  # A several-group fit names its focal group where two groups name the treated.
  treated <- if (several) fit$focal else fit$treated
  every_step <- isTRUE(verbose)
  alternatives <- sensitivity_settings(fit$settings)
  progress <- sensitivity_progress(verbose, length(alternatives) + 1L)
  refits <- lapply(names(alternatives), function(name) {
    report_stage(every_step, sprintf("kelvo_sensitivity: refitting with %s", name))
    settings <- revise_settings(alternatives[[name]], list(verbose = every_step))
    refit <- with_seed(seed, suppressWarnings(kelvo_engine(
      fit$design, fit$treat, fit$estimand, treated, settings, layout = fit$layout,
      covs = fit$covs, s_weights = fit$s.weights)))
    progress$refitted(name)
    refit
  })
  versions <- c(list("as fitted" = fit), stats::setNames(refits, names(alternatives)))
  # The versions' outcome models are fitted once for each set of inputs
  # they see (crossfit_store()); the weights do not enter them.
  crossfit <- crossfit_store()
  # For the time left: how many sets of outcome models the versions need,
  # and which versions' intervals are bootstraps.
  options <- list(...)
  augment <- if ("augment" %in% names(options)) options$augment else !isTRUE(options$adjust)
  fits <- length(unique(lapply(versions, crossfit_inputs, augment)))
  bootstrapped <- vapply(versions, bootstraps, TRUE, se = options$se, augment = augment)
  rows <- lapply(names(versions), function(name) {
    version <- versions[[name]]
    report_stage(every_step, sprintf("kelvo_sensitivity: estimating the effect, %s", name))
    effect <- with_seed(seed, outcome_effect(version, y, ..., verbose = every_step,
                                             crossfit = crossfit))
    row <- if (several) group_sensitivity_rows(name, version, effect) else
      sensitivity_row(name, version, effect)
    progress$estimated(name, crossfit, fits, bootstrapped)
    row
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

# Whether a version's interval will be a bootstrap, as interval_method()
# decides it from the `se` and `augment` passed on: a bootstrap refits the
# version some hundreds of times, the other intervals not at all.
bootstraps <- function(version, se, augment) {
  se <- if (is.character(se) && length(se) == 1L) se else "auto"
  augmented <- !is.null(augment) && !isFALSE(augment)
  thin <- if (several_levels(version)) level_thin_weights(version) else thin_weights(version)
  identical(as.vector(interval_choice(se, augmented, thin)), "bootstrap")
}

# kelvo_sensitivity()'s lines, as messages: one per refit and one per
# version's effect, each with the time spent and the time left. With
# `verbose` TRUE always (beside every step's own), FALSE never, and NA
# (the default) from the first line at which the call looks like taking
# more than `quiet` seconds in all (quiet_seconds(), as kelvo_effect()).
# The time left counts apart what costs apart: the outcome models, once
# per set (crossfit_store() times them), and the rest of a version's effect
# from the versions done so far whose interval was of the same kind
# (bootstrap or not).
sensitivity_progress <- function(verbose, versions, quiet = quiet_seconds(),
                                 clock = progress_clock) {
  started <- clock()
  last <- started
  speaking <- isTRUE(verbose)
  refit_seconds <- numeric(0)
  effect_seconds <- numeric(0)
  model_seconds <- 0
  say <- function(text, left, what) {
    elapsed <- last - started
    speaking <<- speaking || (is.na(verbose) && elapsed + left > quiet)
    if (speaking) {
      message(sprintf("kelvo_sensitivity: %s (elapsed %.1f s, about %.1f s %s)", text, elapsed,
                      left, what))
    }
  }
  lap <- function() {
    now <- clock()
    spent <- now - last
    last <<- now
    spent
  }
  list(
    refitted = function(name) {
      refit_seconds <<- c(refit_seconds, lap())
      done <- length(refit_seconds)
      say(sprintf("refit %d of %d, %s", done, versions - 1L, name),
          mean(refit_seconds) * (versions - 1L - done), "of refits left")
    },
    # `store`: the effects' crossfit_store(); `fits`: the sets of outcome
    # models the versions need in all; `bootstrapped`: which versions'
    # intervals are bootstraps.
    estimated = function(name, store, fits, bootstrapped) {
      fitting <- store$seconds() - model_seconds
      model_seconds <<- store$seconds()
      effect_seconds <<- c(effect_seconds, lap() - fitting)
      done <- length(effect_seconds)
      seen <- bootstrapped[seq_len(done)]
      like <- function(kind) {
        if (any(seen == kind)) mean(effect_seconds[seen == kind]) else mean(effect_seconds)
      }
      per_fit <- if (store$fits() > 0L) store$seconds() / store$fits() else 0
      left <- sum(vapply(bootstrapped[-seq_len(done)], like, 1)) +
        per_fit * max(0, fits - store$fits())
      say(sprintf("version %d of %d, %s", done, versions, name), left, "left")
    })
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
