# When KELVO adds a progress bar of its own: only for work of several steps,
# where progressr renders progress, and where the user reports none.

test_that("a bar of KELVO's own is added only where nobody asked and progressr would render it", {
  cases <- data.frame(
    steps     = c(5,    1,     5,     5,     5,     200),
    enabled   = c(TRUE, TRUE,  FALSE, TRUE,  TRUE,  NA),
    global    = c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE),
    reporting = c(FALSE, FALSE, FALSE, FALSE, TRUE, FALSE),
    wanted    = c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE),
    why = c("several steps, nobody reporting", "one step", "not interactive (disabled)",
            "the user's global handlers", "inside the user's with_progress()",
            "progressr's switch unset"))
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], expect_identical(
      KELVO:::progress_bar_wanted(steps, enabled = enabled, global = global,
                                  reporting = reporting),
      wanted, info = why))
  }
})

test_that("a call inside with_progress() is seen as reported, wherever on the stack", {
  expect_false(KELVO:::inside_with_progress())
  nested <- function() KELVO:::inside_with_progress()
  expect_true(progressr::with_progress(nested(), handlers = progressr::handler_void))
  expect_true(progressr::with_progress(nested(), enable = FALSE))
})

test_that("scripts stay silent, and a bar leaves the results and the random stream alone", {
  frame <- simulate_frame(400)
  frame$y <- frame$x1 + 2 * frame$treat + withr_seed(5, stats::rnorm(400))
  fit <- quick_fit(frame, n_trees = 20, folds = 4)
  run <- function() {
    withr_seed(3, list(effect = kelvo_effect(fit, y, augment = "linear", se = "bootstrap",
                                             replicates = 6),
                       after = stats::runif(1)))
  }
  # Non-interactive, nobody asking: nothing printed, no message, no warning.
  expect_silent(quiet <- run())
  # As in an interactive session: KELVO's own bar (here one that draws
  # nothing) wraps each stage.
  old <- options(progressr.enable = TRUE, progressr.handlers = list(progressr::handler_void))
  on.exit(options(old))
  expect_true(KELVO:::progress_bar_wanted(6))
  shown <- run()
  expect_identical(shown$effect$draws, quiet$effect$draws)
  expect_identical(shown$effect$estimate, quiet$effect$estimate)
  expect_identical(shown$after, quiet$after)
})

test_that("tasks may carry a design of any size, unless the user capped it", {
  big <- numeric(2e5)  # 1.6 MB
  task <- function(i) length(big) + i
  old <- options(future.globals.maxSize = NULL)
  on.exit(options(old))
  expect_identical(KELVO:::seeded_lapply(2, task), list(200001L, 200002L))
  # Future's own 500 MiB cap is lifted for the tasks only (bench/api.R
  # --large fits ten million rows through it); a cap of the user's holds.
  expect_null(getOption("future.globals.maxSize"))
  options(future.globals.maxSize = 1e5)
  expect_error(KELVO:::seeded_lapply(2, task), "future.globals.maxSize")
})

# What `verbose = TRUE` prints: labelled stages, as messages.

test_that("a stage's line says the step, the time spent and the time left from the mean step", {
  # A clock that reads 0 when the stage starts, and `times` as the steps end.
  cases <- list(
    list(steps = 5, times = c(2, 4), said = c(
      "work 1 of 5 (elapsed 2.0 s, about 8.0 s left)",
      "work 2 of 5 (elapsed 4.0 s, about 6.0 s left)"),
      why = "every step of a short stage"),
    list(steps = 2, times = c(1, 3), said = c(
      "work 1 of 2 (elapsed 1.0 s, about 1.0 s left)",
      "work 2 of 2 (elapsed 3.0 s, about 0.0 s left)"),
      why = "the last step leaves nothing"),
    list(steps = 25, times = 1:25, said = c(
      sprintf("work %d of 25 (elapsed %d.0 s, about %d.0 s left)", c(3, 6, 9, 12, 15, 18, 21, 24, 25),
              c(3, 6, 9, 12, 15, 18, 21, 24, 25), 25 - c(3, 6, 9, 12, 15, 18, 21, 24, 25))),
      why = "a long stage: about ten lines, and always the last"))
  for (case in cases) {
    now <- 0
    report <- KELVO:::step_reporter("work", case$steps, clock = function() now)
    said <- messages_of(for (now in case$times) report())
    expect_identical(said, case$said, info = case$why)
  }
})

test_that("verbose kelvo() names its stages as messages, and the fit routine prints nothing", {
  frame <- simulate_frame(400)
  cases <- list(
    list(args = list(folds = 3), said = c(
      "^kelvo: cross-validation fold 1 of 3 \\(elapsed [0-9.]+ s, about [0-9.]+ s left\\)$",
      "^kelvo: cross-validation fold 3 of 3 \\(elapsed [0-9.]+ s, about 0\\.0 s left\\)$",
      "^kelvo: growing [0-9]+ trees on all rows$", "^kelvo: balance step$"),
      why = "cross-validated tree count"),
    list(args = list(stop_method = "holdout", holdout = 0.25), said = c(
      "^kelvo: growing 20 trees on 300 of 400 rows$", "^kelvo: balance step$"),
      why = "a holdout"),
    list(args = list(stop_method = "smd.max", holdout = 0.25), said = c(
      "^kelvo: growing 20 trees on 300 of 400 rows$",
      "^kelvo: choosing the number of trees by smd.max$", "^kelvo: balance step$"),
      why = "tree count by balance"))
  for (case in cases) {
    printed <- capture.output(said <- messages_of(
      do.call(quick_fit, c(list(frame, n_trees = 20, verbose = TRUE), case$args))))
    expect_identical(printed, character(0), info = case$why)
    for (pattern in case$said) expect_match(said, pattern, all = FALSE, info = case$why)
    expect_false(any(grepl("fold", said)) && is.null(case$args$folds), info = case$why)
  }
  expect_silent(quick_fit(frame, n_trees = 20, folds = 3))
})

test_that("verbose kelvo_effect() reports every outcome model of every split, then the replicates", {
  frame <- simulate_frame(400)
  frame$y <- frame$x1 + 2 * frame$treat + withr_seed(5, stats::rnorm(400))
  fit <- quick_fit(frame, n_trees = 20, folds = 4)
  effect_of <- function(verbose) {
    withr_seed(3, kelvo_effect(fit, y, augment = "linear", se = "bootstrap", splits = 2L,
                               replicates = 6, verbose = verbose))
  }
  said <- messages_of(loud <- effect_of(TRUE))
  # Two fold splits of four folds, the controls' model only (ATT): eight
  # models counted as one stage, not four per split, then six replicates.
  line <- function(label, k, of) {
    sprintf("^kelvo_effect: %s %d of %d \\(elapsed [0-9.]+ s, about [0-9.]+ s left\\)$",
            label, k, of)
  }
  expected <- c(line("outcome model", 1:8, 8), line("bootstrap replicate", 1:6, 6))
  expect_length(said, length(expected))
  for (i in seq_along(expected)) expect_match(said[i], expected[i])
  # The default stays silent on a call this quick, FALSE always; the
  # estimate is the same whatever is said.
  expect_silent(default <- effect_of(NA))
  expect_silent(quiet <- effect_of(FALSE))
  for (other in list(default, quiet)) {
    expect_identical(other$draws, loud$draws)
    expect_identical(other$estimate, loud$estimate)
    expect_identical(other$std.error, loud$std.error)
  }
  expect_error(kelvo_effect(fit, y, verbose = "yes"),
               "`verbose` must be TRUE, FALSE or NA, not \"yes\"", fixed = TRUE)
})

test_that("by default a long stage reports, with a time left for all its splits", {
  frame <- simulate_frame(400)
  frame$y <- frame$x1 + 2 * frame$treat + withr_seed(5, stats::rnorm(400))
  fit <- quick_fit(frame, n_trees = 20, folds = 4)
  # A fake clock that each outcome model moves on by its `seconds`, the
  # second of every two models taking twice as long as the first.
  clock <- new.env()
  clock$now <- 0
  clock$models <- 0
  old <- options(KELVO.progress_clock = function() clock$now)
  on.exit(options(old))
  effect_of <- function(seconds, verbose = NA) {
    clock$now <- 0
    clock$models <- 0
    model <- function(x, y, newx) {
      clock$models <- clock$models + 1
      clock$now <- clock$now + seconds * (1 + (clock$models %% 2 == 0))
      rep(mean(y), nrow(newx))
    }
    withr_seed(3, kelvo_effect(fit, y, augment = model, splits = 3L, se = "linearisation",
                               verbose = verbose))
  }
  # Twelve models of 1.5 s on average: 18 s, past the ten seconds.
  said <- messages_of(long <- effect_of(1))
  pattern <- "^kelvo_effect: outcome model ([0-9]+) of 12 \\(elapsed ([0-9.]+) s, about ([0-9.]+) s left\\)$"
  expect_match(said, pattern, all = TRUE)
  step <- as.integer(sub(pattern, "\\1", said))
  elapsed <- as.numeric(sub(pattern, "\\2", said))
  left <- as.numeric(sub(pattern, "\\3", said))
  expect_identical(step[length(step)], 12L)
  expect_equal(elapsed[length(elapsed)], 18)
  # After the first third (the first split) the time left is that of the
  # two splits to come, within a factor of two.
  third <- which(step == 4L)
  truth <- 18 - elapsed[third]
  expect_gt(left[third], truth / 2)
  expect_lt(left[third], truth * 2)
  # Models of 0.5 s on average (6 s in all) say nothing; nor does FALSE,
  # however long; the estimate stays the same.
  expect_identical(messages_of(short <- effect_of(1 / 3)), character(0))
  expect_identical(messages_of(silent <- effect_of(1, verbose = FALSE)), character(0))
  expect_identical(short$estimate, long$estimate)
  expect_identical(silent$estimate, long$estimate)
  # A threshold of the option's: the short models speak too. (Put back
  # after, as every reporter of progress reads it.)
  quiet <- options(KELVO.quiet_seconds = 1)
  on.exit(options(quiet), add = TRUE)
  expect_match(messages_of(effect_of(1 / 3)), "^kelvo_effect: outcome model", all = TRUE)
})

test_that("verbose kelvo_effect() reports the stages of every effect path", {
  frame <- simulate_frame(400)
  frame$y <- frame$x1 + 2 * frame$treat + withr_seed(5, stats::rnorm(400))
  frame$g <- factor(c("a", "b", "c"))[withr_seed(6, sample.int(3, 400, replace = TRUE))]
  line <- function(label, k, of) {
    sprintf("^kelvo_effect: %s %s of %d \\(elapsed [0-9.]+ s, about [0-9.]+ s left\\)$", label, k, of)
  }
  cases <- list(
    list(fit = withr_seed(2, kelvo(g ~ x1 + x2, data = frame, estimand = "ATE", n_trees = 10,
                                     stop_method = "holdout")),
         args = list(augment = FALSE, replicates = 4), said = line("bootstrap replicate", 1:4, 4),
         why = "several groups: each bootstrap replicate"),
    # Five folds of each of three levels' models, every second and the last.
    list(fit = withr_seed(2, kelvo(g ~ x1 + x2, data = frame, estimand = "ATE", n_trees = 10,
                                     stop_method = "holdout")),
         args = list(augment = "linear", splits = 1L),
         said = line("outcome model", c(seq(2, 14, by = 2), 15), 15),
         why = "several groups: each outcome model"),
    # Forty draws, about ten lines: every fourth, the last among them.
    list(fit = quick_bayes(frame), args = list(augment = FALSE),
         said = line("posterior draw", seq(4, 40, by = 4), 40),
         why = "a Bayesian fit: about ten of its posterior draws"),
    list(fit = quick_fit(frame, n_trees = 20), args = list(balance = "outcome", augment = FALSE,
                                                           replicates = 3),
         said = c("^kelvo_effect: outcome-informed balance step$", line("bootstrap replicate", 1:3, 3)),
         why = "the outcome-informed balance, then the bootstrap"),
    list(fit = quick_fit(frame, n_trees = 20, folds = 4),
         args = list(balance = "outcome", augment = "linear", splits = 1L),
         said = c("^kelvo_effect: outcome-informed balance step$", line("outcome model", 1:4, 4)),
         why = "the outcome-informed balance, then the outcome models"))
  for (case in cases) {
    said <- suppressWarnings(messages_of(withr_seed(3, do.call(
      kelvo_effect, c(list(case$fit, quote(y), verbose = TRUE), case$args)))))
    expect_length(said, length(case$said))
    for (i in seq_along(case$said)) expect_match(said[i], case$said[i], info = case$why)
  }
})

test_that("cross-fitted outcome models give the same predictions on sequential and parallel plans", {
  skip_on_cran()
  skip_if_not_installed("future")
  frame <- simulate_frame(300)
  y <- frame$x1 + 2 * frame$treat * frame$x2 + withr_seed(5, stats::rnorm(300))
  fit <- quick_fit(frame, n_trees = 20, folds = 3)
  s <- withr_seed(4, stats::runif(300, 0.5, 2))
  cases <- list(
    list(learner = KELVO:::bart_learner(fit$design), estimand = "ATE", s = NULL,
         why = "a model per fold and group"),
    list(learner = KELVO:::bart_learner(fit$design), estimand = "ATT", s = s,
         why = "the controls' models only, with sampling weights"),
    list(learner = KELVO:::pooled_bart_learner(fit$design, fit$group), estimand = "ATE", s = NULL,
         why = "a model of both groups per fold"))
  # dbarts notes that test rows take no weights; the models here need none.
  crossfit_all <- function() lapply(cases, function(case) withr_seed(11, list(
    predictions = withCallingHandlers(
      KELVO:::crossfit_predictions(case$learner, y, fit$group, fit$folds, case$estimand, case$s),
      warning = function(w) {
        if (grepl("ignored for test data", conditionMessage(w))) invokeRestart("muffleWarning")
      }),
    after = stats::runif(1))))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- crossfit_all()
  future::plan(future::multisession, workers = 2)
  parallel <- crossfit_all()
  for (i in seq_along(cases)) {
    expect_identical(parallel[[i]], sequential[[i]], info = cases[[i]]$why)
    predictions <- sequential[[i]]$predictions
    expect_identical(colnames(predictions), c("control", "treated"), info = cases[[i]]$why)
    expect_true(all(predictions[, "control"] != 0), info = cases[[i]]$why)
    expect_identical(all(predictions[, "treated"] == 0), cases[[i]]$estimand == "ATT",
                     info = cases[[i]]$why)
  }
  # Each model draws its sampler's seed from a stream of its own: another
  # seed, other predictions.
  other <- withr_seed(12, KELVO:::crossfit_predictions(cases[[1L]]$learner, y, fit$group,
                                                       fit$folds, "ATE"))
  expect_false(identical(other, sequential[[1L]]$predictions))
})

test_that("a task's closure holds its function and progressor, not the tasks' arguments", {
  # The futures ship each task with its environment; the arguments travel
  # once, beside it. FUN looks at the closure that called it.
  held <- KELVO:::seeded_lapply(2, function(i, x) {
    ls(environment(sys.function(sys.parent())), all.names = TRUE)
  }, x = numeric(2e5))
  expect_identical(held[[1L]], c("FUN", "step"))
})
