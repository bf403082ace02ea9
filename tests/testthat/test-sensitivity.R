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
# with kelvo() under the seed the table draws first from the caller's stream.
# The outcome models never look at the weights, so the table fits them once
# per set of inputs: "messages" counts the versions that reused them.
test_that("each version's effect is kelvo_effect() on it alone, its outcome models fitted once", {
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
    said <- messages_of(table <- withr_seed(1, suppressWarnings(
      do.call(kelvo_sensitivity, c(list(fit, frame$y), case$options, verbose = TRUE)))))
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
    # Two groups: the fit's own folds, the refits' (cross-validated with the
    # table's seed) and the folds the smd.max refit's models draw; several
    # groups' models always draw theirs from the same seed.
    shared <- sum(grepl("outcome models as fitted for an earlier version", said))
    versions <- length(unique(table$setting))
    expect_identical(shared, if (is.null(table$contrast)) versions - 3L else versions - 1L,
                     info = deparse1(case$options))
  }
})

# Its lines: one per refit and per version, as messages, and the time left.
test_that("a quick table is silent by default; verbose = TRUE tells every step, FALSE nothing", {
  frame <- simulate_frame(300)
  frame$y <- withr_seed(4, frame$x1 + frame$treat + rnorm(300))
  fit <- quick_fit(frame, n_trees = 20)
  run <- function(verbose) {
    said <- messages_of(table <- withr_seed(1, suppressWarnings(kelvo_sensitivity(
      fit, y, augment = "linear", se = "linearisation", verbose = verbose))))
    list(said = said, table = table)
  }
  quick <- run(NA)
  expect_identical(quick$said, character(0))
  expect_identical(run(FALSE)$said, character(0))
  every <- run(TRUE)
  expect_identical(every$table, quick$table)
  versions <- quick$table$setting
  lines <- grep("^kelvo_sensitivity: version", every$said, value = TRUE)
  expect_identical(sub(" [(]elapsed.*$", "", lines),
                   sprintf("kelvo_sensitivity: version %d of %d, %s", seq_along(versions),
                           length(versions), versions))
  expect_match(lines, "[(]elapsed [0-9.]+ s, about [0-9.]+ s left[)]$")
  expect_length(grep("^kelvo_sensitivity: refit [0-9] of", every$said), length(versions) - 1L)
  # The refits' and the effects' own steps.
  expect_true(any(startsWith(every$said, "kelvo: ")))
  expect_true(any(startsWith(every$said, "kelvo_effect: outcome model")))
  expect_error(kelvo_sensitivity(fit, y, verbose = "yes"), "`verbose` must be TRUE, FALSE or NA")
})

test_that("the time left counts the outcome models once and each kind of interval apart", {
  now <- 0
  models <- list(fits = 0L, seconds = 0)
  store <- list(fits = function() models$fits, seconds = function() models$seconds)
  progress <- KELVO:::sensitivity_progress(NA, 4L, clock = function() now)
  # Versions 1 and 3 bootstrap; two sets of outcome models, one each for 1 and 3.
  bootstrapped <- c(TRUE, FALSE, TRUE, FALSE)
  said <- messages_of({
    # Three quick refits: under ten seconds in all, so nothing is said yet.
    for (name in c("b", "c", "d")) {
      now <- now + 1
      progress$refitted(name)
    }
    # 12 s, 8 of them the models: the rest, 4 s, stands for each version
    # ahead (none has a fast interval yet), and one set of models is left.
    now <- 15
    models <- list(fits = 1L, seconds = 8)
    progress$estimated("a", store, 2L, bootstrapped)
    now <- 16
    progress$estimated("b", store, 2L, bootstrapped)
    # 14 s with the second set of models (8 s): its bootstrap took 6 s.
    now <- 30
    models <- list(fits = 2L, seconds = 16)
    progress$estimated("c", store, 2L, bootstrapped)
    now <- 31
    progress$estimated("d", store, 2L, bootstrapped)
  })
  expect_identical(said, c(
    "kelvo_sensitivity: version 1 of 4, a (elapsed 15.0 s, about 20.0 s left)",
    "kelvo_sensitivity: version 2 of 4, b (elapsed 16.0 s, about 13.0 s left)",
    "kelvo_sensitivity: version 3 of 4, c (elapsed 30.0 s, about 1.0 s left)",
    "kelvo_sensitivity: version 4 of 4, d (elapsed 31.0 s, about 0.0 s left)"))
})
