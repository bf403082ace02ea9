# Simulation designs of the weighting study (study.R), each with a known
# propensity and a known, heterogeneous effect, so that the true ATT and ATE
# are known. Sourced by study.R; not meant to be run on its own.
#
# Two groups of designs. The defaults are tuned on the "tuning" designs only;
# the "held out" designs are not looked at while tuning and are run once at
# the end, to judge whether the chosen defaults hold up on data they were not
# chosen on.
#
# Each design is a list with
#   name, role ("tuning" or "held out"), about (one line),
#   simulate(n): a data frame of the covariates, `treat`, `y` and the true
#     propensity `propensity`;
#   covariates: the names of the covariate columns;
#   hidden(X): the nonlinear terms that drive treatment and outcome (squares,
#     products, periodic terms), on which the study also measures balance,
#     since balance on the covariates' means cannot see them;
#   truth(size): the true ATT and ATE from `size` draws (see design_truth());
#   outcome: "continuous", "binary" (0/1) or "count" (negative binomial);
#   mean(X, t): the mean of the potential outcome under treatment t given X;
#   tau(X): each row's effect, mean(X, 1) - mean(X, 0).
# For binary designs outcome_control and effect are on the logit scale, for
# count designs on the log scale of the mean.

# --- constructor ---------------------------------------------------------------

# `noise_sd` scales the outcome's standard normal noise; at 1 the draws are
# those of the designs written before it existed. A binary outcome is
# Bernoulli(plogis(outcome_control + t effect)); a count is negative binomial
# with mean exp(outcome_control + t effect) and size `count_size` (variance
# mean + mean^2 / size), skewed and overdispersed as visit or claim counts are.
study_design <- function(name, role, about, covariates, propensity, outcome_control, effect,
                         hidden = function(X) NULL, noise_sd = 1,
                         outcome = c("continuous", "binary", "count"), count_size = 1.5) {
  outcome <- match.arg(outcome)
  stopifnot(role %in% c("tuning", "held out"), noise_sd > 0, count_size > 0)
  design <- list(name = name, role = role, about = about, outcome = outcome,
                 draw_covariates = covariates, propensity = propensity,
                 outcome_control = outcome_control, effect = effect, hidden = hidden,
                 noise_sd = noise_sd, count_size = count_size)
  design$covariates <- names(covariates(5))
  design$simulate <- function(n) simulate_design(design, n)
  design$truth <- function(size = 1e6) design_truth(design, size)
  design$mean <- function(X, t) potential_mean(design, X, t)
  design$tau <- function(X) row_effects(design, X)
  design
}

# The mean of the potential outcome under treatment t (0 or 1) given X.
potential_mean <- function(design, X, t) {
  linear <- design$outcome_control(X) + t * design$effect(X)
  switch(design$outcome, continuous = linear, binary = stats::plogis(linear), count = exp(linear))
}

# For a continuous outcome the effect itself, not a difference of the two
# means: the truths of the designs written before the other kinds stay
# bit-identical.
row_effects <- function(design, X) {
  if (design$outcome == "continuous") return(design$effect(X))
  potential_mean(design, X, 1) - potential_mean(design, X, 0)
}

# A continuous outcome draws its noise as it always has (one rnorm() per
# row after the treatments), so its data sets are unchanged.
simulate_design <- function(design, n) {
  X <- design$draw_covariates(n)
  e <- design$propensity(X)
  treat <- rbinom(n, 1, e)
  y <- switch(design$outcome,
    continuous = design$outcome_control(X) + treat * design$effect(X) + design$noise_sd * rnorm(n),
    binary = rbinom(n, 1, potential_mean(design, X, treat)),
    count = rnbinom(n, size = design$count_size, mu = potential_mean(design, X, treat)))
  cbind(X, treat = treat, y = y, propensity = e)
}

# The truths use the propensity itself rather than drawn treatments: the
# treated population has density f e / P(T = 1), so the ATT is the mean of the
# effect weighted by e, and the ATE its plain mean, over one large sample.
design_truth <- function(design, size) {
  X <- design$draw_covariates(size)
  e <- design$propensity(X)
  tau <- design$tau(X)
  truth <- list(
    effect = c(ATT = sum(e * tau) / sum(e), ATE = mean(tau)),
    treated_share = mean(e),
    propensity_range = stats::quantile(e, c(0.01, 0.99), names = FALSE),
    extreme_share = mean(e < 0.02 | e > 0.98)
  )
  if (design$outcome != "continuous") truth$ratio <- mean_ratios(design, X, e)
  truth
}

# The true ATT, ATE and ATO of a design (augment.R, coverage.R): its effect
# averaged over the population weighted by e, 1 and e (1 - e), from one large
# sample drawn from a seed of its own. For binary and count outcomes also the
# ratio of the two potential outcomes' means over the ATT's and the ATE's
# population (ATT.ratio, ATE.ratio), for binary their odds ratio (ATT.odds,
# ATE.odds), and the outcome's mean under the propensity (outcome_mean, the
# prevalence of a binary outcome).
true_effects <- function(design, size = 1e6) {
  set.seed(name_number(design$name))
  X <- design$draw_covariates(size)
  e <- design$propensity(X)
  tau <- design$tau(X)
  truth <- c(ATT = sum(e * tau) / sum(e), ATE = mean(tau),
             ATO = sum(e * (1 - e) * tau) / sum(e * (1 - e)))
  if (design$outcome == "continuous") return(truth)
  c(truth, mean_ratios(design, X, e))
}

# Ratios of the marginal means E[mu1] / E[mu0] over the ATT's population
# (weighted by e) and the ATE's, and for a binary outcome the odds ratio of
# those two means; with the outcome's mean under the propensity.
mean_ratios <- function(design, X, e) {
  mu1 <- design$mean(X, 1)
  mu0 <- design$mean(X, 0)
  means <- rbind(ATT = c(sum(e * mu1), sum(e * mu0)) / sum(e), ATE = c(mean(mu1), mean(mu0)))
  ratio <- stats::setNames(means[, 1] / means[, 2], paste0(rownames(means), ".ratio"))
  odds <- if (design$outcome == "binary") {
    stats::setNames((means[, 1] / (1 - means[, 1])) / (means[, 2] / (1 - means[, 2])),
                    paste0(rownames(means), ".odds"))
  }
  c(ratio, odds, outcome_mean = mean(e * mu1 + (1 - e) * mu0))
}

# A data set's own effects: the mean of tau_i over its target rows (the
# treated for the ATT, every row for the ATE), and the ratio of the two
# potential outcomes' means over the same rows.
sample_truth <- function(design, X, treat, estimand) {
  target <- if (estimand == "ATT") treat == 1 else rep(TRUE, length(treat))
  X <- X[target, , drop = FALSE]
  mu0 <- design$mean(X, 0)
  c(difference = mean(design$tau(X)),
    ratio = if (design$outcome == "continuous") NA_real_ else mean(design$mean(X, 1)) / mean(mu0))
}

# A stable number for a design's name, for seeds that do not depend on the
# order in which designs are listed.
name_number <- function(name) {
  codes <- utf8ToInt(name)
  sum(codes * seq_along(codes)) %% 9973
}

# The seed of data set `set` of `design` at size n: the same for every method,
# every run and every chunking of the study.
data_seed <- function(design_name, n, set) {
  as.integer((name_number(design_name) * 1000003 + n * 101 + set * 7919) %% .Machine$integer.max)
}

# --- covariate helpers ---------------------------------------------------------

lognormal <- function(n, sdlog) exp(rnorm(n, 0, sdlog))
correlated_normal <- function(x, rho) rho * x + sqrt(1 - rho^2) * rnorm(length(x))
factor_draw <- function(n, probs) {
  factor(sample(letters[seq_along(probs)], n, replace = TRUE, prob = probs),
         levels = letters[seq_along(probs)])
}
# Effects of a factor's levels, in level order.
level_effect <- function(f, effects) effects[as.integer(f)]

# --- the designs ---------------------------------------------------------------

mild_design <- study_design(
  name = "mild", role = "tuning",
  about = "smooth, nearly logistic-linear propensity; good overlap",
  covariates = function(n) {
    x1 <- rnorm(n)
    data.frame(x1 = x1, x2 = lognormal(n, 0.5), x3 = runif(n, -1, 1), x4 = rbinom(n, 1, 0.4),
               x5 = rbinom(n, 1, plogis(0.5 * x1)), x6 = correlated_normal(x1, 0.4))
  },
  propensity = function(X) with(X, plogis(
    -0.3 + 0.4 * x1 - 0.3 * (x2 - 1.1) + 0.3 * x3 + 0.4 * x4 - 0.2 * x5 + 0.2 * x6 +
      0.1 * (x1^2 - 1))),
  outcome_control = function(X) with(X,
    1 + x1 + 0.5 * log(x2) + 0.5 * x3 + 0.6 * x4 - 0.4 * x5 + 0.4 * x6 + 0.2 * x1^2),
  effect = function(X) with(X, 1 + 0.4 * x1 + 0.3 * x4),
  hidden = function(X) with(X, cbind(x1_sq = x1^2))
)

# The hard case of issue 16: an even function of a symmetric covariate moves
# treatment and outcome alike, and its mean is the same on both sides of zero.
nonlinear_design <- study_design(
  name = "nonlinear", role = "tuning",
  about = "x1^2 (x1 ~ N(0,1)) and sin(pi x2) drive treatment and outcome; x3*x4; heterogeneous effect",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = runif(n, -2, 2), x3 = rnorm(n), x4 = rbinom(n, 1, 0.5),
               x5 = rnorm(n))
  },
  propensity = function(X) with(X, plogis(
    -0.2 + 0.8 * (x1^2 - 1) + 0.8 * sin(pi * x2) + 0.8 * x3 * x4 + 0.3 * x5)),
  outcome_control = function(X) with(X,
    1 + 1.2 * (x1^2 - 1) + sin(pi * x2) + 0.8 * x3 * x4 + 0.5 * x5),
  effect = function(X) with(X, 1 + 0.6 * (x1^2 - 1) + 0.5 * sin(pi * x2) + 0.4 * x3),
  hidden = function(X) with(X, cbind(x1_sq = x1^2, sin_x2 = sin(pi * x2), x3_x4 = x3 * x4))
)

interactions_design <- study_design(
  name = "interactions", role = "held out",
  about = "treatment and outcome driven by products of covariates",
  covariates = function(n) {
    x1 <- rnorm(n)
    data.frame(x1 = x1, x2 = correlated_normal(x1, 0.3), x3 = rnorm(n), x4 = rnorm(n),
               x5 = rbinom(n, 1, 0.5), x6 = runif(n, -1, 1))
  },
  propensity = function(X) with(X, plogis(
    -0.1 + 0.3 * x1 + 0.7 * x1 * x2 - 0.8 * x3 * x5 + 1.2 * x4 * x6)),
  outcome_control = function(X) with(X,
    1 + 0.5 * x1 + x1 * x2 + 0.8 * x3 * x5 - 1.2 * x4 * x6 + 0.5 * x4),
  effect = function(X) with(X, 1 + 0.5 * x1 * x2 + 0.5 * x5),
  hidden = function(X) with(X, cbind(x1_x2 = x1 * x2, x3_x5 = x3 * x5, x4_x6 = x4 * x6))
)

overlap_design <- study_design(
  name = "overlap", role = "tuning",
  about = "strong separation: propensities near 0 or 1 for a part of the sample",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n, -1, 1), x4 = rbinom(n, 1, 0.5),
               x5 = lognormal(n, 0.5))
  },
  propensity = function(X) with(X, plogis(
    -0.5 + 2.0 * x1 + 1.2 * x2 + 1.0 * x3 + 0.8 * x4 + 0.3 * (x1^2 - 1) + 0.6 * log(x5))),
  outcome_control = function(X) with(X,
    1 + x1 + 0.5 * x1^2 + 0.8 * x2 + sin(pi * x3) + 0.5 * x4 + log(x5)),
  effect = function(X) with(X, 1 + 0.5 * x1 + 0.5 * x4),
  hidden = function(X) with(X, cbind(x1_sq = x1^2, sin_x3 = sin(pi * x3)))
)

# Five covariates carry the signal; the other fifteen are independent of
# treatment and outcome, of the same three kinds.
noise20_design <- study_design(
  name = "noise20", role = "tuning",
  about = "20 covariates, 15 of them pure noise; signal mildly nonlinear",
  covariates = function(n) {
    X <- data.frame(z1 = rnorm(n), z2 = rnorm(n), z3 = rnorm(n), z4 = rbinom(n, 1, 0.4),
                    z5 = runif(n, -1, 1))
    for (j in 6:12) X[[paste0("z", j)]] <- rnorm(n)
    for (j in 13:16) X[[paste0("z", j)]] <- runif(n)
    for (j in 17:20) X[[paste0("z", j)]] <- rbinom(n, 1, 0.3)
    X
  },
  propensity = function(X) with(X, plogis(
    -0.2 + 0.6 * z1 - 0.5 * z2 + 0.4 * (z3^2 - 1) + 0.5 * z4 + 0.6 * z5)),
  outcome_control = function(X) with(X,
    1 + z1 + 0.5 * z2 + 0.5 * z3^2 + 0.5 * z4 + sin(pi * z5)),
  effect = function(X) with(X, 1 + 0.5 * z1 + 0.5 * z4),
  hidden = function(X) with(X, cbind(z3_sq = z3^2, sin_z5 = sin(pi * z5)))
)

categorical_design <- study_design(
  name = "categorical", role = "held out",
  about = "factors with 3, 4 and 5 levels and binary covariates, one continuous; a factor-by-binary interaction",
  covariates = function(n) {
    data.frame(c1 = factor_draw(n, c(0.5, 0.3, 0.2)), c2 = factor_draw(n, c(0.3, 0.3, 0.2, 0.2)),
               c3 = factor_draw(n, c(0.3, 0.25, 0.2, 0.15, 0.1)), b1 = rbinom(n, 1, 0.5),
               b2 = rbinom(n, 1, 0.3), b3 = rbinom(n, 1, 0.6), x1 = rnorm(n))
  },
  propensity = function(X) with(X, plogis(
    -0.4 + level_effect(c1, c(0, 0.8, -0.6)) + level_effect(c2, c(0, -0.5, 0.4, 0.9)) +
      level_effect(c3, c(0, 0.3, -0.4, 0.7, -0.8)) + 0.6 * b1 - 0.4 * b2 + 0.3 * b3 +
      0.9 * b1 * (c2 == "d") + 0.3 * x1)),
  outcome_control = function(X) with(X,
    1 + level_effect(c1, c(0, 1.0, -0.5)) + level_effect(c2, c(0, 0.5, -0.5, 1.0)) +
      level_effect(c3, c(0, -0.3, 0.6, 0.2, 1.0)) + 0.5 * b1 + 0.5 * b2 - 0.3 * b3 +
      1.0 * b1 * (c2 == "d") + 0.5 * x1),
  effect = function(X) with(X, 1 + level_effect(c1, c(0, 0.6, -0.4)) + 0.5 * b1),
  hidden = function(X) with(X, cbind(b1_c2d = b1 * (c2 == "d")))
)

# The one design where main-effects logistic propensity weights are exactly
# right, so they should be hard to beat here.
logistic_design <- study_design(
  name = "logistic", role = "tuning",
  about = "main-effects logistic propensity, exactly; nonlinear outcome",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n, -1, 1), x4 = rbinom(n, 1, 0.5),
               x5 = lognormal(n, 0.5))
  },
  propensity = function(X) with(X, plogis(
    -0.3 + 0.8 * x1 - 0.6 * x2 + 0.7 * x3 + 0.5 * x4 - 0.4 * x5)),
  outcome_control = function(X) with(X,
    1 + x1 + 0.5 * x1^2 + 0.6 * x2 + sin(pi * x3) + 0.5 * x4 + 0.5 * x5),
  effect = function(X) with(X, 1 + 0.5 * x1 + 0.4 * x4),
  hidden = function(X) with(X, cbind(x1_sq = x1^2, sin_x3 = sin(pi * x3)))
)

# --- held-out designs of the effect study (effects.R) --------------------------
# Noisier outcomes than the designs above, a covariate with a point mass at
# zero, and steps and absolute values that neither a square nor a product
# describes: they judge the effect estimates, not only the weights.

# Covariates of V, V.abs and S: x4 is zero for 30% of the rows and lognormal
# otherwise, as incomes or past earnings are.
point_mass_covariates <- function(n) {
  data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rbinom(n, 1, 0.4),
             x4 = rbinom(n, 1, 0.7) * lognormal(n, 0.8), x5 = runif(n, -1, 1))
}
point_mass_propensity <- function(X) with(X, plogis(
  -1 - 0.6 * (x1^2 - 1) + 0.5 * x2 + 0.4 * x3 - 0.5 * log(1 + x4) + 0.3 * x5))
point_mass_effect <- function(X) with(X, 1 + 0.5 * x2 + 0.3 * x3)

V_design <- study_design(
  name = "V", role = "held out",
  about = "x1^2 in the propensity, a covariate with a point mass at zero; linear outcome, noise SD 2",
  covariates = point_mass_covariates,
  propensity = point_mass_propensity,
  outcome_control = function(X) with(X, 1 + x1 + 0.8 * x2 + 0.5 * x3 + 0.6 * x4 + 0.5 * x5),
  effect = point_mass_effect,
  hidden = function(X) with(X, cbind(x1_sq = x1^2, log_x4 = log(1 + x4))),
  noise_sd = 2
)

# V with an even outcome term in x1: the propensity's x1^2 and the outcome's
# |x1| move together, so weights that miss the square leave a bias.
V_abs_design <- study_design(
  name = "V.abs", role = "held out",
  about = "V with 1.5 |x1| in the outcome in place of x1",
  covariates = point_mass_covariates,
  propensity = point_mass_propensity,
  outcome_control = function(X) with(X,
    1 + 1.5 * abs(x1) + 0.8 * x2 + 0.5 * x3 + 0.6 * x4 + 0.5 * x5),
  effect = point_mass_effect,
  hidden = function(X) with(X, cbind(x1_sq = x1^2, abs_x1 = abs(x1), log_x4 = log(1 + x4))),
  noise_sd = 2
)

S_design <- study_design(
  name = "S", role = "held out",
  about = "strong x1^2 and a jump at x4 = 0 in the propensity, many propensities near 0; x5 a covariate only; noise SD 3",
  covariates = point_mass_covariates,
  propensity = function(X) with(X, plogis(
    -1.6 - 1.2 * (x1^2 - 1) - 0.5 * x1 + 0.5 * x2 + 0.4 * x3 - log(1 + x4) + 0.8 * (x4 == 0))),
  outcome_control = function(X) with(X, 1 + x1 + 0.8 * x2 + 0.5 * x3 + 1.0 * x4),
  effect = point_mass_effect,
  hidden = function(X) with(X, cbind(x1_sq = x1^2, log_x4 = log(1 + x4), x4_zero = 1 * (x4 == 0))),
  noise_sd = 3
)

P_design <- study_design(
  name = "P", role = "held out",
  about = "a product x1*x2 and a binary-by-uniform product drive treatment and outcome",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rbinom(n, 1, 0.5), x4 = runif(n),
               x5 = rnorm(n))
  },
  propensity = function(X) with(X, plogis(
    -0.6 + 0.8 * x1 * x2 + 0.5 * x3 + 0.4 * x5 + 0.6 * x3 * (x4 - 0.5))),
  outcome_control = function(X) with(X,
    1 + x1 + x1 * x2 + 0.5 * x3 + 0.5 * x5 + x3 * (x4 - 0.5)),
  effect = function(X) with(X, 1 + 0.5 * x1 + 0.3 * x3),
  hidden = function(X) with(X, cbind(x1_x2 = x1 * x2, x3_x4 = x3 * (x4 - 0.5)))
)

# A step in a uniform covariate: trees find it at once, smooth models
# only approximate it.
T_design <- study_design(
  name = "T", role = "held out",
  about = "a step at x2 = 0.6 (x2 uniform), |x1| and a binary-by-normal product drive treatment and outcome",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = runif(n), x3 = rbinom(n, 1, 0.5), x4 = rnorm(n))
  },
  propensity = function(X) with(X, plogis(
    -0.9 + (x2 > 0.6) + 0.8 * abs(x1) + 0.6 * x3 * x4 + 0.3 * x4)),
  outcome_control = function(X) with(X,
    1 + 1.5 * (x2 > 0.6) + 1.2 * abs(x1) + 0.8 * x3 * x4 + 0.5 * x4),
  effect = function(X) with(X, 1 + 0.5 * (x2 > 0.6) + 0.3 * x4),
  hidden = function(X) with(X, cbind(x2_step = 1 * (x2 > 0.6), abs_x1 = abs(x1), x3_x4 = x3 * x4))
)

# --- other outcome kinds -------------------------------------------------------
# A 0/1 outcome (common and rare), a skewed count, and a continuous outcome
# whose untreated level itself drives treatment. For the 0/1 and count
# designs outcome_control and effect are on the logit and log scales, so the
# effect on the outcome's own scale varies with every covariate in the
# baseline, not only with those in `effect`.

binary_design <- study_design(
  name = "binary", role = "tuning",
  about = "0/1 outcome, prevalence 0.30; x2^2 and sin(pi x3) in propensity and outcome; heterogeneous logit effect",
  covariates = function(n) {
    x1 <- rnorm(n)
    data.frame(x1 = x1, x2 = rnorm(n), x3 = runif(n, -1, 1), x4 = rbinom(n, 1, 0.5),
               x5 = correlated_normal(x1, 0.3))
  },
  propensity = function(X) with(X, plogis(
    -0.3 + 0.5 * x1 + 0.5 * (x2^2 - 1) + 0.6 * sin(pi * x3) + 0.4 * x4 - 0.3 * x5)),
  outcome_control = function(X) with(X,
    -1.55 + 0.8 * x1 + 0.6 * (x2^2 - 1) + 0.7 * sin(pi * x3) + 0.4 * x4 + 0.3 * x5),
  effect = function(X) with(X, 0.6 + 0.5 * x1 - 0.6 * x4 + 0.3 * (x2^2 - 1)),
  hidden = function(X) with(X, cbind(x2_sq = x2^2, sin_x3 = sin(pi * x3))),
  outcome = "binary"
)

# A rare event: one row in twenty, so an arm of the ATT's controls holds a
# few dozen events and the ratio measures are noisy.
rare_design <- study_design(
  name = "rare", role = "held out",
  about = "rare 0/1 outcome, prevalence 0.05; x1^2 in the propensity, |x1| in the outcome, a point mass at zero",
  covariates = point_mass_covariates,
  propensity = function(X) with(X, plogis(
    -0.8 - 0.5 * (x1^2 - 1) + 0.5 * x2 + 0.4 * x3 - 0.4 * log(1 + x4) + 0.3 * x5)),
  outcome_control = function(X) with(X,
    -4.4 + 0.6 * abs(x1) + 0.6 * x2 + 0.5 * x3 + 0.4 * log(1 + x4) + 0.4 * x5),
  effect = function(X) with(X, 0.5 + 0.4 * x2 - 0.4 * x3),
  hidden = function(X) with(X, cbind(x1_sq = x1^2, abs_x1 = abs(x1), log_x4 = log(1 + x4))),
  outcome = "binary"
)

# Negative binomial counts with size 1.5: mean 3.3, SD 5, a long right tail
# (a few counts above 100 in 10^5 rows).
count_design <- study_design(
  name = "count", role = "tuning",
  about = "negative binomial count (mean 3.3, size 1.5); x2^2 and a binary-by-uniform product in propensity and log mean",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rbinom(n, 1, 0.4), x4 = runif(n, -1, 1),
               x5 = lognormal(n, 0.5))
  },
  propensity = function(X) with(X, plogis(
    -0.2 + 0.6 * x1 - 0.4 * (x2^2 - 1) + 0.5 * x3 + 0.5 * x4 * x3 - 0.3 * log(x5))),
  outcome_control = function(X) with(X,
    0.6 + 0.5 * x1 - 0.3 * (x2^2 - 1) + 0.4 * x3 + 0.5 * x4 * x3 + 0.3 * log(x5)),
  effect = function(X) with(X, 0.3 + 0.2 * x1 - 0.3 * x3),
  hidden = function(X) with(X, cbind(x2_sq = x2^2, x3_x4 = x3 * x4, log_x5 = log(x5))),
  outcome = "count", count_size = 1.5
)

# Targeted selection: whoever would fare better untreated is likelier to be
# treated, so every driver of the outcome is a confounder; the effect varies
# about as much as the noise (SD of tau 1.05, noise SD 1).
targeted_baseline <- function(X) with(X,
  1 + 0.8 * x1 + 0.5 * x2 + 0.4 * (x3^2 - 1) + 0.5 * x4 + 0.5 * sin(pi * x5))

targeted_design <- study_design(
  name = "targeted", role = "held out",
  about = "targeted selection: logit propensity = untreated outcome - 1.2 (1%-99% of propensities 0.06-0.96); effect SD 1.05 with x3^2 and sin(pi x5)",
  covariates = function(n) {
    x1 <- rnorm(n)
    data.frame(x1 = x1, x2 = correlated_normal(x1, 0.3), x3 = rnorm(n), x4 = rbinom(n, 1, 0.5),
               x5 = runif(n, -1, 1))
  },
  propensity = function(X) plogis(targeted_baseline(X) - 1.2),
  outcome_control = targeted_baseline,
  effect = function(X) with(X, 1 + 0.6 * x1 + 0.5 * (x3^2 - 1) + 0.5 * x4 - 0.6 * sin(pi * x5)),
  hidden = function(X) with(X, cbind(x3_sq = x3^2, sin_x5 = sin(pi * x5)))
)

study_designs <- list(
  mild = mild_design, nonlinear = nonlinear_design, interactions = interactions_design,
  overlap = overlap_design, noise20 = noise20_design, categorical = categorical_design,
  logistic = logistic_design, V = V_design, V.abs = V_abs_design, S = S_design, P = P_design,
  T = T_design, binary = binary_design, rare = rare_design, count = count_design,
  targeted = targeted_design
)
