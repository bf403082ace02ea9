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
                 "leaves the controls an effective sample size of .* the terms that cost most: x",
                 class = "kelvo_balance_cost")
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

# The fit reads its squares and products from the design and their terms
# (split_basis()); whatever the balance step learns from them must be what
# the basis matrix gives, to the bit. In the fixture a binary column sits
# between two continuous ones (the squares skip it) and a factor's levels
# are never multiplied together (the pairs skip them), so a term read from
# the wrong design columns shows.
test_that("the split basis balances as the basis matrix does, to the bit", {
  frame <- simulate_frame(600, seed = 31)
  fit <- withr_seed(2, kelvo(treat ~ x1 + flag + x2 + colour, data = frame, n_trees = 40))
  design <- fit$design
  group <- fit$group
  s <- withr_seed(32, stats::runif(length(group), 0.5, 2))
  # The treated beyond every control: balance out of reach.
  far <- design
  far[group == 1L, "x2"] <- far[group == 1L, "x2"] + 50
  cases <- list(
    squares_exact = list(estimand = "ATT", moments = 2L, interactions = FALSE, penalty = 0),
    squares_penalised = list(estimand = "ATC", moments = 2L, interactions = FALSE, penalty = 10),
    products_auto = list(estimand = "ATE", moments = 2L, interactions = TRUE, penalty = "auto"),
    products_only = list(estimand = "ATT", moments = 1L, interactions = TRUE, penalty = 0),
    weighted_products = list(estimand = "ATG", moments = 2L, interactions = TRUE, penalty = 10,
                             s = s),
    weighted_overlap = list(estimand = "ATO", moments = 2L, interactions = FALSE, penalty = 0,
                            s = s),
    unreachable = list(estimand = "ATT", moments = 2L, interactions = TRUE, penalty = 0,
                       design = far),
    unreachable_auto = list(estimand = "ATE", moments = 2L, interactions = FALSE,
                            penalty = "auto", design = far)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- if (is.null(case$design)) design else case$design
    terms <- KELVO:::learn_basis_terms(x, case$moments, case$interactions)
    expect_identical(unname(terms$squares), if (case$moments == 2L) c(1L, 3L) else integer(0))
    full <- KELVO:::balance_basis(terms, x)
    split <- KELVO:::split_basis(terms, x)
    balance <- function(basis) {
      missed <- list()
      balanced <- KELVO:::balancing_weights(
        fit$multiplier, group, case$estimand, basis, TRUE, extra = KELVO:::basis_extra(terms),
        penalty = case$penalty, s = case$s,
        on_unreachable = function(g, gap) missed[[length(missed) + 1L]] <<- list(g, gap))
      c(balanced, missed = list(missed))
    }
    from_split <- balance(split)
    expect_identical(from_split, balance(full), label = name)
    expect_identical(length(from_split$missed) > 0L, !is.null(case$design), label = name)
    controls <- which(group == 0L)
    expect_identical(KELVO:::native_column_summaries(split),
                     KELVO:::native_column_summaries(full), label = name)
    expect_identical(KELVO:::native_column_means(split, controls),
                     KELVO:::native_column_means(full, controls), label = name)
    expect_identical(KELVO:::weighted_column_means(split, s, group == 1L),
                     KELVO:::weighted_column_means(full, s, group == 1L), label = name)
    # The rank test on some of a group's columns, standardized.
    frame_scale <- KELVO:::calibration_frame(full)$scale
    some <- c(1L, 3L, ncol(full))
    rank_of <- function(basis) {
      z <- KELVO:::standardized_group(basis, controls, colMeans(full), frame_scale)
      KELVO:::movable_columns(KELVO:::group_columns(z, some), s[controls])
    }
    expect_identical(rank_of(split), rank_of(full), label = name)
  }
})

test_that("a malformed split basis is an error, not a crash", {
  fit <- quick_fit(moments = 2, interactions = TRUE)
  split <- KELVO:::split_basis(fit$basis_terms, fit$design)
  n <- nrow(fit$design)
  group <- function(x) list(x = x, rows = NULL, columns = NULL, centre = NULL, scale = NULL)
  rank_of <- function(x) KELVO:::native_movable_columns(group(x), rep(1, n))
  outside <- split
  outside$products$second[2] <- ncol(fit$design) + 1L
  unnamed <- split
  unnamed$products$names <- "x1^2"
  integer_design <- split
  integer_design$design <- fit$design > 0
  cases <- list(
    list(function() rank_of(unclass(split)[1L]), "list\\(design, terms\\)"),
    list(function() rank_of(outside), "must name columns of the design"),
    list(function() rank_of(integer_design), "double design matrix"),
    list(function() KELVO:::native_column_summaries(unnamed), "one name per term"),
    list(function() KELVO:::native_weighted_column_means(split, rep(1, n - 1L), 1:3), "length"),
    list(function() KELVO:::native_column_means(split, c(1L, n + 1L)), "rows")
  )
  for (k in seq_along(cases)) {
    expect_error(cases[[k]][[1]](), cases[[k]][[2]], label = paste("case", k))
  }
})
