# Sampling weights: a row of weight k counts as k copies of itself in the
# trees, the weight model, the balance step, the balance table and the
# effect; the fit's own weights exclude them.

s_formula <- treat ~ age + educ + race + married + nodegree + re74 + re75

s_data <- function() {
  env <- new.env()
  utils::data("lalonde", package = "KELVO", envir = env)
  env$lalonde
}

# A count of 0 to 3 per row, and the rows of the data with each repeated
# that many times.
s_counts <- function(n, seed = 3) {
  k <- withr_seed(seed, sample(0:3, n, replace = TRUE, prob = c(0.1, 0.4, 0.3, 0.2)))
  list(k = k, copies = rep(seq_len(n), k))
}

# Every tree kept and no rows held out, so that nothing is drawn that the
# repeated data would draw differently; min_node_size = 1 binds neither fit.
# The squares are balanced exactly: how far "auto" lets them go hangs on
# effective sizes, which count rows, not copies.
fixed_fit <- function(data, ..., n_trees = 30) {
  without_cost_warning(kelvo(s_formula, data = data, n_trees = n_trees, stop_method = "all",
                             holdout = 0, min_node_size = 1, balance_penalty = 0,
                             interactions = FALSE, ...))
}

test_that("integer s.weights give the weights, balance and effects of the repeated rows", {
  lalonde <- s_data()
  counts <- s_counts(nrow(lalonde))
  copies <- counts$copies
  cases <- expand.grid(estimand = c("ATT", "ATC", "ATE", "ATG", "ATO"),
                       exact_balance = c(TRUE, FALSE), stringsAsFactors = FALSE)
  # The controls cannot reach the treated's squares: the closest balance
  # then hangs on how the columns are standardised (by rows, not copies), so
  # that case balances the means only.
  cases$moments <- ifelse(cases$estimand == "ATC", 1L, 2L)
  for (i in seq_len(nrow(cases))) {
    label <- paste(cases$estimand[i], cases$exact_balance[i])
    settings <- list(estimand = cases$estimand[i], exact_balance = cases$exact_balance[i],
                     moments = cases$moments[i])
    weighted <- do.call(fixed_fit, c(list(lalonde, s.weights = counts$k), settings))
    repeated <- do.call(fixed_fit, c(list(lalonde[copies, ]), settings))
    # The same sums formed in another order: k * x against x added k times.
    expect_equal(weighted$weights[copies], repeated$weights, tolerance = 1e-8, info = label)
    expect_identical(weighted$s.weights, as.double(counts$k), info = label)
    # The fit's weights exclude the sampling weights: each reweighted group's
    # sampling-weighted mean is 1.
    w <- weighted$weights
    for (g in 0:1) {
      rows <- weighted$group == g
      expect_equal(sum(counts$k[rows] * w[rows]) / sum(counts$k[rows]), 1, tolerance = 1e-12,
                   info = label)
    }
    # predict() gives every fit row its weight, those of sampling weight 0 too.
    expect_equal(predict(weighted, lalonde), w, tolerance = 1e-12, info = label)

    if (cases$exact_balance[i]) next
    # Balance: the weighted differences in means are the repeated data's; the
    # standard deviations under them weight by s as reliability weights, where
    # the repeated data's are var() over the copies.
    ours <- summary(weighted)$balance
    theirs <- summary(repeated)$balance
    treated <- lalonde$treat == 1
    denominator <- function(sd_of) {
      sd <- switch(cases$estimand[i], ATT = sd_of(treated), ATC = sd_of(!treated),
                   sqrt((sd_of(treated)^2 + sd_of(!treated)^2) / 2))
      ifelse(ours$type == "Binary", 1, sd)
    }
    design <- weighted$design
    reliability_sd <- function(rows) {
      sqrt(KELVO:::weighted_column_variances(design, counts$k, rows))
    }
    copies_sd <- function(rows) apply(design[copies[rows[copies]], , drop = FALSE], 2, stats::sd)
    expect_equal(ours$smd_after * denominator(reliability_sd),
                 theirs$smd_after * denominator(copies_sd), tolerance = 1e-8, info = label)
    expect_equal(ours$smd_before * denominator(reliability_sd),
                 theirs$smd_before * denominator(copies_sd), tolerance = 1e-10, info = label)
    expect_equal(ours$ks_after, theirs$ks_after, tolerance = 1e-8, info = label)
  }

  # Effects: the difference in means, the adjusted regression and the
  # augmented estimator (a linear outcome model on the same folds: one fold
  # split, the fits' own).
  for (estimand in c("ATT", "ATE")) {
    weighted <- fixed_fit(lalonde, estimand = estimand, s.weights = counts$k)
    repeated <- fixed_fit(lalonde[copies, ], estimand = estimand)
    repeated$folds <- withr_seed(4, KELVO:::draw_folds(repeated$group, 5L, copies))
    weighted$folds <- repeated$folds[match(seq_len(nrow(lalonde)), copies)]
    weighted$folds[is.na(weighted$folds)] <- 1L  # rows of weight 0 are in no fold's models
    for (case in list(list(), list(adjust = TRUE), list(augment = "linear", se = "linearisation", splits = 1L))) {
      args <- utils::modifyList(list(outcome = "re78", augment = FALSE, se = "sandwich"), case)
      label <- paste(estimand, names(case)[1L])
      # The linearisation error warns of these thin weights, alike on both sides.
      effect <- function(fit) suppressWarnings(do.call(kelvo_effect, c(list(fit), args)))
      expect_equal(effect(weighted)$estimate, effect(repeated)$estimate, tolerance = 1e-8,
                   info = label)
    }
  }
})

test_that("s.weights of 1 agree with none, through the default fit, the balance and the bootstrap", {
  lalonde <- s_data()
  ones <- rep(1, nrow(lalonde))
  for (estimand in c("ATT", "ATE")) {
    # Cross-validated, so the held-out losses of the folds count the weights too.
    fits <- lapply(list(NULL, ones), function(s) {
      without_balance_warnings(withr_seed(5, kelvo(s_formula, data = lalonde,
                                                   estimand = estimand, n_trees = 60,
                                                   s.weights = s)))
    })
    expect_null(fits[[1]]$s.weights)
    expect_identical(fits[[1]]$n_trees, fits[[2]]$n_trees, info = estimand)
    expect_equal(fits[[2]]$loss_curve, fits[[1]]$loss_curve, tolerance = 1e-12, info = estimand)
    # The balance step's iterative solves carry the rounding of the weighted
    # spreads (which read the sampling weights) a little further.
    expect_equal(fits[[2]]$weights, fits[[1]]$weights, tolerance = 1e-6, info = estimand)
    expect_equal(summary(fits[[2]])[c("balance", "ess", "weights")],
                 summary(fits[[1]])[c("balance", "ess", "weights")], tolerance = 1e-6,
                 info = estimand)
  }
  fits <- lapply(list(NULL, ones), function(s) {
    withr_seed(11, fixed_fit(lalonde, subsample = 0.7, s.weights = s, n_trees = 10))
  })
  effects <- lapply(fits, function(fit) {
    c(withr_seed(6, kelvo_effect(fit, re78, augment = FALSE, replicates = 3))[c("estimate", "draws")],
      kelvo_effect(fit, re78, augment = FALSE, se = "linearisation")[c("std.error", "sandwich_se")])
  })
  expect_equal(effects[[2]], effects[[1]], tolerance = 1e-8)
})

test_that("s.weights follow the rows that subset and na.action keep, and may name a column", {
  lalonde <- s_data()
  lalonde$s <- withr_seed(7, stats::runif(nrow(lalonde), 0.5, 2))
  lalonde$age[c(3, 50, 400)] <- NA
  kept <- setdiff(which(lalonde$re74 > 0), c(3, 50, 400))
  by_rows <- without_cost_warning(withr_seed(8, kelvo(s_formula, data = lalonde[kept, ],
                                                      n_trees = 40, s.weights = lalonde$s[kept])))
  chosen <- without_cost_warning(withr_seed(8, kelvo(s_formula, data = lalonde, n_trees = 40,
                                                     s.weights = "s", subset = re74 > 0,
                                                     na.action = na.omit)))
  expect_identical(chosen$s.weights, lalonde$s[kept])
  expect_identical(weights(chosen), weights(by_rows))
})

test_that("s.weights are refused where they cannot count, with a reason", {
  lalonde <- s_data()
  n <- nrow(lalonde)
  ones <- rep(1, n)
  three <- transform(lalonde, treat = ifelse(treat == 1, "job", ifelse(married == 1, "a", "b")))
  cases <- list(
    list(args = list(method = "bayes"), error = "sampler's likelihood counts rows"),
    list(args = list(s.weights = replace(ones, 5, -1)), error = "non-negative"),
    list(args = list(s.weights = replace(ones, 5, NA)), error = "missing"),
    list(args = list(s.weights = replace(ones, 5, Inf)), error = "infinite"),
    list(args = list(s.weights = ones[-1]), error = "one value per row of `data` \\(614\\), not 613"),
    list(args = list(s.weights = ifelse(lalonde$treat == 1, 0, 1)),
         error = "treated group are all 0"),
    list(args = list(s.weights = "weight"), error = "not a column of `data`"),
    list(args = list(s.weights = as.character(ones)), error = "numeric vector"),
    list(args = list(data = three, estimand = "ATE"), error = "several treatment groups")
  )
  for (case in cases) {
    args <- utils::modifyList(list(formula = s_formula, data = lalonde, s.weights = ones),
                              case$args)
    expect_error(do.call(kelvo, args), case$error, info = case$error)
  }
  X <- as.matrix(lalonde[c("age", "educ")])
  expect_error(kelvo_fit(X, lalonde$treat, s.weights = "age"), "needs kelvo\\(\\)'s `data`")
  fit <- fixed_fit(lalonde, s.weights = ones, n_trees = 5)
  expect_error(kelvo_effect(fit, re78, augment = function(x, y, newx) rep(0, nrow(newx)),
                            se = "linearisation"), "must take them as an argument `weights`")
})

test_that("with every tree weight 1 the linearisation error is weighted entropy balancing's", {
  skip_if_not_installed("WeightIt")
  lalonde <- s_data()
  s <- withr_seed(9, stats::runif(nrow(lalonde), 0.2, 3))
  # One tree with a vanishing learning rate leaves every tree weight at 1.
  fit <- without_cost_warning(withr_seed(1, kelvo(s_formula, data = lalonde, n_trees = 1,
                                                  learning_rate = 1e-12, moments = 1,
                                                  stop_method = "all", s.weights = s)))
  est <- kelvo_effect(fit, re78, augment = FALSE, se = "linearisation")
  ebal <- WeightIt::weightit(s_formula, data = lalonde, method = "ebal", estimand = "ATT",
                             s.weights = s)
  model <- WeightIt::lm_weightit(re78 ~ treat, data = lalonde, weightit = ebal)
  reference <- summary(model)$coefficients["treat", ]
  expect_equal(est$estimate, reference[["Estimate"]], tolerance = 1e-4)
  expect_equal(est$std.error, reference[["Std. Error"]], tolerance = 1e-4)
  # The conversion hands the fit's own weights and sampling weights over.
  converted <- WeightIt::lm_weightit(re78 ~ treat, data = lalonde,
                                     weightit = WeightIt::as.weightit(fit))
  expect_equal(unname(stats::coef(converted)[["treat"]]), est$estimate, tolerance = 1e-10)
})

test_that("cobalt reads the sampling weights of a fit and agrees with our balance table", {
  skip_if_not_installed("cobalt")
  lalonde <- s_data()
  s <- withr_seed(10, stats::runif(nrow(lalonde), 0.2, 3))
  for (estimand in c("ATT", "ATE")) {
    fit <- withr_seed(1, kelvo(s_formula, data = lalonde, estimand = estimand, n_trees = 60,
                               exact_balance = FALSE, s.weights = s))
    tab <- cobalt::bal.tab(fit, un = TRUE, binary = "raw", continuous = "std",
                           stats = c("mean.diffs", "variance.ratios", "ks.statistics"))
    ours <- summary(fit)
    b <- ours$balance
    expect_equal(tab$Balance$Diff.Un, b$smd_before, tolerance = 1e-10, info = estimand)
    expect_equal(tab$Balance$Diff.Adj, b$smd_after, tolerance = 1e-10, info = estimand)
    expect_equal(tab$Balance$KS.Adj, b$ks_after, tolerance = 1e-10, info = estimand)
    continuous <- b$type == "Contin."
    expect_equal(tab$Balance$V.Ratio.Adj[continuous], b$var_ratio_after[continuous],
                 tolerance = 1e-10, info = estimand)
    expect_equal(unlist(tab$Observations["Adjusted", c("Control", "Treated")]),
                 ours$ess["after", ], tolerance = 1e-10, ignore_attr = TRUE, info = estimand)
  }
})
