# Every fit is a set of two-group contrasts: a several-group fit's contrasts
# must be exactly the two-group fits of their rows, so that both kinds of fit
# share one path and what holds of one holds of the other.

test_that("each contrast of a several-group fit is the two-group fit of its rows", {
  d <- withr_seed(4, {
    g <- factor(sample(c("a", "b", "c"), 360, replace = TRUE, prob = c(0.5, 0.25, 0.25)))
    data.frame(g, x1 = rnorm(360) + (g == "b"), x2 = runif(360) - 0.3 * (g == "c"))
  })
  # No held-out rows and no search for the tree count: nothing random, so
  # the fits must agree to the bit.
  tuning <- list(n_trees = 15, stop_method = "all", holdout = 0)
  for (estimand in c("ATT", "ATE")) {
    fit <- without_cost_warning(do.call(kelvo, c(list(g ~ x1 + x2, data = d, estimand = estimand,
                                                      treated = if (estimand == "ATT") "a"),
                                                 tuning)))
    target <- if (estimand == "ATT") which(d$g == "a") else seq_len(nrow(d))
    for (level in names(fit$fits)) {
      rows <- c(target, which(d$g == level))
      side <- rep(1:0, c(length(target), length(rows) - length(target)))
      alone <- without_cost_warning(do.call(kelvo_fit, c(list(d[rows, c("x1", "x2")], side,
                                                              estimand = "ATT"), tuning)))
      info <- paste(estimand, level)
      expect_identical(fit$fits[[level]]$trees, alone$trees, info = info)
      expect_identical(fit$fits[[level]]$weights, alone$weights, info = info)
      expect_identical(fit$weights[d$g == level], alone$weights[side == 0L], info = info)
    }
  }
})
