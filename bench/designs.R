# Simulation designs with known group densities and a known, heterogeneous
# treatment effect, shared by defaults.R and coverage.R; and the reference
# method, logistic-regression propensity weights.
# Sourced by the scripts; not meant to be run on its own.

covariates <- function(n) {
  x1 <- rnorm(n)
  data.frame(
    x1 = x1,
    x2 = exp(rnorm(n, 0, 0.6)),
    x3 = runif(n, -1, 1),
    x4 = rbinom(n, 1, 0.4),
    x5 = rbinom(n, 1, plogis(0.5 * x1)),
    x6 = 0.4 * x1 + sqrt(1 - 0.16) * rnorm(n)
  )
}

propensity <- function(X, design) {
  eta <- with(X, switch(design,
    A = -0.4 + 0.5 * x1 - 0.4 * (x2 - 1.2) + 0.4 * x3 + 0.5 * x4 - 0.3 * x5 + 0.2 * x6,
    B = -0.4 + 0.8 * x1 - 0.6 * (x1^2 - 1) + 0.9 * log(x2) * (1 + x4) + 1.0 * sin(pi * x3) +
      0.8 * x4 * x6 - 0.5 * x5,
    C = -0.6 + 1.6 * x1 + 0.4 * x1^2 + 1.3 * log(x2) + 1.2 * x3 + 1.0 * x4 - 0.6 * x5 + 0.7 * x6
  ))
  plogis(eta)
}

outcome_control <- function(X) {
  with(X, 1 + x1 + 0.5 * x1^2 + 1.5 * log(x2) + 0.8 * sin(pi * x3) + 0.7 * x4 - 0.5 * x5 +
         0.5 * x6 + 0.5 * x1 * x4)
}
effect <- function(X) with(X, 1 + 0.8 * x1 + 0.5 * x4 + 0.4 * (x2 - 1) + 0.5 * x3^2)

simulate <- function(n, design) {
  X <- covariates(n)
  treat <- rbinom(n, 1, propensity(X, design))
  y <- outcome_control(X) + treat * effect(X) + rnorm(n)
  list(X = X, treat = treat, y = y, propensity = propensity(X, design))
}

# Each estimand's target covariate means in the sample at hand: the treated
# rows' means (ATT), the whole sample's (ATE), and the whole sample weighted by
# sqrt(e (1 - e)) with the true propensity e (ATG, whose population has no
# rows of its own).
sample_targets <- function(X, e, treat) {
  F <- target_features(X)
  w <- list(ATT = treat, ATE = rep(1, nrow(F)), ATG = sqrt(e * (1 - e)))
  lapply(w, function(v) colSums(F * v) / sum(v))
}

# Population truths from one large sample, using the propensity itself rather
# than drawn treatments: the treated density is f e / P(T=1), the control one
# f (1 - e) / P(T=0), and the geometric-mean population sqrt(f0 f1) is
# proportional to f sqrt(e (1 - e)). So each estimand is a weighted mean of tau
# (and each target's covariate means a weighted mean of x) over the sample.
target_features <- function(X) cbind(as.matrix(X), x1sq = X$x1^2, logx2 = log(X$x2))
truths <- function(design, n = 1e6) {
  X <- covariates(n)
  e <- propensity(X, design)
  tau <- effect(X)
  F <- target_features(X)
  w <- list(ATT = e, ATE = rep(1, n), ATG = sqrt(e * (1 - e)))
  list(
    effect = vapply(w, function(v) sum(v * tau) / sum(v), 1),
    means = lapply(w, function(v) colSums(F * v) / sum(v)),
    sd = apply(F, 2, sd),
    treated_share = mean(e),
    propensity_range = quantile(e, c(0.01, 0.99))
  )
}

# Logistic-regression propensity weights (main effects), normalised to mean 1
# within each reweighted group as kelvo() does.
logistic_weights <- function(X, treat, estimand) {
  ps <- fitted(glm(treat ~ ., data = cbind(X, treat = treat), family = binomial))
  w <- switch(estimand,
    ATT = ifelse(treat == 1, 1, ps / (1 - ps)),
    ATE = ifelse(treat == 1, 1 / ps, 1 / (1 - ps)),
    ATG = ifelse(treat == 1, sqrt((1 - ps) / ps), sqrt(ps / (1 - ps))))
  for (g in 0:1) w[treat == g] <- w[treat == g] / mean(w[treat == g])
  w
}

effect_estimate <- function(w, y, treat) {
  sum(w * y * treat) / sum(w * treat) - sum(w * y * (1 - treat)) / sum(w * (1 - treat))
}

