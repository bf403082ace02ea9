# Results that tabulate: tidy() and glance() of effects, curves and fits, and
# summary() of an effect, over two groups, several groups and a dose.

tidy_frame <- function(n = 400, seed = 1) {
  frame <- simulate_frame(n, seed = seed)
  withr_seed(seed + 1, {
    frame$y <- frame$x1 - frame$x2 + 0.5 * frame$treat + stats::rnorm(n)
    frame$dose <- stats::rnorm(n, 0.5 * frame$x1)
    frame$y_dose <- 1 + 2 * frame$dose + frame$x1 + stats::rnorm(n)
    frame$g <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
    frame$x1 <- frame$x1 + (frame$g == "b")
  })
  frame
}

frame <- tidy_frame()
two_fit <- quick_fit(frame, n_trees = 20)
several_fit <- withr_seed(2, kelvo(g ~ x1 + x2, data = frame, estimand = "ATE", n_trees = 20))
dose_fit <- withr_seed(2, kelvo(dose ~ x1 + x2, data = frame, n_trees = 20))

# One effect of each kind the tables meet: a normal interval (sandwich,
# linearisation, a ratio's on the log scale), replicates and a curve.
effect_cases <- list(
  two_sandwich = function() kelvo_effect(two_fit, y, augment = FALSE, se = "sandwich"),
  two_ratio = function() kelvo_effect(two_fit, y > 0, augment = "spline", measure = "ratio"),
  two_bootstrap = function() kelvo_effect(two_fit, y, augment = FALSE, replicates = 20),
  several_spline = function() kelvo_effect(several_fit, y, augment = "spline"),
  several_bootstrap = function() {
    kelvo_effect(several_fit, y, augment = FALSE, se = "bootstrap", replicates = 20)
  },
  dose = function() kelvo_effect(dose_fit, y_dose, augment = "spline", at = c(-1, 0, 1))
)
effects <- lapply(effect_cases, function(make) withr_seed(3, make()))

test_that("tidy() of an effect has a row per estimate with confint()'s interval at any level", {
  for (case in names(effects)) {
    e <- effects[[case]]
    for (level in c(e$level, 0.8)) {
      t <- tidy(e, conf.level = level)
      bounds <- confint(e, level = level)
      expect_identical(t$term, names(coef(e)), info = case)
      expect_equal(t$estimate, unname(coef(e)), info = case)
      expect_equal(unname(cbind(t$conf.low, t$conf.high)), unname(bounds), info = case)
      expect_equal(t$std.error, unname(e$std.error), info = case)
    }
    expect_identical(generics::tidy(e), tidy(e), info = case)
  }
  expect_equal(tidy(effects$dose)$dose, c(-1, 0, 1))
  expect_identical(tidy(effects$several_spline)$term, c("b - a", "c - a"))
})

test_that("the z test agrees with the normal interval and is NA where the interval is not normal", {
  normal <- c("two_sandwich", "two_ratio", "several_spline")
  for (case in names(effects)) {
    t <- tidy(effects[[case]])
    if (!case %in% normal) {
      expect_true(all(is.na(t$statistic) & is.na(t$p.value)), info = case)
      next
    }
    null <- if (effects[[case]]$measure == "ratio") 1 else 0
    # A p-value below 1 - level is the interval leaving out no effect.
    for (level in c(0.5, 0.9, 0.99)) {
      bounds <- tidy(effects[[case]], conf.level = level)
      excluded <- bounds$conf.low > null | bounds$conf.high < null
      expect_identical(t$p.value < 1 - level, excluded, info = paste(case, level))
    }
    expect_equal(sign(t$statistic), sign(t$estimate - null), info = case)
  }
})

test_that("glance() of an effect is one row saying how it was obtained", {
  cases <- list(
    list("two_sandwich", n.draws = 0L, outcome.model = NA_character_, measure = "difference"),
    list("two_ratio", n.draws = 0L, outcome.model = "spline", measure = "ratio"),
    list("two_bootstrap", n.draws = 20L, outcome.model = NA_character_, measure = "difference"),
    list("several_spline", n.draws = 0L, outcome.model = "spline", measure = "difference"),
    list("several_bootstrap", n.draws = 20L, outcome.model = NA_character_,
         measure = "difference"))
  for (case in cases) {
    e <- effects[[case[[1L]]]]
    g <- glance(e)
    expect_identical(nrow(g), 1L, info = case[[1L]])
    expect_identical(g$n.draws, case$n.draws, info = case[[1L]])
    expect_identical(g$outcome.model, case$outcome.model, info = case[[1L]])
    expect_identical(g$measure, case$measure, info = case[[1L]])
    expect_identical(g$nobs, nrow(frame), info = case[[1L]])
    expect_identical(g$interval, e$interval, info = case[[1L]])
  }
  g <- glance(effects$dose)
  expect_identical(nrow(g), 1L)
  expect_identical(g$n.doses, 3L)
  expect_identical(g$nobs, nrow(frame))
  expect_equal(g$slope, effects$dose$slope$estimate)
})

test_that("tidy() of a fit is its balance table and glance() its worst term and effective sizes", {
  cases <- list(
    two = list(fit = two_fit, ess = c("ess.control", "ess.treated"), worst = "max.smd",
               column = "smd_after"),
    several = list(fit = several_fit, ess = c("ess.a", "ess.b", "ess.c"), worst = "max.smd",
                   column = "smd_after"),
    dose = list(fit = dose_fit, ess = "ess", worst = "max.corr", column = "corr_after"))
  for (case in names(cases)) {
    fit <- cases[[case]]$fit
    t <- tidy(fit)
    balance <- summary(fit)$balance
    expect_identical(t$term, balance$covariate, info = case)
    expect_equal(t[[cases[[case]]$column]], balance[[cases[[case]]$column]], info = case)
    g <- glance(fit)
    expect_identical(nrow(g), 1L, info = case)
    expect_equal(g[[cases[[case]]$worst]], max(abs(t[[cases[[case]]$column]])), info = case)
    expect_true(all(cases[[case]]$ess %in% names(g)), info = case)
    # The fit's own effective sizes, in the order of its groups.
    expect_equal(unname(unlist(g[cases[[case]]$ess])),
                 if (case == "dose") unname(fit$ess) else
                   unname(fit$ess[sub("^ess\\.", "", cases[[case]]$ess)]),
                 info = case)
    expect_identical(g$nobs, nrow(frame), info = case)
  }
  expect_identical(names(glance(several_fit))[grepl("^n.trees", names(glance(several_fit)))],
                   paste0("n.trees.", names(several_fit$n_trees)))
})

test_that("summary() of an effect pairs each estimate with the means it compares", {
  for (case in c("two_sandwich", "two_ratio", "several_spline", "several_bootstrap")) {
    e <- effects[[case]]
    s <- summary(e, level = 0.9)
    expect_equal(s$table[, c("conf.low", "conf.high")],
                 tidy(e, conf.level = 0.9)[, c("conf.low", "conf.high")], info = case)
    compared <- if (e$measure == "ratio") s$table$mean_level / s$table$mean_reference else
      s$table$mean_level - s$table$mean_reference
    expect_equal(compared, unname(e$estimate), info = case)
    printed <- capture.output(out <- print(s))
    expect_identical(out, s)
    expect_true(all(vapply(s$table$term, function(term) any(grepl(term, printed, fixed = TRUE)),
                           logical(1))), info = case)
    expect_true(any(grepl("90% interval", printed, fixed = TRUE)), info = case)
  }
  s <- summary(effects$dose)
  expect_s3_class(s, "summary.kelvo_curve")
  printed <- capture.output(print(s))
  expect_true(any(grepl("Slope of the curve", printed)))
  expect_identical(nrow(s$table), 3L)
})

test_that("a Bayesian fit's effect has its draws in glance() and no z test", {
  data <- withr_seed(5, transform(simulate_frame(400), y = x1 + treat + stats::rnorm(400)))
  fit <- quick_bayes(data)
  # Chains this short have not converged; that is not what is looked at here.
  e <- withr_seed(4, suppressWarnings(kelvo_effect(fit, y, augment = FALSE)))
  expect_true(all(is.na(tidy(e)$p.value)))
  expect_identical(glance(e)$n.draws, as.integer(e$n_draws))
  expect_true(glance(e)$n.draws > 0L)
})

test_that("a confidence level outside (0, 1) is refused, naming the argument", {
  for (e in effects[c("two_sandwich", "dose")]) {
    expect_error(tidy(e, conf.level = 1.5), "`conf.level`")
  }
})
