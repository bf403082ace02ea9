# The effect of several treatment groups: each level's potential-outcome mean
# over the target population, augmented by cross-fitted outcome models as
# for two groups (or the level's weighted mean), and each level against the
# reference level by the measure. multi_effect() (multigroup.R) puts these
# together; the errors hold the weights and the models fixed, as the
# two-group linearisation does, or come from the bootstrap of the fit.

# The intervals that do not go with the estimator asked for.
check_group_interval <- function(se, effect, augmented) {
  if (effect == "sample" && !augmented) {
    stop(paste0("`effect = \"sample\"` separates the units' own effects from the noise with ",
                "the outcome model: use it with `augment`"), call. = FALSE)
  }
  if (se == "sandwich" && augmented) {
    stop(paste0("`se = \"sandwich\"` is the error of the weighting estimator: use it with ",
                "`augment = FALSE`, or keep the augmented estimate with `se = \"auto\"`, ",
                "\"linearisation\" or \"bootstrap\""), call. = FALSE)
  }
  if (se == "linearisation" && !augmented) {
    stop(paste0("with several treatment groups `se = \"linearisation\"` is the augmented ",
                "estimate's error (the balance step's M-estimation error is built for two ",
                "groups); the weighting estimate has the bootstrap or `se = \"sandwich\"`"),
         call. = FALSE)
  }
}

# The focal level's position (NULL for none), read from the focal value,
# which fits saved before they stored their plan also have.
focal_level <- function(fit) if (!is.null(fit$focal)) match(fit$focal, fit$levels)

# `augment` resolved to a learner for several groups: the trees of every
# group in one model by default, the other learners fitted within each
# level as for two groups; NULL for none.
level_outcome_learner <- function(augment, fit, binary, draws) {
  if (is.null(augment) || isFALSE(augment)) return(NULL)
  if (isTRUE(augment)) augment <- augment_choices[[1L]]
  if (is.character(augment)) augment <- match_choice(augment, "augment", augment_choices)
  if (identical(augment, "bart.ratio")) {
    stop(paste0("`augment = \"bart.ratio\"` needs a fit of two groups (one density ratio); ",
                "with several groups use \"bart\" or \"bart.groups\""), call. = FALSE)
  }
  if (identical(augment, "bart")) {
    return(pooled_level_learner(fit$design, fit$code, fit$levels, binary, draws))
  }
  outcome_learner(augment, fit, binary, draws)
}

# Cross-fitted predictions of every level's potential outcome (rows x
# levels), averaged over `splits` fold splits, the folds drawn within each
# level. Under the ATT the focal level's model cancels (its residuals and
# predictions are averaged over its own rows alike), so it is left at 0
# unless `every_level` (the sample effect needs each row's own effects).
level_predictions <- function(fit, learner, y, splits, every_level = FALSE, verbose = FALSE) {
  code <- fit$code
  folds <- if (length(code) > large_outcome_rows) 2L else 5L
  modelled <- seq_along(fit$levels)
  if (!every_level && fit$estimand == "ATT") modelled <- setdiff(modelled, focal_level(fit))
  values <- stats::setNames(seq_along(fit$levels), as.character(fit$levels))
  total <- 0
  for (split in seq_len(splits)) {
    assigned <- draw_level_folds(code, folds)
    label <- if (splits == 1L) "kelvo_effect: outcome model" else
      sprintf("kelvo_effect: fold split %d of %d, outcome model", split, splits)
    total <- total + with_step_reports(verbose, label, if (isTRUE(attr(learner, "pooled"))) {
      crossfit_pooled(learner, y, assigned)
    } else crossfit_within_groups(learner, y, code, assigned, modelled, values))
  }
  structure(total / splits, folds = folds)
}

# Folds of about equal size within each level, so that every level's model
# trains on every fold but one.
draw_level_folds <- function(code, K) {
  folds <- integer(length(code))
  for (k in sort(unique(code))) {
    rows <- which(code == k)
    if (length(rows) < K) {
      stop(sprintf("a treatment group has %s, fewer than the %d folds the outcome model needs",
                   count_of(length(rows), "row"), K), call. = FALSE)
    }
    folds[rows] <- sample(rep_len(seq_len(K), length(rows)))
  }
  folds
}

# Each row's share of the target population, summing to 1: every row (ATE),
# the focal group's rows (ATT); the overlap population has no sample of its
# own, and the balance targets the mean of the groups' weighted means, so
# each weighted group stands for it with 1 / K of the mass (ATO).
level_target_weights <- function(estimand, code, w, K, focal = NULL) {
  switch(estimand,
    ATE = rep(1 / length(code), length(code)),
    ATT = (code == focal) / sum(code == focal),
    ATO = w / vapply(seq_len(K), function(k) sum(w[code == k]), 1)[code] / K)
}

# Each level's potential-outcome mean: the level's model averaged over the
# target plus its weighted mean residual.
augmented_level_means <- function(y, w, code, predictions, target) {
  vapply(seq_len(ncol(predictions)), function(k) {
    sum(target * predictions[, k]) + weighted_mean(y - predictions[, k], w, code == k)
  }, 1)
}

# The levels' means as a function of a (resampled) fit: f(y, w, code, rows),
# `rows` the fit rows the observations come from, whose cross-fitted
# predictions they keep. Without predictions, the weighted means.
level_means_estimator <- function(estimand, K, focal, predictions = NULL) {
  if (is.null(predictions)) return(function(y, w, code, rows = NULL) level_means(y, w, code, K))
  function(y, w, code, rows = seq_along(y)) {
    augmented_level_means(y, w, code, predictions[rows, , drop = FALSE],
                          level_target_weights(estimand, code, w, K, focal))
  }
}

# Each level other than the reference against it, by the measure (which
# reads c(reference, level) as two groups read c(control, treated)).
contrasts_of_means <- function(means, reference, measure) {
  vapply(setdiff(seq_along(means), reference), function(k) {
    measure_of_means(means[c(reference, k)], measure)
  }, 1)
}

# Each row's share of every level's augmented mean, the weights and models
# held fixed: the models' part (the spread of the predictions over the
# target) and the residuals' part, rows x levels each, as
# augmented_influence() splits them for two groups.
level_influence <- function(y, w, code, predictions, target) {
  n <- length(y)
  levels <- seq_len(ncol(predictions))
  list(model = vapply(levels, function(k) centred_share(target, predictions[, k]), numeric(n)),
       target = 0,
       residual = vapply(levels, function(k) {
         in_level <- code == k
         centred_share(w * in_level, (y - predictions[, k]) * in_level)
       }, numeric(n)))
}

# The parts of one contrast's two means, c(reference, level), which
# influence_se() reads as c(control, treated).
contrast_parts <- function(parts, columns) {
  list(model = parts$model[, columns, drop = FALSE], target = 0,
       residual = parts$residual[, columns, drop = FALSE])
}

# The log-scale error of a ratio of two levels' weighted means with the
# weights held fixed: the two-group one on the pair's rows.
level_ratio_se <- function(y, w, code, columns, measure, means) {
  group <- match(code, columns) - 1L
  group[is.na(group)] <- -1L
  weighted_means_se(y, w, group, measure, means[columns])
}

# The smallest share of its rows' effective sample size that a reweighted
# level keeps, named for the message of interval_method(), when it is below
# the share at which the weights count as thin; else NULL.
level_thin_weights <- function(fit, thin_share = thin_ess_share) {
  share <- fit$ess / tabulate(fit$code, length(fit$levels))
  reweighted <- setdiff(seq_along(share), focal_level(fit))
  share <- share[reweighted]
  smallest <- share[which.min(share)]
  if (smallest < thin_share) {
    stats::setNames(smallest, sprintf("weights of group %s", names(smallest)))
  }
}

# The outcome model's own error in each contrast, which a bootstrap keeping
# the rows' predictions leaves out (see outcome_model_variance()): the
# posterior variance of the contrast's linear part in the predictions, each
# of its two levels' target share minus its weighted share, scaled up as the
# cross-fitted models see (K - 1) / K of the rows. NULL for learners that do
# not know it.
level_model_variance <- function(learner, fit, y, target, pairs, gradients, folds) {
  w <- fit$weights
  code <- fit$code
  contrasts <- lapply(seq_along(pairs), function(j) {
    coefficients <- matrix(0, length(y), length(fit$levels))
    for (side in 1:2) {
      k <- pairs[[j]][[side]]
      in_level <- ifelse(code == k, w, 0)
      coefficients[, k] <- gradients[[j]][[side]] * (target - in_level / sum(in_level))
    }
    coefficients
  })
  variances <- if (!is.null(attr(learner, "level_variances"))) {
    attr(learner, "level_variances")(y, contrasts)
  } else if (!is.null(variance_of <- attr(learner, "functional_variance"))) {
    # Models within levels: the pair's two, as for two groups.
    vapply(seq_along(pairs), function(j) {
      group <- match(code, pairs[[j]]) - 1L
      group[is.na(group)] <- -1L
      variance_of(y, group, contrasts[[j]][, pairs[[j]], drop = FALSE])
    }, 1)
  }
  if (is.null(variances)) return(NULL)
  variances * folds / (folds - 1)
}

# The intervals of the sample's own contrasts: the linearisation leaves out
# the units' spread directly; a bootstrap's variance has it taken away. A
# normal interval on the measure's scale, as for two groups.
sample_contrasts_interval <- function(result, parts, pairs, gradients) {
  on_log <- result$measure != "difference"
  draws <- result$draws
  scale_se <- vapply(seq_along(pairs), function(j) {
    contrast <- contrast_parts(parts, pairs[[j]])
    if (!length(draws)) return(influence_se(contrast, gradients[[j]], sample = TRUE))
    d <- draws[, j]
    spread <- stats::sd(if (on_log) log(d[d > 0]) else d)
    sqrt(max(spread^2 - sum(drop(contrast$model %*% gradients[[j]])^2), 0))
  }, 1)
  if (length(draws)) {
    result$interval <- sprintf("%s, less the spread of the units' own effects", result$interval)
  }
  result$scale_se <- if (on_log) stats::setNames(scale_se, names(result$estimate))
  result$std.error <- stats::setNames(if (on_log) result$estimate * scale_se else scale_se,
                                      names(result$estimate))
  result$draws <- NULL
  result$interval <- sub("^percentile interval", "normal interval from the standard error",
                         result$interval)
  result
}
