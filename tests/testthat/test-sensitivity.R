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
