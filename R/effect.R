# The effect's front end: kelvo_effect() reads the outcome, settles the
# options against what the fit offers (effect_plan.R), cross-fits the
# outcome model and hands over to the estimators (estimators.R, measures.R)
# and their errors (variance.R, bootstrap.R); the effect's methods follow.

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
#' An option the fit does not offer, or a combination of options it cannot
#' give (such as `se = "sandwich"` with an augmented estimate), is refused
#' with the reason at once, before any outcome model is fitted or any
#' replicate drawn.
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
#' @section A continuous treatment:
#' For a fit of a dose ([kelvo_continuous]) the effect is the average
#' dose-response curve \eqn{\theta(a) = E[Y(a)]} at the doses `at` (by
#' default the dose's deciles; doses outside the observed ones are
#' refused). The outcome model of dose and covariates (`augment`: the trees
#' by default, `"spline"`, `"linear"`, a formula that names the treatment's
#' column, or a function whose `x` and `newx` carry it) is cross-fitted and
#' averaged over the sample at each dose, \eqn{m(a)}; each row's residual
#' is added to \eqn{m} at the row's own dose, and the curve is the
#' regression of that pseudo-outcome on a natural spline of the dose,
#' weighted by the stabilized weights (its degrees of freedom those that
#' leave-one-out cross-validation picks, and two more, so that the
#' smoothing bias is small against the interval). The residuals take up
#' what the model missed, and the model's error cancels in the spline's
#' fit, as both are averaged over the same rows. `augment = FALSE` gives
#' the weighted spline regression of the outcome itself. Each dose's standard error comes from the rows' influence (the
#' weights held fixed); the intervals are pointwise and normal, and
#' `replicates` is not used. The second
#' measure, `slope`, is the slope of the least-squares line through the
#' curve over the doses,
#' \eqn{Cov(A, \theta(A)) / Var(A)}: the slope itself for a straight
#' curve, and the average derivative \eqn{E[\theta'(A)]} for a normal
#' dose. A 0/1 outcome's models predict probabilities. `adjust`,
#' `balance = "outcome"`, a `measure` other than "difference",
#' `effect = "sample"`, an `se` other than "auto" and the tree models of two
#' groups (`augment = "bart.groups"` or `"bart.ratio"`) are refused.
#'
#' The result has class "kelvo_curve" (and "kelvo_effect"): `at`,
#' `estimate` and `std.error` (one per dose), `conf.int` (a row per dose),
#' `level`, `slope` (`estimate`, `std.error`, `conf.int`), `df` (the
#' spline's degrees of freedom),
#' `model_mean` and `correction` (the two parts of each estimate),
#' `augment`, `outcome`, `interval`, `n` and `treatment`; [coef()] gives a
#' value per dose, [confint()] a row per dose, and `plot()` draws the curve
#' with its band.
#'
#' @section Estimates without an interval:
#' A standard error of 0 (or 0 up to roundoff next to the estimate and its
#' means), or one that cannot be computed, measures nothing: the weighted
#' rows leave no variation to estimate it from, as when a handful of rows
#' carry all the weight or a regression on the balance basis fits every
#' weighted row exactly. On every path (two groups, several, a dose's
#' curve and slope, every `se`) such an estimate is kept, its standard
#' error and interval are `NA` (also in [confint()] and [as.data.frame()]), a
#' warning says why, and `print()` repeats it; `unavailable` holds the
#' words. A sandwich or linearisation error printed beside a bootstrap
#' interval is `NA` by the same rule. An estimate that is itself not finite
#' is an error.
#'
#' @section Progress:
#' Each cross-fitted outcome model, bootstrap replicate, cross-validation
#' fold of [kelvo()] and Bayesian chain is a step of progress, signalled
#' through the progressr package from any [future::plan()]. Call
#' `progressr::handlers(global = TRUE)` once (or wrap a call in
#' `progressr::with_progress()`) to see every step, in the style that
#' `progressr::handlers()` chose. Otherwise `verbose` reports the stages
#' as messages, in scripts too, such as "kelvo_effect: outcome model 3 of 15
#' (elapsed 12.0 s, about 48.0 s left)" and "kelvo_effect: bootstrap
#' replicate 20 of 200 (...)": by default (`NA`) only a stage that looks,
#' from its first finished steps, like taking more than about ten seconds,
#' and with `TRUE` every stage, on every path: several groups,
#' `balance = "outcome"` (whose rebalancing is a stage of its own), and a
#' Bayesian fit, whose posterior draws report about ten such lines. The
#' outcome models of all `splits` fold splits count as one stage, so that
#' the time left includes the splits still to come. These lines take the
#' place of the text bar that an interactive session shows for [kelvo()]
#' (`options(progressr.enable = FALSE)` turns every bar off); with
#' `verbose = FALSE` that bar shows for a stage of two or more steps that
#' runs longer than two seconds.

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
#' @param at For a continuous treatment, the doses the curve is read at
#'   (default: the dose's deciles); see A continuous treatment.
#' @param verbose `NA` (default) reports, as messages, a stage (the
#'   cross-fitted outcome models of every fold split together, the bootstrap
#'   replicates or the posterior draws) that looks, from its first finished
#'   steps, like taking more than about ten seconds: about ten lines with the
#'   time spent and an estimate of the stage's time left. `TRUE` reports every
#'   stage, each finished outcome model and bootstrap replicate and (about
#'   one in ten) posterior draw; `FALSE` nothing. See Progress.
#' @return An object of class "kelvo_effect": a list with `estimate`,
#'   `std.error`, `conf.int`, `level`, `estimand`, `interval` (how the
#'   interval was obtained), `n_draws` (posterior draws or bootstrap
#'   replicates used), `draws` (the per-draw or per-replicate estimates;
#'   an augmented bootstrap's widened as in Details),
#'   `sandwich_se` and `linearisation_se` (boosting fits), `augment` (the
#'   outcome model's name, or NULL), `measure`, `outcome` ("binary" or
#'   "numeric"), `means` (the two potential-outcome means over the target),
#'   `effect` ("population" or "sample"), `scale_se` (a ratio's standard
#'   error on the log scale, when its interval is normal), `convergence` (R-hat and effective
#'   sample sizes of the per-draw estimates, Bayesian fits) and `unavailable`
#'   (see Estimates without an interval; NULL when every estimate has one) and `n` (the rows
#'   of the fit). It has `print()`, `summary()`, [confint()], [coef()], [as.data.frame()],
#'   [tidy()] and [glance()] methods.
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
                         effect = c("population", "sample"), splits = 3L, verbose = NA,
                         at = NULL) {
  if (!inherits(fit, "kelvo")) stop("`fit` must be a fit from kelvo() or kelvo_fit()", call. = FALSE)
  check_fit_fields(fit)
  if (missing(outcome)) stop("`outcome` is missing", call. = FALSE)
  y <- outcome_values(fit, substitute(outcome), parent.frame(), function() outcome)
  refuse_covariate_outcome(fit, substitute(outcome), y)
  outcome_effect(fit, y, adjust = adjust, augment = augment, level = level,
                 replicates = replicates, se = se, balance = balance, measure = measure,
                 effect = effect, splits = splits, verbose = verbose, at = at)
}

# kelvo_effect() once the outcome is read: `y` has a value per row of the
# fit. Its defaults are kelvo_effect()'s, so that kelvo_sensitivity() can
# pass on the arguments it was given. `crossfit`, a crossfit_store(), lets
# the effects of one fit's versions share their cross-fitted predictions;
# NULL fits them here.
outcome_effect <- function(fit, y, adjust = FALSE, augment = !adjust, level = 0.95,
                           replicates = 200L,
                           se = c("auto", "bootstrap", "linearisation", "sandwich"),
                           balance = c("fit", "outcome"),
                           measure = c("difference", "ratio", "odds.ratio"),
                           effect = c("population", "sample"), splits = 3L, verbose = NA,
                           at = NULL, crossfit = NULL) {
  verbose <- check_verbosity(verbose)
  binary <- is_binary_outcome(y)
  adjust <- check_flag(adjust, "adjust")
  level <- check_number(level, "level", 0, 1, open_lower = TRUE, open_upper = TRUE)
  se <- match_choice(se, "se", c("auto", "bootstrap", "linearisation", "sandwich"))
  balance <- match_choice(balance, "balance", c("fit", "outcome"))
  measure <- match_choice(measure, "measure", measure_choices)
  effect <- match_choice(effect, "effect", c("population", "sample"))
  splits <- check_count(splits, "splits", minimum = 1L)
  # Everything the options refuse is refused here, before any model is fitted.
  plan <- effect_plan(fit, y, adjust, augment, balance, se, measure, effect, splits, replicates,
                      level, at)
  if (plan$shape == "continuous") return(dose_response(fit, y, plan, verbose))
  if (plan$shape == "several") return(multi_effect(fit, y, plan, verbose, crossfit))
  if (balance == "outcome") {
    report_stage(verbose, "kelvo_effect: outcome-informed balance step")
    fit <- outcome_balance(fit, y)
  }
  learner <- outcome_learner(augment, fit, binary, draws = ceiling(bart_draws / splits))
  design <- fit$design
  predictions <- if (!is.null(learner)) {
    modelled <- if (effect == "sample") "ATE" else fit$estimand
    shared_predictions(crossfit, list(fit = crossfit_inputs(fit, augment), y = y,
                                      augment = augment, splits = splits, modelled = modelled),
                       verbose, function() {
      outcome_predictions(fit, learner, y, splits, modelled = modelled, verbose = verbose)
    })
  }
  estimator <- measure_estimator(measure, adjust, design, fit$estimand, predictions)
  means <- potential_means(y, fit, adjust, design, predictions)

  result <- if (identical(fit$method, "bayes")) {
    posterior_effect(fit, y, estimator, split_basis(fit$basis_terms, design), verbose)
  } else {
    replicates <- plan$replicates
    # The rebalanced weights settle the interval of `balance = "outcome"`.
    se <- if (is.null(plan$interval)) interval_method(se, fit, plan$augmented) else plan$interval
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
  result$n <- length(y)
  if (effect == "sample") result <- sample_effect_interval(result, fit, y, predictions)
  result <- settle_errors(result, sprintf("the %s", fit$estimand))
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
  first <- outcome_folds(fit)
  K <- length(unique(first))
  predictions <- average_over_splits(splits, verbose, function(split) {
    folds <- if (split == 1L) first else draw_folds(fit$group, K)
    crossfit_predictions(learner, y, fit$group, folds, modelled, fit$s.weights)
  })
  structure(predictions, folds = K)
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
  print_unavailable(x)
  if (!is.null(x$linearisation_se) && !is.na(x$linearisation_se) && length(x$draws)) {
    cat(sprintf("%s: %s.\n",
                if (is.null(x$augment)) {
                  "Linearisation (M-estimation) standard error, balance step included"
                } else "Linearisation standard error, weights and outcome models held fixed",
                format(x$linearisation_se, digits = digits)))
  } else if (!is.null(x$sandwich_se) && !is.na(x$sandwich_se) && length(x$draws)) {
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
#' @param digits The significant digits `print()` of a dose's curve shows.
#' @param ... Not used; for `plot()` of a dose's curve, passed to
#'   [graphics::plot()].
#' @return `confint()`: a matrix with the interval's bounds, one row per
#'   estimate (of a dose's curve, per dose). `plot()` of a dose's curve draws
#'   it with its pointwise band and returns `as.data.frame()` of it. `coef()`: the estimate, named by the estimand (with several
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

# Why an estimate has no interval (see settle_errors()), as a sentence.
print_unavailable <- function(x) {
  for (why in x$unavailable) {
    cat(sprintf("%s%s.\n", toupper(substr(why, 1L, 1L)), substring(why, 2L)))
  }
}

# kelvo_effect() for several groups: each level's potential-outcome mean over
# the target (augmented by default, else its weighted mean) and each level
# against the reference level by the measure, with the linearisation error,
# a bootstrap of the whole fit or the fixed-weights sandwich. kelvo_effect()
# has read the outcome `y` and settled the options (`plan`, effect_plan();
# `crossfit`: see outcome_effect()); the estimators, the outcome models and
# the errors it calls sit beside the two groups' own.
multi_effect <- function(fit, y, plan, verbose = FALSE, crossfit = NULL) {
  binary <- plan$binary
  augment <- plan$augment
  measure <- plan$measure
  effect <- plan$effect
  level <- plan$level
  splits <- plan$splits
  learner <- level_outcome_learner(augment, fit, binary, draws = ceiling(bart_draws / splits))
  augmented <- !is.null(learner)
  K <- length(fit$levels)
  w <- fit$weights
  code <- fit$code
  reference <- match(fit$reference, fit$levels)
  others <- setdiff(seq_len(K), reference)
  pairs <- lapply(others, function(k) c(reference, k))
  labels <- sprintf("%s - %s", as.character(fit$levels[others]), format(fit$reference))
  predictions <- if (augmented) {
    every_level <- effect == "sample"
    shared_predictions(crossfit, list(fit = crossfit_inputs(fit, augment), y = y,
                                      augment = augment, splits = splits,
                                      every_level = every_level), verbose, function() {
      level_predictions(fit, learner, y, splits, every_level = every_level, verbose = verbose)
    })
  }
  means_of <- level_means_estimator(fit$estimand, K, focal_level(fit), predictions)
  means <- stats::setNames(means_of(y, w, code), as.character(fit$levels))
  estimate <- stats::setNames(contrasts_of_means(means, reference, measure), labels)
  if (!all(is.finite(estimate))) {
    stop(sprintf("the %s is not defined here: a level's mean outcome is 0%s",
                 measure_label(measure, binary), if (measure == "odds.ratio") " or 1" else ""),
         call. = FALSE)
  }
  # The ratios' errors are on the log scale; their standard error is the
  # measure's by the delta method.
  on_log <- measure != "difference"
  gradients <- lapply(pairs, function(pair) measure_gradient(means[pair], measure))
  target <- level_target_weights(fit$estimand, code, w, K, focal_level(fit))
  parts <- if (augmented) level_influence(y, w, code, predictions, target)
  linearised <- if (augmented) {
    stats::setNames(vapply(seq_along(pairs), function(j) {
      influence_se(contrast_parts(parts, pairs[[j]]), gradients[[j]])
    }, 1), labels)
  }
  sandwich <- if (!augmented) {
    stats::setNames(if (on_log) {
      vapply(pairs, function(pair) level_ratio_se(y, w, code, pair, measure, means), 1)
    } else multi_sandwich_se(fit, y, reference), labels)
  }
  on_scale <- function(error) if (on_log && !is.null(error)) estimate * error else error
  result <- list(estimate = estimate, sandwich_se = on_scale(sandwich),
                 linearisation_se = on_scale(linearised))
  se <- plan$interval
  if (se != "bootstrap") {
    fast <- if (augmented) linearised else sandwich
    result <- c(result, list(
      scale_se = if (on_log) fast, std.error = on_scale(fast), draws = NULL, n_draws = 0L,
      interval = normal_interval_label(augmented)))
  } else {
    replicates <- plan$replicates
    estimator <- function(y, w, code, rows) {
      contrasts_of_means(means_of(y, w, code, rows), reference, measure)
    }
    kept <- with_step_reports(verbose, "kelvo_effect: bootstrap replicate",
                              multi_bootstrap(fit, y, estimator, replicates))
    # The replicates keep each row's predictions: the models' own error is
    # added where the learner knows it (on the ratios' log scale).
    extra <- if (augmented) {
      level_model_variance(learner, fit, y, target, pairs, gradients, attr(predictions, "folds"))
    }
    if (!is.null(extra)) {
      for (j in seq_along(pairs)) {
        kept[, j] <- widen_replicates(kept[, j], if (on_log) estimate[[j]]^2 * extra[[j]] else
          extra[[j]])
      }
    }
    colnames(kept) <- labels
    result <- c(result, list(
      std.error = apply(kept, 2L, stats::sd), draws = kept, n_draws = nrow(kept),
      interval = bootstrap_interval_label(nrow(kept), augmented, extra, attr(se, "thin"))))
  }
  result <- c(result, list(level = level, estimand = fit$estimand, reference = fit$reference,
                           means = means, adjust = FALSE, augment = augment_label(augment),
                           measure = measure, outcome = if (binary) "binary" else "numeric",
                           effect = effect, method = "boosting", n = length(y)))
  if (effect == "sample") result <- sample_contrasts_interval(result, parts, pairs, gradients)
  result <- settle_errors(result, sprintf("the contrast %s", labels))
  result$conf.int <- effect_interval(result, level)
  structure(result, class = "kelvo_effect")
}

# print() of the contrasts of several groups: which estimator, the contrasts,
# each level's mean and how the intervals were obtained.
print_contrasts <- function(x, digits) {
  measure <- if (is.null(x$measure)) "difference" else x$measure
  binary <- identical(x$outcome, "binary")
  how <- if (!is.null(x$augment)) {
    sprintf("augmented weighting estimator (%s outcome model, cross-fitted)", x$augment)
  } else if (measure == "difference") "weighted differences in means" else "weighted means"
  cat(sprintf("%s contrasts against %s from a kelvo fit of %d groups%s, %s\n\n",
              x$estimand, format(x$reference), length(x$means),
              if (binary || measure != "difference") {
                sprintf(" (%s)", measure_label(measure, binary))
              } else "", how))
  print(cbind(Estimate = x$estimate, `Std. Error` = x$std.error, x$conf.int), digits = digits)
  cat(sprintf("\nMean %s of each level over the target population: %s.\n",
              if (binary) "risk" else "outcome",
              paste(sprintf("%s %s", names(x$means), format(x$means, digits = digits)),
                    collapse = ", ")))
  cat(sprintf("\n%g%% intervals of the %s: %s%s.\n", 100 * x$level,
              if (identical(x$effect, "sample")) {
                "sample's own effects (the means of its units' effects)"
              } else "population effects",
              x$interval, if (measure != "difference" && !length(x$draws)) ", on the log scale" else ""))
  print_unavailable(x)
  if (!is.null(x$linearisation_se) && !all(is.na(x$linearisation_se)) && length(x$draws)) {
    cat(sprintf("Linearisation standard errors, weights and outcome models held fixed: %s.\n",
                paste(format(x$linearisation_se, digits = digits), collapse = ", ")))
  } else if (!is.null(x$sandwich_se) && !all(is.na(x$sandwich_se)) && length(x$draws)) {
    cat(sprintf("Sandwich (HC0) standard errors with the weights held fixed: %s.\n",
                paste(format(x$sandwich_se, digits = digits), collapse = ", ")))
  }
  invisible(x)
}
