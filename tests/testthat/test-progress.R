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
