# The chain's per-draw work, done once per chain where it can be: the
# weights, models, balance and ESS of every draw must be exactly those of
# the draw-by-draw computation.

# The draw-by-draw balance step, each draw starting from the previous one.
draw_by_draw <- function(M, group, estimand, basis, extra, exact = TRUE, penalty = 0) {
  frame <- KELVO:::calibration_frame(basis)
  counter <- KELVO:::unreachable_counter()
  models <- vector("list", ncol(M))
  W <- M
  previous <- NULL
  for (s in seq_len(ncol(M))) {
    b <- KELVO:::balancing_weights(M[, s], group, estimand, basis, exact, frame = frame,
                                   start = previous, on_unreachable = counter$note,
                                   extra = extra, penalty = penalty)
    counter$next_draw()
    models[[s]] <- b$model
    W[, s] <- b$weights
    previous <- b$model$calibration
  }
  list(models = models, weights = W, unreachable = counter$state())
}

per_chain <- function(M, group, estimand, basis, extra, exact = TRUE, penalty = 0) {
  counter <- KELVO:::unreachable_counter()
  out <- KELVO:::balance_draws(M, group, estimand, basis, extra,
                               list(exact_balance = exact, balance_penalty = penalty), counter)
  c(out, list(unreachable = counter$state()))
}

# Multipliers like a chain's: draws that wander from a common shape.
chain_multipliers <- function(design, draws, seed) {
  withr_seed(seed, {
    shape <- drop(scale(design) %*% stats::rnorm(ncol(design), sd = 0.3))
    exp(shape + apply(matrix(stats::rnorm(nrow(design) * draws, sd = 0.05), nrow(design)), 1L,
                      cumsum) |> t())
  })
}

test_that("every estimand's draws get exactly the draw-by-draw models and weights", {
  frame <- simulate_frame(500)
  fit <- quick_bayes(frame)
  basis <- KELVO:::balance_basis(fit$basis_terms, fit$design)
  extra <- KELVO:::basis_extra(fit$basis_terms)
  M <- fit$draws$multiplier
  for (estimand in c("ATT", "ATC", "ATE", "ATO")) {
    expect_identical(per_chain(M, fit$group, estimand, basis, extra),
                     draw_by_draw(M, fit$group, estimand, basis, extra), label = estimand)
  }
  # Without exact balance, and with a penalty on the squares: the full path.
  expect_identical(per_chain(M, fit$group, "ATT", basis, extra, exact = FALSE),
                   draw_by_draw(M, fit$group, "ATT", basis, extra, exact = FALSE))
  expect_identical(per_chain(M, fit$group, "ATE", basis, extra, penalty = 1),
                   draw_by_draw(M, fit$group, "ATE", basis, extra, penalty = 1))
})

test_that("draws whose balance is out of reach take the full path and are counted", {
  data(lalonde, package = "KELVO")
  design <- model.matrix(~ age + educ + race + married + nodegree + re74 + re75, lalonde)[, -1]
  terms <- KELVO:::learn_basis_terms(design, 2L, FALSE)
  basis <- KELVO:::balance_basis(terms, design)
  extra <- KELVO:::basis_extra(terms)
  group <- lalonde$treat
  M <- chain_multipliers(design, 6, seed = 5)
  # The treated cannot reach the controls' means of the squares.
  expected <- draw_by_draw(M, group, "ATC", basis, extra)
  expect_identical(expected$unreachable$draws, ncol(M))
  expect_identical(per_chain(M, group, "ATC", basis, extra), expected)
})

test_that("a column that the group cannot move is left out as draw by draw", {
  frame <- simulate_frame(300)
  design <- cbind(x1 = frame$x1, x2 = frame$x2, x1_again = frame$x1,
                  sum = frame$x1 + frame$x2, flag = as.double(frame$flag))
  group <- frame$treat
  M <- chain_multipliers(design, 10, seed = 3)
  expected <- draw_by_draw(M, group, "ATT", design, NULL)
  expect_identical(expected$models[[3]]$calibration$groups[[1]]$columns, c(1L, 2L, 5L))
  expect_identical(per_chain(M, group, "ATT", design, NULL), expected)
})

test_that("the draws' SMDs and ESS are those of each draw's weights", {
  fit <- quick_bayes(estimand = "ATE")
  W <- predict(fit, type = "draws")
  smd <- vapply(seq_len(ncol(W)), function(s) {
    KELVO:::weighted_smd(fit$design, fit$group, W[, s], fit$denominator)
  }, numeric(ncol(fit$design)))
  dimnames(smd) <- NULL
  expect_identical(fit$draws$smd, smd)
  expect_identical(fit$draws$ess, apply(W, 2L, KELVO:::effective_sample_size, group = fit$group))
})

test_that("a verbose fit reports each chain's time split", {
  said <- character(0)
  withCallingHandlers(quick_bayes(simulate_frame(300), verbose = TRUE), message = function(m) {
    said <<- c(said, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_match(said, paste0("^chain [12]: 20 draws in [0-9.]+ s \\(sampler [0-9.]+ s, ",
                            "draws' weights and balance [0-9.]+ s\\)"), all = TRUE)
  expect_length(said, 2L)
})
