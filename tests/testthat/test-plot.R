# The plots draw into a null device and return what they drew; they leave the
# graphics parameters as they found them.

plot_data <- local({
  set.seed(11)
  n <- 160
  age <- round(rnorm(n, 35, 8))
  race <- factor(sample(c("black", "hispan", "white"), n, replace = TRUE))
  treat <- rbinom(n, 1, plogis((age - 35) / 8 + (race == "black")))
  data.frame(treat = treat, age = age, race = race, married = rbinom(n, 1, 0.4),
             income = rexp(n, 1 / 5000))
})

plot_fit <- function(...) {
  set.seed(3)
  without_cost_warning(kelvo(treat ~ age + race + married + income, data = plot_data,
                             n_trees = 15, min_node_size = 5, ...))
}

# Draws into a null device, checks that the layout parameters come back as
# they were (the coordinate system is the plot's own to leave behind), and
# returns the plot's value and visibility.
draw <- function(fit, ...) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  layout <- c("mai", "mar", "mfrow", "mfcol", "mgp", "oma", "las", "cex", "xpd")
  before <- graphics::par(layout)
  result <- withVisible(plot(fit, ...))
  expect_identical(graphics::par(layout), before)
  result
}

test_that("the Love plot draws the absolute SMDs of the balance table", {
  fit <- plot_fit()
  drawn <- draw(fit)
  expect_false(drawn$visible)
  tab <- as.data.frame(summary(fit))
  expect_identical(drawn$value$covariate, c("age", "race_black", "race_hispan", "race_white",
                                            "married", "income"))
  expect_equal(drawn$value$before, abs(tab$smd_before))
  expect_equal(drawn$value$after, abs(tab$smd_after))
  expect_identical(draw(fit, "balance")$value, drawn$value)
})

test_that("the loss plot marks the kept tree count on every curve it draws", {
  cases <- list(
    list(args = list(), columns = c("trees", "loss", "loss_se", "chosen"), loss = TRUE),
    list(args = list(stop_method = "holdout"), columns = c("trees", "loss", "chosen"),
         loss = TRUE),
    list(args = list(stop_method = "smd.max"), columns = c("trees", "loss", "balance", "chosen"),
         loss = TRUE),
    list(args = list(stop_method = "smd.mean", holdout = 0),
         columns = c("trees", "loss", "balance", "chosen"), loss = FALSE),
    list(args = list(stop_method = "all", holdout = 0), columns = c("trees", "loss", "chosen"),
         loss = FALSE)
  )
  for (case in cases) {
    fit <- do.call(plot_fit, case$args)
    info <- paste(names(case$args), case$args, collapse = ", ")
    drawn <- draw(fit, "loss")$value
    expect_identical(names(drawn), case$columns, info = info)
    expect_identical(drawn$trees, seq_len(fit$n_trees_fitted), info = info)
    expect_identical(which(drawn$chosen), fit$n_trees, info = info)
    if (case$loss) expect_equal(drawn$loss, fit$loss_curve, info = info)
    else expect_true(all(is.na(drawn$loss)), info = info)
    if (!is.null(drawn$balance)) expect_equal(drawn$balance, fit$balance_curve, info = info)
  }
})

test_that("the weights plot draws every row's weight in its group", {
  for (estimand in c("ATT", "ATC", "ATE")) {
    fit <- plot_fit(estimand = estimand)
    drawn <- draw(fit, "weights")$value
    expect_equal(drawn$weight, weights(fit), info = estimand)
    expect_identical(as.character(drawn$group),
                     ifelse(plot_data$treat == 1, "treated", "control"), info = estimand)
  }
  att <- draw(plot_fit(estimand = "ATT"), "weights")$value
  expect_true(all(att$weight[att$group == "treated"] == 1))
})

test_that("an unknown plot type is refused with the choices", {
  fit <- plot_fit()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, "histogram"),
               "`type` must be one of \"balance\", \"loss\", \"weights\", \"tradeoff\", \"trace\", not \"histogram\"",
               fixed = TRUE)
  expect_error(plot(fit, c("loss", "weights")), "`type` must be one of")
})

test_that("the trade-off plot draws each group's path from exact balance and marks the fit", {
  for (estimand in c("ATT", "ATE")) {
    fit <- suppressWarnings(plot_fit(estimand = estimand))
    drawn <- draw(fit, "tradeoff")
    expect_false(drawn$visible)
    path <- drawn$value
    for (g in unique(path$group)) {
      rows <- path[path$group == g, ]
      expect_lt(rows$max_difference[[1L]], 1e-6)
      expect_identical(sum(rows$chosen), 1L)
      expect_equal(rows$ess[rows$chosen], fit$ess[[g]], tolerance = 1e-8, info = paste(estimand, g))
    }
  }
  expect_error(draw(plot_fit(moments = 1), "tradeoff"), "needs a boosting fit whose balance step")
})

test_that("a three-group fit draws each group against the target and its weights", {
  d <- transform(plot_data, arm = factor(rep(c("a", "b", "c"), length.out = nrow(plot_data))))
  set.seed(4)
  fit <- kelvo(arm ~ age + income, data = d, estimand = "ATT", treated = "b", n_trees = 15,
               min_node_size = 5)
  drawn <- draw(fit)$value
  b <- summary(fit)$balance
  expect_identical(drawn$covariate, sprintf("%s (%s)", b$covariate, b$group))
  expect_equal(drawn$after, abs(b$smd_after))
  weights_drawn <- draw(fit, "weights")$value
  expect_identical(levels(weights_drawn$group), c("a", "b", "c"))
  expect_identical(weights_drawn$weight, fit$weights)
  # The focal group keeps weight 1.
  expect_true(all(weights_drawn$weight[d$arm == "b"] == 1))
  expect_error(draw(fit, "loss"),
               "a fit of several groups has the \"balance\" and \"weights\" plots, not \"loss\"",
               fixed = TRUE)
})
