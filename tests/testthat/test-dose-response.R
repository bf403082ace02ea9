# The average dose-response curve of a continuous treatment: the outcome
# model averaged at each dose, the weights' correction of its residuals,
# the slope, and the methods that read the curve.

# A dose that follows x1 and x2, and an outcome linear in the dose and the
# covariates (noise `noise`), whose sample curve is known exactly.
dose_outcome_data <- function(n = 300, noise = 0, seed = 1) {
  withr_seed(seed, {
    x1 <- stats::rnorm(n)
    x2 <- stats::rbinom(n, 1, 0.5)
    dose <- stats::rnorm(n, 0.6 * x1 + 0.4 * x2)
    data.frame(dose, x1, x2, y = 1 + 2 * dose + x1 - x2 + noise * stats::rnorm(n))
  })
}

dose_outcome_fit <- function(d) withr_seed(2, kelvo(dose ~ x1 + x2, data = d, n_trees = 30))

test_that("a noise-free linear outcome gives the sample's curve and slope exactly", {
  d <- dose_outcome_data()
  fit <- dose_outcome_fit(d)
  at <- c(-1, 0, 0.5, 1.5)
  truth <- 1 + 2 * at + mean(d$x1) - mean(d$x2)
  for (augment in list("linear", ~ dose + x1 + x2)) {
    # The covariates' sampling moves the straight curve's level, never its
    # slope: the slope has no error, and so no interval.
    expect_warning(effect <- withr_seed(3, kelvo_effect(fit, y, augment = augment, at = at)),
                   "no interval for the curve's slope")
    expect_equal(unname(coef(effect)), truth, tolerance = 1e-8, info = format(augment))
    expect_equal(effect$slope$estimate, 2, tolerance = 1e-8, info = format(augment))
    expect_true(is.na(effect$slope$std.error) && all(is.na(effect$slope$conf.int)))
  }
  # With no residuals left, each dose's error is the covariates' sampling
  # error in the mean of the model: sd(x1 - x2) / sqrt(n), about.
  expect_equal(effect$std.error, rep(sqrt(mean((d$x1 - d$x2 - mean(d$x1 - d$x2))^2) / 300), 4),
               tolerance = 1e-8)
})

test_that("the weights recover the curve alone, and where the outcome model leaves the dose out", {
  d <- dose_outcome_data(n = 600, noise = 1)
  fit <- dose_outcome_fit(d)
  at <- stats::quantile(d$dose, c(0.25, 0.5, 0.75), names = FALSE)
  truth <- 1 + 2 * at + 0 - 0.5
  # ~ x1 + x2 predicts the same at every dose: the residuals carry the curve.
  for (augment in list(FALSE, TRUE, "spline", ~ x1 + x2)) {
    effect <- withr_seed(4, kelvo_effect(fit, y, augment = augment, at = at))
    inside <- abs(coef(effect) - truth) < 4 * effect$std.error
    expect_true(all(inside), info = format(augment))
    expect_lt(abs(effect$slope$estimate - 2), 4 * effect$slope$std.error)
  }
})

test_that("a user's function sees the dose as a column and agrees with the same linear model", {
  d <- dose_outcome_data(noise = 1)
  fit <- dose_outcome_fit(d)
  own <- function(x, y, newx) {
    stats::predict(stats::lm(y ~ dose + x1 + x2, data = cbind(x, y = y)), newdata = newx)
  }
  by_function <- withr_seed(5, kelvo_effect(fit, y, augment = own))
  by_name <- withr_seed(5, kelvo_effect(fit, y, augment = "linear"))
  expect_equal(coef(by_function), coef(by_name), tolerance = 1e-8)
  expect_equal(by_function$std.error, by_name$std.error, tolerance = 1e-8)
})

test_that("0/1, count and skewed outcomes each give a curve on the outcome's scale", {
  d <- dose_outcome_data(n = 400)
  fit <- dose_outcome_fit(d)
  outcomes <- withr_seed(6, list(
    binary = stats::rbinom(400, 1, stats::plogis(0.8 * d$dose + d$x1)),
    count = stats::rpois(400, exp(0.3 * d$dose + 0.2 * d$x1)),
    skewed = exp(0.5 * d$dose + d$x1 + stats::rnorm(400))))
  for (kind in names(outcomes)) {
    effect <- withr_seed(7, kelvo_effect(fit, outcomes[[kind]], augment = "spline"))
    expect_identical(effect$outcome, if (kind == "binary") "binary" else "numeric", info = kind)
    expect_true(all(is.finite(effect$estimate) & effect$std.error > 0), info = kind)
    # The curve rises with the dose in each.
    expect_gt(effect$slope$estimate, 0)
    if (kind == "binary") expect_true(all(effect$model_mean > 0 & effect$model_mean < 1))
  }
})

test_that("the curve is read at the dose's deciles by default, with one value per dose", {
  d <- dose_outcome_data(noise = 1)
  fit <- dose_outcome_fit(d)
  effect <- withr_seed(8, kelvo_effect(fit, y, augment = "linear"))
  expect_equal(effect$at, unname(stats::quantile(d$dose, (1:9) / 10)))
  expect_s3_class(effect, "kelvo_effect")
  expect_length(coef(effect), 9L)
  expect_match(names(coef(effect))[1], "^dose = ")
  ci <- confint(effect, level = 0.9)
  expect_identical(dim(ci), c(9L, 2L))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_true(all(ci[, 1] < coef(effect) & coef(effect) < ci[, 2]))
  expect_equal(confint(effect)[, 1], effect$conf.int[, 1], ignore_attr = TRUE)
  expect_identical(names(as.data.frame(effect)), c("dose", "estimate", "std.error", "lower",
                                                   "upper"))
  expect_output(print(effect), "Average dose-response curve of dose")
  expect_output(print(effect), "Slope of the curve over the doses")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_equal(plot(effect)$estimate, effect$estimate)
})

test_that("doses outside the observed ones, and `at` for groups, are refused", {
  d <- dose_outcome_data()
  fit <- dose_outcome_fit(d)
  for (at in list(max(d$dose) + 1, c(0, NA), "1", numeric(0))) {
    expect_error(kelvo_effect(fit, y, augment = FALSE, at = at), "`at`", info = format(at))
  }
  expect_error(kelvo_effect(fit, y, augment = FALSE, at = max(d$dose) + 1),
               "outside the observed doses", fixed = TRUE)
  groups <- quick_fit(n_trees = 10)
  expect_error(kelvo_effect(groups, groups$covs$x1 + stats::rnorm(length(groups$weights)),
                            augment = FALSE, at = 1),
               "`at` gives the doses of a continuous treatment's curve", fixed = TRUE)
})

test_that("a dose of few distinct values gets a spline it can support", {
  d <- dose_outcome_data(n = 300, noise = 1)
  d$dose <- withr_seed(9, sample(c(0, 1, 2.5), 300, replace = TRUE))
  fit <- suppressWarnings(withr_seed(2, kelvo(dose ~ x1 + x2, data = d, n_trees = 20,
                                              treatment_type = "continuous")))
  effect <- withr_seed(3, kelvo_effect(fit, y, augment = "linear", at = c(0, 1, 2.5)))
  expect_lte(effect$df, 2L)
  expect_true(all(is.finite(effect$estimate) & is.finite(effect$std.error)))
})
