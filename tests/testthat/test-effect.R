# Effects with their uncertainty: the point estimates against hand
# computations, reproducible bootstraps, and intervals that carry both the
# outcome's noise and the weights' uncertainty.

effect_frame <- function(n = 400, noise = 1, seed = 5) {
  frame <- simulate_frame(n)
  frame$y <- withr_seed(seed, 1 + frame$x1 - frame$x2 + 2 * frame$treat + noise * stats::rnorm(n))
  frame
}

test_that("the effect of a boosting fit is the weighted difference in means, with its HC0 error", {
  frame <- effect_frame()
  fit <- quick_fit(frame, exact_balance = FALSE)
  est <- kelvo_effect(fit, y, augment = FALSE, se = "sandwich")
  w <- fit$weights
  t <- frame$treat == 1
  by_hand <- sum(w[t] * frame$y[t]) / sum(w[t]) - sum(w[!t] * frame$y[!t]) / sum(w[!t])
  expect_equal(est$estimate, by_hand, tolerance = 1e-12)
  # HC0 for the difference in weighted means: each group's weighted residual
  # variance over its squared weight total.
  group_variance <- function(rows) {
    m <- sum(w[rows] * frame$y[rows]) / sum(w[rows])
    sum(w[rows]^2 * (frame$y[rows] - m)^2) / sum(w[rows])^2
  }
  expect_equal(est$std.error, sqrt(group_variance(t) + group_variance(!t)), tolerance = 1e-10)
  expect_equal(unname(confint(est)[1, ]),
               by_hand + c(-1, 1) * stats::qnorm(0.975) * est$std.error, tolerance = 1e-12)
  expect_identical(coef(est), c(ATT = est$estimate))
  # The outcome by bare name, by string or as a vector gives the same.
  expect_identical(kelvo_effect(fit, "y", augment = FALSE, se = "sandwich")$estimate, est$estimate)
  expect_identical(kelvo_effect(fit, frame$y, augment = FALSE, se = "sandwich")$estimate, est$estimate)
})

test_that("with exact balance the fixed-weights error is the interacted regression's HC0", {
  frame <- effect_frame()
  fit <- quick_fit(frame, moments = 1)
  est <- kelvo_effect(fit, y, augment = FALSE, se = "sandwich")
  adjusted <- kelvo_effect(fit, y, adjust = TRUE, se = "sandwich")
  expect_equal(est$estimate, adjusted$estimate, tolerance = 1e-8)
  expect_identical(est$std.error, adjusted$std.error)
  plain <- kelvo_effect(quick_fit(frame, exact_balance = FALSE), y, augment = FALSE, se = "sandwich")
  # The covariates explain much of y, so the plain error is far larger.
  expect_gt(plain$std.error, 1.3 * est$std.error)
})

test_that("the adjusted effect is the treatment coefficient of the centred interacted regression", {
  frame <- effect_frame()
  fit <- quick_fit(frame, estimand = "ATE", exact_balance = FALSE)
  est <- kelvo_effect(fit, y, adjust = TRUE, se = "sandwich")
  design <- fit$design
  w <- fit$weights
  t <- frame$treat
  # The ATE's target is the whole sample.
  Z <- sweep(design, 2, colMeans(design))
  by_hand <- stats::coef(stats::lm(frame$y ~ t * Z, weights = w))[["t"]]
  expect_equal(est$estimate, by_hand, tolerance = 1e-10)
  expect_match(capture.output(print(est))[1], "adjusted for the covariates")
})

test_that("bootstrap replicates reproduce under set.seed and whatever the plan", {
  skip_on_cran()
  frame <- effect_frame(300)
  fit <- quick_fit(frame, n_trees = 20)
  first <- withr_seed(9, kelvo_effect(fit, y, augment = FALSE, replicates = 6))
  again <- withr_seed(9, kelvo_effect(fit, y, augment = FALSE, replicates = 6))
  expect_identical(again$draws, first$draws)
  expect_length(first$draws, 6L)
  expect_identical(first$estimate, kelvo_effect(fit, y, augment = FALSE, se = "sandwich")$estimate)
  expect_equal(first$std.error, stats::sd(first$draws))
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(withr_seed(9, kelvo_effect(fit, y, augment = FALSE, replicates = 6))$draws, first$draws)
})

test_that("the Bayesian bootstrap's interval widens with outcome noise and with weight uncertainty", {
  quiet <- effect_frame(noise = 0.2)
  noisy <- effect_frame(noise = 2)
  fit <- quick_bayes(quiet, exact_balance = FALSE)
  width <- function(est) diff(est$conf.int)
  narrow <- withr_seed(3, suppressWarnings(kelvo_effect(fit, y, augment = FALSE)))
  expect_gt(width(withr_seed(3, suppressWarnings(kelvo_effect(fit, noisy$y, augment = FALSE)))), 1.25 * width(narrow))
  # The same fit with every draw replaced by the posterior mean multiplier
  # (the geometric mean: one forest of every draw's trees, each leaf factor
  # taken to the power 1 / draws): only the units' resampling is left.
  draws <- length(fit$draws$forests)
  central <- lapply(unlist(fit$draws$forests, recursive = FALSE), function(tree) {
    leaf <- tree$d < 0L
    tree$beta[leaf] <- tree$beta[leaf]^(1 / draws)
    tree
  })
  fixed <- fit
  fixed$draws$forests <- rep(list(central), draws)
  mean_m <- KELVO:::fit_draw_multipliers(fixed)[, 1L]
  expect_equal(mean_m, exp(rowMeans(log(KELVO:::fit_draw_multipliers(fit)))), tolerance = 1e-10)
  fixed$draws$models <- lapply(fit$draws$models, function(m)
    KELVO:::weight_model(mean_m, fit$group, fit$estimand))
  expect_gt(width(narrow), width(withr_seed(3, suppressWarnings(kelvo_effect(fixed, y, augment = FALSE)))))
  expect_match(narrow$interval, "Bayesian bootstrap over 40 posterior draws \\(2 chains\\)")
  expect_identical(narrow$n_draws, 40L)
  expect_equal(narrow$estimate, mean(narrow$draws))
})

test_that("a Bayesian effect with exact balance recalibrates under each draw's resampling", {
  frame <- effect_frame()
  fit <- quick_bayes(frame, estimand = "ATE")
  est <- withr_seed(4, suppressWarnings(kelvo_effect(fit, y, augment = FALSE)))
  expect_lt(abs(est$estimate - 2), 4 * est$std.error)
  expect_true(all(is.finite(est$draws)))
  expect_named(est$convergence, c("quantity", "rhat", "ess_bulk", "ess_tail"))
})

test_that("confint, coef and as.data.frame follow R's conventions", {
  frame <- effect_frame(300)
  est <- withr_seed(2, kelvo_effect(quick_fit(frame, n_trees = 20), y, augment = FALSE, replicates = 20))
  expect_equal(dimnames(confint(est)), list("ATT", c("2.5 %", "97.5 %")))
  expect_equal(dimnames(confint(est, level = 0.9)), list("ATT", c("5 %", "95 %")))
  expect_lt(diff(confint(est, level = 0.5)[1, ]), diff(confint(est)[1, ]))
  expect_equal(unname(confint(est)[1, ]), unname(stats::quantile(est$draws, c(0.025, 0.975))))
  df <- as.data.frame(est)
  expect_named(df, c("estimand", "estimate", "std.error", "conf.low", "conf.high", "level",
                     "interval", "n_draws"))
  expect_identical(df$n_draws, 20L)
  out <- capture.output(print(est))
  expect_true(any(grepl("nonparametric bootstrap of the fit, 20 replicates", out)))
  expect_true(any(grepl("Linearisation \\(M-estimation\\) standard error, balance step included", out)))
})

# The value of `expr` and the messages of the warnings it gave.
with_warnings <- function(expr) {
  said <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

test_that("a standard error of 0 leaves the estimate without an interval, on every path", {
  frame <- simulate_frame(200)
  flat <- rep(3, 200)  # nothing varies: every error is 0
  groups <- transform(frame, g = factor(rep(c("a", "b", "c"), length.out = 200)))
  two <- quick_fit(frame, n_trees = 20)
  several <- withr_seed(2, without_cost_warning(
    kelvo(g ~ x1 + x2, data = groups, estimand = "ATE", n_trees = 10, stop_method = "holdout")))
  dose <- withr_seed(2, kelvo(x1 ~ x2 + flag, data = frame, n_trees = 10))
  # The issue's own case: 20 rows of LaLonde, whose exactly balanced
  # regression leaves the sandwich no residual.
  data(lalonde, package = "KELVO", envir = environment())
  tiny <- lalonde[c(which(lalonde$treat == 1)[1:8], which(lalonde$treat == 0)[1:12]), ]
  small <- withr_seed(1, suppressWarnings(kelvo(
    treat ~ age + educ + race + married + nodegree + re74 + re75, data = tiny, min_node_size = 3)))
  cases <- list(
    list(two, flat, list(augment = FALSE, se = "sandwich"), "the ATT"),
    list(two, flat, list(augment = FALSE, se = "bootstrap", replicates = 4), "the ATT"),
    list(two, flat, list(augment = "linear", se = "linearisation"), "the ATT"),
    list(two, flat, list(augment = "linear", effect = "sample"), "the ATT"),
    list(two, flat, list(augment = FALSE, se = "sandwich", measure = "ratio"), "the ATT"),
    list(quick_bayes(frame), flat, list(augment = FALSE), "the ATT"),
    list(several, flat, list(augment = FALSE, se = "sandwich"), "the contrast b - a"),
    list(several, flat, list(augment = FALSE, se = "bootstrap", replicates = 4),
         "the contrast b - a and the contrast c - a"),
    list(dose, flat, list(augment = FALSE), c("the curve at x1 = ", "the curve's slope")),
    list(small, tiny$re78, list(augment = FALSE, se = "sandwich"), "the ATT")
  )
  for (case in cases) {
    seen <- with_warnings(withr_seed(1, do.call(kelvo_effect, c(case[1:2], case[[3]]))))
    effect <- seen$value
    info <- paste(deparse(case[[3]]), collapse = "")
    for (label in case[[4]]) {
      expect_true(any(grepl(paste0("no interval for ", label), seen$warnings, fixed = TRUE)),
                  info = info)
    }
    expect_true(all(is.na(effect$std.error)), info = info)
    expect_true(all(is.na(confint(effect))) && all(is.na(effect$conf.int)), info = info)
    expect_true(all(is.finite(coef(effect))), info = info)
    expect_true(all(is.na(as.data.frame(effect)$std.error)), info = info)
    expect_true(any(grepl("^No interval for", capture.output(print(effect)))), info = info)
    if (!is.null(effect$slope)) {
      expect_true(is.na(effect$slope$std.error) && all(is.na(effect$slope$conf.int)))
      # The curve is drawn without a band where it has no interval.
      grDevices::pdf(NULL)
      drawn <- plot(effect)
      grDevices::dev.off()
      expect_identical(drawn$estimate, effect$estimate)
    }
  }
})

test_that("a real standard error is kept, however large the outcome's level", {
  frame <- effect_frame(200)
  fit <- quick_fit(frame, n_trees = 20)
  # Noise of 1 on a level of 1e9 is far above roundoff: it keeps its interval.
  est <- expect_silent(kelvo_effect(fit, 1e9 + frame$y, augment = FALSE, se = "sandwich"))
  expect_true(est$std.error > 0.05 && all(is.finite(confint(est))))
})

test_that("an error that cannot be computed goes as one of 0; an estimate that cannot stops", {
  result <- list(estimate = c(`b - a` = 1, `c - a` = 2), std.error = c(NaN, 0.5))
  labels <- c("the contrast b - a", "the contrast c - a")
  expect_warning(settled <- KELVO:::settle_errors(result, labels),
                 "no interval for the contrast b - a: its standard error could not be computed")
  expect_identical(settled$std.error, c(NA_real_, 0.5))
  expect_true(all(is.na(KELVO:::effect_interval(settled, 0.95)[1, ])))
  expect_true(all(is.finite(KELVO:::effect_interval(settled, 0.95)[2, ])))
  expect_error(KELVO:::settle_errors(list(estimate = NaN, std.error = 1), "the ATT"),
               "the ATT could not be estimated: it came out as NaN")
})

test_that("bad outcomes and settings are R errors", {
  frame <- effect_frame(200)
  fit <- quick_fit(frame, n_trees = 10)
  cases <- list(
    list(quote(kelvo_effect(fit, y[-1])), "one value per row of the fit's data (200), not 199"),
    list(quote(kelvo_effect(fit, colour)), "a factor `outcome` must have two levels"),
    list(quote(kelvo_effect(fit, ifelse(x1 > 0, NA, y))), "missing or infinite values"),
    list(quote(kelvo_effect(fit)), "`outcome` is missing"),
    list(quote(kelvo_effect(fit, no_such_column)),
         "`outcome` could not be evaluated: object 'no_such_column' not found"),
    list(quote(kelvo_effect(list(), y)), "`fit` must be a fit"),
    list(quote(kelvo_effect(fit, y, level = 1)), "`level` must be"),
    list(quote(kelvo_effect(fit, y, replicates = 1)), "`replicates` must be a whole number of at least 2"),
    list(quote(kelvo_effect(fit, y, se = "robust")), "`se` must be one of")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("the adjusted estimate averages the fitted effects over the estimand's target", {
  # A linear outcome with an effect that varies with x and unequal groups: with
  # unit weights (no balance at all) only the right centre gives the target's
  # mean effect.
  set.seed(8)
  n <- 300
  x <- cbind(a = stats::rnorm(n), b = stats::runif(n))
  group <- as.integer(stats::runif(n) < stats::plogis(x[, "a"]))
  tau <- 1 + 2 * x[, "a"] - x[, "b"]
  y <- 0.5 + x %*% c(1, 3) + group * tau
  w <- rep(1, n)
  targets <- list(ATT = group == 1L, ATC = group == 0L, ATE = rep(TRUE, n))
  for (estimand in names(targets)) {
    means <- KELVO:::adjusted_means(drop(y), w, group, x, estimand)
    expect_equal(means[["treated"]] - means[["control"]],
                 mean(tau[targets[[estimand]]]), tolerance = 1e-10, info = estimand)
  }
})

test_that("with every tree weight 1 the linearisation error is entropy balancing's M-estimation error", {
  skip_if_not_installed("WeightIt")
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  # One tree with a vanishing learning rate leaves every tree weight at 1.
  fit <- without_cost_warning(withr_seed(1, kelvo(formula, data = lalonde, n_trees = 1,
                                                  learning_rate = 1e-12, moments = 1,
                                                  stop_method = "all")))
  est <- kelvo_effect(fit, re78, augment = FALSE, se = "linearisation")
  ebal <- WeightIt::weightit(formula, data = lalonde, method = "ebal", estimand = "ATT")
  model <- WeightIt::lm_weightit(re78 ~ treat, data = lalonde, weightit = ebal)
  reference <- summary(model)$coefficients["treat", ]
  # Entropy balancing's own solver stops short of exact balance, by about
  # 1e-5 of the estimate; the fixed-weights sandwich is 2.5% off.
  expect_equal(est$estimate, reference[["Estimate"]], tolerance = 1e-4)
  expect_equal(est$std.error, reference[["Std. Error"]], tolerance = 1e-4)
  expect_match(est$interval, "linearisation")
})

test_that("the linearisation error is refused where the balance step solves no equations", {
  frame <- effect_frame()
  fit <- quick_fit(frame, exact_balance = FALSE)
  expect_error(kelvo_effect(fit, y, augment = FALSE, se = "linearisation"),
               "se = \"linearisation\"` needs")
  expect_error(kelvo_effect(quick_fit(frame), y, adjust = TRUE, se = "linearisation"), "no `adjust`")
})

test_that("a penalised balance has its linearisation error, which a vanishing penalty makes the exact one", {
  # The penalised equations are mean(e (z + delta lambda)) = 0: were the
  # penalty left out of the stack, its equations would not hold at the fit's
  # multipliers and no error would be given.
  frame <- effect_frame()
  se_with <- function(penalty) {
    fit <- quick_fit(frame, interactions = TRUE, balance_penalty = penalty)
    expect_true(all(vapply(fit$weight_model$calibration$groups, `[[`, 1, "penalty") == penalty))
    kelvo_effect(fit, y, augment = FALSE, se = "linearisation")$std.error
  }
  expect_true(is.finite(se_with(100)))
  expect_equal(se_with(1e-9), se_with(0), tolerance = 1e-6)
})

test_that("outcome models and bootstrap replicates report their progress through progressr", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  frame <- effect_frame()
  fit <- quick_fit(frame, n_trees = 20, folds = 4)
  steps <- 0L
  withCallingHandlers(
    withr_seed(1, kelvo_effect(fit, y, augment = "linear", se = "bootstrap", replicates = 7)),
    progression = function(condition) if (identical(condition$type, "update")) steps <<- steps + 1L)
  # One step per outcome model (three fold splits of four folds, the
  # controls' model) and per replicate.
  expect_identical(steps, 3L * 4L + 7L)
})
