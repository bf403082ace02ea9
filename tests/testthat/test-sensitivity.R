# kelvo_sensitivity(): the fit refitted under the main alternative settings,
# the effect of each beside the fit's own.

test_that("the table has the fit's own effect first and one refit per alternative", {
  frame <- simulate_frame(400)
  frame$y <- withr_seed(4, frame$x1 + frame$treat + rnorm(400))
  fit <- quick_fit(frame, n_trees = 20)
  table <- withr_seed(1, kelvo_sensitivity(fit, y, augment = FALSE, se = "sandwich"))
  expect_s3_class(table, "kelvo_sensitivity")
  expect_identical(table$setting, c("as fitted", "moments = 1", "balance_penalty = 0",
                                    "interactions = FALSE", "cv_rule = \"min\"",
                                    "stop_method = \"smd.max\"", "scaling = \"minmax\""))
  expect_identical(table$estimate[[1L]],
                   kelvo_effect(fit, y, augment = FALSE, se = "sandwich")$estimate)
  # The refits draw from one stream taken from the caller's generator.
  expect_identical(withr_seed(1, kelvo_sensitivity(fit, y, augment = FALSE, se = "sandwich")),
                   table)
  expect_output(print(table), "Estimates range from")
  # A fit on the means alone has no basis alternatives to drop to.
  means <- quick_fit(frame, n_trees = 20, moments = 1)
  expect_false("moments = 1" %in% withr_seed(1, kelvo_sensitivity(means, y, augment = FALSE,
                                                                 se = "sandwich"))$setting)
  expect_error(kelvo_sensitivity(quick_bayes(), y), "must be a boosting fit")
})

# Each version's effect against kelvo_effect() on the same version, refitted
# with kelvo() under the seed the table draws first from the caller's stream:
# the table fits the outcome models once per set of inputs they see.
test_that("each version's effect is kelvo_effect() on it alone", {
  frame <- simulate_frame(300)
  frame$y <- withr_seed(4, frame$x1^2 + frame$treat + rnorm(300))
  frame$arm <- frame$colour
  cases <- list(
    # The bootstrap draws after the shared predictions, as it would after its own.
    list(formula = frame_formula, estimand = "ATT", options = list(
      augment = "linear", se = "bootstrap", replicates = 5)),
    list(formula = frame_formula, estimand = "ATT", options = list(
      augment = "spline", effect = "sample")),
    # The default trees, whose bootstrap adds their posterior variance.
    list(formula = frame_formula, estimand = "ATT", options = list(
      se = "bootstrap", replicates = 4)),
    list(formula = arm ~ x1 + x2 + flag, estimand = "ATE", options = list(
      augment = "linear", se = "bootstrap", replicates = 3)))
  for (case in cases) {
    fit <- withr_seed(2, suppressWarnings(kelvo(case$formula, data = frame,
                                                estimand = case$estimand, n_trees = 20)))
    table <- withr_seed(1, suppressWarnings(
      do.call(kelvo_sensitivity, c(list(fit, frame$y), case$options))))
    seed <- withr_seed(1, sample.int(.Machine$integer.max, 1L))
    for (setting in unique(table$setting)) {
      change <- if (setting == "as fitted") list() else eval(str2lang(sprintf("list(%s)", setting)))
      version <- if (setting == "as fitted") fit else withr_seed(seed, suppressWarnings(do.call(
        kelvo, c(list(case$formula, data = frame, estimand = case$estimand, n_trees = 20),
                 change))))
      alone <- withr_seed(seed, suppressWarnings(do.call(kelvo_effect,
                                                         c(list(version, frame$y), case$options))))
      rows <- table$setting == setting
      info <- sprintf("%s, %s", deparse1(case$options), setting)
      expect_identical(table$estimate[rows], unname(alone$estimate), info = info)
      expect_identical(table$std.error[rows], unname(alone$std.error), info = info)
      expect_identical(table$conf.low[rows], unname(matrix(alone$conf.int, ncol = 2L)[, 1L]),
                       info = info)
    }
  }
})
