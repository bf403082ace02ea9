# The fitter: its two forms, the covariate expansion and scaling, the tree
# count, the estimand weights and the weights of new rows.

frame <- simulate_frame()

test_that("formula and matrix forms give the same fit", {
  by_formula <- quick_fit(frame)
  X <- frame[c("x1", "x2", "colour", "flag")]
  by_matrix <- withr_seed(2, kelvo_fit(X, frame$treat, n_trees = 60))
  expect_identical(by_matrix$weights, by_formula$weights)
  expect_identical(by_matrix$trees, by_formula$trees)

  numeric_only <- withr_seed(3, kelvo_fit(as.matrix(frame[c("x1", "x2")]), frame$treat, n_trees = 30))
  same <- withr_seed(3, kelvo(treat ~ x1 + x2, data = frame, n_trees = 30))
  expect_identical(numeric_only$weights, same$weights)

  # Any column names, the one the treatment is handed on under included.
  odd <- stats::setNames(frame[c("x1", "x2")], c("(treatment)", "x 2"))
  odd_fit <- withr_seed(3, kelvo_fit(odd, frame$treat, n_trees = 30))
  expect_identical(odd_fit$weights, same$weights)
  expect_identical(colnames(odd_fit$design), c("(treatment)", "x 2"))
  expect_identical(odd_fit$call[[1L]], quote(kelvo_fit))
})

test_that("factors and logicals expand into named indicator columns", {
  fit <- quick_fit(frame)
  design <- fit$design
  expect_identical(colnames(design),
                   c("x1", "x2", "colour_blue", "colour_green", "colour_red", "flag_TRUE"))
  expect_identical(unname(design[, "flag_TRUE"]), as.numeric(frame$flag))
  expect_identical(unname(rowSums(design[, 3:5])), rep(1, nrow(frame)))
})

test_that("formulas may transform covariates", {
  odd <- transform(frame, size = factor(ifelse(x2 > 0, "big", "small")))
  fit <- withr_seed(4, kelvo(treat ~ log(x1 + 5) + I(x2^2) + size, data = odd, n_trees = 20))
  design <- fit$design
  expect_identical(colnames(design), c("log(x1 + 5)", "I(x2^2)", "size_small"))
  expect_equal(unname(design[, "I(x2^2)"]), odd$x2^2)
  expect_identical(predict(fit, odd), weights(fit))
})

test_that("predict on the fit data gives back the fit's weights exactly", {
  for (scaling in c("rank", "minmax")) {
    fit <- quick_fit(frame, scaling = scaling, estimand = "ATE", exact_balance = TRUE)
    expect_identical(predict(fit, frame), weights(fit))
    shuffled <- sample(nrow(frame))
    expect_identical(predict(fit, frame[shuffled, ]), weights(fit)[shuffled])
  }
})

test_that("weights are one plain number per data row", {
  fit <- quick_fit(frame)
  w <- weights(fit)
  expect_type(w, "double")
  expect_null(attributes(w))
  expect_length(w, nrow(frame))
  expect_true(all(is.finite(w) & w > 0))
})

test_that("rank scaling makes the fit blind to monotone transforms of a covariate", {
  # Exact mean balance is on the covariates' own scale, so it is left out here.
  transformed <- transform(frame, x1 = exp(3 * x1), x2 = x2^3)
  a <- quick_fit(frame, exact_balance = FALSE)
  b <- quick_fit(transformed, exact_balance = FALSE)
  expect_identical(a$weights, b$weights)
})

test_that("new values outside the fitted range clamp to its edges", {
  fit <- quick_fit(frame)
  low <- frame[which.min(frame$x1), ]
  beyond <- transform(low, x1 = x1 - 100)
  expect_identical(predict(fit, beyond), predict(fit, low))
  minmax <- quick_fit(frame, scaling = "minmax")
  high <- frame[which.max(frame$x2), ]
  expect_identical(predict(minmax, transform(high, x2 = 1e6)), predict(minmax, high))
})

test_that("predict without a treatment gives both groups' weights; ratio is the density ratio", {
  fit <- quick_fit(frame, estimand = "ATE", exact_balance = FALSE)
  both <- predict(fit, frame[-1])
  expect_identical(colnames(both), c("treated", "control"))
  treated <- frame$treat == 1
  expect_identical(both[treated, "treated"], weights(fit)[treated])
  expect_identical(both[!treated, "control"], weights(fit)[!treated])
  expect_identical(predict(fit, frame[-1], treat = frame$treat), weights(fit))
  # Under ATE the treated weight is pi1 + pi0 / ratio, up to its normaliser.
  ratio <- predict(fit, frame, type = "ratio")
  raw <- 0.5 + 0.5 / ratio
  expect_equal(both[, "treated"], raw / mean(raw[treated]), tolerance = 1e-12)
})

test_that("each estimand reweights towards its target population", {
  big <- simulate_frame(4000, seed = 5)
  truth <- true_ratio(big)
  treated <- big$treat == 1
  fits <- lapply(c(ATT = "ATT", ATC = "ATC", ATE = "ATE", ATG = "ATG"), function(e) {
    withr_seed(6, kelvo(treat ~ x1 + x2, data = big, estimand = e))
  })
  target_means <- list(
    ATT = colMeans(big[treated, c("x1", "x2")]),
    ATC = colMeans(big[!treated, c("x1", "x2")]),
    ATE = colMeans(big[c("x1", "x2")]),
    ATG = c(0.3, -0.2)  # sqrt(f0 f1) is the normal density centred halfway
  )
  for (e in names(fits)) {
    w <- weights(fits[[e]])
    for (g in c(TRUE, FALSE)) {
      rows <- treated == g
      m <- colSums(big[rows, c("x1", "x2")] * w[rows]) / sum(w[rows])
      expect_lt(max(abs(m - target_means[[e]])), 0.12)
      expect_equal(mean(w[rows]), 1, tolerance = 1e-12)
    }
  }
  # The ATT control weights follow the true ratio f1 / f0.
  att <- weights(fits$ATT)[!treated]
  expect_gt(cor(log(att), log(truth[!treated])), 0.9)
  expect_identical(weights(fits$ATT)[treated], rep(1, sum(treated)))
  expect_identical(weights(fits$ATC)[!treated], rep(1, sum(!treated)))
  # The estimated ratio tracks the truth on its own scale too.
  ratio <- predict(fits$ATE, big, type = "ratio")
  expect_lt(abs(median(log(ratio / truth))), 0.15)
})

test_that("the held-out stop keeps the tree count that minimises the loss curve", {
  fit <- quick_fit(frame, n_trees = 120, learning_rate = 0.5, stop_method = "holdout")
  expect_identical(fit$n_trees, which.min(fit$loss_curve))
  expect_lt(fit$n_trees, 120L)
  expect_length(fit$trees, fit$n_trees)
  all_trees <- quick_fit(frame, n_trees = 120, learning_rate = 0.5, stop_method = "all")
  expect_identical(all_trees$n_trees, 120L)
  expect_identical(all_trees$loss_curve, fit$loss_curve)
})

test_that("balance stops pick the minimum of their curve, which prefix weights reproduce", {
  for (method in c("smd.max", "smd.mean")) {
    fit <- quick_fit(frame, stop_method = method, n_trees = 40, exact_balance = FALSE)
    expect_length(fit$balance_curve, 40L)
    expect_identical(fit$n_trees, which.min(fit$balance_curve))
    summarise <- if (method == "smd.max") max else mean
    expect_equal(summarise(abs(fit_smd(fit))), min(fit$balance_curve), tolerance = 1e-12)
  }
})

test_that("exact balance equalises the weighted means and stays close to the tree weights", {
  for (estimand in c("ATT", "ATC", "ATE", "ATG")) {
    plain <- quick_fit(frame, estimand = estimand, exact_balance = FALSE)
    exact <- quick_fit(frame, estimand = estimand)
    expect_lt(max(abs(fit_smd(exact))), 1e-8)
    expect_gt(cor(plain$weights, exact$weights), 0.8)
    for (g in 0:1) expect_equal(mean(exact$weights[exact$group == g]), 1, tolerance = 1e-12)
  }
})

test_that("exact balance out of reach gives the closest balance, with a warning", {
  # A treated-only level cannot be matched by any weighting of the controls;
  # everything the controls can move is balanced all the same.
  treated <- frame$treat == 1
  odd <- transform(frame, colour = ifelse(treated & frame$x1 > 1, "purple", as.character(colour)))
  plain <- quick_fit(odd, exact_balance = FALSE, stop_method = "holdout")
  expect_warning(exact <- quick_fit(odd, moments = 1, stop_method = "holdout"),
                 "out of reach for the controls.*as close as they can")
  smd <- fit_smd(exact)
  expect_lt(max(abs(smd[c("x1", "x2", "flag_TRUE")])), 1e-6)
  expect_lt(max(abs(smd[c("x1", "x2")])), max(abs(fit_smd(plain)[c("x1", "x2")])))
  # The level itself cannot move; the levels it is collinear with stay where
  # the tree weights left them rather than absorb its difference.
  colours <- c("colour_blue", "colour_green", "colour_purple", "colour_red")
  expect_equal(smd[colours], fit_smd(plain)[colours], tolerance = 1e-6)
  expect_equal(mean(exact$weights[!treated]), 1, tolerance = 1e-12)
})

test_that("the closest balance is exact balance where that is reachable", {
  fit <- quick_fit(frame)
  z <- KELVO:::standardise(fit$design[fit$group == 0L, , drop = FALSE],
                           colMeans(fit$design[fit$group == 1L, , drop = FALSE]),
                           KELVO:::calibration_frame(fit$design)$scale)
  b <- rep(1, nrow(z))
  closest <- KELVO:::closest_balance(z, b)
  exact <- KELVO:::solve_balance_dual(z, b)
  expect_identical(closest$columns, exact$columns)
  expect_lt(KELVO:::remaining_imbalance(z, b, closest), 1e-6)
})

test_that("a square out of reach gives way while the means stay exact", {
  # The controls' x takes two values only, so the spread of the treated
  # cannot be matched; their mean can.
  set.seed(4)
  n <- 200
  treat <- rep(0:1, each = n / 2)
  x <- ifelse(treat == 1, stats::runif(n, -1, 1), sample(c(-0.5, 0.5), n, replace = TRUE))
  d <- data.frame(treat, x, z = stats::rnorm(n))
  warned <- NULL
  fit <- withCallingHandlers(
    withr_seed(1, kelvo(treat ~ x + z, data = d, n_trees = 20, min_node_size = 5,
                        balance_penalty = 0)),
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  expect_match(warned, "out of reach for the controls.*x\\^2")
  expect_lt(max(abs(fit_smd(fit))), 1e-7)
  # The warning and the summary's table say the same thing of the square.
  reported <- as.numeric(sub(".*standardized mean difference is ([0-9.e-]+) \\(x\\^2\\).*", "\\1",
                             warned))
  beyond <- summary(fit)$beyond
  expect_equal(reported, abs(beyond$smd_after[beyond$covariate == "x^2"]), tolerance = 5e-3)
})

test_that("a target on the edge of the controls' range is met by weights piling onto it", {
  # Every treated row is red: balance puts (almost) all control weight on red.
  odd <- transform(frame, colour = ifelse(treat == 1, "red", as.character(colour)))
  exact <- without_cost_warning(quick_fit(odd))
  controls <- odd$treat == 0
  red_share <- sum(exact$weights[controls & odd$colour == "red"]) / sum(exact$weights[controls])
  expect_gt(red_share, 1 - 1e-8)
})

test_that("a subsampled fit is reproduced under set.seed", {
  a <- quick_fit(frame, subsample = 0.5, seed = 11)
  b <- quick_fit(frame, subsample = 0.5, seed = 11)
  c <- quick_fit(frame, subsample = 0.5, seed = 12)
  expect_identical(a$weights, b$weights)
  expect_false(identical(a$weights, c$weights))
})

test_that("treatments of every kind map onto the same groups", {
  base <- quick_fit(frame, holdout = 0, stop_method = "all")
  kinds <- list(
    logical = frame$treat == 1,
    factor = factor(ifelse(frame$treat == 1, "yes", "no"), levels = c("no", "yes")),
    character = ifelse(frame$treat == 1, "b", "a"),
    reversed = factor(ifelse(frame$treat == 1, "treated", "control"), levels = c("treated", "control"))
  )
  treated_value <- list(logical = NULL, factor = NULL, character = NULL, reversed = "treated")
  for (kind in names(kinds)) {
    fit <- kelvo_fit(frame[-1], kinds[[kind]], n_trees = 60, holdout = 0, stop_method = "all",
                     treated = treated_value[[kind]])
    expect_identical(fit$weights, base$weights, info = kind)
    expect_identical(fit$group, frame$treat, info = kind)
  }
  # The print names the treated value as it was written.
  shown <- list(logical = "TRUE", factor = "yes", character = "b", reversed = "treated")
  for (kind in names(kinds)) {
    fit <- kelvo_fit(frame[-1], kinds[[kind]], n_trees = 5, stop_method = "all", holdout = 0,
                     treated = treated_value[[kind]])
    expect_output(print(fit), sprintf("(treated: treat = %s)", shown[[kind]]), fixed = TRUE,
                  info = kind)
  }
})

test_that("the fit carries what balance tools look for", {
  fit <- quick_fit(frame, estimand = "ATC")
  expect_identical(fit$treat, frame$treat)
  expect_identical(fit$covs, frame[c("x1", "x2", "colour", "flag")])
  expect_identical(fit$estimand, "ATC")
  expect_identical(fit$focal, 0L)
  expect_s3_class(fit, "kelvo")
  expect_true(is.call(fit$call))
  expect_output(print(fit), "Estimand: ATC")
})

test_that("verbose shows the fit's stages, and is off by default", {
  expect_silent(quick_fit(frame))
  expect_match(capture_messages(quick_fit(frame, verbose = TRUE)), "^kelvo: growing", all = FALSE)
})

test_that("new rows get exactly the multipliers of the full empirical CDF", {
  # predict() searches only among the values the trees cut between; at any
  # point, fitted or not, inside or beyond the range, on a fitted value or
  # between two, the trees must see the same cells as under the full CDF.
  fit <- quick_fit(frame, n_trees = 80, depth = 4, learning_rate = 0.3, min_node_size = 3)
  new <- simulate_frame(3000, seed = 9)
  new$x1[1:200] <- sample(frame$x1, 200)          # exactly on fitted values
  new$x2[201:300] <- new$x2[201:300] * 10          # far outside the range
  design <- KELVO:::design_matrix(fit$layout, new)
  full <- KELVO:::apply_scaling(KELVO:::learn_scaling(fit$design, "rank")$scaling, design)
  by_class <- apply_cut_classes(fit$classes, design)
  expect_false(identical(full, by_class))
  expect_identical(KELVO:::tree_multipliers(fit$trees, by_class),
                   KELVO:::tree_multipliers(fit$trees, full))
})

test_that("overlap weights follow the true propensity and balance both groups", {
  frame <- simulate_frame(4000, seed = 31)
  fit <- withr_seed(32, kelvo(frame_formula, data = frame, estimand = "ATO", n_trees = 150,
                              exact_balance = FALSE))
  p1 <- mean(frame$treat)
  e <- p1 * true_ratio(frame) / (p1 * true_ratio(frame) + 1 - p1)
  truth <- ifelse(frame$treat == 1, 1 - e, e)
  for (g in 0:1) truth[frame$treat == g] <- truth[frame$treat == g] / mean(truth[frame$treat == g])
  expect_gt(stats::cor(weights(fit), truth), 0.9)
  exact <- withr_seed(32, kelvo(frame_formula, data = frame, estimand = "ATO", n_trees = 150))
  expect_lt(max(abs(fit_smd(exact))), 1e-6)
  expect_identical(predict(exact, frame), weights(exact))
  expect_null(exact$focal)
})

test_that("a large design let go of while the trees grow is rebuilt to the bit", {
  # The size threshold set to 0, so that this small fit takes the path of a large one.
  numeric_frame <- simulate_frame(600)[c("treat", "x1", "x2")]
  covariates <- KELVO:::formula_layout(treat ~ x1 + x2, numeric_frame)
  settings <- withr_seed(5, kelvo(treat ~ x1 + x2, numeric_frame, n_trees = 30))$settings
  builds <- 0
  source <- KELVO:::fit_design_source(covariates$design, covariates$layout, numeric_frame, large = 0)
  counted <- function(release = FALSE) {
    if (!release) builds <<- builds + 1
    source(release)
  }
  engine <- function(design) {
    withr_seed(5, KELVO:::kelvo_engine(design, numeric_frame$treat, "ATT", NULL, settings,
                                       layout = covariates$layout, covs = numeric_frame[-1]))
  }
  released <- engine(counted)
  kept <- engine(covariates$design)
  expect_identical(released, kept)
  expect_identical(environment(source)$design, covariates$design)  # built again after the trees
  expect_gt(builds, 1)
  # Designs of factor or transformed columns are kept as they are.
  expect_null(environment(KELVO:::fit_design_source(
    quick_fit(frame)$design, quick_fit(frame)$layout, frame, large = 0))$rebuild)
})
