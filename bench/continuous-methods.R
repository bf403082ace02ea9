# The dose-response estimators of the continuous-treatment study
# (continuous.R) and its real-data run (continuous-real.R): weights from
# WeightIt's continuous methods, each read through a weighted spline of the
# outcome on the dose and through g-computation; BART of the outcome averaged
# over the sample; the unweighted spline as a floor; and KELVO's weights and
# its own curve.
# Each curve is a list of estimate, lower and upper at the doses `at`
# (lower and upper NA where the method gives no interval). Sourced by both
# after study-common.R; not meant to be run on its own.

# --- KELVO ----------------------------------------------------------------------

# KELVO's default fit of the dose, whose stabilized weights the peers' two
# curves read, and its own default curve (kelvo_effect() at `at`). The fit
# is made once per data set and shared by both (kelvo_fitter()).
kelvo_dose_fit <- function(d, covariates) {
  KELVO::kelvo(dose_formula(covariates), data = d)
}

kelvo_dose_curve <- function(d, covariates, at, fit) {
  effect <- KELVO::kelvo_effect(fit, d$y, at = at)
  ci <- stats::confint(effect)
  list(estimate = unname(stats::coef(effect)), lower = unname(ci[, 1]), upper = unname(ci[, 2]),
       slope = effect$slope)
}

# --- the weights ----------------------------------------------------------------

# The peers, as arguments to WeightIt::weightit(); "ebal" balances the
# covariates' means and squares against the dose, "ebal_int" their pairwise
# products too.
dose_weight_configs <- list(
  glm = list(method = "glm"),
  cbps = list(method = "cbps"),
  ebal = list(method = "ebal", moments = 2),
  ebal_int = list(method = "ebal", moments = 2, int = TRUE),
  bart = list(method = "bart"),
  energy = list(method = "energy")
)
# The package each needs beyond WeightIt; without it the method is skipped.
dose_weight_packages <- c(bart = "dbarts", energy = "osqp")

dose_formula <- function(covariates) reformulate(covariates, response = "dose")

# Passed by name so that WeightIt does not copy the data into its stored call.
weightit_dose_weights <- function(d, covariates, args) {
  fit <- do.call(WeightIt::weightit, c(list(dose_formula(covariates), data = quote(d)), args))
  fit$weights
}

# --- balance --------------------------------------------------------------------

# cobalt's weighted treatment-covariate correlation (col_w_corr() with its
# default s.d.denom = "all"): the weighted covariance, with the weights scaled
# to sum to one and divided by 1 - sum(w^2), over the product of the
# unweighted standard deviations (a 0/1 column's sqrt(p (1 - p)), as cobalt
# takes it). The denominators stay those of the sample, so weights cannot
# shrink a correlation by shrinking the spread.
weighted_correlations <- function(M, dose, w) {
  w <- w / sum(w)
  centred <- sweep(M, 2, colSums(w * M))
  covariance <- colSums(w * centred * dose) / (1 - sum(w^2))
  covariance / (apply(M, 2, column_sd) * stats::sd(dose))
}

column_sd <- function(x) {
  if (all(x %in% c(0, 1))) sqrt(mean(x) * (1 - mean(x))) else stats::sd(x)
}

largest_correlation <- function(M, dose, w) {
  keep <- apply(M, 2, column_sd) > 0
  max(abs(weighted_correlations(M[, keep, drop = FALSE], dose, w)))
}

# The squares and pairwise products of the covariates as cobalt's
# bal.tab(poly = 2, int = TRUE) expands them for a continuous treatment: the
# raw square of each non-binary column; the product of every two variables'
# columns, where a 0/1 variable or a factor enters as one indicator per
# level ("x3_0", "x3_1"), so that a product with either level is checked.
# Weights that balance the means and squares can leave these far off.
square_and_product_terms <- function(X) {
  parts <- lapply(names(X), function(name) {
    x <- X[[name]]
    if (is.factor(x) || is.character(x) || is.logical(x) || all(x %in% c(0, 1))) {
      x <- factor(x)
      levels_of <- levels(x)
      columns <- vapply(levels_of, function(l) as.numeric(x == l), numeric(length(x)))
      columns <- matrix(columns, nrow = length(x))
      colnames(columns) <- paste0(name, "_", levels_of)
      list(columns = columns, square = NULL)
    } else {
      list(columns = matrix(x, dimnames = list(NULL, name)),
           square = matrix(x^2, dimnames = list(NULL, paste0(name, "^2"))))
    }
  })
  squares <- do.call(cbind, lapply(parts, `[[`, "square"))
  pairs <- if (length(parts) > 1) utils::combn(length(parts), 2, simplify = FALSE) else list()
  products <- do.call(cbind, lapply(pairs, function(p) {
    a <- parts[[p[1]]]$columns
    b <- parts[[p[2]]]$columns
    out <- do.call(cbind, lapply(seq_len(ncol(a)), function(i) a[, i] * b))
    colnames(out) <- paste(rep(colnames(a), each = ncol(b)), "*", colnames(b))
    out
  }))
  cbind(squares, products)
}

# The largest |weighted correlation| of the dose with the covariates'
# squares and pairwise products (NA without any).
largest_beyond_correlation <- function(X, dose, w) {
  terms <- square_and_product_terms(X)
  if (is.null(terms) || !ncol(terms)) return(NA_real_)
  largest_correlation(terms, dose, w)
}

# --- curves from a regression -----------------------------------------------

spline_df <- 5

# The outcome regressed on a natural spline of the dose (and on the
# covariates when `covariates` is given), weighted by w; the curve at each
# dose is the prediction averaged over the sample's rows with the dose set
# to it, so without covariates it is the spline itself and with them it is
# g-computation. The interval is the delta method with the sandwich
# (HC0) covariance: it treats the weights as known and the sample's
# covariates as fixed.
regression_curve <- function(d, at, w = NULL, covariates = NULL) {
  rhs <- c(sprintf("splines::ns(dose, df = %d)", spline_df), covariates)
  formula <- reformulate(rhs, response = "y")
  fit <- if (is.null(w)) stats::lm(formula, data = d) else stats::lm(formula, data = d, weights = w)
  beta <- stats::coef(fit)
  if (anyNA(beta)) stop("the outcome regression is rank deficient")
  covariance <- sandwich::vcovHC(fit, type = "HC0")
  terms <- stats::delete.response(stats::terms(fit))
  average_rows <- t(vapply(at, function(a) {
    at_dose <- d
    at_dose$dose <- a
    colMeans(stats::model.matrix(terms, stats::model.frame(terms, at_dose)))
  }, numeric(length(beta))))
  estimate <- drop(average_rows %*% beta)
  se <- sqrt(rowSums((average_rows %*% covariance) * average_rows))
  list(estimate = estimate, lower = estimate - 1.96 * se, upper = estimate + 1.96 * se)
}

# --- BART of the outcome ----------------------------------------------------

# BART of y on the dose and the covariates; each posterior draw of the curve
# is that draw's prediction averaged over the sample's rows with the dose set
# to each of `at`. The interval is the draws' 2.5% and 97.5% quantiles: it
# holds the sample's covariates fixed, so it is for the sample's own curve.
bart_outcome_curve <- function(d, covariates, at, draws = 500) {
  X <- covariate_matrix(d[covariates])
  train <- cbind(dose = d$dose, X)
  test <- do.call(rbind, lapply(at, function(a) cbind(dose = a, X)))
  fit <- dbarts::bart(train, d$y, test, ndpost = draws, nskip = 200, verbose = FALSE,
                      keeptrees = FALSE)
  block <- rep(seq_along(at), each = nrow(X))
  curve_draws <- t(apply(fit$yhat.test, 1, function(draw) tapply(draw, block, mean)))
  list(estimate = colMeans(curve_draws),
       lower = apply(curve_draws, 2, stats::quantile, 0.025, names = FALSE),
       upper = apply(curve_draws, 2, stats::quantile, 0.975, names = FALSE))
}

# --- one fitter, several curves ----------------------------------------------

# The fitters: each weighting method gives two curves from one set of
# weights (".spline", ".gcomp"); KELVO adds its own curve when it has one.
# Each fitter returns a named list of curves, with the weights (NULL when
# the method gives none); NULL altogether means "skipped".
weighting_fitter <- function(weigh) {
  function(d, covariates, at) {
    w <- weigh(d, covariates)
    if (is.null(w)) return(NULL)
    if (length(w) != nrow(d) || any(!is.finite(w)) || any(w < 0) || sum(w) <= 0) {
      stop("weights not finite and non-negative")
    }
    list(weights = w, curves = list(
      spline = regression_curve(d, at, w),
      gcomp = regression_curve(d, at, w, covariates)))
  }
}

kelvo_fitter <- function(d, covariates, at) {
  fit <- kelvo_dose_fit(d, covariates)
  result <- weighting_fitter(function(...) stats::weights(fit))(d, covariates, at)
  result$curves$curve <- kelvo_dose_curve(d, covariates, at, fit)
  result
}

dose_fitters <- function() {
  weighting <- lapply(dose_weight_configs, function(args) {
    weighting_fitter(function(d, covariates) weightit_dose_weights(d, covariates, args))
  })
  c(weighting, list(
    kelvo = kelvo_fitter,
    outcome = function(d, covariates, at) {
      list(weights = NULL, curves = list(bart = bart_outcome_curve(d, covariates, at)))
    },
    naive = function(d, covariates, at) {
      list(weights = NULL, curves = list(spline = regression_curve(d, at)))
    }))
}

# The curves each fitter gives, to name its rows when it fails.
fitter_curves <- function(fitter) {
  switch(fitter, outcome = "bart", naive = "spline", kelvo = c("spline", "gcomp", "curve"),
         c("spline", "gcomp"))
}

# The package a fitter needs beyond WeightIt, sandwich and splines, if any.
fitter_package <- function(fitter) {
  switch(fitter, outcome = "dbarts", kelvo = "KELVO",
         if (fitter %in% names(dose_weight_packages)) dose_weight_packages[[fitter]] else NA_character_)
}

# Runs one fitter under a time limit; returns its curves and weights (NULL
# when it failed or was skipped), the elapsed seconds, the error and the
# warnings. The limit matters: some balance solvers search for a long time
# on constraints no weights meet.
run_fitter <- function(fitter, d, covariates, at, time_limit) {
  step <- run_step(function() fitter(d, covariates, at), time_limit)
  list(result = step$value, time = step$seconds, error = step$error,
       warnings = paste(step$warnings, collapse = " | "))
}
