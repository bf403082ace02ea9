# The named calls of the fit routine, and the compiled helpers that scale
# covariates, evaluate unscaled rows and tilt weights, each against the plain
# R computation it replaces.

test_that("native_boost() and native_sample() are the positional fit routine", {
  s <- simulate_groups(300, 3, seed = 4)
  train <- rep(c(TRUE, TRUE, TRUE, FALSE), length.out = 300)
  boost <- KELVO:::native_boost(s$X, s$g, n_trees = 6L, depth = 2L, learning_rate = 0.3,
                                split_props = c(0.25, 0.5, 0.75), train = train,
                                min_node_size = 5, squared_loss = TRUE)
  positional <- KELVO:::native_run_adaboost(
    s$X, s$g, 6L, 2L, 0.3, c(0.25, 0.5, 0.75), as.integer(train), 5, 0, TRUE, 0L, 0L, 1L,
    c(0.4, 0.4, 0.2), 1, 1, 1, 0.95, 2, FALSE, TRUE, matrix(0L, 0, 0))
  expect_identical(boost, positional)

  sampled <- withr_seed(5, KELVO:::native_sample(
    s$X, s$g, n_trees = 4L, burnin = 3L, draws = 5L, thin = 2L, prob_moves = c(0.3, 0.3, 0.4),
    lambda_scale = 2, omega_a = 1.5, omega_b = 0.5, prior_alpha = 0.9, prior_beta = 1.5))
  positional <- withr_seed(5, KELVO:::native_run_adaboost(
    s$X, s$g, 4L, 0L, 0.05, (1:9) / 10, rep(1L, 300), 10, 0, FALSE, 3L, 5L, 2L,
    c(0.3, 0.3, 0.4), 2, 1.5, 0.5, 0.9, 1.5, TRUE, TRUE, matrix(0L, 0, 0)))
  expect_identical(sampled, positional)
})

# findInterval() with the values, as the classes were looked up in R.
reference_classes <- function(X, starts, values) {
  X <- as.matrix(as.data.frame(X))
  out <- vapply(seq_len(ncol(X)), function(j) {
    values[[j]][findInterval(X[, j], c(-Inf, starts[[j]]))]
  }, numeric(nrow(X)))
  matrix(out, nrow(X))
}

test_that("classes are looked up as findInterval() finds them, ties and edges included", {
  set.seed(6)
  starts <- list(sort(stats::runif(47)), c(0.25, 0.5), numeric(0), 0.5)
  values <- lapply(starts, function(s) sort(stats::runif(length(s) + 1L)))
  n <- 1003  # not a multiple of the block of eight
  X <- cbind(stats::runif(n, -0.2, 1.2), sample(c(0, 0.25, 0.5, 0.75, 1), n, replace = TRUE),
             stats::runif(n), rep(c(0.5, 0.4999999, -0.0), length.out = n))
  X[1:4, 1] <- c(starts[[1]][1], starts[[1]][47], -Inf, Inf)
  expected <- reference_classes(X, starts, values)
  expect_identical(KELVO:::native_scale_by_classes(X, starts, values), expected)
  columns <- as.data.frame(X)
  expect_identical(KELVO:::native_scale_by_classes(columns, starts, values), expected)
  columns[[2]] <- as.integer(round(columns[[2]]))
  expect_identical(KELVO:::native_scale_by_classes(columns, starts, values)[, 2],
                   reference_classes(columns, starts, values)[, 2])
})

test_that("the fit's rank scaling is the empirical CDF, ties sharing their last position", {
  set.seed(7)
  X <- cbind(stats::rnorm(500), sample(1:7, 500, replace = TRUE), rep(3, 500),
             c(-0, 0, stats::runif(498)))
  ranked <- KELVO:::native_rank_scaling(X)
  for (j in seq_len(ncol(X))) {
    F <- stats::ecdf(X[, j])
    expect_identical(ranked$scaled[, j], F(X[, j]))
    expect_identical(ranked$columns[[j]]$values, sort(unique(X[, j])))
    expect_identical(ranked$columns[[j]]$cdf, F(sort(unique(X[, j]))))
  }
})

test_that("a fit's classes found from its rows are those of the full empirical CDF", {
  frame <- simulate_frame(600, seed = 11)
  frame$x2 <- round(frame$x2, 1)  # many ties
  frame$x1[1:2] <- c(-0, 0)
  fit <- withr_seed(12, kelvo(frame_formula, data = frame, n_trees = 60, depth = 4,
                              learning_rate = 0.3, min_node_size = 3))
  full <- KELVO:::learn_scaling(fit$design, "rank")
  expect_identical(fit$classes, cut_classes(full$scaling, fit$trees))
  expect_identical(KELVO:::classes_of_fit(fit$design, full$scaled, fit$trees), fit$classes)
})

test_that("evaluating unscaled rows by classes equals scaling first", {
  fit <- quick_fit(n_trees = 80, depth = 4)
  new <- simulate_frame(777, seed = 8)
  design <- KELVO:::design_matrix(fit$layout, new)
  starts <- lapply(fit$classes, `[[`, "starts")
  values <- lapply(fit$classes, `[[`, "scaled")
  # Values on every class start, beyond the fitted range and not numbers.
  edges <- design
  x1 <- starts[[1L]]
  edges[seq_along(x1), 1L] <- x1
  edges[length(x1) + 1:4, 1L] <- c(-Inf, Inf, NaN, -0)
  edges[1:3, 2L] <- c(min(starts[[2L]]) - 1, max(starts[[2L]]) + 1, NA)
  # Classes whose values are out of order are scaled row by row, as are
  # cuts that every class lies below.
  shuffled <- values
  shuffled[[1L]] <- rev(shuffled[[1L]])
  low <- values
  low[[2L]] <- low[[2L]] * 1e-9
  cases <- list(
    list(design = design, values = values),
    list(design = edges, values = values),
    list(design = as.data.frame(round(edges * 10)), values = values),
    list(design = edges, values = shuffled),
    list(design = edges, values = low)
  )
  for (case in cases) {
    scaled <- KELVO:::native_scale_by_classes(case$design, starts, case$values)
    expect_identical(
      KELVO:::native_evaluate_boosting_by_classes(fit$trees, case$design, starts, case$values),
      KELVO:::tree_multipliers(fit$trees, scaled))
  }
})

test_that("estimand weights are the formulas written out in R", {
  set.seed(10)
  m <- exp(stats::rnorm(50))
  group <- rep(0:1, 25)
  treated <- group == 1L
  k <- 1.7
  p1 <- 0.3
  q <- m^2 / k
  formulas <- list(
    ATT = ifelse(treated, 1, 1 / m^2), ATC = ifelse(treated, m^2, 1),
    ATE = ifelse(treated, p1 + (1 - p1) * q, (1 - p1) + p1 / q),
    ATG = ifelse(treated, m, 1 / m))
  for (estimand in names(formulas)) {
    expected <- formulas[[estimand]] / ifelse(treated, 2.5, 0.8)
    expect_identical(KELVO:::native_estimand_weights(m, group, estimand, k, p1, 0.8, 2.5),
                     expected)
  }
})

test_that("the tilt multiplies rows by exp of the clamped linear predictor", {
  set.seed(9)
  X <- matrix(stats::rnorm(60), 20, 3)
  w <- stats::runif(20)
  rows <- c(2L, 5L, 20L)
  columns <- c(3L, 1L)
  lower <- c(-0.5, -1)
  upper <- c(0.5, 1)
  slope <- c(0.7, -1.3)
  eta <- rep(0.25, length(rows))
  for (k in seq_along(columns)) {
    eta <- eta + pmin(pmax(X[rows, columns[k]], lower[k]), upper[k]) * slope[k]
  }
  expected <- w
  expected[rows] <- w[rows] * exp(eta) / 1.1
  expect_identical(KELVO:::native_tilt_weights(w, X, rows, columns, lower, upper, slope, 0.25, 1.1),
                   expected)
  expect_identical(KELVO:::native_tilt_weights(w, as.data.frame(X), rows, columns, lower, upper,
                                               slope, 0.25, 1.1), expected)
})

test_that("the tilt computes the squares and products of the basis from the design", {
  set.seed(11)
  X <- cbind(stats::rnorm(40), stats::runif(40), rep(0:1, 20))
  colnames(X) <- c("a", "b", "c")
  terms <- KELVO:::learn_basis_terms(X, 2L, TRUE)
  new <- rbind(X, c(10, -3, 1), c(NaN, 0.5, 0))  # beyond the range, not a number
  basis <- KELVO:::balance_basis(terms, new)
  w <- stats::runif(nrow(new))
  rows <- c(1L, 7L, 41L, 42L)
  columns <- c(2L, 4L, 5L, 7L, 8L)
  lower <- c(-1, 0, 0, -2, -1)
  upper <- c(1, 2, 3, 2, 1)
  slope <- c(0.4, -0.2, 0.3, 0.1, -0.5)
  expect_identical(
    KELVO:::native_tilt_weights(w, new, rows, columns, lower, upper, slope, 0.1, 1.2,
                                KELVO:::product_terms(terms)),
    KELVO:::native_tilt_weights(w, basis, rows, columns, lower, upper, slope, 0.1, 1.2))
  bad <- KELVO:::product_terms(terms)
  bad$first[1] <- 4L
  expect_error(KELVO:::native_tilt_weights(w, new, rows, columns, lower, upper, slope, 0, 1, bad),
               "basis terms must name columns of the design")
  bad <- KELVO:::product_terms(terms)
  bad$scale <- 1
  expect_error(KELVO:::native_tilt_weights(w, new, rows, columns, lower, upper, slope, 0, 1, bad),
               "one `scale` per design column")
})

test_that("the helpers refuse malformed input with an R error", {
  X <- matrix(stats::runif(10), 5, 2)
  cases <- list(
    list(quote(KELVO:::native_scale_by_classes(X, list(0.5), list(c(0, 1)))), "every column"),
    list(quote(KELVO:::native_scale_by_classes(X, list(0.5, 0.5), list(c(0, 1), 1))), "one more"),
    list(quote(KELVO:::native_scale_by_classes(X, list(c(0.6, 0.5), 0.5), list(1:3 + 0, c(0, 1)))),
         "increasing"),
    list(quote(KELVO:::native_scale_by_classes(list(1:3, 1:2), list(0.5, 0.5),
                                               list(c(0, 1), c(0, 1)))), "same length"),
    list(quote(KELVO:::native_scale_by_classes("a", list(), list())), "numeric"),
    list(quote(KELVO:::native_rank_scaling(1:3)), "double matrix"),
    list(quote(KELVO:::native_rank_scaling(matrix(c(1, NA), 2))), "missing"),
    list(quote(KELVO:::native_tilt_weights(rep(1, 5), X, 6L, 1L, 0, 1, 1, 0, 1)),
         "rows of the design"),
    list(quote(KELVO:::native_tilt_weights(rep(1, 5), X, 1L, 3L, 0, 1, 1, 0, 1)),
         "columns of the design"),
    list(quote(KELVO:::native_tilt_weights(rep(1, 5), X, 1L, 1L, 0, 1, c(1, 2), 0, 1)),
         "one slope"),
    list(quote(KELVO:::native_tilt_weights(rep(1, 4), X, 1L, 1L, 0, 1, 1, 0, 1)),
         "one weight per row"),
    list(quote(KELVO:::native_estimand_weights(1:3 + 0, 0:1, "ATT", 1, 0.5, 1, 1)),
         "one value per multiplier"),
    list(quote(KELVO:::native_estimand_weights(1, 1L, "ATX", 1, 0.5, 1, 1)), "estimand must")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("overlap weights are 1 - e for the treated and e for the controls", {
  set.seed(13)
  m <- exp(stats::rnorm(40))
  group <- rep(0:1, 20)
  k <- 1.3
  p1 <- 0.4
  e <- p1 / (p1 + (1 - p1) * m^2 / k)
  expect_equal(KELVO:::native_estimand_weights(m, group, "ATO", k, p1, 1, 1),
               ifelse(group == 1L, 1 - e, e), tolerance = 1e-14)
})

test_that("group variances are var() of the rows, and column facts one pass of R's tests", {
  x <- cbind(wide = withr_seed(31, stats::rnorm(500, 3e8, 1e3)), constant = 2.5,
             binary = rep(c(0, 1, 1, 0), 125), tiny = withr_seed(32, stats::runif(500)) * 1e-12,
             signed = withr_seed(33, stats::rnorm(500)) * c(-1, 1))
  for (rows in list(seq_len(500), which(x[, "binary"] == 1), c(2L, 9L), 5L, integer(0))) {
    expect_identical(KELVO:::native_column_variances(x, rows),
                     unname(apply(x[rows, , drop = FALSE], 2L, stats::var)),
                     label = paste(length(rows), "rows"))
  }
  facts <- KELVO:::native_describe_columns(x)
  expect_identical(facts$binary, unname(apply(x, 2L, function(v) all(v == 0 | v == 1))))
  expect_identical(facts$largest, unname(apply(abs(x), 2L, max)))
  expect_error(KELVO:::native_column_variances(x, 501L), "between 1 and 500")
  expect_error(KELVO:::native_describe_columns(letters), "numeric matrix")
})
