# Fixtures for the user-facing layer: a data frame whose group densities are
# known, so the true density ratio of every row is known too.

# Controls x ~ N(0, I), treated x ~ N(shift, I) in two continuous covariates,
# plus a three-level factor and a logical that do not depend on the group.
# The true ratio f1(x) / f0(x) is exp(shift' x - |shift|^2 / 2).
simulate_frame <- function(n = 1000, shift = c(0.6, -0.4), seed = 1) {
  withr_seed(seed, {
    treat <- rep(0:1, length.out = n)
    x <- matrix(stats::rnorm(2 * n), n, 2) + outer(treat, shift)
    data.frame(
      treat = treat, x1 = x[, 1], x2 = x[, 2],
      colour = factor(sample(c("red", "green", "blue"), n, replace = TRUE)),
      flag = stats::runif(n) < 0.3
    )
  })
}

true_ratio <- function(frame, shift = c(0.6, -0.4)) {
  exp(drop(cbind(frame$x1, frame$x2) %*% shift) - sum(shift^2) / 2)
}

# Runs `code` under `seed`, leaving the caller's random state as it was.
withr_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  code
}

# A fixed formula and a fitted model on the fixture, with few trees for speed.
frame_formula <- treat ~ x1 + x2 + colour + flag

quick_fit <- function(frame = simulate_frame(), ..., n_trees = 60, seed = 2) {
  withr_seed(seed, kelvo(frame_formula, data = frame, n_trees = n_trees, ...))
}

# Absolute standardized differences of a fit under its own weights.
fit_smd <- function(fit, w = fit$weights) {
  design <- fit$design
  KELVO:::weighted_smd(design, fit$group, w, fit$denominator)
}

# A small Bayesian fit: few trees and short chains (the R-hat warning that
# such short chains give is not what these tests look at).
quick_bayes <- function(frame = simulate_frame(400), ..., chains = 2, seed = 2,
                        sampler = sampler_control(draws = 20, burnin = 10, thin = 1)) {
  withr_seed(seed, suppressWarnings(
    kelvo(frame_formula, data = frame, method = "bayes", chains = chains, n_trees = 10,
          sampler = sampler, ...)))
}

# The messages `code` sends, muted; its value is dropped (an assignment
# inside `code` keeps it).
messages_of <- function(code) {
  said <- character(0)
  withCallingHandlers(code, message = function(m) {
    said <<- c(said, sub("\n$", "", conditionMessage(m)))
    invokeRestart("muffleMessage")
  })
  said
}
