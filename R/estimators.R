# The effect's estimators under given weights: the weighted regression that
# adjusts for the covariates, the weighted means, and the several groups'
# levels' means, augmented or not (the two groups' augmented means and the
# measures built from them are in measures.R).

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
  rows <- target_rows(estimand, group)
  if (is.null(rows)) return(calibration_target("ATG", design, group, w))
  if (estimand != "ATE") return(weighted_column_means(design, w, rows))
  if (is.null(base)) colMeans(design) else weighted_column_means(design, base, rows)
}

weighted_mean <- function(y, w, rows) sum(w[rows] * y[rows]) / sum(w[rows])

level_means <- function(y, w, code, K) {
  vapply(seq_len(K), function(k) weighted_mean(y, w, code == k), 1)
}

# The focal level's position (NULL for none), read from the focal value,
# which fits saved before they stored their plan also have.
focal_level <- function(fit) if (!is.null(fit$focal)) match(fit$focal, fit$levels)

# Each row's share of the target population, summing to 1: every row (ATE),
# the focal group's rows (ATT); the overlap population has no sample of its
# own, and the balance targets the mean of the groups' weighted means, so
# each weighted group stands for it with 1 / K of the mass (ATO).
level_target_weights <- function(estimand, code, w, K, focal = NULL) {
  switch(group_estimand_of(estimand)$target,
    all = rep(1 / length(code), length(code)),
    focal = (code == focal) / sum(code == focal),
    weighted = w / vapply(seq_len(K), function(k) sum(w[code == k]), 1)[code] / K)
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
