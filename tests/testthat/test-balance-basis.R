# Exact balance beyond the means: squares of the standardized columns
# (moments = 2) and their pairwise products (interactions = TRUE).

# Largest weighted difference, treated minus control, of each basis column.
basis_gap <- function(fit, terms = KELVO:::learn_basis_terms(fit$design, 2L, TRUE)) {
  B <- KELVO:::balance_basis(terms, fit$design)
  w <- weights(fit)
  treated <- fit$group == 1L
  gap <- colSums(B[treated, , drop = FALSE] * w[treated]) / sum(w[treated]) -
    colSums(B[!treated, , drop = FALSE] * w[!treated]) / sum(w[!treated])
  stats::setNames(abs(gap), colnames(B))
}

test_that("the basis is the design unless asked for more", {
  fit <- quick_fit(moments = 1)
  expect_null(fit$basis_terms)
  expect_identical(KELVO:::balance_basis(NULL, fit$design), fit$design)
})

test_that("moments = 2 balances the squares, interactions the products too", {
  frame <- simulate_frame(800, seed = 21)
  cases <- list(
    list(args = list(moments = 2), balanced = c("x1^2", "x2^2")),
    list(args = list(moments = 2, interactions = TRUE),
         balanced = c("x1^2", "x2^2", "x1*x2", "x1*colour_red", "colour_blue*flag_TRUE"))
  )
  for (case in cases) {
    fit <- do.call(quick_fit, c(list(frame), case$args))
    gap <- basis_gap(fit)
    expect_lt(max(gap[case$balanced]), 1e-6)
    expect_lt(max(gap[colnames(fit$design)]), 1e-6)
    # New rows get the same basis: a fit row keeps its weight.
    expect_identical(predict(fit, frame), weights(fit))
  }
  plain <- quick_fit(frame, moments = 1)
  expect_gt(basis_gap(plain)[["x1^2"]], 1e-3)
})

test_that("products of two levels of one factor are left out", {
  fit <- quick_fit(moments = 1, interactions = TRUE)
  names <- fit$basis_terms$names
  expect_false(any(grepl("colour_.*\\*colour_", names)))
  expect_true("x1*x2" %in% names)
  expect_false(any(grepl("\\^2", names)))
})

test_that("a Bayesian fit balances its draws on the wider basis", {
  for (penalty in c(0, 100)) {
    fit <- quick_bayes(moments = 2, balance_penalty = penalty)
    expect_identical(predict(fit, simulate_frame(400), type = "draws"),
                     predict(fit, type = "draws"))
    expect_length(fit$basis_terms$squares, 2L)
  }
})

test_that("moments must be 1 or 2", {
  expect_error(quick_fit(moments = 3), "`moments` must be 1 or 2, not 3")
  expect_error(quick_fit(interactions = NA), "`interactions` must be TRUE or FALSE")
})

test_that("a balance penalty gives up balance of the squares and products, not of the means", {
  frame <- simulate_frame(600, seed = 5)
  fits <- lapply(c(0, 100, 1e4), function(penalty) {
    quick_fit(frame, moments = 2, interactions = TRUE, balance_penalty = penalty)
  })
  extra <- fits[[1L]]$basis_terms$names
  gaps <- lapply(fits, basis_gap)
  for (k in seq_along(fits)) {
    expect_lt(max(gaps[[k]][colnames(fits[[k]]$design)]), 1e-6)
    expect_identical(predict(fits[[k]], frame), weights(fits[[k]]))
  }
  # Each larger penalty keeps more effective sample size and leaves more of
  # the wider basis unbalanced.
  ess <- vapply(fits, function(fit) fit$ess[["control"]], 1)
  expect_true(all(diff(ess) > 0))
  expect_lt(max(gaps[[1L]][extra]), 1e-6)
  expect_gt(max(gaps[[3L]][extra]), max(gaps[[2L]][extra]))
  expect_gt(max(gaps[[2L]][extra]), 1e-4)
})

test_that("the penalty leaves a fit on the means alone as it was", {
  frame <- simulate_frame(400, seed = 6)
  expect_identical(weights(quick_fit(frame, moments = 1, balance_penalty = 50)),
                   weights(quick_fit(frame, moments = 1)))
  expect_error(quick_fit(balance_penalty = -1), "`balance_penalty` must be a number in \\[0, Inf\\)")
})

test_that("by default the squares are held as tightly as half the tree weights' effective size allows", {
  # LaLonde: balancing age^2 exactly leaves the controls about 22 effective
  # rows; the default gives the squares up as far as it needs to keep 40 or
  # more, with every mean still exact.
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  fit <- withr_seed(2026, suppressWarnings(kelvo(formula, data = lalonde)))
  exact <- withr_seed(2026, suppressWarnings(kelvo(formula, data = lalonde, balance_penalty = 0)))
  expect_gt(fit$ess[["control"]], 40)
  expect_lt(exact$ess[["control"]], 30)
  expect_lt(max(fit_smd(fit)), 1e-6)
  penalty <- fit$weight_model$calibration$groups[[1L]]$penalty
  expect_true(penalty > 0 && is.finite(penalty))
  # Here each step of the penalty trades balance for effective size.
  path <- KELVO:::balance_tradeoff(fit)
  expect_true(all(diff(path$ess) > 0))
  expect_true(all(diff(path$max_difference) > 0))
  expect_identical(path$penalty[path$chosen], penalty)
  # Where the squares cost little they stay exact.
  frame <- simulate_frame(600, seed = 5)
  cheap <- quick_fit(frame)
  expect_identical(cheap$weight_model$calibration$groups[[1L]]$penalty, 0)
  expect_lt(max(basis_gap(cheap, cheap$basis_terms)), 1e-6)
  expect_error(quick_fit(balance_penalty = "tight"), "`balance_penalty` must be \"auto\" or a number")
})

test_that("a balance step that takes most of a group's effective size says so and names the terms", {
  separated <- withr_seed(4, {
    x <- rnorm(600)
    z <- rnorm(600)
    data.frame(x = x, z = z, treat = rbinom(600, 1, plogis(-1 + 2.5 * x)))
  })
  expect_warning(withr_seed(5, kelvo(treat ~ x + z, separated, n_trees = 40)),
                 "leaves the controls an effective sample size of .* the terms that cost most: x")
  # LaLonde on the means alone keeps 57 of the trees' 80: no warning.
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  expect_no_warning(withr_seed(2026, kelvo(formula, data = lalonde, moments = 1)))
})

test_that("keep_ess sets the share of effective size that the squares may cost", {
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  ess <- vapply(c(0.3, 0.5, 0.7), function(keep) {
    fit <- withr_seed(2026, suppressWarnings(kelvo(formula, data = lalonde, keep_ess = keep)))
    expect_lt(max(fit_smd(fit)), 1e-6)
    fit$ess[["control"]]
  }, 1)
  expect_true(all(diff(ess) > 0))
  expect_error(quick_fit(keep_ess = 0), "`keep_ess` must be a number in \\(0, 1\\]")
})

test_that("the fit's split basis balances exactly as the full basis does", {
  fit <- quick_fit(moments = 2, interactions = TRUE)
  terms <- fit$basis_terms
  full <- KELVO:::balance_basis(terms, fit$design)
  split <- KELVO:::split_basis(terms, fit$design)
  expect_identical(cbind(split$design, split$extra), full)
  extra <- KELVO:::basis_extra(terms)
  for (penalty in list(0, 10, "auto")) {
    learn <- function(basis) {
      KELVO:::balancing_weights(fit$multiplier, fit$group, fit$estimand, basis, TRUE,
                                extra = extra, penalty = penalty)
    }
    expect_identical(learn(split), learn(full))
  }
  rows <- which(fit$group == 0L)
  b <- rep(1, length(rows))
  expect_identical(KELVO:::movable_columns(KELVO:::standardized_group(split, rows), b),
                   KELVO:::movable_columns(KELVO:::standardized_group(full, rows), b))
  bad <- list(x = list(fit$design, full[-1L, ]), rows = NULL, columns = NULL, centre = NULL,
              scale = NULL)
  expect_error(KELVO:::native_movable_columns(bad, rep(1, nrow(full))), "one row count")
  bad$x <- list(fit$design)
  expect_error(KELVO:::native_movable_columns(bad, rep(1, nrow(full))), "list\\(design, extra\\)")
})
