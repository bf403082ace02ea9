# The average dose-response curve of a continuous treatment, theta(a) =
# E[Y(a)]: an outcome model mu(a, x) of dose and covariates, cross-fitted and
# averaged over the sample at each dose (m(a) = mean_j mu(a, X_j)), and each
# row's residual y - mu(A, X) added to m at its own dose; the regression
# of that pseudo-outcome on a spline of the dose, weighted by the
# stabilized weights, is the curve. Under the weights the covariates do not move with
# the dose, so the residuals' part takes up wherever the model is off; where
# the model is right it is noise around zero.

# The doses the curve is read at by default: the dose's deciles.
default_dose_points <- function(dose) {
  stats::quantile(dose, (1:9) / 10, names = FALSE, type = 7)
}

# `at` checked against the fit's doses: finite numbers within the range
# of the observed doses, where the curve has data to stand on.
check_dose_points <- function(at, dose) {
  if (is.null(at)) return(default_dose_points(dose))
  if (!is.numeric(at) || !length(at) || anyNA(at) || any(!is.finite(at))) {
    stop("`at` must be a numeric vector of doses, without missing values", call. = FALSE)
  }
  outside <- at < min(dose) | at > max(dose)
  if (any(outside)) {
    stop(sprintf(paste0("`at` has %s outside the observed doses (%s to %s): the curve is ",
                        "estimated only where doses were seen"),
                 count_of(sum(outside), "dose"), format(min(dose)), format(max(dose))),
         call. = FALSE)
  }
  as.double(at)
}

# The doses at which the outcome model predicts every row: the points asked
# for, and every 5th percentile of the dose with its extremes, between which
# the sample mean m(a) is interpolated at each row's dose.
dose_model_grid <- function(dose, at) {
  sort(unique(c(at, stats::quantile(dose, (0:20) / 20, names = FALSE))))
}

# The outcome learner for a dose: a learner of the design with the dose as
# its first column, trained on the fit's rows and predicting each test row
# at its own dose and at every dose of `grid` (a column each). The rows of
# the extended design are the fit's rows, then one block per grid dose with
# the dose set to it, so every learner of two groups serves unchanged.
dose_learner <- function(augment, fit, dose, grid, binary, draws) {
  if (isTRUE(augment)) augment <- augment_choices[[1L]]
  n <- length(dose)
  doses <- c(dose, rep(grid, each = n))
  blocks <- length(grid) + 1L
  row_learner <- if (is.function(augment)) {
    covs <- with_missing_marked(fit$covs, fit$layout$missing)
    function_learner(augment, dose_frame(fit, covs, doses, blocks))
  } else if (inherits(augment, "formula")) {
    formula_learner(augment, dose_frame(fit, outcome_frame(fit), doses, blocks), binary)
  } else {
    # The capability table offers a dose only these of augment_choices.
    design <- cbind(dose = doses, fit$design[rep(seq_len(n), blocks), , drop = FALSE])
    switch(augment,
      bart = bart_learner(design, binary, draws),
      spline = spline_learner(design, binary),
      linear = linear_learner(design, binary))
  }
  learner <- function(train, y, test, weights = NULL) {
    extended <- c(test, outer(test, seq_len(blocks - 1L) * n, `+`))
    matrix(row_learner(train, y, extended), length(test), blocks)
  }
  structure(learner, pooled = TRUE)
}

# The data a formula (the fit's data) or a function (its covariates) reads
# for a dose: `frame`'s rows repeated once per block, with the treatment's
# column (named as the fit names it) holding each block's dose.
dose_frame <- function(fit, frame, doses, blocks) {
  frame <- frame[rep(seq_len(nrow(frame)), blocks), , drop = FALSE]
  rownames(frame) <- NULL
  frame[[dose_name(fit)]] <- doses
  frame
}

dose_name <- function(fit) if (is.null(fit$treatment_name)) "treat" else fit$treatment_name

# The outcome model without covariates: the weighted mean of the outcome,
# so that the curve is the weighted spline regression of the outcome itself.
constant_predictions <- function(y, w, blocks) {
  matrix(sum(w * y) / sum(w), length(y), blocks)
}

# Cross-fitted predictions (rows x (1 + grid doses)), averaged over
# `splits` fold splits, as for two groups.
dose_predictions <- function(learner, y, splits, verbose) {
  n <- length(y)
  K <- outcome_fold_count(n)
  average_over_splits(splits, verbose, function(split) {
    crossfit_pooled(learner, y, sample(rep_len(seq_len(K), n)))
  })
}

# The pseudo-outcome of each row: the model's sample mean at the row's dose,
# m(A_i) (interpolated between the grid doses), plus the row's residual.
# Its weighted mean at a dose is the curve there wherever the weights or
# the model are right, and the model's own error cancels in any smooth of
# it, since m and the residuals are averaged over the same rows.
pseudo_outcome <- function(dose, residuals, grid, grid_predictions) {
  m <- colMeans(grid_predictions)
  stats::approx(grid, m, xout = dose, ties = "ordered")$y + residuals
}

# The curve at `at`, from a linear smoother of the pseudo-outcome `z` on
# the dose weighted by the stabilized weights, and its pointwise standard
# errors. Each row's influence on the estimate at a is its share of the
# fit, n l_i(a) (z_i - fit(A_i)), plus its share as a covariate row of the
# model's sample means at the grid doses that m(A_k) reads. The weights
# are taken as known, as for the linearisation of two groups.
dose_curve <- function(at, smoother, dose, z, residuals, grid, grid_predictions) {
  n <- length(dose)
  l <- smoother$at_weights(at)
  covariate_part <- sweep(grid_predictions, 2L, colMeans(grid_predictions)) %*%
    vapply(seq_along(at), function(j) interpolation_counts(dose, grid, l[j, ]), grid)
  influence <- n * sweep(l, 2L, z - smoother$fitted(z), `*`) + t(covariate_part)
  correction <- drop(l %*% residuals)
  estimate <- drop(l %*% z)
  list(estimate = estimate, std.error = sqrt(rowSums(influence^2)) / n,
       model_mean = estimate - correction, correction = correction)
}

# Weighted least squares on a natural spline of the dose with `df` degrees
# of freedom (knots at the dose's quantiles), an intercept beside it, as a
# linear smoother: `at_weights(a)`, the rows' weights (length(a) x rows) in
# the fit at the doses `a`; `fitted(z)`, the fit of `z` at every row's
# dose; and each row's leverage.
spline_smoother <- function(dose, w, df) {
  basis <- splines::ns(dose, df = df)
  expand <- function(a) {
    cbind(1, unclass(splines::ns(a, knots = attr(basis, "knots"),
                                 Boundary.knots = attr(basis, "Boundary.knots"))))
  }
  B <- cbind(1, unclass(basis))
  inverse <- solve_gram(crossprod(B, w * B))
  hat_rows <- function(rows) sweep(rows %*% inverse %*% t(B), 2L, w, `*`)
  list(at_weights = function(a) hat_rows(expand(a)),
       fitted = function(z) drop(B %*% (inverse %*% crossprod(B, w * z))),
       leverage = w * rowSums((B %*% inverse) * B), df = df)
}

# The inverse of a Gram matrix, through its pseudo-inverse where the dose's
# few distinct values leave a basis column without support.
solve_gram <- function(gram) {
  e <- eigen(gram, symmetric = TRUE)
  keep <- e$values > max(e$values) * 1e-10
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

# The spline's degrees of freedom: those that leave-one-out cross-validation
# of the weighted fit of `z` picks (at most one fewer than the dose's
# distinct values), and two more, so that the smoothing bias is small
# against the standard error and the pointwise intervals hold:
# cross-validation balances the bias against the variance, which leaves a
# bias the intervals do not count. bench/continuous.R chose this over the
# cross-validated spline, a fixed one (5 degrees of freedom) and a kernel
# (local linear) fit with or without a narrowed bandwidth: the same RMSE
# within noise, and the intervals that covered best on the curved designs.
spline_df <- function(dose, w, z) {
  largest <- length(unique(dose)) - 1L
  choices <- spline_df_choices[spline_df_choices <= largest]
  if (!length(choices)) return(1L)
  risks <- vapply(choices, function(df) {
    smoother <- spline_smoother(dose, w, df)
    loo <- (z - smoother$fitted(z)) / pmax(1 - smoother$leverage, 1e-8)
    sum(w * loo^2)
  }, 1)
  min(choices[[which.min(risks)]] + 2L, largest)
}

spline_df_choices <- 1:10

# The slope of the least-squares line through the curve over the doses:
# Cov(A, theta(A)) / Var(A), which is the average derivative E[theta'(A)]
# when the dose is normal: the weighted least-squares slope of the
# pseudo-outcome on the dose, with its influence as for the curve.
dose_slope <- function(dose, w, z, grid, grid_predictions) {
  n <- length(dose)
  v <- w / sum(w)
  weighted_dose <- dose - sum(v * dose)
  # Each row's share in the slope: the slope is sum(q * z).
  q <- v * weighted_dose / sum(v * weighted_dose^2)
  slope <- sum(q * z)
  covariate_part <- drop(sweep(grid_predictions, 2L, colMeans(grid_predictions)) %*%
                           interpolation_counts(dose, grid, q))
  influence <- n * q * (z - sum(v * z) - slope * weighted_dose) + covariate_part
  list(estimate = slope, std.error = sqrt(sum(influence^2)) / n)
}

# For the linear interpolation of a function known at `grid` (which spans
# the points) to the points `x`, the sum over the points of `value` times
# each grid point's interpolation weight.
interpolation_counts <- function(x, grid, value) {
  vapply(seq_along(grid), function(g) {
    unit <- replace(numeric(length(grid)), g, 1)
    sum(value * stats::approx(grid, unit, xout = x, rule = 2L, ties = "ordered")$y)
  }, 1)
}

# kelvo_effect() for a continuous treatment: the curve at the doses the
# plan settled (effect_plan()), the slope, and their normal intervals.
dose_response <- function(fit, y, plan, verbose) {
  binary <- plan$binary
  augment <- plan$augment
  splits <- plan$splits
  level <- plan$level
  at <- plan$at
  dose <- fit_dose(fit)
  w <- fit$weights
  grid <- dose_model_grid(dose, at)
  augmented <- plan$augmented
  predictions <- if (augmented) {
    learner <- dose_learner(augment, fit, dose, grid, binary, draws = ceiling(bart_draws / splits))
    dose_predictions(learner, y, splits, verbose)
  } else {
    constant_predictions(y, w, length(grid) + 1L)
  }
  residuals <- y - predictions[, 1L]
  grid_predictions <- predictions[, -1L, drop = FALSE]
  z <- pseudo_outcome(dose, residuals, grid, grid_predictions)
  smoother <- spline_smoother(dose, w, spline_df(dose, w, z))
  curve <- dose_curve(at, smoother, dose, z, residuals, grid, grid_predictions)
  curve <- settle_errors(curve, sprintf("the curve at %s = %s", dose_name(fit),
                                         format(signif(at, 4L), trim = TRUE)))
  # A flat curve's slope is 0 up to roundoff: its error is judged against
  # the curve's level over the dose's spread.
  slope <- dose_slope(dose, w, z, grid, grid_predictions)
  slope <- settle_errors(slope, "the curve's slope",
                         scale = max(abs(slope$estimate), abs(curve$estimate) / stats::sd(dose)))
  slope$conf.int <- effect_interval(slope, level)[1L, ]
  structure(list(
    at = at, estimate = curve$estimate, std.error = curve$std.error,
    conf.int = effect_interval(curve, level),
    unavailable = c(curve$unavailable, slope$unavailable),
    level = level, slope = slope, df = smoother$df, model_mean = curve$model_mean,
    correction = curve$correction, augment = augment_label(augment),
    outcome = if (binary) "binary" else "numeric", estimand = fit$estimand, n = length(y),
    treatment = dose_name(fit), interval = "normal, influence function (weights held fixed)"),
    class = c("kelvo_curve", "kelvo_effect"))
}

# Names for the curve's doses, as coef() and confint() give them.
dose_labels <- function(x) sprintf("%s = %s", x$treatment, format(signif(x$at, 4L), trim = TRUE))

#' @rdname kelvo_effect-methods
#' @export
print.kelvo_curve <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Average dose-response curve of %s (%s)\n", x$treatment,
              if (is.null(x$augment)) "weighted spline regression of the outcome" else
                sprintf("augmented, outcome model: %s", x$augment)))
  table <- as.data.frame(x)
  names(table) <- c(x$treatment, "estimate", "std.error",
                    sprintf("%s %s", c("lower", "upper"), percent_of(x$level)))
  print(format(table, digits = digits), row.names = FALSE)
  s <- x$slope
  cat(sprintf("Slope of the curve over the doses: %s (SE %s, %s CI %s to %s)\n",
              format(s$estimate, digits = digits), format(s$std.error, digits = digits),
              percent_of(x$level), format(s$conf.int[1L], digits = digits),
              format(s$conf.int[2L], digits = digits)))
  cat(sprintf("Interval: %s; the curve's spline has %s\n", x$interval,
              if (x$df == 1L) "1 degree of freedom" else sprintf("%d degrees of freedom", x$df)))
  print_unavailable(x)
  invisible(x)
}

percent_of <- function(level) sprintf("%s%%", format(100 * level))

#' @rdname kelvo_effect-methods
#' @export
coef.kelvo_curve <- function(object, ...) stats::setNames(object$estimate, dose_labels(object))

#' @rdname kelvo_effect-methods
#' @export
confint.kelvo_curve <- function(object, parm, level = object$level, ...) {
  out <- effect_interval(object, level)
  rownames(out) <- dose_labels(object)
  if (!missing(parm)) out <- out[parm, , drop = FALSE]
  out
}

#' @rdname kelvo_effect-methods
#' @export
as.data.frame.kelvo_curve <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(dose = x$at, estimate = x$estimate, std.error = x$std.error,
             lower = x$conf.int[, 1L], upper = x$conf.int[, 2L])
}

#' @rdname kelvo_effect-methods
#' @export
plot.kelvo_curve <- function(x, ...) {
  band <- x$conf.int
  graphics::plot(x$at, x$estimate, type = "n", ylim = range(band, x$estimate, na.rm = TRUE),
                 xlab = x$treatment, ylab = "Average outcome", main = "Average dose-response curve",
                 ...)
  # The band is drawn over each run of doses that have an interval.
  runs <- rle(!is.na(band[, 1L]))
  ends <- cumsum(runs$lengths)
  for (r in which(runs$values)) {
    at <- seq.int(ends[[r]] - runs$lengths[[r]] + 1L, ends[[r]])
    graphics::polygon(c(x$at[at], rev(x$at[at])), c(band[at, 1L], rev(band[at, 2L])),
                      col = grDevices::adjustcolor("steelblue", 0.25), border = NA)
  }
  graphics::lines(x$at, x$estimate, lwd = 2, col = "steelblue4")
  graphics::points(x$at, x$estimate, pch = 19, col = "steelblue4")
  invisible(as.data.frame(x))
}
