# The chain's per-draw work: each draw's balance step starts from the
# previous draw's multipliers, misses are counted over the draws, and the
# draws' summaries are those of each draw's weights.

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

test_that("draws whose balance is out of reach are counted", {
  data(lalonde, package = "KELVO")
  design <- model.matrix(~ age + educ + race + married + nodegree + re74 + re75, lalonde)[, -1]
  terms <- KELVO:::learn_basis_terms(design, 2L, FALSE)
  basis <- KELVO:::balance_basis(terms, design)
  extra <- KELVO:::basis_extra(terms)
  group <- lalonde$treat
  M <- chain_multipliers(design, 6, seed = 5)
  # The treated cannot reach the controls' means of the squares.
  drawn <- per_chain(M, group, "ATC", basis, extra)
  expect_identical(drawn$unreachable$draws, ncol(M))
  expect_identical(drawn$unreachable$groups, 1L)
})

test_that("a column that the group cannot move is left out of every draw's balance", {
  frame <- simulate_frame(300)
  design <- cbind(x1 = frame$x1, x2 = frame$x2, x1_again = frame$x1,
                  sum = frame$x1 + frame$x2, flag = as.double(frame$flag))
  group <- frame$treat
  M <- chain_multipliers(design, 10, seed = 3)
  drawn <- per_chain(M, group, "ATT", design, NULL)
  for (model in drawn$models) {
    expect_identical(model$calibration$groups[[1]]$columns, c(1L, 2L, 5L))
  }
  # Every draw's controls meet the treated means of the columns they can move.
  treated <- colMeans(design[group == 1, c(1, 2, 5)])
  for (s in c(1, ncol(M))) {
    w <- drawn$weights[group == 0, s]
    expect_equal(colSums(design[group == 0, c(1, 2, 5)] * w) / sum(w), treated, tolerance = 1e-8)
  }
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

test_that("a verbose fit reports each finished chain, then each chain's time split", {
  said <- character(0)
  withCallingHandlers(quick_bayes(simulate_frame(300), verbose = TRUE), message = function(m) {
    said <<- c(said, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_match(said[1:2], "^kelvo: chain [12] of 2 \\(elapsed [0-9.]+ s, about [0-9.]+ s left\\)",
               all = TRUE)
  expect_match(said[3:4], paste0("^chain [12]: 20 draws in [0-9.]+ s \\(sampler [0-9.]+ s, ",
                                 "draws' weights and balance [0-9.]+ s\\)"), all = TRUE)
  expect_length(said, 4L)
})
