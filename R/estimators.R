# The effect's estimators under given weights: the weighted regression that
# adjusts for the covariates and the weighted means (the augmented and
# plain means, and the measures built from them, are in measures.R).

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
