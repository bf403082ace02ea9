# A continuous treatment: which treatments are doses, the stabilized weights
# from observed against permuted pairs, their exact decorrelation, and the
# methods that read the fit.

# A dose normal given the covariates, with known mean and sd 1, and the true
# stabilized weights p(a) / p(a | x), p(a) the sample's mixture of the
# conditional densities.
simulate_doses <- function(n, seed = 1) {
  withr_seed(seed, {
    x1 <- stats::rnorm(n)
    x2 <- stats::rnorm(n)
    x3 <- stats::rbinom(n, 1, 0.4)
    mean <- 0.5 * x1 - 0.3 * x2 + 0.4 * x3
    dose <- stats::rnorm(n, mean)
    marginal <- vapply(dose, function(a) base::mean(stats::dnorm(a, mean)), 1)
    data.frame(dose, x1, x2, x3, true = marginal / stats::dnorm(dose, mean))
  })
}

dose_fit <- function(d = simulate_doses(300), ..., seed = 2) {
  withr_seed(seed, kelvo(dose ~ x1 + x2 + x3, data = d, ...))
}

test_that("the treatment's values and treatment_type decide between groups and a dose", {
  d <- simulate_doses(300)
  whole <- rep(0:2, length.out = 300)
  cases <- list(
    list(treat = rep(0:1, length.out = 300), type = "auto", kind = "boosting/two",
         estimand = "ATT", levels = 0:1),
    list(treat = whole == 1, type = "auto", kind = "boosting/two", estimand = "ATT",
         levels = 0:1),
    list(treat = whole, type = "auto", kind = "boosting/continuous", estimand = "ATE",
         levels = NULL),
    list(treat = whole, type = "groups", kind = "boosting/several", estimand = "ATE",
         levels = 0:2, args = list(estimand = "ATE")),
    list(treat = d$dose, type = "auto", kind = "boosting/continuous", estimand = "ATE",
         levels = NULL),
    list(treat = d$dose, type = "continuous", kind = "boosting/continuous", estimand = "ATE",
         levels = NULL)
  )
  for (case in cases) {
    data <- transform(d, dose = case$treat)
    said <- character(0)
    fit <- withCallingHandlers(
      suppressWarnings(do.call(dose_fit, c(list(data, n_trees = 20, treatment_type = case$type),
                                           case$args))),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    info <- paste(class(case$treat), case$type)
    # Values 0, 1 and 2 read as a dose by default: the fit says so, naming factor().
    arms <- case$type == "auto" && identical(case$treat, whole)
    expect_identical(any(grepl("read as a dose.*factor\\(treat\\)", said)), arms, info = info)
    expect_identical(KELVO:::fit_kind_of(fit), case$kind, info = info)
    expect_identical(fit$estimand, case$estimand, info = info)
    expect_equal(fit$levels, case$levels, info = info)
  }
  refused <- list(
    list(transform(d, dose = factor(whole)), "continuous",
         "`treatment_type = \"continuous\"` needs a numeric treatment with more than two"),
    list(transform(d, dose = whole == 1), "continuous", "needs a numeric treatment"),
    list(d, "groups", "must be a factor, character or whole-number vector"),
    list(d, "dose", "`treatment_type` must be one of")
  )
  for (case in refused) {
    expect_error(dose_fit(case[[1]], treatment_type = case[[2]], estimand = "ATE"), case[[3]],
                 fixed = TRUE, info = case[[3]])
  }
})

test_that("a dose's fit refuses a focal group, `treated`, bayes and sampling weights", {
  d <- simulate_doses(200)
  cases <- list(
    list(list(estimand = "ATT"), "a dose has no focal group"),
    list(list(estimand = "ATC"), "a dose has no focal group"),
    list(list(estimand = "ATO"), "defined by two groups' densities"),
    list(list(treated = 1), "`treated` names a treated value"),
    list(list(method = "bayes"), "method = \"bayes\" is not available with a continuous"),
    list(list(s.weights = rep(1, 200)), "`s.weights` are not available with a continuous")
  )
  for (case in cases) {
    expect_error(do.call(dose_fit, c(list(d, n_trees = 5), case[[1]])), case[[2]],
                 fixed = TRUE, info = case[[2]])
  }
  # An estimand given as the one the fit has is no refusal.
  expect_identical(dose_fit(d, n_trees = 5, estimand = "ATE")$estimand, "ATE")
})

test_that("the weights are exactly uncorrelated with the dose and keep every mean", {
  d <- simulate_doses(150, seed = 5)
  d$group <- factor(rep(c("a", "b", "c"), length.out = 150))
  fit <- withr_seed(2, kelvo(dose ~ x1 + x2 + x3 + group, data = d, n_trees = 30))
  w <- weights(fit)
  expect_equal(mean(w), 1)
  expect_lt(max(abs(summary(fit)$balance$corr_after)), 1e-6)
  expect_gt(max(abs(summary(fit)$balance$corr_before)), 0.2)
  means <- cbind(dose = d$dose, fit$design)
  expect_equal(colSums(w * means) / sum(w), colMeans(means), tolerance = 1e-8)
  # Without the balance step the tree weights alone are left.
  loose <- withr_seed(2, kelvo(dose ~ x1 + x2 + x3 + group, data = d, n_trees = 30,
                               exact_balance = FALSE))
  expect_gt(max(abs(summary(loose)$balance$corr_after)), 1e-3)
})

test_that("the weights approach the true stabilized weights", {
  d <- simulate_doses(2000, seed = 3)
  fit <- dose_fit(d)
  expect_gt(cor(log(weights(fit)), log(d$true)), 0.8)
  # The trees alone, before the balance step, already carry the dependence.
  tree <- fit$fits[[1]]$weights[fit$fits[[1]]$group == 0L]
  expect_gt(cor(log(tree), log(d$true)), 0.5)
})

test_that("set.seed() reproduces the permuted pairs and so the weights", {
  d <- simulate_doses(200)
  expect_identical(dose_fit(d, n_trees = 20, seed = 7)$weights,
                   dose_fit(d, n_trees = 20, seed = 7)$weights)
})

test_that("summary()'s correlations agree with cobalt's, for the fit and its weightit object", {
  skip_if_not_installed("cobalt")
  skip_if_not_installed("WeightIt")
  d <- simulate_doses(300)
  # Factor and logical covariates become indicator columns, as cobalt splits them.
  d$colour <- withr_seed(6, factor(sample(c("red", "green", "blue"), 300, replace = TRUE)))
  d$flag <- d$x2 > 0.5
  d$dose <- d$dose + (d$colour == "red")
  fit <- withr_seed(2, kelvo(dose ~ x1 + x2 + x3 + colour + flag, data = d, n_trees = 30))
  s <- summary(fit)
  expect_identical(nrow(s$balance), 7L)
  for (object in list(fit, WeightIt::as.weightit(fit))) {
    table <- cobalt::bal.tab(object, un = TRUE)$Balance
    expect_equal(table$Corr.Un, s$balance$corr_before, tolerance = 1e-10)
    expect_equal(table$Corr.Adj, s$balance$corr_after, tolerance = 1e-10)
  }
  converted <- WeightIt::as.weightit(fit)
  expect_identical(attr(converted$treat, "treat.type"), "continuous")
  expect_equal(converted$weights, fit$weights)
})

test_that("predict() gives a fit row its weight and reads the dose of new rows", {
  d <- simulate_doses(300)
  fit <- dose_fit(d, n_trees = 40)
  expect_equal(predict(fit, d), fit$weights, tolerance = 1e-12)
  expect_equal(predict(fit, d[, c("x1", "x2", "x3")], treat = d$dose), fit$weights,
               tolerance = 1e-12)
  expect_identical(predict(fit), weights(fit))
  # The weight moves with the dose: a row whose dose moves against its
  # covariates' pull gets another weight.
  moved <- transform(d[1:20, ], dose = dose + 2)
  expect_false(isTRUE(all.equal(predict(fit, moved), fit$weights[1:20])))
  expect_error(predict(fit, d[, c("x1", "x2", "x3")]), "depend on the dose", fixed = TRUE)
  expect_error(predict(fit, d[1:5, ], treat = 1:3), "one value per row of `newdata` (5)",
               fixed = TRUE)
})

test_that("print() and plot() say it is a continuous treatment", {
  d <- simulate_doses(200)
  fit <- dose_fit(d, n_trees = 20)
  expect_match(utils::capture.output(print(fit))[1], "continuous treatment")
  expect_output(print(summary(fit)), "Correlation of each covariate with the treatment")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit)
  expect_identical(drawn$covariate, colnames(fit$design))
  expect_equal(plot(fit, "weights")$weight, fit$weights)
  expect_silent(plot(fit, "loss"))
})
