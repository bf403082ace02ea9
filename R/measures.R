# Effect measures: the difference of the two potential-outcome means over the
# target population, and for outcomes that are 0/1 or not negative their
# ratio, and for 0/1 outcomes the odds ratio. Every estimator below first
# gives the two means; a measure is a function of them, and its linearised
# error comes from theirs by the delta method on the log scale, where the
# ratios are close to normal.

measure_choices <- c("difference", "ratio", "odds.ratio")

# How the print names a measure, by the outcome's kind.
measure_label <- function(measure, binary) {
  switch(measure,
    difference = if (binary) "risk difference" else "difference in means",
    ratio = if (binary) "risk ratio" else "ratio of means",
    odds.ratio = "odds ratio")
}

# 0/1 outcomes: numeric 0 and 1 (or logical, or a two-level factor, which
# outcome_values() has turned into them).
is_binary_outcome <- function(y) all(y == 0 | y == 1)

# A two-level factor as 0/1, its second level counting as 1 as glm() takes it.
binary_factor_values <- function(y) {
  y <- droplevels(y)
  if (nlevels(y) != 2L) {
    stop(sprintf(paste0("a factor `outcome` must have two levels (the second counts as 1); ",
                        "this one has %d"), nlevels(y)), call. = FALSE)
  }
  as.numeric(y == levels(y)[[2L]])
}

# The measure from the two means, c(control, treated); NaN where a ratio's
# denominator is 0 (a replicate or draw with no events among the controls).
measure_of_means <- function(means, measure) {
  control <- means[[1L]]
  treated <- means[[2L]]
  switch(measure,
    difference = treated - control,
    ratio = if (control > 0) treated / control else NaN,
    odds.ratio = if (control > 0 && control < 1 && treated < 1) {
      (treated / (1 - treated)) / (control / (1 - control))
    } else NaN)
}

# The gradient of the measure's scale (the difference itself, the log of a
# ratio) with respect to the two means, c(control, treated).
measure_gradient <- function(means, measure) {
  control <- means[[1L]]
  treated <- means[[2L]]
  switch(measure,
    difference = c(-1, 1),
    ratio = c(-1 / control, 1 / treated),
    odds.ratio = c(-1 / (control * (1 - control)), 1 / (treated * (1 - treated))))
}

# The point estimator of the measure: f(y, w, group, rows, base), with
# `rows` the design rows the observations come from (a bootstrap sample
# repeats some) and `base` the rows' resampling weights in a Bayesian
# bootstrap (NULL: none).
measure_estimator <- function(measure, adjust, design, estimand, predictions = NULL) {
  means <- means_estimator(adjust, design, estimand, predictions)
  function(y, w, group, rows = seq_along(y), base = NULL) {
    measure_of_means(means(y, w, group, rows, base), measure)
  }
}

# The two potential-outcome means over the target, c(control, treated): the
# augmented means (each model's mean over the target plus its group's
# weighted mean residual), the regression's fitted means at the target's
# covariate means (its intercept, and the intercept plus the treatment's
# coefficient), or the groups' weighted means.
means_estimator <- function(adjust, design, estimand, predictions = NULL) {
  if (!is.null(predictions)) {
    return(function(y, w, group, rows = seq_along(y), base = NULL) {
      augmented_means(y, w, group, predictions[rows, , drop = FALSE],
                      target_weights(estimand, group, w, base))
    })
  }
  if (!adjust) {
    return(function(y, w, group, rows = NULL, base = NULL) {
      c(control = weighted_mean(y, w, group == 0L), treated = weighted_mean(y, w, group == 1L))
    })
  }
  function(y, w, group, rows = seq_along(y), base = NULL) {
    adjusted_means(y, w, group, design[rows, , drop = FALSE], estimand, base)
  }
}

augmented_means <- function(y, w, group, predictions, target) {
  treated <- group == 1L
  a <- target / sum(target)
  c(control = sum(a * predictions[, 1L]) + weighted_mean(y - predictions[, 1L], w, !treated),
    treated = sum(a * predictions[, 2L]) + weighted_mean(y - predictions[, 2L], w, treated))
}

# The fit's two potential-outcome means: the estimate's, printed with it
# and read by its errors.
potential_means <- function(y, fit, adjust, design, predictions) {
  s <- fit$s.weights
  means <- means_estimator(adjust, design, fit$estimand, predictions)
  means(y, effective_weights(fit$weights, s), fit$group, base = s)
}

# A row's centred share of a weighted mean of `value` (weights `weight`):
# the mean's linearisation with the weights held fixed.
centred_share <- function(weight, value) {
  share <- weight / sum(weight)
  share * (value - sum(share * value))
}

# Each row's share of the augmented means' linearisation (models held
# fixed, and the weights but for the ATO's target), split into the models'
# part (the spread of the predictions over the target, which is the spread
# of the units' own effects), the target's part (its estimation from the
# weights, below) and the residuals' part: rows x c(control, treated) each. `propensity` is each row's
# estimated e for the ATO, NULL where the target needs no term of its own.
augmented_influence <- function(y, w, group, predictions, target, propensity = NULL) {
  treated <- group == 1L
  model <- cbind(control = centred_share(target, predictions[, 1L]),
                 treated = centred_share(target, predictions[, 2L]))
  list(model = model,
       target = if (is.null(propensity)) 0 * model else
         model * ((1 - 2 * propensity) * ifelse(treated, 1, -1)),
       residual = cbind(control = centred_share(w * !treated, (y - predictions[, 1L]) * !treated),
                        treated = centred_share(w * treated, (y - predictions[, 2L]) * treated)))
}

# The overlap population is built from the estimated weights, so its mean of
# a prediction m moves with them. Its density is f h / E[h], h = e (1 - e),
# and the plug-in of an estimated propensity e gives M = E[h m] / E[h] the
# influence {h + h'(e) (T - e)} (m - M) / E[h] (as for any target weighted by
# a smooth function of e). A row's target share a (treated (1 - e) / 2,
# controls e / 2, over n E[h]) is h + h'(e) (T - e) / 2: the other half is
# a (1 - 2e) (2T - 1) (m - M), the target's part above. For the ATG, h =
# sqrt(e (1 - e)) and a (h / 2e, h / 2(1 - e)) is h + h'(e) (T - e) in full.
# The ATT, ATC and ATE targets do not depend on the weights.

# Each row's propensity as a boosting fit's trees estimate it, e = p1 /
# (p1 + p0 q) with q = f0 / f1 and p1 the treated share, counted by the
# sampling weights.
overlap_propensity <- function(fit) {
  p1 <- row_mean(as.double(fit$group == 1L), fit$s.weights, rep(TRUE, length(fit$group)))
  p1 / (p1 + (1 - p1) / density_ratio(fit, fit$multiplier))
}

# The same with the fit's weights and target population, sampling weights
# counted in both. A Bayesian fit's draws re-estimate the weights, so only
# a boosting fit's linearisation needs the target's part.
fit_influence <- function(y, fit, predictions) {
  s <- fit$s.weights
  w <- effective_weights(fit$weights, s)
  augmented_influence(y, w, fit$group, predictions, target_weights(fit$estimand, fit$group, w, s),
                      propensity = if (fit$estimand == "ATO" && !identical(fit$method, "bayes")) {
                        overlap_propensity(fit)
                      })
}

# The linearisation standard error on the measure's scale (the difference,
# or the log of a ratio: `gradient` from measure_gradient()); `sample`
# leaves out the models' part, the spread of the units' own effects. The
# target's part is the weights' error, which the sample's effect keeps.
influence_se <- function(parts, gradient, sample = FALSE) {
  residual <- drop((parts$residual + parts$target) %*% gradient)
  if (sample) return(sqrt(sum(residual^2)))
  sqrt(sum((drop(parts$model %*% gradient) + residual)^2))
}

# The log-scale error of a ratio of the groups' weighted means with the
# weights held fixed (the sandwich of the two means), by the delta method.
weighted_means_se <- function(y, w, group, measure, means) {
  gradient <- measure_gradient(means, measure)
  sqrt(sum((centred_share(w * (group == 0L), y) * gradient[[1L]] +
              centred_share(w * (group == 1L), y) * gradient[[2L]])^2))
}

# The interval of the sample's own effect: the linearisation leaves out the
# units' spread directly; a bootstrap's or the posterior's variance has it
# taken away. A normal interval on the measure's scale.
sample_effect_interval <- function(result, fit, y, predictions) {
  on_log <- result$measure != "difference"
  parts <- fit_influence(y, fit, predictions)
  gradient <- measure_gradient(result$means, result$measure)
  scale_se <- if (!length(result$draws)) {
    # An augmented estimate without draws has the linearisation's interval.
    influence_se(parts, gradient, sample = TRUE)
  } else {
    draws <- result$draws
    spread <- stats::sd(if (on_log) log(draws[draws > 0]) else draws)
    result$interval <- sprintf("%s, less the spread of the units' own effects", result$interval)
    sqrt(max(spread^2 - sum(drop(parts$model %*% gradient)^2), 0))
  }
  result$scale_se <- if (on_log) scale_se else NULL
  result$std.error <- if (on_log) result$estimate * scale_se else scale_se
  result$draws <- NULL
  result$interval <- sub("^percentile interval", "normal interval from the standard error",
                         result$interval)
  result
}
