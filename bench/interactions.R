# Interaction terms in the formula: should the trees see them as coordinates?
#
# With `treat ~ x1 * x2 + x3` the design matrix holds the column x1:x2. Three
# ways to weight:
#   trees see interaction: kelvo() as is; the trees may cut x1:x2 and the
#                          exact-balance step balances it with the rest;
#   balance only:          trees grown on x1, x2, x3 only (no exact balance),
#                          then the exact-balance step run on the design with
#                          x1:x2, so its mean is still balanced;
#   main effects only:     kelvo(treat ~ x1 + x2 + x3), x1:x2 not balanced.
# Two designs with three standard normal covariates and a heterogeneous effect:
#   product: treatment and outcome driven by (a bounded function of) x1 * x2,
#            plus x3 main effect;
#   smooth:  treatment and outcome smooth in x1, x2, x3 main effects, no
#            interaction anywhere (adding x1:x2 should cost nothing).
# Reports, per design x estimand x method, the bias and RMSE of the weighted
# difference in means against the true effect (from 1e6 draws), the mean
# control Kish ESS, and the mean |SMD| of x1:x2 after weighting.
# Usage: R_LIBS=.Rlib Rscript bench/interactions.R [n_datasets]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "bench-utils.R"))

args <- bench_args()
n_sets <- if (length(args) >= 1 && !is.na(suppressWarnings(as.numeric(args[1])))) as.numeric(args[1]) else 40
n <- 1000
estimands <- c("ATT", "ATE")
methods <- c("trees see interaction", "balance only", "main effects only")

covariates <- function(n) data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n))

propensity <- function(X, design) {
  eta <- with(X, switch(design,
    product = -0.3 + 1.5 * tanh(x1 * x2) + 0.5 * x3,
    smooth  = -0.2 + 0.8 * x1 - 0.6 * x2 + 0.6 * tanh(x3)
  ))
  plogis(eta)
}
outcome_control <- function(X, design) {
  with(X, switch(design,
    product = 1 + 2 * tanh(x1 * x2) + 0.5 * x1 * x2 + 0.5 * x3,
    smooth  = 1 + x1 + 0.5 * x1^2 - 0.7 * x2 + sin(x3)
  ))
}
effect <- function(X, design) {
  with(X, switch(design,
    product = 1 + tanh(x1 * x2) + 0.3 * x3,
    smooth  = 1 + 0.5 * x1 + 0.3 * (x2^2 - 1)
  ))
}

simulate <- function(n, design) {
  X <- covariates(n)
  treat <- rbinom(n, 1, propensity(X, design))
  y <- outcome_control(X, design) + treat * effect(X, design) + rnorm(n)
  cbind(X, treat = treat, y = y)
}

# Population truths from one large sample, using the propensity itself: ATT
# weights tau by e, ATE by 1.
truths <- function(design, n = 1e6) {
  X <- covariates(n)
  e <- propensity(X, design)
  tau <- effect(X, design)
  c(ATT = sum(e * tau) / sum(e), ATE = mean(tau))
}

effect_estimate <- function(w, y, treat) {
  sum(w * y * treat) / sum(w * treat) - sum(w * y * (1 - treat)) / sum(w * (1 - treat))
}

one_dataset <- function(d, estimand, seed) {
  set.seed(seed)
  fit <- kelvo(treat ~ x1 * x2 + x3, data = d, estimand = estimand)
  set.seed(seed)
  fitB <- kelvo(treat ~ x1 + x2 + x3, data = d, estimand = estimand, exact_balance = FALSE)
  wB <- KELVO:::balancing_weights(fitB$multiplier, fitB$group, estimand, design = fit$design,
                                  exact = TRUE)$weights
  set.seed(seed)
  fitM <- kelvo(treat ~ x1 + x2 + x3, data = d, estimand = estimand)
  ws <- list(weights(fit), wB, weights(fitM))
  group <- fit$group
  t(vapply(ws, function(w) c(
    estimate = effect_estimate(w, d$y, d$treat),
    ess_control = unname(KELVO:::effective_sample_size(w, group)["control"]),
    smd_x1x2 = abs(unname(KELVO:::weighted_smd(fit$design, group, w, fit$denominator)["x1:x2"]))
  ), numeric(3)))
}

started <- proc.time()[["elapsed"]]
rows <- list()
for (design in c("product", "smooth")) {
  set.seed(20260)
  truth <- truths(design)
  results <- array(NA_real_, c(n_sets, length(estimands), length(methods), 3),
                   dimnames = list(NULL, estimands, methods, c("estimate", "ess_control", "smd_x1x2")))
  for (r in seq_len(n_sets)) {
    set.seed(1000 + r)
    d <- simulate(n, design)
    for (e in estimands) results[r, e, , ] <- suppressWarnings(one_dataset(d, e, seed = 5000 + r))
  }
  for (e in estimands) for (m in methods) {
    err <- results[, e, m, "estimate"] - truth[[e]]
    rows[[length(rows) + 1]] <- data.frame(
      design = design, estimand = e, method = m, truth = round(truth[[e]], 3),
      bias = round(mean(err), 3), bias_se = round(sd(err) / sqrt(n_sets), 3),
      rmse = round(sqrt(mean(err^2)), 3),
      ess_control = round(mean(results[, e, m, "ess_control"])),
      smd_x1x2 = signif(mean(results[, e, m, "smd_x1x2"]), 2),
      check.names = FALSE)
  }
}
cat(sprintf("n = %d, %d data sets per design; %.0f s\n\n", n, n_sets,
            proc.time()[["elapsed"]] - started))
print_table(do.call(rbind, rows))
