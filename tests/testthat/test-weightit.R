# The conversion to a "weightit" object: WeightIt's outcome models, marginal
# effects and balance tables must see exactly KELVO's weights.

lalonde_formula <- treat ~ age + educ + race + married + nodegree + re74 + re75

lalonde_data <- function() {
  env <- new.env()
  utils::data("lalonde", package = "KELVO", envir = env)
  env$lalonde
}

lalonde_fit <- function(data = lalonde_data(), formula = lalonde_formula, ...) {
  withr_seed(1, kelvo(formula, data = data, n_trees = 50, ...))
}

weighted_difference <- function(y, w, treated) {
  stats::weighted.mean(y[treated], w[treated]) - stats::weighted.mean(y[!treated], w[!treated])
}

test_that("as.weightit() carries the fit's weights, treatment and estimand, and s.weights", {
  skip_if_not_installed("WeightIt")
  fit <- lalonde_fit()
  w <- WeightIt::as.weightit(fit)
  expect_s3_class(w, "weightit")
  expect_equal(w$weights, fit$weights)
  expect_equal(as.vector(w$treat), as.vector(fit$treat))
  expect_identical(w$s.weights, rep(1, length(fit$weights)))
  expect_null(w$ps)
  expect_identical(w$estimand, "ATT")
  expect_identical(w$focal, fit$focal)
  expect_identical(names(w$covs), names(fit$covs))
  expect_identical(w$call, fit$call)
  # A fit's own sampling weights are used when it has them.
  fit$s.weights <- seq(0.5, 1.5, length.out = length(fit$weights))
  expect_identical(WeightIt::as.weightit(fit)$s.weights, fit$s.weights)
})

test_that("lm_weightit() on the conversion gives the weighted difference in means", {
  skip_if_not_installed("WeightIt")
  skip_if_not_installed("sandwich")
  lalonde <- lalonde_data()
  fit <- lalonde_fit(lalonde)
  model <- WeightIt::lm_weightit(re78 ~ treat, data = lalonde,
                                 weightit = WeightIt::as.weightit(fit))
  treated <- lalonde$treat == 1
  expect_equal(unname(stats::coef(model)[["treat"]]),
               weighted_difference(lalonde$re78, fit$weights, treated), tolerance = 1e-10)
  expect_equal(unname(stats::coef(model)[["treat"]]),
               kelvo_effect(fit, re78, augment = FALSE, se = "sandwich")$estimate, tolerance = 1e-8)
  # No weighting model to stack: the weights are held fixed, a plain HC0.
  fixed <- stats::lm(re78 ~ treat, data = cbind(lalonde, w = fit$weights), weights = w)
  expect_equal(unname(sqrt(diag(stats::vcov(model)))),
               unname(sqrt(diag(sandwich::vcovHC(fixed, type = "HC0")))), tolerance = 1e-6)

  # marginaleffects reads the same model; before R 4.4 it needs a backports
  # recent enough to supply `%||%`.
  skip_if_not_installed("marginaleffects")
  if (getRversion() < "4.4.0") skip_if_not_installed("backports", "1.5.0")
  comparison <- marginaleffects::avg_comparisons(model, variables = "treat")
  expect_equal(comparison$estimate, unname(stats::coef(model)[["treat"]]), tolerance = 1e-8)
  expect_equal(comparison$std.error, unname(sqrt(stats::vcov(model)["treat", "treat"])),
               tolerance = 1e-4)
})

test_that("a factor treatment with its own treated level and the ATE converts", {
  skip_if_not_installed("WeightIt")
  lalonde <- lalonde_data()
  lalonde$program <- factor(ifelse(lalonde$treat == 1, "job", "none"), levels = c("job", "none"))
  fit <- lalonde_fit(lalonde, program ~ age + educ + re74 + re75, estimand = "ATE",
                     treated = "job")
  w <- WeightIt::as.weightit(fit)
  expect_null(w$focal)
  expect_identical(as.character(attr(w$treat, "treated")), "job")
  model <- WeightIt::glm_weightit(re78 ~ I(program == "job"), data = lalonde, weightit = w)
  expect_equal(unname(stats::coef(model)[[2L]]),
               weighted_difference(lalonde$re78, fit$weights, lalonde$program == "job"),
               tolerance = 1e-10)
})

test_that("a Bayesian fit converts with its posterior mean weights", {
  skip_if_not_installed("WeightIt")
  fit <- quick_bayes()
  w <- WeightIt::as.weightit(fit)
  expect_equal(w$weights, as.numeric(predict(fit)))
  expect_match(attr(w$method, "name"), "bayes")
})

test_that("cobalt's balance table reads the conversion", {
  skip_if_not_installed("WeightIt")
  skip_if_not_installed("cobalt")
  fit <- lalonde_fit()
  table <- cobalt::bal.tab(WeightIt::as.weightit(fit), un = TRUE)$Balance
  # Exact balance of the means: every adjusted difference vanishes.
  expect_lt(max(abs(table$Diff.Adj)), 1e-6)
  expect_gt(max(abs(table$Diff.Un)), 0.1)
})

test_that("a three-group fit converts with its levels, estimand and focal group", {
  skip_if_not_installed("WeightIt")
  skip_if_not_installed("cobalt")
  data <- lalonde_data()
  fit <- withr_seed(2, kelvo(race ~ age + educ + married + re74, data = data,
                             estimand = "ATT", treated = "white", n_trees = 30))
  w <- WeightIt::as.weightit(fit)
  expect_s3_class(w, "weightit")
  expect_identical(w$weights, fit$weights)
  expect_identical(w$estimand, "ATT")
  expect_identical(w$focal, "white")
  expect_identical(sort(unique(as.character(w$treat))), c("black", "hispan", "white"))
  # Every group's means sit on the focal group's, as the fit's own summary says.
  tab <- cobalt::bal.tab(w, un = FALSE)
  expect_lt(max(abs(tab$Balance.Across.Pairs$Max.Diff.Adj)), 1e-6)
})
