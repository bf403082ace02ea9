# Balance statistics against values worked out by hand on ten rows: a
# continuous x (treated 1..5, controls 2, 4, .., 10), a binary b and a
# three-level factor f, with hand-chosen weights put into the fit.

tiny_data <- data.frame(
  treat = rep(c(1, 0), each = 5),
  x = c(1, 2, 3, 4, 5, 2, 4, 6, 8, 10),
  b = c(1, 1, 0, 1, 0, 0, 0, 1, 0, 0),
  f = factor(c("a", "b", "c", "a", "b", "c", "c", "a", "b", "c"))
)
control_weights <- c(2, 1, 1, 0.5, 0.5)

# The weights are replaced by hand, so the fit's own exact balance is left out.
tiny_fit <- function(estimand, weights) {
  fit <- kelvo(treat ~ x + b + f, data = tiny_data, estimand = estimand, n_trees = 2,
               min_node_size = 1, holdout = 0, stop_method = "all", exact_balance = FALSE)
  fit$weights <- weights
  fit
}

test_that("the weighted variance reads weights as reliability weights", {
  v <- KELVO:::weighted_column_variances
  x <- cbind(a = c(0, 1, 2), b = c(5, 1, 3))
  # m = 1.25; sum w (x - m)^2 = 2.75; sum w - sum w^2 / sum w = 2.5.
  expect_equal(v(x, c(1, 1, 2), rep(TRUE, 3))[["a"]], 1.1)
  expect_equal(v(x, rep(3, 3), rep(TRUE, 3)), apply(x, 2, var))
  expect_equal(v(x, c(7, 7, 7), c(TRUE, FALSE, TRUE)), apply(x[c(1, 3), ], 2, var))
  # One row carrying all the weight has no spread to estimate.
  expect_true(all(is.na(v(x, c(0, 0, 1), rep(TRUE, 3)))))
})

test_that("the weighted KS statistic is the largest gap between the groups' CDFs", {
  ks <- function(x, group, w) KELVO:::weighted_ks(cbind(x = x), group, w)[["x"]]
  cases <- list(
    list(x = c(1, 2, 1, 3), g = c(1, 1, 0, 0), w = c(1, 1, 1, 1), ks = 0.5),
    list(x = c(1, 2, 1, 3), g = c(1, 1, 0, 0), w = c(1, 1, 3, 1), ks = 0.25),
    # Ties across groups: the CDFs are compared only after every tied row.
    list(x = c(1, 1, 1, 1), g = c(1, 1, 0, 0), w = c(1, 1, 1, 1), ks = 0),
    list(x = c(0, 1, 0, 0), g = c(1, 1, 0, 0), w = c(1, 1, 2, 5), ks = 0.5),
    list(x = c(1, 2, 3, 4), g = c(1, 1, 0, 0), w = c(1, 1, 1, 1), ks = 1)
  )
  for (case in cases) {
    expect_equal(ks(case$x, case$g, case$w), case$ks, info = paste(case$x, collapse = " "))
  }
})

test_that("summary reproduces the hand-computed balance table before and after weighting", {
  ate_treated <- c(0.5, 0.5, 1, 1, 2)
  # SD of x: treated 1.5811 (ATT), control 3.1623 (ATC), pooled 2.5 (ATE, ATG).
  # Weighted means of x: treated 3 (unit weights) or 3.7, controls 4.6.
  cases <- list(
    list(estimand = "ATT", w = c(rep(1, 5), control_weights),
         smd = c(-3, -1.6) / sqrt(2.5), vr = c(0.25, 2.5 / (36.2 / 3.7))),
    list(estimand = "ATC", w = c(rep(1, 5), control_weights),
         smd = c(-3, -1.6) / sqrt(10), vr = c(0.25, 2.5 / (36.2 / 3.7))),
    list(estimand = "ATE", w = c(ate_treated, control_weights),
         smd = c(-3, -0.9) / 2.5, vr = c(0.25, (9.05 / 3.7) / (36.2 / 3.7))),
    list(estimand = "ATG", w = c(ate_treated, control_weights),
         smd = c(-3, -0.9) / 2.5, vr = c(0.25, 0.25))
  )
  for (case in cases) {
    tab <- as.data.frame(summary(tiny_fit(case$estimand, case$w)))
    expect_equal(unlist(tab["x", c("smd_before", "smd_after")], use.names = FALSE), case$smd,
                 tolerance = 1e-6, info = case$estimand)
    expect_equal(unlist(tab["x", c("var_ratio_before", "var_ratio_after")], use.names = FALSE),
                 case$vr, tolerance = 1e-6, info = case$estimand)
  }
})

test_that("binary columns and factor levels report raw differences and no variance ratio", {
  tab <- as.data.frame(summary(tiny_fit("ATT", c(rep(1, 5), control_weights))))
  expect_identical(tab$covariate, c("x", "b", "f_a", "f_b", "f_c"))
  expect_identical(tab$type, c("Contin.", "Binary", "Binary", "Binary", "Binary"))
  # Treated proportions b .6, f_a .4, f_b .4, f_c .2. Controls unweighted
  # .2, .2, .2, .6; weighted (2, 1, 1, .5, .5 on b = 0, 0, 1, 0, 0 and
  # f = c, c, a, b, c) .2, .2, .1, .7.
  expect_equal(tab$smd_before[-1], c(0.4, 0.2, 0.2, -0.4))
  expect_equal(tab$smd_after[-1], c(0.6 - 0.2, 0.4 - 0.2, 0.4 - 0.1, 0.2 - 0.7))
  expect_true(all(is.na(tab$var_ratio_before[-1])) && all(is.na(tab$var_ratio_after[-1])))
  expect_equal(tab$ks_after[-1], abs(tab$smd_after[-1]))
  # Weighted CDFs of x, worked out at 1, 2, 3, 4, 5, 6, 8, 10.
  expect_equal(tab$ks_before[1], 0.6)
  expect_equal(tab$ks_after[1], 0.4)
  expect_identical(names(tab), c("covariate", "type", "pooled_spread", "smd_before", "smd_after",
                                 "var_ratio_before", "var_ratio_after", "ks_before", "ks_after"))
})

test_that("effective sample sizes and the weight summary follow the weights", {
  s <- summary(tiny_fit("ATE", c(0.5, 0.5, 1, 1, 2, control_weights)))
  expect_s3_class(s, "summary.kelvo")
  expect_equal(s$n, c(control = 5L, treated = 5L))
  # Kish: 5^2 / (4 + 1 + 1 + .25 + .25) for both groups' weights.
  expect_equal(s$ess, rbind(before = c(control = 5, treated = 5),
                            after = c(control = 25 / 6.5, treated = 25 / 6.5)))
  expect_equal(s$weights$min, c(0.5, 0.5))
  expect_equal(s$weights$max, c(2, 2))
  expect_equal(s$weights$cv, rep(sqrt(0.3), 2))
  expect_identical(rownames(s$weights), c("control", "treated"))
  # The summary reads the fit's weights, not the effective sizes stored at fit time.
  expect_equal(s$n / (1 + s$weights$cv^2), s$ess["after", ])
})

test_that("the printed summary shows the three tables and returns the summary invisibly", {
  s <- summary(tiny_fit("ATT", c(rep(1, 5), control_weights)))
  out <- capture.output(res <- withVisible(print(s)))
  expect_false(res$visible)
  expect_identical(res$value, s)
  expect_true(any(grepl("^x +Contin\\. +-1\\.897 +-1\\.012 +0\\.250 +0\\.256 +0\\.600 +0\\.400$",
                        out)))
  # Binary rows leave the variance-ratio cells empty.
  expect_true(any(grepl("^b +Binary +0\\.400 +0\\.400 +0\\.400 +0\\.400$", out)))
  expect_true(any(grepl("Effective sample size", out)))
  expect_true(any(grepl("^After +3\\.8 +5\\.0$", out)))
  expect_true(any(grepl("^Control +0\\.500 +2\\.000 +0\\.548$", out)))
  expect_true(all(nchar(out[!grepl("^Call", out)]) <= 80))
})

test_that("the print shows the squares and products, and summary(beyond = FALSE) leaves them out", {
  fit <- tiny_fit("ATT", c(rep(1, 5), control_weights))
  s <- summary(fit)
  # x^2, and the products of x, b (as b_0 and b_1) and f's three levels.
  expect_setequal(rownames(s$beyond), c("x^2", "x * b_0", "x * b_1", "x * f_a", "x * f_b", "x * f_c",
                                         "b_0 * f_a", "b_0 * f_b", "b_0 * f_c", "b_1 * f_a",
                                         "b_1 * f_b", "b_1 * f_c"))
  square <- s$beyond["x^2", ]
  treated <- tiny_data$x[1:5]^2
  controls <- tiny_data$x[6:10]^2
  expect_equal(square$smd_after,
               (mean(treated) - sum(control_weights * controls) / sum(control_weights)) / sd(treated))
  out <- capture.output(print(s))
  expect_true(any(grepl("^Squares and pairwise products of the covariates \\(12 terms\\)$", out)))
  expect_true(all(nchar(out[!grepl("^Call", out)]) <= 80))
  expect_null(summary(fit, beyond = FALSE)$beyond)
  expect_error(summary(fit, beyond = NA), "`beyond` must be TRUE or FALSE")
})
