# The Bayesian method: chains through the future plan, posterior weights,
# convergence checks, predictions per draw.

test_that("a multi-chain fit is the same under the sequential and the multisession plan", {
  skip_on_cran()
  frame <- simulate_frame(300)
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  sequential_fit <- quick_bayes(frame, chains = 3)
  future::plan("multisession", workers = 2)
  parallel_fit <- quick_bayes(frame, chains = 3)
  future::plan("sequential")
  expect_identical(parallel_fit$weights, sequential_fit$weights)
  expect_identical(KELVO:::fit_draw_multipliers(parallel_fit),
                   KELVO:::fit_draw_multipliers(sequential_fit))
  expect_identical(parallel_fit$draws$omega, sequential_fit$draws$omega)
})

test_that("chains differ, draws are laid out chain by chain, and the fit reproduces", {
  fit <- quick_bayes(chains = 2)
  draws <- fit$draws
  expect_identical(draws$chain, rep(1:2, each = 20L))
  # no rows x draws matrix is kept: the forests give the multipliers
  expect_null(draws$multiplier)
  multiplier <- KELVO:::fit_draw_multipliers(fit)
  expect_equal(dim(multiplier), c(400L, 40L))
  expect_length(draws$forests, 40L)
  expect_false(identical(multiplier[, 1:20], multiplier[, 21:40]))
  expect_false(identical(draws$omega[1:20], draws$omega[21:40]))
  expect_identical(quick_bayes(chains = 2)$weights, fit$weights)
  expect_identical(fit$method, "bayes")
  expect_setequal(fit$convergence$quantity,
                  c("omega", "ess.control", "sd_log_weight.control"))
})

test_that("the fit's rows get the chains' own multipliers and weights back, bit for bit", {
  frame <- simulate_frame(300)
  frame$x1 <- round(frame$x1, 1)  # ties, and -0 beside 0
  for (scaling in c("rank", "minmax")) {
    fit <- quick_bayes(frame, scaling = scaling, chains = 3)
    # the stored scaling maps the design to the scaled design the chains sampled on
    expect_identical(KELVO:::apply_scaling(fit$scaling, fit$design),
                     KELVO:::learn_scaling(fit$design, scaling)$scaled, label = scaling)
    # the posterior mean of the draws' weights is the mean the chains computed
    expect_identical(KELVO:::mean_over_draws(predict(fit, type = "draws"), fit$draws$chain),
                     fit$weights, label = scaling)
  }
})

test_that("a fit draws once from the caller's generator and leaves its kind alone", {
  frame <- simulate_frame(300)
  withr_seed(11, {
    RNGkind("Mersenne-Twister")
    quick_bayes(frame, seed = 3)
    set.seed(4)
    suppressWarnings(kelvo(frame_formula, frame, method = "bayes", chains = 2, n_trees = 5,
                           sampler = sampler_control(draws = 5, burnin = 0)))
    after_fit <- stats::runif(1)
    set.seed(4)
    sample.int(.Machine$integer.max, 1L)
    expect_identical(after_fit, stats::runif(1))
    expect_identical(RNGkind()[[1]], "Mersenne-Twister")
  })
})

test_that("the fit's weights are the posterior mean of the draws' estimand weights", {
  for (estimand in c("ATT", "ATE")) {
    fit <- quick_bayes(estimand = estimand)
    W <- predict(fit, type = "draws")
    expect_equal(dim(W), c(400L, 40L))
    expect_equal(fit$weights, rowMeans(W), tolerance = 1e-12)
    # Every draw is an estimand weighting of its own: groups of mean 1 with
    # exact mean balance.
    for (g in 0:1) expect_equal(colMeans(W[fit$group == g, ]), rep(1, 40), tolerance = 1e-10)
    expect_lt(max(abs(fit_smd(fit, W[, 7]))), 1e-6)
  }
})

test_that("predict on the fit's rows gives the fit's weights and draws bit for bit", {
  frame <- simulate_frame(400)
  fit <- quick_bayes(frame)
  expect_identical(predict(fit, frame), fit$weights)
  expect_identical(predict(fit, frame, type = "draws"), predict(fit, type = "draws"))
  both <- predict(fit, frame[1:5, -1], type = "draws")
  expect_named(both, c("treated", "control"))
  expect_equal(dim(both$control), c(5L, 40L))
  ratio <- predict(fit, frame[1:5, ], type = "ratio")
  expect_true(all(is.finite(ratio) & ratio > 0))
})

test_that("the posterior weights follow the true density ratio", {
  frame <- simulate_frame(1500)
  fit <- quick_bayes(frame, sampler = sampler_control(draws = 50, burnin = 50),
                     exact_balance = FALSE)
  controls <- frame$treat == 0
  expect_gt(cor(log(fit$weights[controls]), log(true_ratio(frame)[controls])), 0.85)
})

test_that("the R-hat warning names the quantities whose chains disagree", {
  chain <- rep(1:4, each = 100)
  agree <- withr_seed(1, stats::rnorm(400))
  disagree <- agree + chain
  table <- KELVO:::convergence_table(list(omega = agree, ess.control = disagree), chain)
  expect_lt(table$rhat[1], 1.01)
  expect_gt(table$rhat[2], 1.5)
  expect_warning(KELVO:::warn_unconverged(table), "R-hat above 1.01 for ess.control;")
  expect_silent(KELVO:::warn_unconverged(table[1, ]))
  expect_warning(KELVO:::warn_unconverged(transform(table, rhat = NA)), "too few draws")
  # Chains too short to mix trip the same check in a real fit.
  expect_warning(
    withr_seed(1, kelvo(frame_formula, simulate_frame(300), method = "bayes", chains = 2,
                        n_trees = 10, sampler = sampler_control(draws = 5, burnin = 0))),
    "the chains have not converged")
})

test_that("summary gives posterior intervals of the SMDs and the ESS", {
  fit <- quick_bayes(exact_balance = FALSE)
  s <- summary(fit)
  b <- s$balance
  expect_true(all(b$smd_after_lower <= b$smd_after & b$smd_after <= b$smd_after_upper))
  expect_equal(dim(s$ess_draws), c(3L, 2L))
  expect_identical(s$n_draws, 40L)
  out <- capture.output(print(s))
  expect_true(any(grepl("posterior mean and 95% interval", out)))
  expect_true(any(grepl("^Per draw: control", out)))
  expect_true(any(grepl("Largest R-hat", capture.output(print(fit)))))
})

test_that("the trace plot draws one line per chain and quantity", {
  fit <- quick_bayes(chains = 3)
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, "trace")
  expect_identical(drawn, fit$draws$trace)
  expect_identical(sort(unique(drawn$chain)), 1:3)
  expect_error(plot(fit, "loss"), "has no loss plot")
  expect_error(plot(quick_fit(), "trace"), "needs a fit with method = \"bayes\"")
  expect_error(predict(quick_fit(), type = "draws"), "needs a fit with method = \"bayes\"")
})

test_that("bad sampler settings are R errors naming the argument", {
  cases <- list(
    list(quote(sampler_control(draws = 0)), "`draws` must be a whole number of at least 1"),
    list(quote(sampler_control(burnin = -1)), "`burnin` must be a whole number of at least 0"),
    list(quote(sampler_control(thin = 1.5)), "`thin` must be a whole number"),
    list(quote(sampler_control(prob_moves = c(1, 0, 1))), "`prob_moves` must be three finite positive"),
    list(quote(sampler_control(prob_moves = c(1, 1))), "`prob_moves` must be three"),
    list(quote(sampler_control(lambda_scale = 0)), "`lambda_scale` must be a finite positive number"),
    list(quote(sampler_control(prior_alpha = 1)), "`prior_alpha` must be a number strictly between"),
    list(quote(kelvo(frame_formula, simulate_frame(100), method = "bayes", sampler = list())),
         "`sampler` must come from sampler_control()"),
    list(quote(kelvo(frame_formula, simulate_frame(100), method = "bayes", chains = 0)),
         "`chains` must be a whole number of at least 1"),
    list(quote(kelvo(frame_formula, simulate_frame(100), method = "mcmc")), "`method` must be")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_equal(sampler_control(prob_moves = c(1, 1, 2))$prob_moves, c(0.25, 0.25, 0.5))
})

test_that("every draw holds the squares and products by one rule, chosen on the draws' mean", {
  fit <- quick_bayes(keep_ess = 0.8)
  rule <- fit$draws$rule
  expect_named(rule, "0")
  extra <- KELVO:::basis_extra(fit$basis_terms)
  expect_length(rule[["0"]], length(extra))
  # The means exact; the squares and products held (a finite penalty) or let go.
  expect_true(all(rule[["0"]][!extra] == 0))
  expect_true(all(rule[["0"]][extra] > 0))
  deltas <- lapply(fit$draws$models, function(m) m$calibration$groups[[1L]]$delta)
  expect_true(all(vapply(deltas, identical, TRUE, rule[["0"]])))
  # A looser budget lets more go, and keeps more effective size.
  tight <- quick_bayes(keep_ess = 0.2)
  expect_gte(sum(is.finite(tight$draws$rule[["0"]])), sum(is.finite(rule[["0"]])))
  expect_gt(fit$ess[["control"]], tight$ess[["control"]])
})
