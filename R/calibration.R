# Exact mean balance: after the trees, each reweighted group's weights are
# moved as little as possible in the Kullback-Leibler sense, starting from the
# tree weights b, so that its weighted covariate means equal the target's:
#   w_i = b_i exp(lambda' z_i), z_i = (x_i - target) / scale.
# lambda minimises the convex dual log sum_i b_i exp(lambda' z_i), whose
# gradient is the weighted mean of z: zero exactly at balance.

# Target means of each reweighted group, by estimand. `base` (resampling
# weights of the rows, as in a Bayesian bootstrap) weights the sample means.
calibration_target <- function(estimand, design, group, w, base = NULL) {
  treated <- group == 1L
  if (!is.null(base)) {
    return(switch(estimand,
      ATT = weighted_column_means(design, base, treated),
      ATC = weighted_column_means(design, base, !treated),
      ATE = weighted_column_means(design, base, rep(TRUE, length(base))),
      ATG = calibration_target(estimand, design, group, w)
    ))
  }
  switch(estimand,
    ATT = colMeans(design[treated, , drop = FALSE]),
    ATC = colMeans(design[!treated, , drop = FALSE]),
    ATE = colMeans(design),
    # The geometric-mean population has no sample of its own: meet halfway
    # between the two tree-weighted groups.
    ATG = (weighted_column_means(design, w, treated) +
             weighted_column_means(design, w, !treated)) / 2
  )
}

# Learns one calibration per reweighted group. Returns NULL for a group whose
# targets cannot be reached (outside the hull of its rows), with a warning.
# Many draws of one posterior calibrate the same design: `frame` (from
# calibration_frame()) saves recomputing its column summaries, and `start`, a
# previous calibration, starts the Newton iterations from its multipliers.
learn_calibration <- function(estimand, design, group, w, base = NULL,
                              frame = calibration_frame(design), start = NULL) {
  target <- calibration_target(estimand, design, group, w, base)
  scale <- frame$scale
  groups <- lapply(reweighted_groups(estimand), function(g) {
    rows <- group == g
    z <- standardise(design[rows, , drop = FALSE], target, scale)
    solution <- solve_balance_dual(z, w[rows], start = start_multipliers(start, g))
    if (is.null(solution)) {
      warning(sprintf(paste0("exact balance is out of reach for the %s: the target means lie ",
                             "outside what reweighting them can give; their tree weights are kept"),
                      if (g == 1L) "treated" else "controls"), call. = FALSE)
      return(NULL)
    }
    list(group = g, columns = solution$columns, lambda = solution$lambda, normaliser = 1)
  })
  groups <- Filter(Negate(is.null), groups)
  if (!length(groups)) return(NULL)
  calibration <- list(target = target, scale = scale, lower = frame$lower,
                      upper = frame$upper, groups = groups)
  # Each group's tilted weights are scaled back to mean 1 on the fit data.
  tilted <- apply_calibration(calibration, w, group, design)
  for (k in seq_along(calibration$groups)) {
    rows <- group == calibration$groups[[k]]$group
    calibration$groups[[k]]$normaliser <- mean(tilted[rows])
  }
  calibration
}

# learn_calibration() for one of many draws: instead of a warning per draw,
# each unreachable group calls `on_unreachable()`, so the caller can warn once.
learn_calibration_counted <- function(..., on_unreachable) {
  withCallingHandlers(learn_calibration(...), warning = function(w) {
    on_unreachable()
    invokeRestart("muffleWarning")
  })
}

# The column summaries a calibration keeps: the scale of each column (its
# standard deviation, 1 where that is 0) and its range.
calibration_frame <- function(design) {
  scale <- apply(design, 2, stats::sd)
  scale[!is.finite(scale) | scale == 0] <- 1
  list(scale = scale, lower = apply(design, 2, min), upper = apply(design, 2, max))
}

# The multipliers a previous calibration found for group `g`, with their columns.
start_multipliers <- function(start, g) {
  for (previous in start$groups) {
    if (previous$group == g) return(previous[c("columns", "lambda")])
  }
  NULL
}

# Applies a learned calibration to weights `w` of rows with design `design`.
# New values beyond the fit data's range are clamped to it, as the trees see
# them, so that the exponential tilt never extrapolates.
apply_calibration <- function(calibration, w, group, design) {
  for (g in calibration$groups) {
    rows <- which(group == g$group)
    # lambda' z = sum_j x_j lambda_j / scale_j - sum_j target_j lambda_j / scale_j,
    # column by column: no temporary the size of the whole design.
    slope <- g$lambda / calibration$scale[g$columns]
    eta <- rep(-sum(calibration$target[g$columns] * slope), length(rows))
    for (k in seq_along(g$columns)) {
      j <- g$columns[[k]]
      eta <- eta + clamp(design[rows, j], calibration$lower[[j]], calibration$upper[[j]]) * slope[[k]]
    }
    w[rows] <- w[rows] * exp(eta) / g$normaliser
  }
  w
}

# x limited to [lower, upper]; the common case of nothing outside costs two
# scans instead of two new vectors.
clamp <- function(x, lower, upper) {
  if (length(x) && (min(x) < lower || max(x) > upper)) x <- pmin(pmax(x, lower), upper)
  x
}

# (x - centre) / scale, column by column.
standardise <- function(x, centre, scale) {
  (x - rep(centre, each = nrow(x))) / rep(scale, each = nrow(x))
}

# Damped Newton on the dual. Columns that are constant or collinear within the
# group are left out when already balanced (they need no multiplier); when one
# of them is not, balance is out of reach and NULL is returned. So it is when
# the multipliers diverge (beyond `max_lambda` per standard deviation), which
# is how a target outside the group's hull shows in the iterations.
solve_balance_dual <- function(z, b, tolerance = 1e-10, max_iterations = 200L, max_lambda = 30,
                               start = NULL) {
  centred <- standardise(z, colSums(z * b) / sum(b), rep(1, ncol(z)))
  qr <- qr(centred * sqrt(b), tol = 1e-9)
  columns <- sort(qr$pivot[seq_len(qr$rank)])
  if (!length(columns)) {
    balanced <- max(abs(colSums(z * b) / sum(b))) < 1e-7
    return(if (balanced) list(columns = integer(0), lambda = numeric(0)) else NULL)
  }
  zc <- z[, columns, drop = FALSE]
  lambda <- numeric(length(columns))
  if (!is.null(start) && identical(start$columns, columns)) lambda <- start$lambda
  # Near the optimum the dual changes by less than its rounding, so a step is
  # also taken when it makes the gradient (the imbalance itself) smaller.
  gradient_shrinks <- function(candidate, gradient) {
    max(abs(colSums(zc * candidate$p) / sum(candidate$p))) < 0.5 * max(abs(gradient))
  }
  dual <- function(lambda) {
    eta <- drop(zc %*% lambda)
    shift <- max(eta)
    list(value = log(sum(b * exp(eta - shift))) + shift, p = b * exp(eta - shift))
  }
  current <- dual(lambda)
  for (iteration in seq_len(max_iterations)) {
    p <- current$p / sum(current$p)
    gradient <- colSums(zc * p)
    if (max(abs(gradient)) < tolerance) break
    hessian <- crossprod(zc * sqrt(p)) - tcrossprod(gradient)
    step <- tryCatch(solve(hessian, -gradient), error = function(e) NULL)
    if (is.null(step)) return(NULL)
    size <- 1
    repeat {
      candidate <- dual(lambda + size * step)
      if (is.finite(candidate$value) &&
          (candidate$value <= current$value + 1e-4 * size * sum(gradient * step) ||
             gradient_shrinks(candidate, gradient))) break
      size <- size / 2
      if (size < 1e-6) break
    }
    # No step helps any more: that is as close as doubles get, so stop there
    # and let the balance check below judge the result.
    if (size < 1e-6) break
    lambda <- lambda + size * step
    if (max(abs(lambda)) > max_lambda) return(NULL)
    current <- candidate
  }
  p <- current$p / sum(current$p)
  # Columns left out must already be balanced, else the target is unreachable.
  if (max(abs(colSums(z * p))) > 1e-7) return(NULL)
  list(columns = columns, lambda = lambda)
}
