# The effect of several treatment groups: each level's augmented mean over
# the target, the contrasts by the measure, their errors, the refusals and
# the sensitivity table.

# Three groups confounded by x1; the outcome is linear in x1 and x2 with a
# shift of 1 for b and 2 for c, plus `noise`.
simulate_levels <- function(n, seed, noise = 1) {
  withr_seed(seed, {
    x1 <- stats::rnorm(n)
    x2 <- stats::rnorm(n)
    p <- cbind(1, exp(0.6 * x1), exp(-0.5 * x1))
    g <- factor(c("a", "b", "c")[apply(p / rowSums(p), 1, function(q) sample.int(3, 1, prob = q))],
                levels = c("a", "b", "c"))
    data.frame(g = g, x1 = x1, x2 = x2,
               y = 1 + x1 - 2 * x2 + (g == "b") + 2 * (g == "c") + noise * stats::rnorm(n))
  })
}

fit_levels <- function(d, estimand, ...) {
  withr_seed(3, without_cost_warning(kelvo(g ~ x1 + x2, data = d, estimand = estimand,
                                           treated = if (estimand == "ATT") "b",
                                           n_trees = 15, stop_method = "holdout", ...)))
}

test_that("a linear model recovers the levels' shifts exactly on noise-free data", {
  d <- simulate_levels(450, seed = 1, noise = 0)
  for (estimand in c("ATE", "ATT", "ATO")) {
    fit <- fit_levels(d, estimand)
    # The predictions' spread is the same for every level and cancels: no
    # variation is left for an error, and the contrasts keep no interval.
    expect_warning(effect <- withr_seed(2, kelvo_effect(fit, y, augment = "linear")),
                   "no interval for the contrast")
    shifts <- if (estimand == "ATT") c("a - b" = -1, "c - b" = 1) else c("b - a" = 1, "c - a" = 2)
    expect_equal(coef(effect), shifts, tolerance = 1e-8, info = estimand)
    expect_true(all(is.na(effect$std.error)) && all(is.na(effect$conf.int)), info = estimand)
    ratio <- withr_seed(2, kelvo_effect(fit, y + 10, augment = "linear", measure = "ratio"))
    means <- ratio$means
    expect_equal(unname(coef(ratio)), unname(means[-match(fit$reference, names(means))] /
                                               means[[fit$reference]]), info = estimand)
  }
})

test_that("each contrast is the two-group augmented estimate of its pair, and its error", {
  d <- simulate_levels(450, seed = 4)
  for (estimand in c("ATE", "ATT", "ATO")) {
    fit <- fit_levels(d, estimand)
    effect <- withr_seed(5, kelvo_effect(fit, y, augment = "linear", splits = 1L))
    # Every level is modelled for the ATE and ATO, so the sample's effect
    # has the same predictions.
    sample <- withr_seed(5, kelvo_effect(fit, y, augment = "linear", splits = 1L,
                                         effect = "sample"))
    # The same draws of the folds give the same cross-fitted predictions.
    learner <- KELVO:::level_outcome_learner("linear", fit, FALSE, 250L)
    m <- withr_seed(5, KELVO:::level_predictions(fit, learner, d$y, 1L))
    w <- fit$weights
    code <- fit$code
    n <- nrow(d)
    a <- switch(estimand, ATE = rep(1 / n, n), ATT = (code == 2) / sum(code == 2),
                ATO = w / tapply(w, code, sum)[code] / 3)
    share <- function(k) w * (code == k) / sum(w[code == k])
    reference <- match(fit$reference, fit$levels)
    for (k in setdiff(1:3, reference)) {
      r <- reference
      # sum a (m_k - m_r) + sum_k w~ (y - m_k) - sum_r w~ (y - m_r)
      by_hand <- sum(a * (m[, k] - m[, r])) + sum(share(k) * (d$y - m[, k])) -
        sum(share(r) * (d$y - m[, r]))
      label <- sprintf("%s - %s", fit$levels[k], fit$levels[r])
      expect_equal(effect$estimate[[label]], by_hand, tolerance = 1e-10, info = estimand)
      # Each row's share of the contrast, weights and models held fixed.
      centred <- function(v, u) v / sum(v) * (u - sum(v / sum(v) * u))
      influence <- centred(a, m[, k] - m[, r]) +
        centred(share(k), (d$y - m[, k]) * (code == k)) -
        centred(share(r), (d$y - m[, r]) * (code == r))
      expect_equal(effect$std.error[[label]], sqrt(sum(influence^2)), tolerance = 1e-10,
                   info = estimand)
      # The sample's own effect leaves out the spread of the predicted effects.
      if (estimand != "ATT") {
        expect_equal(sample$std.error[[label]],
                     sqrt(sum((influence - centred(a, m[, k] - m[, r]))^2)), tolerance = 1e-10,
                     info = estimand)
      }
    }
  }
  expect_match(capture.output(print(effect))[1],
               "augmented weighting estimator (linear outcome model, cross-fitted)", fixed = TRUE)
})

test_that("the bootstrap and the sample's interval come with the augmented contrasts", {
  d <- simulate_levels(450, seed = 6)
  fit <- fit_levels(d, "ATE")
  boot <- withr_seed(7, kelvo_effect(fit, y, augment = "linear", se = "bootstrap", replicates = 5))
  expect_identical(dim(boot$draws), c(5L, 2L))
  expect_match(boot$interval, "5 replicates, outcome models held fixed$")
  expect_equal(boot$estimate, withr_seed(7, kelvo_effect(fit, y, augment = "linear"))$estimate)
  expect_equal(unname(confint(boot)),
               unname(t(apply(boot$draws, 2, stats::quantile, c(0.025, 0.975)))))
  table <- as.data.frame(boot)
  expect_identical(table$contrast, c("b - a", "c - a"))
  sample <- withr_seed(7, kelvo_effect(fit, y, augment = "linear", effect = "sample"))
  expect_equal(sample$estimate, withr_seed(7, kelvo_effect(fit, y, augment = "linear"))$estimate)
  expect_match(capture.output(print(sample)), "intervals of the sample's own effects", all = FALSE)
  # The trees know their own error, which widens the replicates.
  skip_on_cran()
  trees <- withr_seed(7, kelvo_effect(fit, y, se = "bootstrap", replicates = 3, splits = 1L))
  expect_match(trees$interval, "widened by the outcome model's posterior variance$")
  expect_match(capture.output(print(trees))[1], "(bart outcome model, cross-fitted)", fixed = TRUE)
})

test_that("thin weights send the default interval to the bootstrap", {
  fit <- list(ess = c(a = 100, b = 5, c = 50), code = rep(1:3, each = 100),
              levels = c("a", "b", "c"), focal = NULL)
  thin <- KELVO:::level_thin_weights(fit)
  expect_equal(thin, c("weights of group b" = 0.05))
  expect_identical(as.character(KELVO:::interval_method("auto", fit, TRUE, thin = thin)),
                   "bootstrap")
  # The focal group keeps its rows and is never thin.
  fit$focal <- "b"
  expect_null(KELVO:::level_thin_weights(fit))
})

test_that("what several groups cannot have is refused, saying why", {
  d <- simulate_levels(300, seed = 8)
  fit <- fit_levels(d, "ATE")
  cases <- list(
    list(list(adjust = TRUE), "the augmented estimate (the default, `augment = TRUE`) adjusts"),
    list(list(balance = "outcome"), "several groups' weights come from one fit per group"),
    list(list(augment = "bart.ratio"), "needs a fit of two groups (one density ratio)"),
    list(list(se = "sandwich"), "`se = \"sandwich\"` is the error of the weighting estimator"),
    list(list(augment = FALSE, se = "linearisation"),
         "the weighting estimate has the bootstrap or `se = \"sandwich\"`"),
    list(list(augment = FALSE, effect = "sample"), "use it with `augment`"),
    list(list(measure = "odds.ratio"), "needs a 0/1 outcome"),
    list(list(outcome = d$y - 10, measure = "ratio"), "never negative"),
    list(list(outcome = d$x1), "equals `x1`")
  )
  for (case in cases) {
    args <- list(fit = fit, outcome = d$y)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(kelvo_effect, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("the sensitivity table has a row per setting and contrast, with each group's ESS", {
  d <- simulate_levels(450, seed = 9)
  fit <- fit_levels(d, "ATT")
  table <- withr_seed(1, kelvo_sensitivity(fit, y, augment = FALSE, se = "sandwich"))
  settings <- unique(table$setting)
  expect_identical(settings[1], "as fitted")
  expect_identical(nrow(table), 2L * length(settings))
  expect_identical(table$contrast, rep(c("a - b", "c - b"), length(settings)))
  expect_identical(grep("^ess_", names(table), value = TRUE), c("ess_a", "ess_b", "ess_c"))
  first <- table[table$setting == "as fitted", ]
  expect_equal(first$estimate,
               unname(coef(kelvo_effect(fit, y, augment = FALSE, se = "sandwich"))))
  expect_equal(unlist(first[1, c("ess_a", "ess_b", "ess_c")]),
               stats::setNames(fit$ess, c("ess_a", "ess_b", "ess_c")))
  expect_equal(first$max_smd[1], max(abs(summary(fit)$balance$smd_after)))
  expect_output(print(table), "Estimates of c - b range from")
})
