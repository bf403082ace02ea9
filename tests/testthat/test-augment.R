# The augmented estimator: the models' effect over the target plus the
# weighted residual means, with cross-fitted outcome models.

# Linear outcome with a treatment effect that varies with x1, and a
# propensity the weights below get wrong.
linear_outcome_data <- function(n, seed) {
  withr_seed(seed, {
    x1 <- rnorm(n)
    x2 <- rnorm(n)
    treat <- rbinom(n, 1, plogis(0.8 * x1 + 0.5 * x2 + 0.6 * x1 * x2))
    y <- 1 + 2 * x1 + x2 + treat * (1 + x1) + rnorm(n)
    data.frame(x1 = x1, x2 = x2, treat = treat, y = y)
  })
}

test_that("the augmented estimate is the hand computation with a fixed outcome model", {
  data <- linear_outcome_data(300, 1)
  fixed_model <- function(x, y, newx) 0.5 + 2 * newx$x1 - newx$x2  # ignores its training rows
  for (estimand in c("ATT", "ATE", "ATO")) {
    fit <- kelvo(treat ~ x1 + x2, data, estimand = estimand, n_trees = 20)
    effect <- kelvo_effect(fit, y, augment = fixed_model, se = "linearisation")
    m <- fixed_model(NULL, NULL, data)
    w <- fit$weights
    t <- data$treat == 1
    target <- switch(estimand, ATT = as.double(t), ATE = rep(1, nrow(data)),
                     ATO = ifelse(t, w / sum(w[t]), w / sum(w[!t])))
    residual <- function(rows) sum(w[rows] * (data$y[rows] - m[rows])) / sum(w[rows])
    # The two potential-outcome models are the same function, so the
    # models' own effect is 0 and only the residuals remain...
    expect_equal(effect$estimate, residual(t) - residual(!t), info = estimand)
    # ...and the target's weights enter the standard error.
    expect_gt(effect$std.error, 0)
  }
})

test_that("with a correct linear outcome model the augmented estimate is unbiased for each estimand", {
  # Weights from five trees without exact balance leave the weighted
  # difference in means biased; the linear model corrects it. The truth of a
  # data set is the effect 1 + x1 averaged over its own target population.
  sets <- 25
  cases <- data.frame(estimand = c("ATT", "ATC", "ATE", "ATO", "ATG"))
  for (i in seq_len(nrow(cases))) {
    errors <- vapply(seq_len(sets), function(s) {
      data <- linear_outcome_data(400, 100 + s)
      fit <- kelvo(treat ~ x1 + x2, data, estimand = cases$estimand[i], n_trees = 5,
                   stop_method = "all", exact_balance = FALSE)
      target <- KELVO:::target_weights(cases$estimand[i], fit$group, fit$weights)
      truth <- sum(target * (1 + data$x1)) / sum(target)
      withr_seed(s, c(
        augmented = kelvo_effect(fit, y, augment = "linear", se = "linearisation")$estimate,
        weighting = kelvo_effect(fit, y, augment = FALSE, se = "sandwich")$estimate) - truth)
    }, numeric(2))
    mc_se <- apply(errors, 1, sd) / sqrt(sets)
    expect_lt(abs(mean(errors["augmented", ])), 3 * mc_se[["augmented"]])
    # The test can tell: the weighting estimator alone is biased here.
    expect_gt(abs(mean(errors["weighting", ])), 3 * mc_se[["weighting"]], label = cases$estimand[i])
  }
})

test_that("the outcome models are cross-fitted on the fit's folds", {
  data <- linear_outcome_data(200, 2)
  fit <- kelvo(treat ~ x1 + x2, data, estimand = "ATE", n_trees = 20)
  expect_length(fit$folds, nrow(data))
  seen <- list()
  spy <- function(x, y, newx) {
    seen[[length(seen) + 1L]] <<- list(train = rownames(x), test = rownames(newx))
    rep(mean(y), nrow(newx))
  }
  kelvo_effect(fit, y, augment = spy, se = "linearisation", splits = 1L)
  expect_length(seen, 2L * length(unique(fit$folds)))  # both groups' models per fold
  for (s in seen) {
    expect_length(intersect(s$train, s$test), 0L)
    expect_length(unique(fit$folds[as.integer(s$test)]), 1L)
  }
})

test_that("every way of naming the outcome model gives an estimate", {
  data <- linear_outcome_data(200, 3)
  fit <- kelvo(treat ~ x1 + x2, data, estimand = "ATE", n_trees = 20)
  models <- list(TRUE, "spline", "linear", ~ x1 + x2,
                 function(x, y, newx) predict(lm(y ~ x1, data = cbind(x, y = y)), newx))
  # One fold split, the fit's own, so that every model sees the same folds.
  estimates <- vapply(models, function(m) {
    kelvo_effect(fit, y, augment = m, se = "linearisation", splits = 1L)$estimate
  }, numeric(1))
  expect_true(all(abs(estimates - 1) < 0.5))
  # lm() on the design columns and a formula naming them are the same model.
  expect_equal(estimates[3], estimates[4])
  printed <- capture.output(print(kelvo_effect(fit, y, augment = ~ x1 + x2, se = "linearisation")))
  expect_match(printed[1], "augmented weighting estimator \\(~x1 \\+ x2 outcome model")
})

test_that("the augmented estimator works per posterior draw and through a bootstrap", {
  data <- linear_outcome_data(200, 4)
  bayes <- suppressWarnings(kelvo(treat ~ x1 + x2, data, estimand = "ATE", method = "bayes",
                                  chains = 2, n_trees = 10,
                                  sampler = sampler_control(draws = 30, burnin = 10, thin = 1)))
  effect <- suppressWarnings(kelvo_effect(bayes, y, augment = "linear"))
  expect_length(effect$draws, 60L)
  expect_equal(effect$augment, "linear")
  fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, n_trees = 20))
  set.seed(5)
  boot <- kelvo_effect(fit, y, augment = "linear", se = "bootstrap", replicates = 20)
  expect_length(boot$draws, 20L)
  expect_match(boot$interval, "outcome models held fixed")
  # The same seed draws the same fold splits.
  expect_equal(boot$linearisation_se, withr_seed(5, kelvo_effect(
    fit, y, augment = "linear", se = "linearisation"))$std.error)
})

test_that("augmentation's misuses are R errors", {
  data <- linear_outcome_data(150, 6)
  fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, n_trees = 10))
  cases <- list(
    list(args = list(adjust = TRUE, augment = TRUE), error = "either `adjust` or `augment`"),
    list(args = list(augment = TRUE, se = "sandwich"), error = "use it with `augment = FALSE`"),
    list(args = list(balance = "closest"), error = "`balance` must be one of"),
    list(args = list(augment = "forest"), error = "`augment` must be one of"),
    list(args = list(augment = function(x, y, newx) 1), error = "one finite prediction per new row"),
    list(args = list(augment = function(x, y, newx) rep(NA, nrow(newx))),
         error = "one finite prediction per new row"))
  for (case in cases) {
    expect_error(do.call(kelvo_effect, c(list(fit, data$y), case$args)), case$error)
  }
})

test_that("an outcome passed on by a wrapper function is found", {
  data <- linear_outcome_data(150, 7)
  fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, n_trees = 10))
  wrapper <- function(...) kelvo_effect(...)
  outcome <- data$y
  expect_equal(wrapper(fit, outcome, augment = FALSE, se = "sandwich")$estimate,
               kelvo_effect(fit, y, augment = FALSE, se = "sandwich")$estimate)
})

test_that("outcome models see missing covariate values as the fit marked them", {
  data <- linear_outcome_data(200, 8)
  data$x2[withr_seed(1, sample(nrow(data), 20))] <- NA
  fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, missing = "indicator", n_trees = 10))
  seen <- NULL
  spy <- function(x, y, newx) {
    seen <<- x
    rep(mean(y), nrow(newx))
  }
  kelvo_effect(fit, y, augment = spy, se = "linearisation")
  expect_false(anyNA(seen))
  expect_true("missing(x2)" %in% names(seen))
  expect_true(is.finite(kelvo_effect(fit, y, augment = ~ x1 + x2, se = "linearisation")$estimate))
})

test_that("an outcome for every row the subset chose drops the rows na.exclude left out", {
  data <- linear_outcome_data(150, 9)
  data$x1[c(4, 40)] <- NA
  fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, na.action = na.exclude, n_trees = 10))
  expect_equal(kelvo_effect(fit, data$y, augment = FALSE, se = "sandwich")$estimate,
               kelvo_effect(fit, y, augment = FALSE, se = "sandwich")$estimate)
})

test_that("by default the effect is augmented, and a noise-free linear outcome gives the truth", {
  # With y linear in the covariates and a constant effect, the cross-fitted
  # linear models predict every row exactly, whatever the weights.
  data <- linear_outcome_data(300, 7)
  data$y <- 1 + 2 * data$x1 - data$x2 + 1.5 * data$treat
  for (estimand in c("ATT", "ATE")) {
    fit <- without_cost_warning(withr_seed(3, kelvo(treat ~ x1 + x2, data, estimand = estimand,
                                                    n_trees = 20)))
    # Nothing is left for an error: the estimate comes without an interval.
    expect_warning(effect <- kelvo_effect(fit, y, augment = "linear"), "no interval for the")
    expect_equal(effect$estimate, 1.5, tolerance = 1e-10, info = estimand)
    expect_match(effect$interval, "linearisation", info = estimand)
  }
  fit <- without_cost_warning(withr_seed(3, kelvo(treat ~ x1 + x2, data, n_trees = 20)))
  # The outcome has no noise: the BART model's prior for the noise and the
  # sandwich both come from linear regressions, which warn of a perfect fit.
  expect_identical(suppressWarnings(withr_seed(1, kelvo_effect(fit, y)))$augment, "bart")
  expect_null(suppressWarnings(kelvo_effect(fit, y, adjust = TRUE, se = "sandwich"))$augment)
})

test_that("the default outcome model reproduces under set.seed()", {
  data <- linear_outcome_data(200, 8)
  fit <- withr_seed(3, kelvo(treat ~ x1 + x2, data, n_trees = 20))
  first <- withr_seed(11, kelvo_effect(fit, y))
  again <- withr_seed(11, kelvo_effect(fit, y))
  other <- withr_seed(12, kelvo_effect(fit, y))
  expect_identical(first$estimate, again$estimate)
  expect_false(identical(first$estimate, other$estimate))
})

test_that("where the weights are thin the default interval is the bootstrap, and the linearisation warns", {
  # Separated groups: the controls keep a few percent of their rows.
  thin <- withr_seed(4, {
    x <- rnorm(600)
    treat <- rbinom(600, 1, plogis(-1 + 3 * x))
    data.frame(x = x, treat = treat, y = x + treat + rnorm(600))
  })
  fit <- without_cost_warning(withr_seed(5, kelvo(treat ~ x, thin, n_trees = 40, moments = 1)))
  share <- KELVO:::ess_shares(fit)[["controls"]]
  expect_lt(share, 0.1)
  effect <- withr_seed(6, kelvo_effect(fit, y, augment = "linear", replicates = 20))
  expect_match(effect$interval, "bootstrap.*the default here: the controls keep")
  expect_warning(kelvo_effect(fit, y, augment = "linear", se = "linearisation"),
                 "linearisation interval holds the weights fixed")
  # Weights that keep most of the sample get the linearisation by default.
  wide <- linear_outcome_data(300, 9)
  fit <- withr_seed(5, kelvo(treat ~ x1 + x2, wide, n_trees = 20))
  expect_gt(min(KELVO:::ess_shares(fit)), 0.1)
  expect_match(kelvo_effect(fit, y, augment = "linear")$interval, "^normal interval from the linearisation")
})

test_that("the ATO's linearisation counts that its target is built from the estimated propensity", {
  # Propensities estimated by cells of a discrete covariate, and outcome
  # models that are the cells' group means: the estimate is then a smooth
  # function of the rows' masses, and each row's derivative is its exact
  # share of the linearisation.
  data <- withr_seed(3, {
    x <- sample.int(3, 60, replace = TRUE)
    t <- rbinom(60, 1, c(0.2, 0.5, 0.8)[x])
    data.frame(x = x, t = t, y = x^2 + t * (1 + 2 * x) + rnorm(60))
  })
  g <- data$t
  cell_mean <- function(group) {
    means <- tapply(data$y[g == group], data$x[g == group], mean)
    unname(means[as.character(data$x)])
  }
  P <- cbind(control = cell_mean(0L), treated = cell_mean(1L))
  weight_of <- list(ATO = function(e) ifelse(g == 1L, 1 - e, e),
                    ATG = function(e) ifelse(g == 1L, sqrt((1 - e) / e), sqrt(e / (1 - e))))
  estimate <- function(estimand, mass) {
    e <- ave(mass * g, data$x, FUN = sum) / ave(mass, data$x, FUN = sum)
    w <- mass * weight_of[[estimand]](e)
    means <- KELVO:::augmented_means(data$y, w, g, P, KELVO:::target_weights(estimand, g, w))
    means[["treated"]] - means[["control"]]
  }
  cases <- data.frame(estimand = c("ATO", "ATG"), counts_target = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    estimand <- cases$estimand[i]
    derivative <- vapply(seq_along(g), function(r) {
      h <- replace(numeric(length(g)), r, 1e-6)
      (estimate(estimand, 1 + h) - estimate(estimand, 1 - h)) / 2e-6
    }, 1)
    e <- ave(g, data$x)
    w <- weight_of[[estimand]](e)
    parts <- KELVO:::augmented_influence(data$y, w, g, P, KELVO:::target_weights(estimand, g, w),
                                         propensity = if (cases$counts_target[i]) e)
    share <- function(part) drop(part %*% c(-1, 1))
    expect_equal(share(parts$model) + share(parts$target) + share(parts$residual), derivative,
                 tolerance = 1e-6, info = estimand)
    if (cases$counts_target[i]) {
      # Held fixed, the target leaves out a sizeable part of the error.
      expect_gt(sqrt(sum(derivative^2)) / sqrt(sum((share(parts$model) + share(parts$residual))^2)),
                1.05)
    }
  }
})

test_that("an ATO fit's propensity gives its tree weights: treated 1 - e, controls e", {
  data <- linear_outcome_data(300, 12)
  fit <- kelvo(treat ~ x1 + x2, data, estimand = "ATO", n_trees = 10, exact_balance = FALSE)
  e <- KELVO:::overlap_propensity(fit)
  ratio <- fit$weights / ifelse(fit$group == 1L, 1 - e, e)
  for (g in 0:1) expect_equal(sd(ratio[fit$group == g]), 0, tolerance = 1e-8, info = g)
})

test_that("the outcome model's variance is taken of the estimate's own contrast of its predictions", {
  data <- linear_outcome_data(200, 13)
  data$y <- data$y + 5  # positive means for the ratio
  P <- cbind(control = 6 + 2 * data$x1, treated = 7 + 3 * data$x1)
  # A learner that hands back the contrast it is asked the variance of.
  asked <- NULL
  stub <- structure(function(...) NULL, functional_variance = function(y, group, contrast,
                                                                       weights = NULL) {
    asked <<- contrast
    1
  })
  cases <- expand.grid(estimand = c("ATT", "ATE", "ATO"), measure = c("difference", "ratio"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, estimand = cases$estimand[i],
                                      n_trees = 10))
    means <- KELVO:::means_estimator(FALSE, fit$design, fit$estimand, P)
    on_scale <- function(P) {
      m <- KELVO:::means_estimator(FALSE, fit$design, fit$estimand, P)(data$y, fit$weights,
                                                                       fit$group)
      if (cases$measure[i] == "ratio") log(m[["treated"]] / m[["control"]]) else
        m[["treated"]] - m[["control"]]
    }
    gradient <- KELVO:::measure_gradient(means(data$y, fit$weights, fit$group), cases$measure[i])
    # The model's variance over the fewer rows its cross-fitted models saw.
    expect_equal(KELVO:::outcome_model_variance(stub, fit, data$y, gradient, folds = 5), 5 / 4)
    rows <- c(1, 2, 50, 51)
    for (r in rows) for (j in 1:2) {
      moved <- P
      moved[r, j] <- moved[r, j] + 1e-6
      expect_equal(asked[r, j], (on_scale(moved) - on_scale(P)) / 1e-6, tolerance = 1e-4,
                   info = paste(cases$estimand[i], cases$measure[i], r, j))
    }
  }
})

test_that("the bootstrap adds the trees' own variance and says so; other models stay held fixed", {
  skip_on_cran()
  data <- linear_outcome_data(200, 14)
  fit <- without_cost_warning(kelvo(treat ~ x1 + x2, data, n_trees = 10))
  cases <- data.frame(augment = c("bart", "linear"),
                      said = c("widened by the outcome model's posterior variance",
                               "outcome models held fixed"))
  for (i in seq_len(nrow(cases))) {
    effect <- withr_seed(2, kelvo_effect(fit, y, augment = cases$augment[i], se = "bootstrap",
                                         replicates = 8, splits = 1L))
    expect_match(effect$interval, cases$said[i], fixed = TRUE)
    expect_equal(effect$std.error, sd(effect$draws))
  }
  # Widened replicates keep their mean and gain exactly the variance added.
  kept <- c(1, 2, 4, 7)
  widened <- KELVO:::widen_replicates(kept, 3)
  expect_equal(c(mean(widened), var(widened)), c(mean(kept), var(kept) + 3))
})
