# A fit of several treatment groups (three or more levels): its help topic
# and its effects; print(), summary(), plot() and predict() sit with their
# verbs' two-group methods.
# Each group's weights come from a two-group fit against the plan's target
# (contrast_plan(), fit_contrasts()):
#   ATE: the whole sample (every row) against the group's rows, estimand ATT,
#     so the group is reweighted by f_pooled / f_k to the pooled sample;
#   ATT: the focal group against the group, estimand ATT; the focal group
#     keeps weight 1;
#   ATO: the generalised overlap weights from the ATE fits' density ratios
#     (estimands.R).

#' Several treatment groups
#'
#' When the treatment of [kelvo()] or [kelvo_fit()] has three or more
#' distinct values (a factor, character or whole-number vector), the fit is a
#' set of two-group fits, one per group, and the result is a "kelvo" fit
#' like any other, with the treatment's `levels`: `print()`, `summary()`
#' (each group against the target and the largest pairwise imbalance),
#' `plot()`, [weights()], [predict()], `WeightIt::as.weightit()` and
#' [kelvo_effect()] (each level against a reference level) work on it.
#'
#' @section Estimands:
#' * "ATE": each group is reweighted to the whole sample. Group k's weights
#'   are the control weights of a two-group "ATT" fit whose treated side is
#'   every row of the data and whose control side is group k's rows (so these
#'   rows are on both sides): they estimate \eqn{f(x) / f_k(x)}, with \eqn{f}
#'   the pooled density, and exact balance matches group k's means to the
#'   whole sample's.
#' * "ATT": `treated` names the focal group (there is no default with several
#'   groups). Each other group is reweighted to it by a two-group "ATT" fit of
#'   the focal group against that group; the focal group keeps weight 1.
#' * "ATO": the generalised overlap weights. The "ATE" fits' density ratios
#'   give each group's propensity \eqn{e_k(x) = \pi_k f_k(x) / f(x)}
#'   (normalised to sum to 1 over the groups); with
#'   \eqn{h(x) = 1 / \sum_k 1 / e_k(x)}, group k is weighted
#'   \eqn{h(x) / e_k(x)}, which reweights every group to the population whose
#'   density is proportional to \eqn{f(x) h(x)}, where all groups overlap.
#'   For two groups these are the overlap weights \eqn{1 - e} and \eqn{e}.
#'   With `exact_balance`, each group's means are then matched to the mean of
#'   the groups' weighted means, as for two groups.
#'
#' "ATC" and "ATG" have no several-group form here (for the former, use
#' "ATT" with the control level as `treated`), and `method = "bayes"` is
#' refused: the groups' posteriors are separate, and a joint one for the
#' effects' intervals would need a sampler of its own.
#'
#' Every two-group fit uses the settings of the call: the tree count by
#' `stop_method` (cross-validated by default), the balance step, and R's
#' generator through [future::plan()] as futures, so that `set.seed()`
#' reproduces the fit whatever the plan. Each group needs enough rows for a
#' cut, as the groups of a two-group fit do.
#'
#' @section Balance summary:
#' `summary()` compares each group with the target (the whole sample for
#' "ATE", the focal group for "ATT", the mean of the groups' weighted means
#' for "ATO") on every design column, before and after weighting, by the
#' standardized mean difference: the group's minus the target's mean,
#' divided by the focal group's standard deviation ("ATT") or the root mean
#' of the groups' variances, taken from the unweighted data (binary columns:
#' the raw difference in proportions). It also gives, for every pair of
#' groups, the largest absolute SMD between them, and each group's effective
#' sample size.
#' @section Plots:
#' `plot()` draws the Love plot of each group against the target
#' (`type = "balance"`, the absolute SMDs of the balance summary, one row
#' per covariate and group), each group's weights on a log scale
#' (`type = "weights"`), each two-group fit's loss curve with its kept
#' number of trees (`type = "loss"`, one line per fit, named by the group it
#' reweights and that group's target) or its trade-off between balance and
#' effective sample size (`type = "tradeoff"`, not for "ATO"), and returns
#' what it drew, invisibly, as [plot.kelvo()] does, with a column `group`.
#' @section New rows:
#' [predict()] gives each new row the weight its group's fit gives it, the
#' group read from `treat` or from the treatment column of `newdata`;
#' without a treatment, a matrix with one column per group, the weight each
#' row would get in that group. `type` must be "weights".
#' @section WeightIt:
#' `WeightIt::as.weightit()` turns a several-group fit into a "weightit"
#' object of a multi-category treatment, as [as.weightit.kelvo()] does for
#' two groups: the weights, the treatment, the covariates, the estimand and
#' the focal group of the "ATT".
#' @section Effects:
#' [kelvo_effect()] on a fit of several groups estimates each level's
#' potential-outcome mean over the target population and compares each
#' level with the reference level (the focal group for the "ATT", else the
#' first level; relevel a factor treatment to choose another), by
#' `measure` as for two groups: the difference, or for 0/1 and
#' never-negative outcomes the ratio, and for 0/1 outcomes the odds ratio.
#' By default the mean of level k is augmented, as for two groups:
#' \deqn{\hat\mu_k = \sum_i a_i \hat m_k(x_i) + \sum_{T_i = k} \tilde w_i
#' \{y_i - \hat m_k(x_i)\},}{mu_k = sum a m_k + sum_(T = k) w (y - m_k),}
#' with \eqn{\tilde w}{w} the weights normalised within level k and
#' \eqn{a} the target's share of each row: \eqn{1/n} for the "ATE", the
#' focal group's rows for the "ATT", and for the "ATO" each group's
#' normalised weights divided by the number of groups (the mean of the
#' groups' weighted means, which is what the balance targets). The outcome
#' models are those of two groups: by default one BART model of every group
#' with each level as a 0/1 column, predicting every row under every level;
#' `"bart.groups"`, `"spline"`, `"linear"`, a formula or a function are
#' fitted within each level. They are cross-fitted on five folds drawn
#' within each level (two above 20,000 rows), `splits` fold splits averaged.
#' `augment = FALSE` gives the weighted means.
#'
#' The intervals are those of two groups. With `se = "auto"` the augmented
#' contrasts get the normal interval of their linearisation error, which
#' holds the weights and the outcome models fixed (also for the "ATO",
#' whose overlap population is estimated from the weights: that part is
#' not counted), unless a reweighted group keeps less than 10% of its rows
#' in effective sample size, where the default is the bootstrap. The
#' bootstrap resamples rows within each group and refits every two-group
#' fit (the replicates run as futures, reproducible under `set.seed()`
#' whatever the plan), keeps each row's cross-fitted predictions and
#' re-estimates the contrasts under the replicate's weights; for the trees
#' the replicates are widened by the outcome model's posterior variance, as
#' for two groups. The weighted means get the bootstrap by default, or with
#' `se = "sandwich"` the fixed-weights HC0 sandwich, which is always
#' reported too. `effect = "sample"` gives the intervals of the sample's
#' own contrasts. `adjust = TRUE` is not available (its regression centres
#' one treated-control contrast at its target; the augmented estimate
#' adjusts for the covariates instead), nor `balance = "outcome"` (it
#' rebalances one two-group fit's tree weights), nor `augment =
#' "bart.ratio"` (one density ratio). The result is a "kelvo_effect" with
#' one estimate per contrast: `estimate`, `std.error`, `conf.int` (one row
#' per contrast), `means` (each level's mean over the target), `reference`,
#' `measure`, `augment`, `linearisation_se` (augmented), `sandwich_se`
#' (weighted means), `draws`, `n_draws`, `interval`, `level`, `effect` and
#' `estimand`; `print()` says which estimator, and `coef()`, `confint()`
#' (whose `parm` picks contrasts) and `as.data.frame()` give one entry per
#' contrast. [kelvo_sensitivity()] gives one row per setting and contrast.
#' @name kelvo_multi
#' @return A "kelvo" fit: a list with `weights` (one per row, each
#'   group's weights with mean 1; the focal group's are 1), `treat` (the
#'   treatment as given), `levels` (its distinct values, in factor order or
#'   sorted), `code` (each row's group as a position in `levels`), `plan`
#'   (the plan of contrasts: `contrasts` lists each two-group fit's `treated`
#'   side, a level's position or 0 for the whole sample, its `control` side
#'   and its estimand), `covs`,
#'   `design`, `estimand`, `focal` (the focal level of the "ATT", else
#'   `NULL`), `reference` (the level [kelvo_effect()] compares against),
#'   `fits` (the two-group fits, named by their level), `ess` (each group's
#'   Kish effective sample size), `n_trees` (kept by each fit), `overlap`
#'   (the "ATO" weight model), `settings`, `call`, and from [kelvo()] `data`,
#'   `treatment_name` and, with `subset` or `na.action`, `rows` and
#'   `na.action`.
#' @examples
#' \donttest{
#' set.seed(1)
#' n <- 600
#' x <- rnorm(n)
#' group <- factor(sample(c("a", "b", "c"), n, replace = TRUE,
#'                        prob = c(0.4, 0.3, 0.3)))
#' x[group == "b"] <- x[group == "b"] + 0.5
#' data <- data.frame(group, x, y = x + (group == "c") + rnorm(n))
#' fit <- kelvo(group ~ x, data = data, estimand = "ATE", n_trees = 50)
#' fit
#' summary(fit)
#' kelvo_effect(fit, y, augment = FALSE, se = "sandwich")
#' kelvo_effect(fit, y, augment = "linear")
#' }
NULL

# kelvo_effect() for several groups: each level's potential-outcome mean over
# the target (augmented by default, else its weighted mean) and each level
# against the reference level by the measure, with the linearisation error,
# a bootstrap of the whole fit or the fixed-weights sandwich. `expr`, `env`
# and `value` are how kelvo_effect() received the outcome (see
# outcome_values()); effect_groups.R has the pieces.
multi_effect <- function(fit, expr, env, value, adjust, augment, level, replicates, se,
                         balance, measure, effect, splits, verbose = FALSE) {
  if (is.null(expr)) stop("`outcome` is missing", call. = FALSE)
  y <- outcome_values(fit, expr, env, value)
  refuse_covariate_outcome(fit, expr, y)
  binary <- is_binary_outcome(y)
  adjust <- check_flag(adjust, "adjust")
  level <- check_number(level, "level", 0, 1, open_lower = TRUE, open_upper = TRUE)
  se <- match_choice(se, "se", c("auto", "bootstrap", "linearisation", "sandwich"))
  balance <- match_choice(balance, "balance", c("fit", "outcome"))
  measure <- check_measure(measure, y, binary)
  effect <- match_choice(effect, "effect", c("population", "sample"))
  splits <- check_count(splits, "splits", minimum = 1L)
  check_effect_options(fit, adjust, augment, balance, se)
  learner <- level_outcome_learner(augment, fit, binary, draws = ceiling(bart_draws / splits))
  augmented <- !is.null(learner)
  check_group_interval(se, effect, augmented)
  K <- length(fit$levels)
  w <- fit$weights
  code <- fit$code
  reference <- match(fit$reference, fit$levels)
  others <- setdiff(seq_len(K), reference)
  pairs <- lapply(others, function(k) c(reference, k))
  labels <- sprintf("%s - %s", as.character(fit$levels[others]), format(fit$reference))
  predictions <- if (augmented) {
    level_predictions(fit, learner, y, splits, every_level = effect == "sample",
                      verbose = verbose)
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
  se <- interval_method(se, fit, augmented, thin = level_thin_weights(fit))
  if (se != "bootstrap") {
    fast <- if (augmented) linearised else sandwich
    result <- c(result, list(
      scale_se = if (on_log) fast, std.error = on_scale(fast), draws = NULL, n_draws = 0L,
      interval = if (augmented) {
        "normal interval from the linearisation standard error, weights and outcome models held fixed"
      } else "normal interval from the sandwich (HC0) standard error, weights held fixed"))
  } else {
    replicates <- check_count(replicates, "replicates", minimum = 2L)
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
    models <- if (!augmented) "" else if (is.null(extra)) ", outcome models held fixed" else
      ", widened by the outcome model's posterior variance"
    thin <- attr(se, "thin")
    why <- if (augmented && !is.null(thin)) {
      sprintf(" (the default here: the %s keep an effective sample size of %.0f%% of their rows)",
              names(thin), 100 * thin)
    } else ""
    result <- c(result, list(
      std.error = apply(kept, 2L, stats::sd), draws = kept, n_draws = nrow(kept),
      interval = sprintf("percentile interval of a nonparametric bootstrap of the fit, %d replicates%s%s",
                         nrow(kept), models, why)))
  }
  result <- c(result, list(level = level, estimand = fit$estimand, reference = fit$reference,
                           means = means, adjust = FALSE, augment = augment_label(augment),
                           measure = measure, outcome = if (binary) "binary" else "numeric",
                           effect = effect, method = "boosting"))
  if (effect == "sample") result <- sample_contrasts_interval(result, parts, pairs, gradients)
  result$conf.int <- effect_interval(result, level)
  structure(result, class = "kelvo_effect")
}

level_means <- function(y, w, code, K) {
  vapply(seq_len(K), function(k) weighted_mean(y, w, code == k), 1)
}

# The HC0 sandwich of the contrasts with the weights held fixed: the weighted
# regression of the outcome on the levels' indicators; with exact balance,
# also on the balance basis centred at the target and its interactions with
# the levels, which gives the same estimates (each group is balanced at the
# target) and, as for two groups, counts the outcome variance that the
# balance removes.
multi_sandwich_se <- function(fit, y, reference) {
  K <- length(fit$levels)
  code <- fit$code
  w <- fit$weights
  others <- setdiff(seq_len(K), reference)
  indicators <- vapply(others, function(k) as.double(code == k), numeric(length(code)))
  X <- cbind(1, indicators)
  if (isTRUE(fit$settings$exact_balance)) {
    terms <- learn_basis_terms(fit$design, fit$settings$moments, fit$settings$interactions)
    basis <- balance_basis(terms, fit$design)
    target <- group_target_means(fit$estimand, basis, code, w, reference)
    centred <- basis - rep(target, each = nrow(basis))
    X <- cbind(X, centred, do.call(cbind, lapply(seq_along(others), function(j) {
      centred * indicators[, j]
    })))
  }
  model <- stats::lm.wfit(X, y, w)
  kept <- !is.na(model$coefficients)
  Xk <- X[, kept, drop = FALSE]
  bread <- solve(crossprod(Xk, Xk * w))
  meat <- crossprod(Xk * (w * model$residuals))
  V <- bread %*% meat %*% bread
  sqrt(diag(V)[1L + seq_along(others)])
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
  if (!is.null(x$linearisation_se) && length(x$draws)) {
    cat(sprintf("Linearisation standard errors, weights and outcome models held fixed: %s.\n",
                paste(format(x$linearisation_se, digits = digits), collapse = ", ")))
  } else if (!is.null(x$sandwich_se) && length(x$draws)) {
    cat(sprintf("Sandwich (HC0) standard errors with the weights held fixed: %s.\n",
                paste(format(x$sandwich_se, digits = digits), collapse = ", ")))
  }
  invisible(x)
}
