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
  expect_error(quick_fit(interactions = NA), "`interactions` must be \"auto\", TRUE or FALSE")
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

# A fit's reweighted group, its basis and tree weights, as the balance step
# saw them; `smd` turns a column's tilted mean into the SMD summary() shows.
balance_problem <- function(fit, g = 1L) {
  K <- asNamespace("KELVO")
  basis <- K$split_basis(fit$basis_terms, fit$design)
  b <- K$tree_weights(fit$weight_model, fit$multiplier, fit$group)
  target <- K$calibration_target(fit$estimand, basis, fit$group, b)
  calibration <- fit$weight_model$calibration
  group <- calibration$groups[[g]]
  rows <- fit$group == group$group
  list(z = K$standardized_group(basis, which(rows), target, calibration$scale), b = b[rows],
       group = group, names = c(colnames(fit$design), fit$basis_terms$names),
       smd = K$term_smd_scale(basis, fit$group, fit$estimand, calibration$scale))
}

# Each basis column's |SMD| under the tree weights alone (exact means assumed,
# as the conversion to summary()'s SMD does).
tree_smd <- function(problem) {
  means <- KELVO:::tilt_of(problem$z, problem$b, KELVO:::no_tilt)$means
  stats::setNames(abs(means * problem$smd), problem$names)
}

# Each basis column's |SMD| under a group's calibration.
calibrated_smd <- function(problem) {
  means <- KELVO:::tilt_of(problem$z, problem$b, problem$group)$means
  stats::setNames(abs(means * problem$smd), problem$names)
}

test_that("one tolerance holds every square and product, spent only where they are out of balance", {
  # Only x1 * x2 drives treatment: the rule holds it at the tolerance the
  # budget allows, and gives no multiplier to the terms already within it.
  d <- withr_seed(11, {
    d <- data.frame(x1 = rnorm(800), x2 = rnorm(800), x3 = rnorm(800))
    transform(d, treat = rbinom(800, 1, plogis(-0.3 + 0.9 * x1 * x2)))
  })
  fit <- withr_seed(3, kelvo(treat ~ x1 + x2 + x3, d, n_trees = 5, keep_ess = 0.9))
  problem <- balance_problem(fit)
  held <- is.finite(problem$group$delta)
  names(held) <- problem$names
  # The other squares and products are held only where the tolerance would
  # have let them drift beyond where the trees left them.
  expect_true(all(held[c("x1", "x2", "x3", "x1*x2")]))
  tolerance <- problem$group$tolerance
  smd <- calibrated_smd(problem)
  trees <- tree_smd(problem)
  expect_equal(smd[["x1*x2"]], tolerance, tolerance = 0.02)
  expect_lt(max(smd[c("x1", "x2", "x3")]), 1e-8)
  expect_lt(max(smd[!held]), tolerance)
  expect_lte(max(smd - pmax(trees, KELVO:::negligible_gap)), 1e-3)
  before <- summary(fit, beyond = TRUE)$beyond
  expect_gt(abs(before["x1 * x2", "smd_before"]), 0.5)
  # With the default budget the tolerance is tighter, and no term exceeds it.
  tight <- withr_seed(3, kelvo(treat ~ x1 + x2 + x3, d, n_trees = 5))
  problem <- balance_problem(tight)
  expect_lt(problem$group$tolerance, tolerance)
  expect_lte(max(calibrated_smd(problem)), problem$group$tolerance * 1.02)
})

test_that("the balance step keeps its share of the tree weights' effective size", {
  # LaLonde: balancing every square and product exactly leaves the controls
  # some 20 effective rows; the default keeps half of the trees' size.
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  exact <- withr_seed(2026, suppressWarnings(kelvo(formula, data = lalonde, balance_penalty = 0)))
  expect_lt(exact$ess[["control"]], 30)
  cases <- expand.grid(seed = 1:2, estimand = c("ATT", "ATE"), keep = c(0.5, 0.8),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    frame <- simulate_frame(400, shift = c(0.9, -0.6), seed = case$seed)
    fit <- suppressWarnings(quick_fit(frame, estimand = case$estimand, keep_ess = case$keep))
    for (g in seq_along(fit$weight_model$calibration$groups)) {
      problem <- balance_problem(fit, g)
      label <- paste(case$seed, case$estimand, case$keep, g)
      kept <- KELVO:::tilted_size(problem$z, problem$b, problem$group) /
        KELVO:::kish_size(problem$b)
      # Where even the means cost more, they are all that is balanced; the
      # budget gives way only where a term would otherwise end further out
      # than the tree weights left it.
      if (is.finite(problem$group$tolerance)) {
        ceiling <- vapply(KELVO:::tree_term_gaps(problem$z, problem$b, NULL),
                          function(v) min(abs(v)), 1)
        at_ceiling <- calibrated_smd(problem) >=
          0.9 * pmax(ceiling * problem$smd, KELVO:::negligible_gap)
        # (Where both groups are reweighted, their difference sets the ceilings.)
        if (kept < case$keep - 1e-8 && case$estimand == "ATT") {
          expect_true(any(at_ceiling[-(1:ncol(fit$design))]), label = label)
        }
      } else {
        expect_true(all(is.infinite(problem$group$delta[-(1:ncol(fit$design))])), label = label)
      }
      expect_lt(max(calibrated_smd(problem)[colnames(fit$design)]), 1e-6, label = label)
    }
  }
  expect_error(quick_fit(balance_penalty = "tight"), "`balance_penalty` must be \"auto\" or a number")
})

test_that("along the trade-off path more effective size never buys tighter balance", {
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  fits <- list(
    # Exact balance of LaLonde's squares and products is out of reach.
    lalonde = withr_seed(2026, suppressWarnings(kelvo(formula, data = lalonde))),
    simulated = quick_fit(simulate_frame(300, seed = 4), interactions = TRUE, estimand = "ATE",
                          n_trees = 20)
  )
  for (name in names(fits)) {
    fit <- fits[[name]]
    path <- KELVO:::balance_tradeoff(fit)
    expect_identical(names(path), c("group", "tolerance", "ess", "max_difference", "chosen",
                                    "reached", "dominated", "own_ess", "own_max_difference"))
    for (g in unique(path$group)) {
      info <- paste(name, g)
      rows <- path[path$group == g & !path$chosen, ]
      expect_true(all(is.finite(rows$ess) & is.finite(rows$max_difference)), info = info)
      # No point matched or beaten on both axes by another (beyond rounding).
      e <- signif(rows$ess, 9)
      d <- signif(rows$max_difference, 9)
      no_worse <- outer(e, e, "<=") & outer(d, d, ">=")
      better <- outer(e, e, "<") | outer(d, d, ">")
      expect_false(any(no_worse & better), info = info)
      # A point kept is its tolerance's own; one replaced shows a kept point.
      kept <- !rows$dominated
      expect_identical(rows$ess[kept], rows$own_ess[kept])
      expect_true(all(rows$ess[!kept] %in% rows$ess[kept]), info = info)
      # A tolerance counted as reached holds every term within it.
      held <- rows$reached & is.finite(rows$tolerance) & rows$tolerance > 0
      expect_true(all(rows$own_max_difference[held] <= 1.02 * rows$tolerance[held]), info = info)
      # The exact row is there: exact balance, or the closest the weights come.
      exact <- rows[rows$tolerance == 0, ]
      expect_true(is.finite(exact$own_ess), info = info)
      if (exact$reached) {
        expect_lt(exact$own_max_difference, 1e-6)
      } else {
        expect_gt(exact$own_max_difference, 1e-6)
      }
    }
    own <- path[path$chosen, ]
    expect_equal(own$ess, unname(fit$ess[own$group]), tolerance = 1e-8, info = name)
  }
  lalonde_path <- KELVO:::balance_tradeoff(fits$lalonde)
  expect_false(lalonde_path$reached[lalonde_path$tolerance == 0 & !lalonde_path$chosen])
  expect_identical(lalonde_path$tolerance[lalonde_path$chosen],
                   fits$lalonde$weight_model$calibration$groups[[1L]]$tolerance)
})

test_that("a point beaten on both axes shows the unbeaten point of the nearest tolerance", {
  cases <- list(
    # (ESS, largest difference) pairs in the order of their tolerances, and
    # the point each is shown as.
    list(ess = c(20, 25, 30, 40), difference = c(0.01, 0.06, 0.02, 0.05), shown = c(1, 3, 3, 4),
         why = "the third and fourth beat the second: the nearer stands in"),
    list(ess = c(86, 88.9, 84.8), difference = c(0.1, 0.202, 0.307), shown = c(1, 2, 2),
         why = "the means alone beaten by both looser holds: the nearer stands in"),
    list(ess = c(30, 25, 40), difference = c(0.02, 0.06, 0.05), shown = c(1, 1, 3),
         why = "beaten from either side as near: the tighter stands in"),
    list(ess = c(20, 25, 30, 40), difference = c(0.06, 0.04, 0.02, 0.05), shown = c(3, 3, 3, 4),
         why = "the nearest that beats the first is beaten in turn: the nearest unbeaten"),
    list(ess = c(10, 10), difference = c(0.1, 0.2), shown = c(1, 1),
         why = "as much effective size and tighter balance"),
    list(ess = c(10, 10), difference = c(0.1, 0.1), shown = c(1, 2),
         why = "equal points beat neither"),
    list(ess = c(10, 20, NA), difference = c(0.1, 0.2, NA), shown = c(1, 2, 3),
         why = "a real trade, and a missing point left as it is")
  )
  for (case in cases) {
    expect_identical(KELVO:::tradeoff_frontier(case$ess, case$difference),
                     as.integer(case$shown), info = case$why)
  }
})

test_that("a penalty per basis column holds each column as its own penalty says", {
  fit <- quick_fit(simulate_frame(600, seed = 8), moments = 2, interactions = TRUE,
                   estimand = "ATE")
  K <- asNamespace("KELVO")
  basis <- K$split_basis(fit$basis_terms, fit$design)
  extra <- K$basis_extra(fit$basis_terms)
  balance <- function(penalty) {
    K$balancing_weights(fit$multiplier, fit$group, "ATE", basis, TRUE, extra = extra,
                        penalty = penalty)$weights
  }
  product <- match("x1*x2", K$basis_column_names(basis))
  zeros <- numeric(length(extra))
  held_loosely <- balance(replace(zeros, product, 1e12))
  controls <- fit$group == 0L
  cases <- list(
    list(penalty = zeros, same_as = balance(0), why = "0 everywhere: exact balance"),
    list(penalty = replace(zeros, product, 1e12),
         same_as = balance(list("0" = replace(zeros, product, Inf),
                                "1" = replace(zeros, product, Inf))),
         why = "a huge penalty: the column as good as left out"),
    list(penalty = cbind("0" = zeros, "1" = replace(zeros, product, 1e12)),
         same_as = ifelse(controls, balance(0), held_loosely),
         why = "a matrix: each group its own column")
  )
  for (case in cases) {
    expect_equal(balance(case$penalty), case$same_as, tolerance = 1e-8, info = case$why)
  }
  expect_gt(max(abs(held_loosely / balance(0) - 1)), 0.01)
  # A number is the squares' and products' penalty, the means held exactly.
  expect_identical(balance(10), balance(extra * 10))
})

test_that("the outcome-informed balance holds the means, and the terms the outcome needs", {
  frame <- simulate_frame(600, seed = 9)
  y <- 3 * frame$x1^2 + withr_seed(3, stats::rnorm(600))
  fit <- quick_fit(frame, moments = 1)
  gap <- basis_gap(KELVO:::outcome_balance(fit, y))
  expect_lt(max(gap[colnames(fit$design)]), 1e-6)
  expect_gt(basis_gap(fit)[["x1^2"]], 0.01)
  expect_lt(gap[["x1^2"]], 1e-3)
  expect_gt(gap[["x2^2"]], 0.01)
  # The treated far beyond every control and the controls spread wide: the
  # controls reach the pooled means, the treated keep the fit's weights.
  frame$x2 <- ifelse(frame$treat == 1, frame$x2 + 50, frame$x2 * 40)
  fit <- suppressWarnings(quick_fit(frame, moments = 1, estimand = "ATE"))
  expect_warning(balanced <- KELVO:::outcome_balance(fit, y), paste0(
    "^the outcome-informed balance of the treated is out of reach \\(their target means lie ",
    "outside what reweighting them gives\\); the fit's own weights are used for them$"))
  treated <- fit$group == 1L
  expect_identical(balanced$weights[treated], fit$weights[treated])
  w <- balanced$weights[!treated]
  expect_equal(colSums(fit$design[!treated, ] * w) / sum(w), colMeans(fit$design),
               tolerance = 1e-8)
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
    # The ceilings read the products' binary factors, which only the split
    # basis names: both read them from it.
    ceilings <- function(z, b, extra, solution) {
      z$x <- split
      KELVO:::tree_term_gaps(z, b, extra, solution)
    }
    balance <- function(basis) {
      missed <- list()
      balanced <- KELVO:::balancing_weights(
        fit$multiplier, group, case$estimand, basis, TRUE, extra = KELVO:::basis_extra(terms),
        penalty = case$penalty, s = case$s, ceilings = ceilings,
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
