# Hand-offs to the balance and weighting tools users already have: a fit is
# read by cobalt::bal.tab() without a method of ours, and its weights go into
# WeightIt::as.weightit() with the fit's own fields.

# Suggested packages: skipped where absent, but in CI (which installs every
# Suggest) an absent one is a failure, never a silent skip.
need_package <- function(name) {
  if (requireNamespace(name, quietly = TRUE)) return(invisible(TRUE))
  if (nzchar(Sys.getenv("CI"))) fail(sprintf("package '%s' is not installed", name))
  skip(sprintf("package '%s' is not installed", name))
}

lalonde_formula <- treat ~ age + educ + race + married + nodegree + re74 + re75

test_that("cobalt reads a fit as it is and agrees with our balance table", {
  need_package("cobalt")
  data("lalonde", package = "KELVO", envir = environment())
  for (estimand in c("ATT", "ATC", "ATE")) {
    # Without exact balance, so that the differences compared are not all ~0.
    fit <- withr_seed(1, kelvo(lalonde_formula, data = lalonde, estimand = estimand, n_trees = 60,
                               exact_balance = FALSE))
    tab <- cobalt::bal.tab(fit, un = TRUE, stats = c("mean.diffs", "variance.ratios", "ks.statistics"),
                           binary = "raw", continuous = "std")$Balance
    ours <- as.data.frame(summary(fit))
    expect_identical(rownames(tab), rownames(ours), info = estimand)
    expect_equal(tab$Diff.Un, ours$smd_before, tolerance = 1e-10, info = estimand)
    expect_equal(tab$Diff.Adj, ours$smd_after, tolerance = 1e-10, info = estimand)
    expect_equal(tab$KS.Adj, ours$ks_after, tolerance = 1e-10, info = estimand)
    continuous <- ours$type == "Contin."
    expect_equal(tab$V.Ratio.Adj[continuous], ours$var_ratio_after[continuous], tolerance = 1e-10,
                 info = estimand)
  }
})

test_that("the squares and products of summary() are cobalt's poly = 2 and int = TRUE", {
  need_package("cobalt")
  # Every kind of covariate: continuous, a two-level and a three-level
  # factor, a logical and a 0/1 number, each binary one expanded to both
  # values in the products.
  mixed <- withr_seed(1, data.frame(
    treat = rep(0:1, 60), a = rnorm(120), b = rexp(120),
    f = factor(sample(c("u", "v"), 120, TRUE)), l = runif(120) < 0.5,
    g = factor(sample(c("x", "y", "z"), 120, TRUE)), m = rbinom(120, 1, 0.3)))
  data("lalonde", package = "KELVO", envir = environment())
  cases <- list(list(treat ~ a + b + f + l + g + m, mixed, "ATT"),
                list(treat ~ a + b + f + l + g + m, mixed, "ATE"),
                list(lalonde_formula, lalonde, "ATT"))
  for (case in cases) {
    fit <- withr_seed(2, suppressWarnings(kelvo(case[[1L]], data = case[[2L]],
                                               estimand = case[[3L]], n_trees = 20)))
    tab <- cobalt::bal.tab(fit, poly = 2, int = TRUE, un = TRUE, binary = "raw",
                           continuous = "std",
                           stats = c("mean.diffs", "variance.ratios", "ks.statistics"))$Balance
    rownames(tab) <- gsub("\u00b2", "^2", rownames(tab))
    ours <- summary(fit)$beyond
    label <- paste(deparse(case[[1L]]), case[[3L]])
    # Every square and product of cobalt's is ours, and no other (cobalt's
    # other rows are the design columns, a logical named without its level).
    expect_true(all(rownames(ours) %in% rownames(tab)), info = label)
    expect_identical(nrow(tab) - nrow(ours), nrow(summary(fit)$balance), info = label)
    tab <- tab[rownames(ours), ]
    expect_equal(ours$smd_before, tab$Diff.Un, tolerance = 1e-8, info = label)
    expect_equal(ours$smd_after, tab$Diff.Adj, tolerance = 1e-8, info = label)
    expect_equal(ours$ks_after, tab$KS.Adj, tolerance = 1e-8, info = label)
    continuous <- ours$type == "Contin."
    expect_equal(ours$var_ratio_after[continuous], tab$V.Ratio.Adj[continuous],
                 tolerance = 1e-8, info = label)
  }
})

test_that("WeightIt takes the weights with the fit's treatment, covariates and estimand", {
  need_package("WeightIt")
  data("lalonde", package = "KELVO", envir = environment())
  fit <- withr_seed(1, kelvo(lalonde_formula, data = lalonde, n_trees = 60))
  w <- WeightIt::as.weightit(weights(fit), treat = fit$treat, covs = fit$covs,
                             estimand = fit$estimand)
  expect_s3_class(w, "weightit")
  expect_identical(unname(w$weights), weights(fit))
  expect_identical(w$estimand, "ATT")
  ess <- summary(w)$effective.sample.size
  expect_equal(unlist(ess["Weighted", c("Control", "Treated")], use.names = FALSE),
               unname(fit$ess[c("control", "treated")]), tolerance = 1e-10)
})

test_that("weights go straight into lm(weights = )", {
  data("lalonde", package = "KELVO", envir = environment())
  fit <- withr_seed(1, kelvo(lalonde_formula, data = lalonde, n_trees = 60))
  model <- lm(re78 ~ treat, data = lalonde, weights = weights(fit))
  treated <- lalonde$treat == 1
  by_hand <- mean(lalonde$re78[treated]) -
    weighted.mean(lalonde$re78[!treated], weights(fit)[!treated])
  expect_equal(unname(coef(model)["treat"]), by_hand, tolerance = 1e-10)
})
