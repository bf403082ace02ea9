# The tree count by K-fold cross-validation: stratified folds by row, the
# one-standard-error rule, the refit on all rows at the chosen count, and the
# warning when the count reaches the number of trees grown.

test_that("folds deal each group out evenly, reproducibly", {
  group <- rep(c(0L, 1L), c(23, 11))
  folds <- withr_seed(1, KELVO:::draw_folds(group, 5L))
  for (g in 0:1) {
    counts <- tabulate(folds[group == g], 5L)
    expect_lte(max(counts) - min(counts), 1L)
  }
  expect_identical(withr_seed(1, KELVO:::draw_folds(group, 5L)), folds)
  expect_error(KELVO:::draw_folds(group, 12L), "the treated group has 11 rows, fewer than `folds` = 12")
})

test_that("the count follows the rule on a hand-made curve", {
  # Mean loss 5, 3, 2, 1.9, 1.8, 2.5; the folds' spread gives the minimum
  # (tree 5) a standard error of 0.25, within which tree 3 is the first.
  base <- c(5, 3, 2, 1.9, 1.8, 2.5)
  curves <- cbind(base - 0.5, base + 0.5, base - 0.5, base + 0.5)
  expect_equal(KELVO:::choose_tree_count(curves, "min")$n_trees, 5L)
  chosen <- KELVO:::choose_tree_count(curves, "1se")
  expect_equal(chosen$n_trees, 3L)
  expect_equal(chosen$loss, base)
  expect_equal(chosen$se, rep(0.5 / sqrt(4) * sqrt(4 / 3), 6))
})

test_that("the refit grows the chosen count on every row", {
  frame <- simulate_frame(600, seed = 3)
  fit <- withr_seed(4, kelvo(frame_formula, data = frame, stop_method = "cv", n_trees = 80,
                             learning_rate = 0.2))
  expect_true(all(fit$train))
  expect_length(fit$trees, fit$n_trees)
  expect_length(fit$loss_curve, 80L)
  expect_length(fit$loss_se, 80L)
  expect_lt(fit$n_trees, 80L)
  # Growing is deterministic given the rows: the same count grown directly
  # on all rows gives the same weights.
  direct <- withr_seed(5, kelvo(frame_formula, data = frame, stop_method = "all", holdout = 0,
                                n_trees = fit$n_trees, learning_rate = 0.2))
  expect_identical(weights(fit), weights(direct))
  grDevices::pdf(NULL)
  drawn <- plot(fit, "loss")
  grDevices::dev.off()
  expect_identical(drawn$loss_se, fit$loss_se)
  expect_identical(which(drawn$chosen), fit$n_trees)
  expect_match(utils::capture.output(print(fit))[1], "5-fold cross-validation, one-standard-error rule")
})

test_that("folds give the same fit under set.seed() whatever the plan", {
  skip_if_not_installed("future")
  frame <- simulate_frame(400, seed = 6)
  fit_on <- function(plan) {
    old <- future::plan(plan)
    on.exit(future::plan(old))
    withr_seed(7, kelvo(frame_formula, data = frame, stop_method = "cv", n_trees = 40,
                        learning_rate = 0.3, subsample = 0.7))
  }
  sequential <- fit_on(future::sequential)
  parallel <- fit_on(future::tweak(future::multisession, workers = 2))
  expect_identical(parallel$weights, sequential$weights)
  expect_identical(parallel$loss_curve, sequential$loss_curve)
})

test_that("a count at the cap warns with what to do", {
  frame <- simulate_frame(400, seed = 8)
  expect_warning(withr_seed(9, kelvo(frame_formula, data = frame, stop_method = "cv",
                                     n_trees = 3, learning_rate = 0.01)),
                 "still falling at the last of the n_trees = 3 trees")
})

test_that("folds and holdouts of a bootstrap sample never split copies of one row", {
  set.seed(12)
  units <- sample(rep(1:60, 1:60 %% 3 + 1))  # rows repeated once to three times
  group <- as.integer(units %% 2 == 0)
  folds <- KELVO:::draw_folds(group, 5L, units)
  expect_true(all(tapply(folds, units, function(f) length(unique(f))) == 1L))
  # Each group's distinct rows are dealt out evenly.
  for (g in 0:1) {
    first <- !duplicated(units) & group == g
    expect_lte(diff(range(table(folds[first]))), 1L)
  }
  train <- KELVO:::draw_training_rows(group, 0.2, units)
  expect_true(all(tapply(train, units, function(t) length(unique(t))) == 1L))
  expect_equal(sum(!train[!duplicated(units)]), round(0.2 * 30) * 2)
  # Without units, rows are drawn as before.
  expect_identical(withr_seed(3, KELVO:::draw_folds(group, 5L)),
                   withr_seed(3, KELVO:::draw_folds(group, 5L, seq_along(group))))
})

test_that("a unit on both sides of a fit keeps one fold and one side of the holdout", {
  # One group's rows against the whole sample: those rows sit in both groups.
  set.seed(13)
  units <- c(1:80, 1:30)
  group <- rep(1:0, c(80, 30))
  folds <- KELVO:::draw_folds(group, 5L, units)
  expect_true(all(tapply(folds, units, function(f) length(unique(f))) == 1L))
  train <- KELVO:::draw_training_rows(group, 0.2, units)
  expect_true(all(tapply(train, units, function(t) length(unique(t))) == 1L))
})
