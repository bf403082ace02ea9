# Outcomes of every kind: 0/1 outcomes through the outcome models on the
# probability scale, the effect measures and their intervals, the sample's
# own effect, and the refusals.

# A 0/1 outcome whose log odds rise with x1 and with treatment, and a
# treatment that follows x1: the unweighted risk difference is confounded.
binary_outcome_data <- function(n, seed) {
  withr_seed(seed, {
    x1 <- rnorm(n)
    x2 <- runif(n, -1, 1)
    treat <- rbinom(n, 1, plogis(0.9 * x1 - 0.4 * x2))
    p0 <- plogis(-0.6 + x1 + 0.5 * x2)
    p1 <- plogis(-0.6 + x1 + 0.5 * x2 + 0.9)
    y <- rbinom(n, 1, ifelse(treat == 1, p1, p0))
    data.frame(x1 = x1, x2 = x2, treat = treat, y = y, p0 = p0, p1 = p1)
  })
}

test_that("every outcome model predicts probabilities for a 0/1 outcome, whatever its type", {
  data <- binary_outcome_data(160, 1)
  fit <- kelvo(treat ~ x1 + x2, data, estimand = "ATE", n_trees = 10)
  kinds <- list(numeric = data$y, logical = data$y == 1,
                factor = factor(ifelse(data$y == 1, "yes", "no"), levels = c("no", "yes")))
  models <- list("bart", "bart.groups", "bart.ratio", "spline", "linear", ~ x1 + x2)
  for (model in models) {
    label <- if (is.character(model)) model else deparse1(model)
    means <- lapply(kinds, function(y) {
      withr_seed(5, kelvo_effect(fit, y, augment = model, se = "linearisation")$means)
    })
    expect_true(all(means$numeric > 0 & means$numeric < 1), label = label)
    # The three ways of writing the outcome are one outcome.
    expect_identical(means$logical, means$numeric, label = label)
    expect_identical(means$factor, means$numeric, label = label)
    predicted <- withr_seed(5, KELVO:::outcome_predictions(
      fit, KELVO:::outcome_learner(model, fit, binary = TRUE), data$y, splits = 1L,
      modelled = "ATE"))
    expect_true(all(predicted >= 0 & predicted <= 1), label = label)
  }
  # A continuous outcome keeps least squares: predictions leave [0, 1].
  continuous <- KELVO:::outcome_predictions(
    fit, KELVO:::outcome_learner("linear", fit, binary = FALSE), 3 * data$x1, 1L, "ATE")
  expect_gt(max(abs(continuous)), 1)
})

test_that("a 0/1 design with a known risk difference is estimated, with intervals that cover", {
  data <- binary_outcome_data(3000, 2)
  fit <- kelvo(treat ~ x1 + x2, data, estimand = "ATE")
  truth <- c(difference = mean(data$p1 - data$p0),
             ratio = mean(data$p1) / mean(data$p0),
             odds.ratio = (mean(data$p1) / (1 - mean(data$p1))) /
               (mean(data$p0) / (1 - mean(data$p0))))
  naive <- mean(data$y[data$treat == 1]) - mean(data$y[data$treat == 0])
  expect_gt(naive - truth[["difference"]], 0.1)  # the test can tell: confounded
  for (measure in names(truth)) {
    effect <- withr_seed(3, kelvo_effect(fit, y, augment = "linear", measure = measure))
    interval <- confint(effect)
    expect_true(interval[1] < truth[[measure]] && truth[[measure]] < interval[2], label = measure)
    expect_lt(abs(effect$estimate - truth[[measure]]), 3 * effect$std.error)
    if (measure != "difference") {
      # Normal on the log scale: the bounds sit evenly around the log estimate.
      expect_equal(log(interval[2]) - log(effect$estimate),
                   log(effect$estimate) - log(interval[1]))
    }
  }
  # The default model, on the probability scale.
  default <- withr_seed(4, kelvo_effect(fit, y))
  expect_lt(abs(default$estimate - truth[["difference"]]), 3 * default$std.error)
  expect_true(all(default$means > 0 & default$means < 1))
  expect_output(print(default), "risk difference")
  expect_output(print(default), "Mean risk over the target population: treated")
})

test_that("each measure is the same function of the potential-outcome means", {
  data <- binary_outcome_data(300, 3)
  fixed_model <- function(x, y, newx) plogis(-0.5 + newx$x1)  # ignores its training rows
  for (estimand in c("ATT", "ATE")) {
    fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, estimand = estimand, n_trees = 10))
    w <- fit$weights
    m <- fixed_model(NULL, NULL, data)
    t <- data$treat == 1
    a <- if (estimand == "ATT") t / sum(t) else rep(1 / nrow(data), nrow(data))
    residual <- function(rows) sum(w[rows] * (data$y[rows] - m[rows])) / sum(w[rows])
    # The ATT's treated model cancels, so it is not fitted (0).
    treated <- if (estimand == "ATT") mean(data$y[t]) else sum(a * m) + residual(t)
    control <- sum(a * m) + residual(!t)
    effects <- lapply(c("difference", "ratio", "odds.ratio"), function(measure) {
      kelvo_effect(fit, y, augment = fixed_model, se = "linearisation", measure = measure)
    })
    expect_equal(unname(effects[[1]]$means), c(control, treated), info = estimand)
    expect_equal(effects[[1]]$estimate, treated - control)
    expect_equal(effects[[2]]$estimate, treated / control)
    expect_equal(effects[[3]]$estimate, (treated / (1 - treated)) / (control / (1 - control)))
  }
})

test_that("the bootstrap and the sandwich give ratio intervals for the weighted means", {
  data <- binary_outcome_data(400, 4)
  fit <- kelvo(treat ~ x1 + x2, data, estimand = "ATT", n_trees = 10)
  boot <- withr_seed(1, kelvo_effect(fit, y, augment = FALSE, measure = "ratio",
                                     replicates = 20))
  means <- boot$means
  expect_equal(boot$estimate, means[["treated"]] / means[["control"]])
  expect_length(boot$draws, 20)
  expect_true(all(boot$draws > 0))
  sandwich <- kelvo_effect(fit, y, augment = FALSE, measure = "odds.ratio", se = "sandwich")
  expect_true(sandwich$conf.int[1] < sandwich$estimate && sandwich$estimate < sandwich$conf.int[2])
})

test_that("the sample's own effect has the same estimate and leaves out the units' spread", {
  # The effect varies strongly with x1: the population effect's interval
  # carries that spread, the sample's does not.
  data <- withr_seed(6, {
    x1 <- rnorm(600)
    x2 <- rnorm(600)
    treat <- rbinom(600, 1, plogis(0.5 * x1))
    data.frame(x1 = x1, x2 = x2, treat = treat,
               y = x1 + x2 + treat * (1 + 2 * x1) + rnorm(600, sd = 0.5))
  })
  for (estimand in c("ATT", "ATE")) {
    fit <- kelvo(treat ~ x1 + x2, data, estimand = estimand, n_trees = 20)
    population <- withr_seed(2, kelvo_effect(fit, y, augment = "linear"))
    sample <- withr_seed(2, kelvo_effect(fit, y, augment = "linear", effect = "sample"))
    expect_equal(sample$estimate, population$estimate, info = estimand)
    expect_lt(sample$std.error, 0.8 * population$std.error)
    expect_output(print(sample), "sample's own effect")
    expect_output(print(population), "population effect")
  }
})

test_that("outcomes and measures that cannot go together are refused in plain words", {
  data <- binary_outcome_data(200, 5)
  data$z <- data$x1 * 2
  fit <- kelvo(treat ~ x1 + x2 + z, data, estimand = "ATE", n_trees = 10, stop_method = "all")
  cases <- list(
    list(quote(kelvo_effect(fit, x1)), "`x1` is one of the fit's covariates"),
    list(quote(kelvo_effect(fit, z > 0)), "`z > 0` is made from `z`"),
    list(quote(kelvo_effect(fit, data$x2)), "equals `x2`"),
    list(quote(kelvo_effect(fit, x1 + y, measure = "odds.ratio")), "needs a 0/1 outcome"),
    list(quote(kelvo_effect(fit, p1 - 1, measure = "ratio")), "never negative"),
    list(quote(kelvo_effect(fit, y, augment = FALSE, effect = "sample")), "use it with `augment`"),
    list(quote(kelvo_effect(fit, y, measure = "risk")), "measure"),
    list(quote(kelvo_effect(fit, y, splits = 0)), "splits")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse1(case[[1]]))
})

test_that("repeated cross-fitting averages the splits' estimates", {
  data <- binary_outcome_data(300, 7)
  fit <- kelvo(treat ~ x1 + x2, data, estimand = "ATE", n_trees = 10)
  one <- function(seed) withr_seed(seed, kelvo_effect(fit, y, augment = "linear",
                                                     splits = 3L)$estimate)
  expect_identical(one(1), one(1))
  # The first split is the fit's own folds; later ones are drawn anew.
  first <- kelvo_effect(fit, y, augment = "linear", splits = 1L)$estimate
  expect_false(isTRUE(all.equal(one(1), first)))
})

test_that("a Bayesian fit gives each measure per posterior draw", {
  frame <- simulate_frame(400)
  frame$event <- withr_seed(3, rbinom(400, 1, plogis(frame$x1 + 0.5 * frame$treat)))
  fit <- quick_bayes(frame)
  ratio <- withr_seed(1, kelvo_effect(fit, event, augment = FALSE, measure = "ratio"))
  expect_length(ratio$draws, ratio$n_draws)
  expect_true(all(ratio$draws > 0))
  expect_equal(ratio$estimate, mean(ratio$draws))
  # Forty draws are too few for the convergence diagnostics, which warn.
  sample <- suppressWarnings(withr_seed(1, kelvo_effect(fit, event, augment = "linear",
                                                         effect = "sample")))
  population <- suppressWarnings(withr_seed(1, kelvo_effect(fit, event, augment = "linear")))
  expect_equal(sample$estimate, population$estimate)
  expect_lte(sample$std.error, population$std.error)
})
