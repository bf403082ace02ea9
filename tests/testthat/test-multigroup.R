# Several treatment groups: three Gaussian groups with known densities, so
# that each estimand's target population is known, and the interface of the
# several-group fit (treatment types, refusals, predict, effects, futures).

group_means <- rbind(a = c(0, 0), b = c(1, 0), c = c(0, -1))
group_shares <- c(a = 0.6, b = 0.2, c = 0.2)

simulate_groups3 <- function(n, seed) {
  withr_seed(seed, {
    g <- factor(sample(rownames(group_means), n, replace = TRUE, prob = group_shares),
                levels = rownames(group_means))
    x <- matrix(stats::rnorm(2 * n), n) + group_means[as.character(g), ]
    data.frame(g = g, x1 = x[, 1], x2 = x[, 2],
               y = x[, 1] + x[, 2] + (g == "b") + 2 * (g == "c") + stats::rnorm(n))
  })
}

group_density <- function(k, d) {
  stats::dnorm(d$x1, group_means[k, 1]) * stats::dnorm(d$x2, group_means[k, 2])
}

# The density of each estimand's target relative to the pooled density:
# 1 (ATE), f_b / f (ATT, focal b), h = 1 / sum_k 1 / e_k (ATO).
target_tilt <- function(d, estimand) {
  pooled <- Reduce(`+`, lapply(names(group_shares), function(k) {
    group_shares[[k]] * group_density(k, d)
  }))
  e <- vapply(names(group_shares), function(k) group_shares[[k]] * group_density(k, d) / pooled,
              numeric(nrow(d)))
  switch(estimand, ATE = rep(1, nrow(d)), ATT = group_density("b", d) / pooled,
         ATO = 1 / rowSums(1 / e))
}

moments <- function(d) cbind(x1 = d$x1, x2 = d$x2, x1sq = d$x1^2, x2sq = d$x2^2)
# Means and two tail shares, which the balance step does not see.
features <- function(d) cbind(x1 = d$x1, x2 = d$x2, x1_high = d$x1 > 0.5, x2_low = d$x2 < -0.5)

weighted_group_means <- function(values, w, g) {
  vapply(levels(g), function(k) colSums(values[g == k, , drop = FALSE] * w[g == k]) /
           sum(w[g == k]), numeric(ncol(values)))
}

test_that("each group's weighted means land on the estimand's target", {
  skip_on_cran()
  d <- simulate_groups3(1500, seed = 1)
  # The target populations by Monte Carlo over a large pooled sample.
  population <- simulate_groups3(2e5, seed = 99)
  # The overlap target rests on the trees' density ratios, not only on the
  # balance step: it needs trees grown well past the default count (which
  # leaves the target near the mean of the group means, 0.1 from the truth).
  cases <- list(
    list(estimand = "ATE", treated = NULL, sample_target = function(m, w) colMeans(m)),
    list(estimand = "ATT", treated = "b",
         sample_target = function(m, w) colMeans(m[d$g == "b", ])),
    list(estimand = "ATO", treated = NULL, stop_method = "all", n_trees = 150,
         learning_rate = 0.1,
         sample_target = function(m, w) rowMeans(weighted_group_means(m, w, d$g)))
  )
  for (case in cases) {
    tuning <- case[intersect(names(case), c("stop_method", "n_trees", "learning_rate"))]
    fit <- withr_seed(1, without_cost_warning(do.call(kelvo, c(
      list(g ~ x1 + x2, data = d, estimand = case$estimand, treated = case$treated,
           balance_penalty = 0), tuning))))
    expect_s3_class(fit, "kelvo")
    expect_identical(as.character(fit$levels), c("a", "b", "c"))
    w <- weights(fit)
    # Exact balance: means and squares of every group at the sample target.
    m <- moments(d)
    expect_equal(weighted_group_means(m, w, d$g),
                 matrix(case$sample_target(m, w), 4, 3, dimnames = list(colnames(m), levels(d$g))),
                 tolerance = 1e-6, info = case$estimand)
    # Against the known target population, where no group is unweighted.
    tilt <- target_tilt(population, case$estimand)
    truth <- colSums(features(population) * tilt) / sum(tilt)
    after <- abs(weighted_group_means(features(d), w, d$g) - truth)
    before <- abs(weighted_group_means(features(d), rep(1, nrow(d)), d$g) - truth)
    expect_lt(max(after), 0.1, label = paste(case$estimand, "largest error after weighting"))
    expect_gt(min(apply(before, 1, max)), 0.19)
    expect_equal(as.vector(tapply(w, d$g, mean)), c(1, 1, 1), tolerance = 1e-8)
    if (case$estimand == "ATT") expect_true(all(w[d$g == "b"] == 1))
  }
})

quick_multi <- function(d = simulate_groups3(450, seed = 2), ..., seed = 3) {
  withr_seed(seed, without_cost_warning(kelvo(g ~ x1 + x2, data = d, n_trees = 20,
                                              stop_method = "holdout", ...)))
}

test_that("factor, character and whole-number treatments give the same fit", {
  d <- simulate_groups3(450, seed = 2)
  reference <- quick_multi(d, estimand = "ATE")
  treatments <- list(character = as.character(d$g), integer = as.integer(d$g),
                     double = as.double(d$g) * 10)
  # Numbers with more than two values are a dose unless taken as groups.
  for (name in names(treatments)) {
    fit <- quick_multi(transform(d, g = treatments[[name]]), estimand = "ATE",
                       treatment_type = "groups")
    expect_identical(fit$weights, reference$weights, info = name)
    expect_identical(fit$code, reference$code, info = name)
  }
  matrix_fit <- withr_seed(3, kelvo_fit(d[c("x1", "x2")], as.integer(d$g), estimand = "ATE",
                                        n_trees = 20, stop_method = "holdout",
                                        treatment_type = "groups"))
  expect_identical(matrix_fit$weights, reference$weights)
  # The groups are the factor's levels, in its order; an unused level is no group.
  relevelled <- quick_multi(transform(d, g = factor(g, levels = c("z", "c", "b", "a"))),
                            estimand = "ATE")
  expect_identical(relevelled$levels, c("c", "b", "a"))
  expect_identical(relevelled$reference, "c")
})

test_that("what has no several-group form is refused with a message naming it", {
  d <- simulate_groups3(450, seed = 2)
  few_c <- d[d$g != "c" | seq_len(nrow(d)) %in% which(d$g == "c")[1:15], ]
  cases <- list(
    list(list(estimand = "ATC"), "use \"ATT\" with the control level as `treated`"),
    list(list(estimand = "ATG"), "`estimand` must be \"ATE\", \"ATT\" or \"ATO\", not \"ATG\""),
    list(list(estimand = "ATT"), "the ATT needs its focal group as `treated`"),
    list(list(estimand = "ATT", treated = "d"),
         "`treated` must be one of the treatment's values (a, b, c), not \"d\""),
    list(list(estimand = "ATE", treated = "a"), "the ATE reweights every group and has none"),
    list(list(estimand = "ATE", method = "bayes"), "method = \"bayes\" is not available"),
    list(list(estimand = "ATE", data = few_c),
         paste("the group c of the treatment has 12 training rows per fold; trees need at least",
               "2 * min_node_size = 20 to make a cut: lower `min_node_size` to 6 or less, or",
               "merge the group with another")),
    list(list(estimand = "ATE", data = few_c, folds = 16),
         "the group c of the treatment has 15 rows, fewer than the 16 folds: lower `folds`"),
    list(list(estimand = "ATE", data = transform(d, g = x1), treatment_type = "groups"),
         "must be a factor, character or whole-number vector")
  )
  for (case in cases) {
    args <- list(formula = g ~ x1 + x2, data = d, n_trees = 5)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(kelvo, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
  fit <- quick_multi(d, estimand = "ATE")
  effect_cases <- list(
    list(list(outcome = d$y[-1]), "`outcome` must have one value per row")
  )
  for (case in effect_cases) {
    args <- list(fit = fit, outcome = d$y)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(kelvo_effect, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
  expect_error(kelvo_effect(fit), "`outcome` is missing")
  # The methods that only two groups have say so.
  expect_error(predict(fit, d, type = "ratio"), "predicts weights only", fixed = TRUE)
  expect_error(summary(fit, beyond = TRUE), "are reported for fits of two groups", fixed = TRUE)
})

test_that("predict() gives fit rows their weights, by their group or for every group", {
  d <- simulate_groups3(450, seed = 2)
  for (estimand in c("ATE", "ATT", "ATO")) {
    fit <- quick_multi(d, estimand = estimand, treated = if (estimand == "ATT") "c")
    shuffled <- d[rev(seq_len(nrow(d))), ]
    expect_equal(predict(fit, shuffled), rev(fit$weights), tolerance = 1e-10, info = estimand)
    every <- predict(fit, d[c("x1", "x2")])
    expect_identical(colnames(every), c("a", "b", "c"))
    expect_equal(every[cbind(seq_len(nrow(d)), as.integer(d$g))], fit$weights,
                 tolerance = 1e-10, info = estimand)
    expect_identical(predict(fit), weights(fit))
  }
  expect_error(predict(fit, transform(d, g = "z")), "must take the fit's values (a, b, c)",
               fixed = TRUE)
})

test_that("summary() shows each group against the target and the worst pair", {
  d <- simulate_groups3(450, seed = 2)
  fit <- quick_multi(d, estimand = "ATT", treated = "b")
  s <- summary(fit)
  b <- as.data.frame(s)
  expect_identical(unique(b$group), c("a", "b", "c"))
  # ATT: differences from the focal group in its standard deviations.
  a_rows <- b$group == "a"
  sd_b <- sapply(d[d$g == "b", c("x1", "x2")], stats::sd)
  raw <- colMeans(d[d$g == "a", c("x1", "x2")]) - colMeans(d[d$g == "b", c("x1", "x2")])
  expect_equal(b$smd_before[a_rows], unname(raw / sd_b))
  expect_equal(b$smd_after[b$group == "b"], c(0, 0))
  expect_lt(max(abs(b$smd_after)), 1e-6)
  gap <- s$pairwise[s$pairwise$group_1 == "a" & s$pairwise$group_2 == "c", ]
  a_c <- colMeans(d[d$g == "a", c("x1", "x2")]) - colMeans(d[d$g == "c", c("x1", "x2")])
  expect_equal(gap$max_smd_before, max(abs(a_c / sd_b)))
  expect_equal(unname(s$ess["after", ]), unname(fit$ess))
  out <- capture.output(print(s))
  expect_true(any(grepl("Largest pairwise |SMD|: before", out, fixed = TRUE)))
  expect_true(any(grepl("focal group b", capture.output(print(fit)))))
})

test_that("kelvo_effect() gives each level against the reference, reproducibly", {
  skip_on_cran()
  d <- simulate_groups3(450, seed = 2)
  fit <- quick_multi(d, estimand = "ATE")
  fast <- kelvo_effect(fit, y, augment = FALSE, se = "sandwich")
  expect_identical(names(coef(fast)), c("b - a", "c - a"))
  expect_equal(unname(coef(fast)), c(1, 2), tolerance = 0.15)
  means <- tapply(d$y * fit$weights, d$g, sum) / tapply(fit$weights, d$g, sum)
  expect_equal(unname(coef(fast)), as.vector(means[2:3] - means[[1]]))
  expect_equal(unname(confint(fast)[, 1]), unname(coef(fast) - 1.959964 * fast$std.error),
               tolerance = 1e-6)
  set.seed(5)
  boot <- kelvo_effect(fit, "y", augment = FALSE, replicates = 12)
  set.seed(5)
  again <- kelvo_effect(fit, d$y, augment = FALSE, replicates = 12)
  expect_identical(boot$draws, again$draws)
  expect_identical(dim(boot$draws), c(12L, 2L))
  expect_equal(unname(confint(boot)),
               unname(t(apply(boot$draws, 2, stats::quantile, c(0.025, 0.975)))))
  expect_true(all(boot$std.error > 0.3 * fast$std.error & boot$std.error < 3 * fast$std.error))
  expect_s3_class(boot, "kelvo_effect")
  table <- as.data.frame(boot)
  expect_identical(table$contrast, c("b - a", "c - a"))
  expect_equal(table$conf.high, unname(confint(boot)[, 2]))
  expect_identical(confint(boot, "c - a"), confint(boot)[2, , drop = FALSE])
  expect_match(capture.output(print(boot))[1], "ATE contrasts against a from a kelvo fit of 3 groups")
  # The ATT compares with its focal group.
  att <- kelvo_effect(quick_multi(d, estimand = "ATT", treated = "c"), y, augment = FALSE,
                      se = "sandwich")
  expect_identical(names(coef(att)), c("a - c", "b - c"))
})

test_that("a several-group fit is the same under the sequential and the multisession plan", {
  skip_on_cran()
  d <- simulate_groups3(450, seed = 2)
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  sequential_fit <- withr_seed(4, kelvo(g ~ x1 + x2, data = d, estimand = "ATO", n_trees = 20))
  future::plan("multisession", workers = 2)
  parallel_fit <- withr_seed(4, kelvo(g ~ x1 + x2, data = d, estimand = "ATO", n_trees = 20))
  future::plan("sequential")
  expect_identical(parallel_fit$weights, sequential_fit$weights)
  expect_identical(parallel_fit$n_trees, sequential_fit$n_trees)
})

test_that("a single covariate, numeric or binary, goes through summary and the sandwich", {
  d <- simulate_groups3(450, 21)
  d$b <- as.integer(d$x2 > 0)
  for (case in list(list(f = g ~ x1, estimand = "ATE"), list(f = g ~ b, estimand = "ATO"))) {
    fit <- kelvo(case$f, d, estimand = case$estimand, n_trees = 30)
    expect_output(print(summary(fit)), "Largest pairwise")
    expect_length(coef(kelvo_effect(fit, y, augment = FALSE, se = "sandwich")), 2L)
  }
})

test_that("two groups and several are one fit object, built from a plan of contrasts", {
  d <- simulate_groups3(600, 61)
  fits <- without_cost_warning(list(
    two = kelvo(I(g == "b") ~ x1 + x2, data = d, n_trees = 20, stop_method = "all"),
    ATT = kelvo(g ~ x1 + x2, data = d, estimand = "ATT", treated = "b", n_trees = 20,
                stop_method = "all"),
    ATE = kelvo(g ~ x1 + x2, data = d, estimand = "ATE", n_trees = 20, stop_method = "all")))
  for (fit in fits) expect_identical(names(fit), names(fits$two))
  contrasts <- function(fit) t(vapply(fit$plan$contrasts, function(k) c(k$treated, k$control), 1:2))
  # Two groups: the treated against the controls; ATT: the focal group "b"
  # (position 2) against each other; ATE: the whole sample (0) against each.
  expect_identical(contrasts(fits$two), matrix(2:1, 1))
  expect_identical(contrasts(fits$ATT), cbind(c(2L, 2L), c(1L, 3L)))
  expect_identical(contrasts(fits$ATE), cbind(0L, 1:3))
  expect_identical(fits$ATT$focal, "b")
  expect_identical(fits$ATT$reference, "b")
  expect_identical(fits$ATE$reference, "a")
  expect_identical(fits$two$code, fits$two$group + 1L)
  expect_identical(names(fits$ATT$fits), c("a", "c"))
})

test_that("a several-group fit saved before fits stored their plan still bootstraps", {
  d <- simulate_groups3(450, 62)
  fit <- withr_seed(1, without_cost_warning(kelvo(g ~ x1 + x2, data = d, estimand = "ATT",
                                                  treated = "b", n_trees = 10,
                                                  stop_method = "all")))
  saved <- fit
  saved$plan <- NULL
  effect <- function(f) {
    withr_seed(2, kelvo_effect(f, y, augment = FALSE, se = "bootstrap", replicates = 3))
  }
  expect_identical(effect(saved)$draws, effect(fit)$draws)
})

test_that("the plots name each contrast, also for a fit saved before fits stored their plan", {
  d <- simulate_groups3(450, 62)
  fit <- withr_seed(1, without_cost_warning(kelvo(g ~ x1 + x2, data = d, estimand = "ATT",
                                                  treated = "b", n_trees = 10,
                                                  stop_method = "all")))
  expect_identical(contrast_labels(fit), c("group a, weighted to group b",
                                           "group c, weighted to group b"))
  saved <- fit
  saved$plan <- NULL
  expect_identical(contrast_labels(saved), contrast_labels(fit))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("loss", "tradeoff")) {
    expect_identical(plot(saved, type), plot(fit, type), info = type)
  }
})

test_that("a several-group fit says what its contrasts' fits say, naming the group", {
  # Group c sits mostly beyond x = 1.2: reweighted to all rows, it cannot
  # reach their means, as its own two-group fit warns.
  d <- withr_seed(4, {
    x <- rnorm(900)
    arm <- ifelse(x > 1.2 & runif(900) < 0.9, "c", sample(c("a", "b"), 900, replace = TRUE))
    data.frame(arm = factor(arm), x = x, z = rnorm(900))
  })
  said <- list()
  withCallingHandlers(withr_seed(5, kelvo(arm ~ x + z, d, estimand = "ATE", n_trees = 40)),
                      warning = function(w) {
                        said[[length(said) + 1L]] <<- w
                        invokeRestart("muffleWarning")
                      })
  messages <- vapply(said, conditionMessage, "")
  expect_true(any(grepl("^group c, weighted to all rows: exact balance is out of reach", messages)))
  expect_true(all(grepl("^group c, weighted to all rows: ", messages)))
  expect_false(any(grepl("^group [ab],", messages)))
})
