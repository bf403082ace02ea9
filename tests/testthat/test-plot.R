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

test_that("the trade-off plot explains its labels and says what it leaves out", {
  formula <- treat ~ age + educ + race + married + nodegree + re74 + re75
  fits <- list(small = suppressWarnings(plot_fit()),
               # Exact balance out of reach, and points beaten on both axes.
               lalonde = withr_seed(2026, suppressWarnings(kelvo(formula, data = lalonde))))
  for (name in names(fits)) {
    path <- draw(fits[[name]], "tradeoff")$value
    notes <- paste(attr(path, "notes"), collapse = " ")
    along <- !path$chosen
    exact <- along & path$tolerance == 0
    expect_match(notes, "Labels: the |SMD| each square and product is held within", fixed = TRUE,
                 info = name)
    expect_identical(grepl("Exact balance is out of reach", notes), !all(path$reached[exact]),
                     info = name)
    beaten <- along & path$dominated & !exact
    expect_identical(grepl("Not drawn", notes), any(beaten), info = name)
  }
  lalonde <- draw(fits$lalonde, "tradeoff")$value
  expect_match(paste(attr(lalonde, "notes"), collapse = " "),
               "Exact balance is out of reach: the diamond is the closest")
})

# A fit of three arms: ATT with focal arm b (contrasts a and c), or another
# estimand (ATE: contrasts a, b and c).
arms_fit <- function(estimand = "ATT", ...) {
  d <- transform(plot_data, arm = factor(rep(c("a", "b", "c"), length.out = nrow(plot_data))))
  set.seed(4)
  without_cost_warning(kelvo(arm ~ age + income + married, data = d, estimand = estimand,
                             treated = if (estimand == "ATT") "b", n_trees = 15,
                             min_node_size = 5, ...))
}

test_that("every plot a fit has is drawn for two groups and for several", {
  fits <- list(two = plot_fit(), ATT = arms_fit("ATT"), ATE = arms_fit("ATE"),
               ATO = arms_fit("ATO"))
  balance <- c("covariate", "type", "before", "after")
  curves <- c("trees", "loss", "loss_se", "chosen")
  path <- c("group", "tolerance", "ess", "max_difference", "chosen", "reached", "dominated",
            "own_ess", "own_max_difference")
  weights <- c("group", "weight")
  trace <- "the trace plot needs a fit with method = \"bayes\""
  cases <- list(
    list("two", "balance", balance, NULL), list("two", "loss", curves, NULL),
    list("two", "weights", weights, c("control", "treated")),
    list("two", "tradeoff", path, "control"), list("two", "trace", trace),
    list("ATT", "balance", balance, NULL), list("ATT", "loss", c("group", curves), c("a", "c")),
    list("ATT", "weights", weights, c("a", "b", "c")),
    list("ATT", "tradeoff", path, c("a", "c")), list("ATT", "trace", trace),
    list("ATE", "loss", c("group", curves), c("a", "b", "c")),
    list("ATE", "tradeoff", path, c("a", "b", "c")),
    list("ATO", "loss", c("group", curves), c("a", "b", "c")),
    list("ATO", "weights", weights, c("a", "b", "c")),
    list("ATO", "tradeoff", "an \"ATO\" fit of several groups has no trade-off to draw")
  )
  for (case in cases) {
    fit <- fits[[case[[1L]]]]
    type <- case[[2L]]
    info <- paste(case[[1L]], type)
    if (length(case) == 3L) {
      expect_error(draw(fit, type), case[[3L]], fixed = TRUE, info = info)
      next
    }
    drawn <- draw(fit, type)
    expect_false(drawn$visible, info = info)
    value <- drawn$value
    expect_identical(names(value), case[[3L]], info = info)
    if (!is.null(case[[4L]])) {
      expect_identical(unique(as.character(value$group)), case[[4L]], info = info)
    }
    if (type == "loss" && several_levels(fit)) {
      # Each contrast's own curve, its kept number of trees marked.
      for (g in names(fit$fits)) {
        rows <- value[value$group == g, ]
        expect_equal(rows$loss, fit$fits[[g]]$loss_curve, info = paste(info, g))
        expect_identical(which(rows$chosen), fit$fits[[g]]$n_trees, info = paste(info, g))
      }
    }
    if (type == "tradeoff") {
      # Each path runs from exact balance to the fit's own point.
      for (g in case[[4L]]) {
        rows <- value[value$group == g, ]
        expect_lt(rows$max_difference[[1L]], 1e-6)
        expect_equal(rows$ess[rows$chosen], fit$ess[[g]], tolerance = 1e-8, info = paste(info, g))
      }
    }
  }
  # The Love plot of several groups: each covariate against the target, per group.
  drawn <- draw(fits$ATT)$value
  b <- summary(fits$ATT)$balance
  expect_identical(drawn$covariate, sprintf("%s (%s)", b$covariate, b$group))
  expect_equal(drawn$after, abs(b$smd_after))
  weights_drawn <- draw(fits$ATT, "weights")$value
  expect_identical(weights_drawn$weight, fits$ATT$weights)
  # The focal group keeps weight 1.
  expect_true(all(weights_drawn$weight[weights_drawn$group == "b"] == 1))
  expect_error(draw(fits$ATT, beyond = TRUE), "reported for fits of two groups")
  # A contrast with nothing to trade is left out of the trade-off, the others drawn.
  partial <- fits$ATT
  partial$fits$c$weight_model$calibration <- NULL
  expect_identical(unique(draw(partial, "tradeoff")$value$group), "a")
  # A fit whose balance step has only the means has no trade-off, however many groups.
  expect_error(draw(arms_fit("ATE", moments = 1), "tradeoff"),
               "the trade-off needs contrasts' fits whose balance step has squares or products")
})

test_that("beyond = k adds the k squares and products worst after weighting", {
  # Two more covariates make more than the 20 terms `beyond = TRUE` shows.
  wide <- withr_seed(5, transform(plot_data, z1 = rnorm(nrow(plot_data)),
                                  z2 = rnorm(nrow(plot_data))))
  fit <- withr_seed(3, without_cost_warning(kelvo(treat ~ age + race + married + income + z1 + z2,
                                                  data = wide, n_trees = 15, min_node_size = 5)))
  terms <- summary(fit, beyond = TRUE)$beyond
  expect_gt(nrow(terms), 20L)
  design <- ncol(fit$design)
  worst <- terms$covariate[order(-abs(terms$smd_after))]
  for (k in list(FALSE, 0, 3, TRUE, nrow(terms) + 5)) {
    shown <- if (isTRUE(k)) 20L else min(as.numeric(k), nrow(terms))
    drawn <- draw(fit, beyond = k)$value
    expect_identical(nrow(drawn), design + as.integer(shown), info = format(k))
    expect_identical(drawn$covariate[-seq_len(design)], worst[seq_len(shown)], info = format(k))
  }
  for (bad in list(-1, 2.5, NA, "yes", c(1, 2))) {
    expect_error(draw(fit, beyond = bad), "`beyond` must be TRUE, FALSE or a whole number of terms",
                 info = format(bad))
  }
})

test_that("the trade-off's x-range leaves room for each point's label", {
  cases <- list(
    list(x = c(0, 0.05, 0.1, 0.3), width = c(0.3, 0.2, 0.2, 0.6), panel = 6),
    list(x = c(0.02, 0.2), width = c(0.1, 0.45), panel = 2.5),
    list(x = 0.5, width = 0.05, panel = 6),
    list(x = numeric(0), width = numeric(0), panel = 6)
  )
  for (case in cases) {
    xlim <- label_xlim(case$x, case$width, case$panel)
    # Where each point falls in the panel once the axis adds its 4% a side.
    at <- (case$x - xlim[1L] + 0.04 * diff(xlim)) / (1.08 * diff(xlim)) * case$panel
    expect_true(all(at + case$width <= case$panel + 1e-12), info = format(case$x))
    expect_gte(xlim[2L], max(0, case$x))
  }
  # A label wider than most of the panel still gives a finite range.
  expect_true(is.finite(label_xlim(1, 10, 2)[2L]))
})
