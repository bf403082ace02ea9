# Treatment effects from a fit, with intervals that carry both the sampling
# variability of the outcome and the uncertainty of the weights: a Bayesian
# bootstrap over the posterior draws for the Bayesian method, a bootstrap of
# the whole fit for boosting.

#' Treatment effect with its uncertainty
#'
#' Estimates the fit's estimand (ATT, ATC, ATE, ATG or ATO) for a numeric,
#' count or 0/1 outcome, as a difference of the potential-outcome means or,
#' where it applies, their ratio or odds ratio. By default it is the augmented weighting estimator, which adds a
#' cross-fitted outcome model to the weights (doubly robust: consistent when
#' either the weights or the outcome model are right); `augment = FALSE`
#' gives the weighted difference in means between the treated and the
#' controls, and `adjust = TRUE` a weighted regression that also adjusts for
#' the covariates.
#'
#' Why augmented by default: the weights balance what their basis holds
#' (the means, and the squares as far as the fit can afford them); an
#' outcome driven by terms beyond it (a threshold, |x|, a product) leaves the
#' weighted difference in means biased, and its interval then misses. In
#' `bench/effects.R` the augmented estimate removed most of that bias; see
#' `bench/README.md` for the designs, the peers and where it loses.
#'
#' The augmented estimator is the outcome model's effect averaged over the
#' target population plus, for each group, the weighted mean of its
#' residuals: \deqn{\hat\tau = \sum_i a_i \{\hat m_1(x_i) - \hat m_0(x_i)\} +
#' \sum_{T_i = 1} \tilde w_i \{y_i - \hat m_1(x_i)\} - \sum_{T_i = 0} \tilde w_i
#' \{y_i - \hat m_0(x_i)\},}{tau = sum a (m1 - m0) + sum_treated w (y - m1) -
#' sum_controls w (y - m0),} with \eqn{a} the target population's share of
#' each row (the treated for the ATT, the controls for the ATC, every row for
#' the ATE, each weighted group with half the mass for the ATO and ATG) and
#' \eqn{\tilde w}{w} the weights normalised within each group. The models
#' \eqn{\hat m_0}{m0} and \eqn{\hat m_1}{m1} are cross-fitted: each row's
#' predictions come from models fitted on the other folds, the folds of the
#' fit's cross-validated tree count when it has them (else five drawn with
#' R's generator; two on a fit of more than 20,000 rows), and by default
#' from three such fold splits averaged (`splits`). `augment = TRUE` uses the
#' default model, `"bart"`: Bayesian additive regression trees (the dbarts
#' package's, 200 trees, the posterior mean of 250 draws after 100, shared
#' out among the splits) of the outcome on the design columns and
#' the treatment, one model of both groups that predicts each row under
#' either treatment; its random numbers come from R's generator, so
#' [set.seed()] reproduces it. `"bart.groups"` fits the trees within each
#' group instead (as the other models are fitted); one model let the groups
#' share the outcome's shape and cut the RMSE by up to three times on the
#' nonlinear design (`bench/effects.R`). `"spline"` is least squares on a natural-spline basis of
#' each non-binary design column (additive, fast), `"linear"` least squares
#' on the design columns. How the default was chosen: `bench/augment.R`
#' (seven designs, n = 1000, 20 data sets): on the designs whose outcome is
#' nonlinear or interacted the trees cut the RMSE of the weighted difference
#' in means by 1.2 to 2.7 times, where the spline and linear models changed
#' it by at most 1.15 times; elsewhere all were within 1.2 times of the best,
#' except the ATT under poor overlap (the trees 1.3 times the best). A formula `~ terms` is fitted by [lm()] on the fit's data, and a
#' function `f(x, y, newx)` is given the covariates of the training rows as a
#' data frame, their outcomes and the covariates of the rows to predict, and
#' returns one prediction per row of `newx`. Its linearisation standard error
#' holds the weights and the models fixed, but for the ATO counts that its
#' target, the overlap population, is estimated with the weights' propensity
#' (the ATG's target needs no such term); the bootstrap refits the weights
#' and keeps each row's cross-fitted predictions, and for the trees (`"bart"`,
#' `"bart.groups"`, `"bart.ratio"`) adds the models' own error: the posterior
#' variance of the estimate's linear part in the predictions, from one more
#' model fitted on every row (100 draws), scaled by K / (K - 1) for the K
#' folds' smaller training sets, the replicates widened about their mean to
#' carry it (other models stay held fixed, which the interval says; refitting
#' the models in every replicate would cost each replicate the cross-fitting
#' again); a Bayesian fit computes the estimator under each draw's Bayesian
#' bootstrap.
#'
#' With `se = "auto"` (the default) a boosting fit's augmented estimate gets
#' the normal interval of its linearisation error, which holds the weights
#' and the models fixed and needs no refits; where a reweighted group keeps
#' less than 10% of its rows in effective sample size, that interval is too
#' narrow (the weights' own variability dominates), and the default is the
#' bootstrap below instead, which the printed interval says; asking for the
#' linearisation there warns. The weighted difference in means gets the
#' bootstrap by default.
#'
#' The interval accounts for the estimation of the weights:
#' * `method = "bayes"` fits: for every kept posterior draw of the weights, the
#'   estimate under a Bayesian bootstrap of the units (independent Dirichlet
#'   weights times the draw's weights, with exact balance re-imposed under the
#'   Dirichlet weights when the fit used it); the draws of all chains are
#'   pooled. The estimate is their mean, the standard error their standard
#'   deviation and the interval their quantiles.
#' * boosting fits: a nonparametric bootstrap of the whole procedure. Rows are
#'   resampled within each group, the weights refitted with the same settings
#'   and the fit's number of trees (choosing it again gave the same intervals
#'   at ten times the cost in `bench/coverage.R`), and the effect
#'   re-estimated.
#'   The estimate is that of the fit; the standard error is the replicates'
#'   standard deviation and the interval their percentile interval. The
#'   replicates are spread over the [future::plan()] in force and reproduce
#'   under [set.seed()] whatever the plan. `se = "sandwich"` skips the
#'   bootstrap and gives the fast heteroskedasticity-robust (HC0) standard
#'   error that treats the weights as fixed, with a normal interval; it is
#'   also reported, labelled as such, next to the bootstrap. When the fit
#'   used exact balance, it is the sandwich of the regression form below,
#'   which gives the same estimate and, unlike the plain difference in
#'   means, counts the outcome variance that the balance removes.
#'   `se = "linearisation"` gives the M-estimation standard error that
#'   stacks the balance step's estimating equations (its target means and
#'   balance conditions, the tree weights held fixed) with the weighted
#'   means, so it also counts that the targets are estimated; with every
#'   tree weight 1 it is entropy balancing's M-estimation error. It needs
#'   exact balance reached without `balance_penalty`, and no `adjust`; when
#'   available it is printed next to the bootstrap instead of the sandwich.
#'
#' With `adjust = TRUE` the outcome is regressed on the treatment, the design
#' columns centred at the covariate means of the target population (the
#' treated for the ATT, the controls for the ATC, the whole sample for the
#' ATE, halfway between the weighted groups for the ATO and ATG), and their
#' interactions with the treatment, by weighted least squares; the
#' treatment's coefficient is the estimate: the fitted effects averaged over
#' the target, which stays right when balance is not exact.
#'
#' @section Outcomes and measures:
#' The outcome may be numeric, logical or a factor of two levels (its second
#' level counts as 1, as [glm()] takes it). For a 0/1 outcome the outcome
#' models predict probabilities: the trees' probit draws each go through
#' [pnorm()] before their mean, and `"spline"`, `"linear"` and a formula are
#' logistic regressions (a function given as `augment` should return
#' probabilities itself). The estimate compares the two potential-outcome
#' means over the target population, both printed with it:
#' `measure = "difference"` (the default; for a 0/1 outcome the risk
#' difference), `"ratio"` (the risk ratio, or for any outcome that is never
#' negative the ratio of means) and `"odds.ratio"` (0/1 outcomes). The ratios'
#' normal intervals are taken on the log scale, with the standard error of
#' the log ratio by the delta method from the two means' joint
#' linearisation; their reported standard error is the ratio's, by the same
#' method. The bootstrap and the posterior draws compute the measure in each
#' replicate or draw.
#'
#' @section Population and sample effects:
#' By default the interval is that of the population effect: the effect in
#' the population the data were drawn from, whose error includes how the
#' units' own effects vary from one sample to the next. `effect = "sample"`
#' gives the interval of the sample's own effect, the mean of its units'
#' effects (given their covariates) over the target rows: the same estimate,
#' with the spread of the units' effects (the outcome model's predicted
#' effects over the target) left out of its variance, as the literature on
#' sample and conditional average effects derives it. It needs an outcome
#' model (`augment`). With the linearisation error the spread is left out of
#' each row's share; from a bootstrap or the posterior draws its variance is
#' subtracted, and the interval is normal.
#'
#' @section Repeated cross-fitting:
#' `splits` fold splits are drawn (the fit's own folds first) and each row's
#' cross-fitted predictions averaged over them; as the estimate is linear in
#' the predictions, it is the mean of the splits' estimates, and depends
#' less on how one split happened to fall. The default model's 250 posterior
#' draws are shared out among the splits, so three splits cost about 1.6
#' times one. Three splits were chosen by `bench/effects.R` and
#' `bench/effect-seeds.R`: on LaLonde they cut the default effect's spread
#' over seeds from $114 to $75 (the weights alone move it by $46), on the
#' count design the RMSE by about a tenth, and elsewhere they changed it
#' within the study's noise.
#'
#' @section Outcome-informed balance:
#' [kelvo()] never looks at an outcome; `balance = "outcome"` lets the
#' effect do so. The fit's tree weights are balanced again on the design's
#' means, squares and pairwise products: the means exactly, and each square
#' or product \eqn{j} with the penalty \eqn{\hat\sigma^2 / \max(\hat\beta_j^2
#' - se_j^2, \epsilon)}{sigma^2 / max(beta_j^2 - se_j^2, eps)} (over the
#' group's rows) from the least-squares regression of the outcome on the
#' standardized basis within each reweighted group: a term whose coefficient
#' stands out of its noise is held nearly exactly, one that does not is
#' given up for effective sample size. The bootstrap repeats the whole step
#' in each replicate; the linearisation error of the weighting estimate is
#' not available with it.
#'
#' @section Sampling weights:
#' For a fit with `s.weights` (see [kelvo()]) every mean counts each row by
#' its sampling weight times its fit weight, and the target population
#' (the covariate means of `adjust`, the averages of the augmented
#' estimator) by its sampling weight. The bootstrap resamples rows with
#' their sampling weights and refits with them. The linearisation error
#' weights each row's estimating equations by its sampling weight, as
#' survey-weighted M-estimation does (with every tree weight 1 it is
#' weighted entropy balancing's M-estimation error); the sandwich is that of
#' the regression with weights \eqn{s w}. The outcome models of `augment` are
#' fitted with the sampling weights, on the rows of positive weight: by
#' weighted least squares, or for `"bart"` as dbarts' precision weights (a
#' row of weight 2 has half the noise variance); a function given as
#' `augment` must then take them as an argument `weights`.
#'
#' @section Progress:
#' Each cross-fitted outcome model, bootstrap replicate, cross-validation
#' fold of [kelvo()] and Bayesian chain is a step of progress, signalled
#' through the progressr package from any [future::plan()]. Call
#' `progressr::handlers(global = TRUE)` once (or wrap a call in
#' `progressr::with_progress()`) to see every step, in the style that
#' `progressr::handlers()` chose. Otherwise KELVO is silent, except that
#' in an interactive session a stage of two or more steps that runs longer
#' than two seconds shows a text bar (`options(progressr.enable = FALSE)`
#' turns every bar off).
#' Scripts, tests and checks run non-interactively and show none unless
#' `progressr.enable` is `TRUE`. With `verbose = TRUE` the stages are
#' reported as messages instead, in scripts too, such as "kelvo_effect:
#' outcome model 3 of 5 (elapsed 12.0 s, about 8.0 s left)" and
#' "kelvo_effect: bootstrap replicate 20 of 200 (...)", on every path: several
#' groups, `balance = "outcome"` (whose rebalancing is a stage of its own),
#' and a Bayesian fit, whose posterior draws report about ten such lines.
#'
#' @param fit A fit from [kelvo()] or [kelvo_fit()].
#' @param outcome The outcome: a bare column name of the fit's data (for
#'   [kelvo()] fits) or an expression of its columns (`re78 > 0`), a column
#'   name as a string, or a numeric, logical or two-level factor vector with
#'   one value per row of the fit's data. It must not be one of the fit's
#'   covariates, nor made from one: weights balanced on the outcome itself
#'   are refused.
#' @param adjust If `TRUE`, adjust for the covariates by weighted regression.
#' @param augment The outcome model of the augmented estimator: `TRUE` (the
#'   default unless `adjust`) for the default model (`"bart"`), `"spline"`,
#'   `"linear"`, a one-sided formula or a function; `FALSE` for none (the
#'   weighted difference in means); see Details. Several treatment groups
#'   get the same estimators, each level against the reference level (see
#'   [kelvo_multi]).
#' @param balance "fit" (default) uses the fit's weights; "outcome"
#'   rebalances its tree weights for this outcome: the means exactly, and
#'   each square and pairwise product of the design as tightly as the
#'   outcome says it matters (see Outcome-informed balance). Boosting fits.
#' @param measure "difference" (default), "ratio" or "odds.ratio": how the
#'   two potential-outcome means are compared (see Outcomes and measures).
#' @param effect "population" (default) or "sample": which effect the
#'   interval is for (see Population and sample effects).
#' @param splits The number of fold splits the outcome model is cross-fitted
#'   on, its predictions averaged (default 3; see Repeated cross-fitting).
#' @param level The confidence level of the interval (default 0.95).
#' @param replicates Number of bootstrap replicates for boosting fits
#'   (default 200).
#' @param se For boosting fits: "auto" (default), "bootstrap",
#'   "linearisation" or "sandwich" (the weighting estimate only); see Details.
#' @param verbose If `TRUE`, reports each finished outcome model, bootstrap
#'   replicate and (about one in ten) posterior draw as a message with the
#'   time spent and an estimate of the time left (see Progress); default
#'   `FALSE`.
#' @return An object of class "kelvo_effect": a list with `estimate`,
#'   `std.error`, `conf.int`, `level`, `estimand`, `interval` (how the
#'   interval was obtained), `n_draws` (posterior draws or bootstrap
#'   replicates used), `draws` (the per-draw or per-replicate estimates;
#'   an augmented bootstrap's widened as in Details),
#'   `sandwich_se` and `linearisation_se` (boosting fits), `augment` (the
#'   outcome model's name, or NULL), `measure`, `outcome` ("binary" or
#'   "numeric"), `means` (the two potential-outcome means over the target),
#'   `effect` ("population" or "sample"), `scale_se` (a ratio's standard
#'   error on the log scale, when its interval is normal) and `convergence` (R-hat and effective
#'   sample sizes of the per-draw estimates, Bayesian fits). It has `print()`,
#'   [confint()], [coef()] and [as.data.frame()] methods.
#' @seealso [kelvo()]
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
#'              data = lalonde, n_trees = 50)
#' # The weighted difference in means, with the fixed-weights sandwich.
#' est <- kelvo_effect(fit, re78, augment = FALSE, se = "sandwich")
#' est
#' confint(est)
#' # Augmented by a spline outcome model (fast).
#' kelvo_effect(fit, re78, augment = "spline")
#' \donttest{
#' # The default: augmented by trees (a second or two), reproducible under set.seed().
#' set.seed(1)
#' kelvo_effect(fit, re78)
#' # A 0/1 outcome: employment in 1978, as a risk difference and a risk ratio.
#' kelvo_effect(fit, re78 > 0)
#' kelvo_effect(fit, re78 > 0, measure = "ratio")
#' # The weighting estimate with a bootstrap of the whole fit.
#' kelvo_effect(fit, re78, augment = FALSE, replicates = 50)
#' }
#' @export
kelvo_effect <- function(fit, outcome, adjust = FALSE, augment = !adjust, level = 0.95,
                         replicates = 200L,
                         se = c("auto", "bootstrap", "linearisation", "sandwich"),
                         balance = c("fit", "outcome"),
                         measure = c("difference", "ratio", "odds.ratio"),
                         effect = c("population", "sample"), splits = 3L, verbose = FALSE) {
  verbose <- check_flag(verbose, "verbose")
  if (inherits(fit, "kelvo") && several_levels(fit)) {
    return(multi_effect(fit, if (!missing(outcome)) substitute(outcome), parent.frame(),
                        function() outcome, adjust, augment, level, replicates, se, balance,
                        measure, effect, splits, verbose))
  }
  if (!inherits(fit, "kelvo")) stop("`fit` must be a fit from kelvo() or kelvo_fit()", call. = FALSE)
  if (missing(outcome)) stop("`outcome` is missing", call. = FALSE)
  y <- outcome_values(fit, substitute(outcome), parent.frame(), function() outcome)
  refuse_covariate_outcome(fit, substitute(outcome), y)
  binary <- is_binary_outcome(y)
  adjust <- check_flag(adjust, "adjust")
  level <- check_number(level, "level", 0, 1, open_lower = TRUE, open_upper = TRUE)
  se <- match_choice(se, "se", c("auto", "bootstrap", "linearisation", "sandwich"))
  balance <- match_choice(balance, "balance", c("fit", "outcome"))
  measure <- check_measure(measure, y, binary)
  effect <- match_choice(effect, "effect", c("population", "sample"))
  splits <- check_count(splits, "splits", minimum = 1L)
  if (balance == "outcome") {
    if (identical(fit$method, "bayes")) {
      stop("`balance = \"outcome\"` rebalances a boosting fit's weights; use method = \"boosting\"",
           call. = FALSE)
    }
    report_stage(verbose, "kelvo_effect: outcome-informed balance step")
    fit <- outcome_balance(fit, y)
  }
  learner <- outcome_learner(augment, fit, binary, draws = ceiling(bart_draws / splits))
  if (adjust && !is.null(learner)) {
    stop("use either `adjust` or `augment`, not both: each adjusts for the covariates",
         call. = FALSE)
  }
  if (effect == "sample" && is.null(learner)) {
    stop(paste0("`effect = \"sample\"` separates the units' own effects from the noise with ",
                "the outcome model: use it with `augment`"), call. = FALSE)
  }
  design <- fit$design
  predictions <- if (!is.null(learner)) {
    outcome_predictions(fit, learner, y, splits, modelled = if (effect == "sample") "ATE" else
      fit$estimand, verbose = verbose)
  }
  estimator <- measure_estimator(measure, adjust, design, fit$estimand, predictions)
  means <- potential_means(y, fit, adjust, design, predictions)

  result <- if (identical(fit$method, "bayes")) {
    posterior_effect(fit, y, estimator, split_basis(fit$basis_terms, design), verbose)
  } else {
    replicates <- check_count(replicates, "replicates", minimum = 2L)
    se <- interval_method(se, fit, augmented = !is.null(predictions))
    model_variance <- function(gradient) {
      outcome_model_variance(learner, fit, y, gradient, attr(predictions, "folds"))
    }
    with_step_reports(verbose, "kelvo_effect: bootstrap replicate",
                      boosting_effect(fit, y, estimator, design, adjust, se, replicates,
                                      predictions, measure, means, model_variance))
  }
  result$level <- level
  result$estimand <- fit$estimand
  result$adjust <- adjust
  result$augment <- augment_label(augment)
  result$measure <- measure
  result$outcome <- if (binary) "binary" else "numeric"
  result$means <- means
  result$effect <- effect
  if (effect == "sample") result <- sample_effect_interval(result, fit, y, predictions)
  result$conf.int <- effect_interval(result, level)[1L, ]
  structure(result, class = "kelvo_effect")
}

# Cross-fitted predictions of both potential outcomes, averaged over `splits`
# fold splits: the fit's own folds first, then splits drawn anew. The
# augmented estimate is linear in the predictions, so this is the mean of
# the splits' estimates, with less of the spread that one split gives it.
# `modelled` is the estimand whose groups need a model ("ATE": both).
outcome_predictions <- function(fit, learner, y, splits, modelled = fit$estimand,
                                verbose = FALSE) {
  folds <- outcome_folds(fit)
  K <- length(unique(folds))
  total <- 0
  for (split in seq_len(splits)) {
    if (split > 1L) folds <- draw_folds(fit$group, K)
    label <- if (splits == 1L) "kelvo_effect: outcome model" else
      sprintf("kelvo_effect: fold split %d of %d, outcome model", split, splits)
    total <- total + with_step_reports(verbose, label, crossfit_predictions(
      learner, y, fit$group, folds, modelled, fit$s.weights))
  }
  structure(total / splits, folds = K)
}

# The outcome as a numeric vector aligned with the fit's rows: a column of
# the fit's data when the expression names only its columns, else the
# argument's value, forced where it was written (so that it also works when
# passed on by a wrapper function).
outcome_values <- function(fit, expr, env, value) {
  data <- fit$data
  vars <- all.vars(expr)
  in_data <- !is.null(data) && length(vars) && all(vars %in% names(data))
  y <- tryCatch(if (in_data) eval(expr, data, env) else value(), error = function(e) {
    stop(sprintf("`outcome` could not be evaluated: %s", conditionMessage(e)), call. = FALSE)
  })
  if (is.character(y) && length(y) == 1L && !is.null(data) && y %in% names(data)) {
    y <- data[[y]]
  }
  if (is.factor(y)) y <- binary_factor_values(y)
  if (is.logical(y)) y <- as.numeric(y)
  if (!is.numeric(y)) {
    stop(paste0("`outcome` must be numeric, logical or a two-level factor: a column of the ",
                "fit's data or a vector"), call. = FALSE)
  }
  # A vector for every row the subset chose, as lm() takes it: the rows
  # that na.action left out go.
  if (!is.null(fit$na.action) && length(y) == length(fit$weights) + length(fit$na.action)) {
    y <- y[-fit$na.action]
  }
  if (length(y) != length(fit$weights)) {
    stop(sprintf("`outcome` must have one value per row of the fit's data (%d), not %d",
                 length(fit$weights), length(y)), call. = FALSE)
  }
  if (any(!is.finite(y))) {
    stop("`outcome` has missing or infinite values; remove those rows before fitting",
         call. = FALSE)
  }
  as.double(y)
}

# Weights balanced on the outcome itself make every comparison of it
# meaningless (the weighted groups have its means equal by construction):
# the outcome named as, or equal to, one of the fit's covariates is refused.
refuse_covariate_outcome <- function(fit, expr, y) {
  covs <- fit$covs
  if (is.null(covs)) return(invisible())
  # An expression of one covariate, or a vector equal to one.
  vars <- all.vars(expr)
  named <- if (length(vars) == 1L) intersect(vars, names(covs)) else character()
  same <- names(covs)[vapply(covs, function(x) {
    is.numeric(x) && length(x) == length(y) && isTRUE(all.equal(as.double(x), y))
  }, logical(1))]
  culprit <- c(named, same)
  if (length(culprit)) {
    what <- if (!length(named)) sprintf("equals `%s`, one", culprit[[1L]]) else
      if (is.symbol(expr)) sprintf("`%s` is one", culprit[[1L]]) else
        sprintf("`%s` is made from `%s`, one", deparse1(expr), culprit[[1L]])
    stop(sprintf(paste0("the outcome %s of the fit's covariates: the weights balance the ",
                        "outcome itself; refit without it, e.g. kelvo(treat ~ . - %s, data)"),
                 what, culprit[[1L]]), call. = FALSE)
  }
  invisible()
}

# How the print and the result name the outcome model of `augment`.
augment_label <- function(augment) {
  if (is.null(augment) || isFALSE(augment)) return(NULL)
  if (isTRUE(augment)) return(augment_choices[[1L]])
  if (is.function(augment)) return("user function")
  if (inherits(augment, "formula")) return(deparse1(augment))
  augment
}

# The weighted regression with covariates centred at the target
# population's means and their interactions with the treatment: its fitted
# means at those covariate means, c(control, treated), the intercept and the
# intercept plus the treatment's coefficient; that coefficient is the mean
# of the fitted effects over the target.
adjusted_means <- function(y, w, group, design, estimand, base = NULL) {
  model <- adjustment_matrix(w, group, design, estimand, base)
  coefficients <- stats::lm.wfit(model, y, w)$coefficients
  c(control = coefficients[[1L]], treated = coefficients[[1L]] + coefficients[[2L]])
}

adjustment_matrix <- function(w, group, design, estimand, base = NULL) {
  centre <- adjustment_centre(w, group, design, estimand, base)
  centred <- design - rep(centre, each = nrow(design))
  cbind(intercept = 1, treat = as.double(group), centred, centred * group)
}

# Where the effect is averaged: the covariate means of the estimand's target.
# The treated (ATT) or control (ATC) group is the target itself, with its own
# weights (1, or a resample's); the ATE's is the whole sample. The overlap and
# geometric-mean populations have no sample of their own: both weighted
# groups estimate them, so halfway between, as exact balance targets them.
# In a Bayesian bootstrap the whole sample counts with its resampling weights.
adjustment_centre <- function(w, group, design, estimand, base = NULL) {
  switch(estimand,
    ATT = weighted_column_means(design, w, group == 1L),
    ATC = weighted_column_means(design, w, group == 0L),
    ATE = if (is.null(base)) colMeans(design) else
      weighted_column_means(design, base, rep(TRUE, nrow(design))),
    calibration_target("ATG", design, group, w))
}

# The heteroskedasticity-robust (HC0) standard error of the estimate with
# the weights held fixed; `base`, the sampling weights, weights the target.
sandwich_se <- function(y, w, group, design, adjust, estimand, base = NULL) {
  X <- if (adjust) adjustment_matrix(w, group, design, estimand, base) else
    cbind(intercept = 1, treat = as.double(group))
  model <- stats::lm(y ~ X - 1, weights = w)
  sqrt(sandwich::vcovHC(model, type = "HC0")[2L, 2L])
}

# The linearisation (M-estimation) standard error of the weighted difference
# in means: the balance step's estimating equations (its target means and
# each calibrated group's balance conditions) stacked with the two groups'
# weighted outcome means, the tree weights held fixed; the variance is the
# stack's sandwich A^-1 B A^-T / n, with A by central differences. Unlike
# the fixed-weights sandwich it counts that the balance targets are
# estimated too. NULL where the balance step solves no such equations: no
# calibration, a balance penalty, or balance out of reach. With sampling
# weights each row's equations count by its weight, as in survey-weighted
# M-estimation; the weights are scaled to mean 1 so that the check of the
# equations' roots does not depend on their scale.
linearisation_se <- function(fit, y, basis, gradient = c(-1, 1)) {
  calibration <- fit$weight_model$calibration
  # Weights rebalanced on the outcome solve other equations than the fit's.
  if (is.null(calibration) || isTRUE(fit$outcome_balance)) return(NULL)
  s <- fit$s.weights
  if (!is.null(s)) s <- s / mean(s)
  group <- fit$group
  treated <- as.double(group == 1L)
  b <- tree_weights(fit$weight_model, fit$multiplier, group)  # held fixed
  used <- sort(unique(unlist(lapply(calibration$groups, `[[`, "columns"))))
  if (!length(used)) return(NULL)
  X <- basis[, used, drop = FALSE]
  scale <- calibration$scale[used]
  extra <- basis_extra(fit$basis_terms)
  groups <- lapply(calibration$groups, function(g) {
    list(rows = group == g$group, columns = match(g$columns, used), lambda = g$lambda,
         delta = column_penalties(g, extra, sum(group == g$group)))
  })
  p <- length(used)
  sizes <- vapply(groups, function(g) length(g$columns), 1L)
  target_rows <- target_equation_rows(fit$estimand, group, b, s)
  # theta: the target means, each group's multipliers, the two outcome means.
  lambda_at <- lapply(seq_along(groups), function(k) p + sum(sizes[seq_len(k - 1L)]) +
                        seq_len(sizes[k]))
  stack <- function(theta) {
    Z <- sweep(sweep(X, 2L, theta[seq_len(p)]), 2L, scale, `/`)
    w <- b
    balance <- vector("list", length(groups))
    for (k in seq_along(groups)) {
      g <- groups[[k]]
      zg <- Z[, g$columns, drop = FALSE]
      e <- ifelse(g$rows, b * exp(drop(zg %*% theta[lambda_at[[k]]])), 0)
      w[g$rows] <- e[g$rows]
      # A penalised balance solves mean(e (z + delta lambda)) = 0.
      balance[[k]] <- e * sweep(zg, 2L, g$delta * theta[lambda_at[[k]]], `+`)
    }
    m <- theta[p + sum(sizes) + 1:2]
    psi <- cbind(target_rows * Z, do.call(cbind, balance), treated * w * (y - m[1L]),
                 (1 - treated) * w * (y - m[2L]))
    if (is.null(s)) psi else s * psi
  }
  weights <- effective_weights(fit$weights, s)
  theta <- c(calibration$target[used], unlist(lapply(groups, `[[`, "lambda")),
             weighted_mean(y, weights, group == 1L), weighted_mean(y, weights, group == 0L))
  psi <- stack(theta)
  # Balance that was not reached exactly has no estimating equations here.
  if (max(abs(colMeans(psi)[seq_len(p + sum(sizes))])) > 1e-6) return(NULL)
  jacobian <- vapply(seq_along(theta), function(j) {
    h <- 1e-6 * max(1, abs(theta[j]))
    step <- replace(numeric(length(theta)), j, h)
    (colMeans(stack(theta + step)) - colMeans(stack(theta - step))) / (2 * h)
  }, numeric(length(theta)))
  n <- length(y)
  bread <- tryCatch(solve(jacobian), error = function(e) NULL)
  if (is.null(bread)) return(NULL)
  V <- bread %*% (crossprod(psi) / n) %*% t(bread) / n
  contrast <- c(numeric(length(theta) - 2L), gradient[[2L]], gradient[[1L]])
  sqrt(drop(crossprod(contrast, V %*% contrast)))
}

# Each of a calibrated group's columns' penalty in its balance equations: the
# penalties chosen per column where the fit recorded them, else
# its squares' and products' penalty over the group's rows, 0 for the
# columns balanced exactly.
column_penalties <- function(g, extra, rows) {
  if (!is.null(g$delta)) return(g$delta[g$columns])
  penalty <- if (is.null(g$penalty) || !is.finite(g$penalty)) 0 else g$penalty
  if (is.null(extra) || penalty == 0) return(numeric(length(g$columns)))
  extra[g$columns] * (penalty / rows)
}

# Each row's factor in the estimating equation of the balance target: the
# treated (ATT), the controls (ATC), every row (ATE); for the ATG and ATO,
# halfway between the two tree-weighted groups (weighted by the sampling
# weights `s` too, which the stack multiplies every equation by).
target_equation_rows <- function(estimand, group, b, s = NULL) {
  treated <- group == 1L
  sb <- effective_weights(b, s)
  switch(estimand,
    ATT = as.double(treated),
    ATC = as.double(!treated),
    ATE = rep(1, length(group)),
    b * ifelse(treated, 1 / mean(sb * treated), 1 / mean(sb * !treated)) / 2)
}

weighted_mean <- function(y, w, rows) sum(w[rows] * y[rows]) / sum(w[rows])

# Bayesian bootstrap over the posterior draws; with `verbose`, about ten
# lines as the draws are done (step_reporter()).
posterior_effect <- function(fit, y, estimator, design, verbose = FALSE) {
  draws <- fit$draws
  report <- if (verbose) step_reporter("kelvo_effect: posterior draw", length(draws$models)) else
    function() invisible()
  n <- length(y)
  group <- fit$group
  unreachable <- unreachable_counter()
  frame <- calibration_frame(design)
  extra <- basis_extra(fit$basis_terms)
  multiplier <- fit_draw_multipliers(fit)
  estimates <- vapply(seq_along(draws$models), function(s) {
    base <- stats::rexp(n)
    w <- balancing_weights(multiplier[, s], group, fit$estimand, design,
                           isTRUE(fit$settings$exact_balance), base = base,
                           model = draws$models[[s]], frame = frame,
                           start = draws$models[[s]]$calibration,
                           on_unreachable = unreachable$note,
                           extra = extra, penalty = draw_rule(fit))$weights
    unreachable$next_draw()
    estimate <- estimator(y, w, group, base = base)
    report()
    estimate
  }, numeric(1))
  report_unreachable(list(unreachable$state()), total = length(estimates))
  convergence <- convergence_table(list(effect = estimates), draws$chain)
  warn_unconverged(convergence)
  n_chains <- length(unique(draws$chain))
  list(estimate = mean(estimates), std.error = stats::sd(estimates), draws = estimates,
       n_draws = length(estimates), method = "bayes",
       interval = sprintf("Bayesian bootstrap over %d posterior draws (%s)",
                          length(estimates), count_of(n_chains, "chain")),
       convergence = convergence)
}

# The interval a boosting fit's effect gets with `se = "auto"`: the
# bootstrap for the weighting estimate; for the augmented estimate the
# linearisation error, which needs no refits, unless the weights are thin.
# Where a reweighted group keeps little of its effective sample size the
# weights' own variability dominates, the linearisation (which holds them
# fixed) was too narrow in bench/effects.R, and the bootstrap covered: the
# default switches to it, and a linearisation asked for there warns.
# `thin` is what thin_weights() says of the fit (several groups say it for
# themselves, level_thin_weights()).
interval_method <- function(se, fit, augmented, thin = thin_weights(fit)) {
  if (se == "auto") {
    if (!augmented || !is.null(thin)) return(structure("bootstrap", thin = thin))
    return("linearisation")
  }
  if (se == "linearisation" && augmented && !is.null(thin)) {
    warning(sprintf(paste0("the %s keep an effective sample size of %.0f%% of their rows: the ",
                           "linearisation interval holds the weights fixed and tends to be too ",
                           "narrow here; the default `se = \"auto\"` uses the bootstrap"),
                    names(thin), 100 * thin), call. = FALSE)
  }
  se
}

# The smallest share of its rows' effective sample size that a reweighted
# group keeps, named by the group, when it is below `thin_share`; else NULL.
thin_weights <- function(fit, thin_share = thin_ess_share) {
  share <- ess_shares(fit)[reweighted_groups(fit$estimand) + 1L]
  smallest <- share[which.min(share)]
  if (smallest < thin_share) smallest
}

# Below this share of a group's rows in effective sample size, the weights
# count as thin (see interval_method()).
thin_ess_share <- 0.1

# Each group's effective sample size as a share of what its rows are worth
# unweighted (with sampling weights, of their Kish size).
ess_shares <- function(fit) {
  s <- fit$s.weights
  rows <- vapply(0:1, function(g) {
    if (is.null(s)) sum(fit$group == g) else kish_size(s[fit$group == g])
  }, 1)
  stats::setNames(fit$ess[c("control", "treated")] / rows, c("controls", "treated"))
}

# Bootstrap of the whole boosting fit, plus the fast standard errors: the
# linearisation error and the fixed-weights sandwich, or for the augmented
# estimator its own linearisation error.
boosting_effect <- function(fit, y, estimator, design, adjust, se, replicates,
                            predictions, measure, means, model_variance = NULL) {
  # Sampling weights count in every mean, and weight the target population.
  s <- fit$s.weights
  w <- effective_weights(fit$weights, s)
  estimate <- measure_of_means(means, measure)
  if (!is.finite(estimate)) {
    stop(sprintf("the %s is not defined here: a group's weighted mean outcome is 0%s",
                 measure_label(measure, TRUE), if (measure == "odds.ratio") " or 1" else ""),
         call. = FALSE)
  }
  augmented <- !is.null(predictions)
  # The ratios' errors are on the log scale (`scale_se`); their standard
  # error is the measure's by the delta method.
  on_log <- measure != "difference"
  if (augmented) {
    if (se == "sandwich") {
      stop(paste0("`se = \"sandwich\"` is the error of the weighting estimator: use it with ",
                  "`augment = FALSE`, or keep the augmented estimate with `se = \"auto\"`, ",
                  "\"linearisation\" or \"bootstrap\""), call. = FALSE)
    }
    fixed_se <- NULL
    linearised <- influence_se(fit_influence(y, fit, predictions), measure_gradient(means, measure))
  } else {
    # With exact balance the interacted regression gives the same estimate as
    # the difference in means, and its sandwich counts the outcome variance
    # that balancing the covariates removes; the plain one overstates it.
    regression_form <- adjust || isTRUE(fit$settings$exact_balance)
    # With a wider balance basis, the regression on the basis gives the
    # estimate; only these errors need the basis as a matrix.
    basis <- if (adjust) design else balance_basis(fit$basis_terms, design)
    fixed_se <- if (on_log) weighted_means_se(y, w, fit$group, measure, means) else
      sandwich_se(y, w, fit$group, basis, regression_form, fit$estimand, s)
    linearised <- if (!adjust) {
      linearisation_se(fit, y, basis, if (on_log) measure_gradient(means, measure) else c(-1, 1))
    }
  }
  scale_se <- NULL
  if (on_log) {
    scale_se <- if (se == "linearisation") linearised else if (se == "sandwich") fixed_se
    if (!is.null(linearised)) linearised <- estimate * linearised
    fixed_se <- estimate * fixed_se
  }
  result <- list(estimate = estimate, sandwich_se = fixed_se, linearisation_se = linearised,
                 scale_se = scale_se, method = "boosting")
  if (se == "linearisation" && is.null(linearised)) {
    stop(paste0("`se = \"linearisation\"` needs a fit whose balance step reached its targets ",
                "(not only came as close as it could), and no `adjust`; use ",
                "`se = \"sandwich\"` or the bootstrap"), call. = FALSE)
  }
  if (se != "bootstrap") {
    fast <- if (se == "linearisation") linearised else fixed_se
    interval <- if (augmented) {
      "normal interval from the linearisation standard error, weights and outcome models held fixed"
    } else if (se == "linearisation") {
      "normal interval from the linearisation (M-estimation) standard error, balance step included"
    } else "normal interval from the sandwich (HC0) standard error, weights held fixed"
    return(c(result, list(std.error = fast, draws = NULL, n_draws = 0L, interval = interval)))
  }
  kept <- bootstrap_estimates(fit, y, estimator, replicates)
  # The replicates keep each row's predictions: the models' own error is
  # added where the learner knows it (on the ratios' log scale).
  extra <- if (augmented && !is.null(model_variance)) {
    model_variance(measure_gradient(means, measure))
  }
  if (!is.null(extra)) kept <- widen_replicates(kept, if (on_log) estimate^2 * extra else extra)
  models <- if (!augmented) "" else if (is.null(extra)) ", outcome models held fixed" else
    ", widened by the outcome model's posterior variance"
  thin <- attr(se, "thin")
  why <- if (augmented && !is.null(thin)) {
    sprintf(" (the default here: the %s keep an effective sample size of %.0f%% of their rows)",
            names(thin), 100 * thin)
  } else ""
  c(result, list(std.error = stats::sd(kept), draws = kept, n_draws = length(kept),
                 interval = sprintf("percentile interval of a nonparametric bootstrap of the fit, %d replicates%s%s",
                                    length(kept), models, why)))
}

# Replicates spread about their mean so that their variance grows by `extra`.
widen_replicates <- function(kept, extra) {
  centre <- mean(kept)
  centre + (kept - centre) * sqrt(1 + extra / stats::var(kept))
}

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
  settings$verbose <- FALSE
  if (settings$stop_method == "cv") settings$holdout <- 0
  settings$stop_method <- "all"
  settings$n_trees <- fit$n_trees
  settings
}

# The interval at `level`, one row per estimate: quantiles of the draws or
# replicates (one column per estimate), or a normal interval around the
# estimate when there are none.
effect_interval <- function(result, level) {
  alpha <- (1 - level) / 2
  interval <- if (length(result$draws)) {
    t(apply(as.matrix(result$draws), 2L, stats::quantile, probs = c(alpha, 1 - alpha),
            names = FALSE))
  } else if (!is.null(result$scale_se)) {
    # A ratio's normal interval is taken on the log scale.
    exp(outer(result$scale_se, c(-1, 1) * stats::qnorm(1 - alpha)) + log(result$estimate))
  } else {
    outer(result$std.error, c(-1, 1) * stats::qnorm(1 - alpha)) + result$estimate
  }
  dimnames(interval) <- list(names(result$estimate), percent_labels(level))
  interval
}

percent_labels <- function(level) {
  alpha <- (1 - level) / 2
  paste(format(100 * c(alpha, 1 - alpha), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

#' @export
print.kelvo_effect <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is.null(x$reference)) return(print_contrasts(x, digits))
  measure <- if (is.null(x$measure)) "difference" else x$measure
  binary <- identical(x$outcome, "binary")
  how <- if (!is.null(x$augment)) {
    sprintf("augmented weighting estimator (%s outcome model, cross-fitted)", x$augment)
  } else if (x$adjust) "weighted regression adjusted for the covariates" else
    if (measure == "difference") "weighted difference in means" else "weighted means"
  cat(sprintf("%s%s from a kelvo fit, %s\n\n", x$estimand,
              if (binary || measure != "difference") {
                sprintf(" (%s)", measure_label(measure, binary))
              } else "", how))
  table <- matrix(c(x$estimate, x$std.error, x$conf.int), nrow = 1L,
                  dimnames = list(x$estimand, c("Estimate", "Std. Error", names(x$conf.int))))
  print(table, digits = digits)
  if (!is.null(x$means)) {
    cat(sprintf("\nMean %s over the target population: treated %s, control %s.\n",
                if (binary) "risk" else "outcome", format(x$means[["treated"]], digits = digits),
                format(x$means[["control"]], digits = digits)))
  }
  cat(sprintf("\n%g%% interval of the %s: %s%s.\n", 100 * x$level,
              if (identical(x$effect, "sample")) {
                "sample's own effect (the mean of its units' effects)"
              } else "population effect",
              x$interval, if (measure != "difference" && !length(x$draws)) ", on the log scale" else ""))
  if (!is.null(x$linearisation_se) && length(x$draws)) {
    cat(sprintf("%s: %s.\n",
                if (is.null(x$augment)) {
                  "Linearisation (M-estimation) standard error, balance step included"
                } else "Linearisation standard error, weights and outcome models held fixed",
                format(x$linearisation_se, digits = digits)))
  } else if (!is.null(x$sandwich_se) && length(x$draws)) {
    cat(sprintf("Sandwich (HC0) standard error with the weights held fixed: %s.\n",
                format(x$sandwich_se, digits = digits)))
  }
  invisible(x)
}

#' Accessors of a treatment effect
#'
#' @param object An effect from [kelvo_effect()].
#' @param parm Which estimates (names or positions): with several groups,
#'   which contrasts; all by default.
#' @param level The confidence level; by default the one the effect was
#'   computed with.
#' @param x An effect from [kelvo_effect()].
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return `confint()`: a matrix with the interval's bounds, one row per
#'   estimate. `coef()`: the estimate, named by the estimand (with several
#'   groups, the contrasts). `as.data.frame()`: one row per estimate with the
#'   estimand (or the contrast), estimate, standard error, interval bounds,
#'   how the interval was obtained and the number of draws or replicates.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + re74 + re75, data = lalonde, n_trees = 50)
#' est <- kelvo_effect(fit, re78, augment = FALSE, se = "sandwich")
#' coef(est)
#' confint(est, level = 0.9)
#' as.data.frame(est)
#' @name kelvo_effect-methods
#' @importFrom stats confint coef
#' @export
confint.kelvo_effect <- function(object, parm, level = object$level, ...) {
  level <- check_number(level, "level", 0, 1, open_lower = TRUE, open_upper = TRUE)
  interval <- effect_interval(object, level)
  if (is.null(object$reference)) rownames(interval) <- object$estimand
  if (missing(parm)) interval else interval[parm, , drop = FALSE]
}

#' @rdname kelvo_effect-methods
#' @export
coef.kelvo_effect <- function(object, ...) {
  if (!is.null(object$reference)) return(object$estimate)
  stats::setNames(object$estimate, object$estimand)
}

#' @rdname kelvo_effect-methods
#' @export
as.data.frame.kelvo_effect <- function(x, row.names = NULL, optional = FALSE, ...) {
  interval <- matrix(x$conf.int, ncol = 2L)
  what <- if (is.null(x$reference)) list(estimand = x$estimand) else
    list(contrast = names(x$estimate))
  data.frame(what, estimate = unname(x$estimate), std.error = unname(x$std.error),
             conf.low = interval[, 1L], conf.high = interval[, 2L], level = x$level,
             interval = x$interval, n_draws = x$n_draws, stringsAsFactors = FALSE)
}
