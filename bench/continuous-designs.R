# Simulation designs of the continuous-treatment study (continuous.R): a dose
# drawn given the covariates, an outcome whose mean given the dose and the
# covariates is known, so that the average dose-response curve
# mu(a) = E[Y(a)] over the covariates' population and its average derivative
# E[d/da E[Y(a) | X] at a = A] are known. Sourced by continuous.R; not meant
# to be run on its own.
#
# Four designs are for tuning; "interaction" is kept aside while tuning and
# run once at the end, to judge whether the chosen defaults hold up on data
# they were not chosen on.
#
# Each design is a list with
#   name, role ("tuning" or "held out"), about (one line), covariates (names);
#   simulate(n, seed): a data frame of x1..x5, `dose` and `y`;
#   curve(at): the true mu(a) at the doses `at`;
#   average_derivative(): the true E[d/da E[Y(a) | X] at a = A];
#   slope(): the true Cov(A, mu(A)) / Var(A), the least-squares slope of the curve;
#   deciles(): the dose's deciles in the population, where the curve is read;
#   sample_curve(X, at): the curve over the rows of X rather than the population.

# The truths come from one large sample drawn from a seed of the design's own,
# made once per design and session: big enough that its Monte Carlo error
# (below 0.002 on every design) is far under the estimators' errors.
truth_size <- 1e6

continuous_design <- function(name, role, about, covariates, dose_mean, dose_sd, outcome_mean,
                              outcome_slope, noise_sd = 1) {
  stopifnot(role %in% c("tuning", "held out"), noise_sd > 0)
  design <- list(name = name, role = role, about = about, covariates = names(covariates(5)))
  draw_dose <- function(X) dose_mean(X) + dose_sd(X) * rnorm(nrow(X))
  population <- local({
    cached <- NULL
    function() {
      if (is.null(cached)) cached <<- population_sample(name, covariates, draw_dose)
      cached
    }
  })
  design$simulate <- function(n, seed) {
    set.seed(seed)
    X <- covariates(n)
    dose <- draw_dose(X)
    cbind(X, dose = dose, y = outcome_mean(X, dose) + noise_sd * rnorm(n))
  }
  design$sample_curve <- function(X, at) vapply(at, function(a) mean(outcome_mean(X, a)), 1)
  design$curve <- function(at) design$sample_curve(population()$X, at)
  design$average_derivative <- function() {
    p <- population()
    mean(outcome_slope(p$X, p$dose))
  }
  # The slope of the least-squares line through the curve over the doses,
  # Cov(A, mu(A)) / Var(A): mu on 201 of the dose's quantiles, interpolated
  # between them.
  design$slope <- local({
    cached <- NULL
    function() {
      if (is.null(cached)) {
        dose <- population()$dose
        knots <- stats::quantile(dose, seq(0, 1, length.out = 201), names = FALSE)
        on_knots <- vapply(knots, function(a) design$curve(a), 1)
        mu <- stats::approx(knots, on_knots, xout = dose, ties = "ordered")$y
        cached <<- stats::cov(dose, mu) / stats::var(dose)
      }
      cached
    }
  })
  design$deciles <- function() {
    stats::quantile(population()$dose, (1:9) / 10, names = FALSE)
  }
  design
}

population_sample <- function(name, covariates, draw_dose) {
  codes <- utf8ToInt(name)
  set.seed(sum(codes * seq_along(codes)) %% 9973)
  X <- covariates(truth_size)
  list(X = X, dose = draw_dose(X))
}

# The seed of data set `set` of a design at size n: the same for every method
# and every run, so that every method sees the same data.
continuous_seed <- function(design_name, n, set) {
  codes <- utf8ToInt(design_name)
  number <- sum(codes * seq_along(codes)) %% 9973
  as.integer((number * 1000003 + n * 101 + set * 7919 + 17) %% .Machine$integer.max)
}

# --- the designs ---------------------------------------------------------------

# Everything linear: weights that balance the covariates' means against the
# dose suffice, and so does a regression on the dose and covariates.
linear_dose_design <- continuous_design(
  name = "linear", role = "tuning",
  about = "A | X normal, mean linear in X, sd 1; y linear in A and X (slope 0.8)",
  covariates = function(n) {
    x1 <- rnorm(n)
    data.frame(x1 = x1, x2 = rnorm(n), x3 = rbinom(n, 1, 0.5), x4 = runif(n, -1, 1),
               x5 = 0.4 * x1 + sqrt(1 - 0.4^2) * rnorm(n))
  },
  dose_mean = function(X) with(X, 0.6 * x1 - 0.4 * x2 + 0.5 * (x3 - 0.5) + 0.4 * x4 + 0.2 * x5),
  dose_sd = function(X) rep(1, nrow(X)),
  outcome_mean = function(X, a) with(X, 1 + 0.8 * a + x1 + 0.6 * x2 + 0.5 * x3 - 0.5 * x4 + 0.3 * x5),
  outcome_slope = function(X, a) rep(0.8, nrow(X))
)

# Even and periodic functions of symmetric covariates move the dose and the
# outcome alike: their correlations with the dose are near zero, so weights
# that only decorrelate the raw covariates leave the confounding in place.
nonlinear_dose_design <- continuous_design(
  name = "nonlinear", role = "tuning",
  about = "A | X mean in x1^2, sin(pi x2 / 2), x3*x4, sd 0.8; mu(a) = 1 + sin(1.2 a) + 0.3 a",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = runif(n, -2, 2), x3 = rnorm(n), x4 = rbinom(n, 1, 0.5),
               x5 = rnorm(n))
  },
  dose_mean = function(X) with(X,
    0.7 * (x1^2 - 1) + 0.7 * sin(pi * x2 / 2) + 0.5 * x3 * x4 + 0.3 * x5),
  dose_sd = function(X) rep(0.8, nrow(X)),
  outcome_mean = function(X, a) with(X,
    1 + sin(1.2 * a) + 0.3 * a + (x1^2 - 1) + 0.8 * sin(pi * x2 / 2) + 0.6 * x3 * x4 + 0.5 * x5),
  outcome_slope = function(X, a) 1.2 * cos(1.2 * a) + 0.3
)

# x2 moves only the dose's spread, not its mean: a unit with a large x2 tends
# to sit far from the centre in either direction, so x2 confounds a curved
# dose-response while its correlation with the dose is zero.
spread_design <- continuous_design(
  name = "spread", role = "tuning",
  about = "A | X sd exp(0.5 x2), x2 ~ U(-1.5, 1.5), mean linear; mu(a) quadratic",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = runif(n, -1.5, 1.5), x3 = rbinom(n, 1, 0.4), x4 = rnorm(n),
               x5 = rnorm(n))
  },
  dose_mean = function(X) with(X, 0.5 * x1 + 0.4 * x3 + 0.2 * x4),
  dose_sd = function(X) exp(0.5 * X$x2),
  outcome_mean = function(X, a) with(X,
    1 + 0.6 * a - 0.15 * a^2 + 0.8 * x1 + 1.2 * x2 + 0.5 * x3 + 0.4 * x4 + 0.3 * x5),
  outcome_slope = function(X, a) 0.6 - 0.3 * a
)

# The dose's effect grows with x1, which also raises the dose: the curve is an
# average of slopes over the population, not over those who get high doses.
interaction_design <- continuous_design(
  name = "interaction", role = "held out",
  about = "slope 0.7 + 0.5 x1 + 0.4 x3 + 0.3 a; x1 also drives the dose; x5 lognormal",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rbinom(n, 1, 0.5), x4 = runif(n, -1, 1),
               x5 = exp(rnorm(n, 0, 0.5)))
  },
  dose_mean = function(X) with(X, 0.5 * x1 + 0.4 * x2 - 0.4 * x3 + 0.3 * log(x5)),
  dose_sd = function(X) rep(1, nrow(X)),
  outcome_mean = function(X, a) with(X,
    1 + a * (0.7 + 0.5 * x1 + 0.4 * x3) + 0.15 * a^2 + x1 + 0.5 * x2 + 0.5 * x3 + 0.5 * x4 +
      0.3 * log(x5)),
  outcome_slope = function(X, a) with(X, 0.7 + 0.5 * x1 + 0.4 * x3 + 0.3 * a)
)

# The dose follows the product x1 x2 of two symmetric covariates, which also
# moves the outcome: neither covariate is correlated with the dose, so weights
# that decorrelate the covariates and their squares leave the confounding
# through the product in place (corr(dose, x1 x2) about 0.59 unweighted).
product_design <- continuous_design(
  name = "product", role = "tuning",
  about = "A | X mean 0.8 x1*x2 + 0.3 x1 + 0.3 x5, sd 1; y has x1*x2; mu(a) = 1 + 0.7 a - 0.1 a^2",
  covariates = function(n) {
    data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rbinom(n, 1, 0.5), x4 = runif(n, -1, 1),
               x5 = rnorm(n))
  },
  dose_mean = function(X) with(X, 0.8 * x1 * x2 + 0.3 * x1 + 0.3 * x5),
  dose_sd = function(X) rep(1, nrow(X)),
  outcome_mean = function(X, a) with(X,
    1 + 0.7 * a - 0.1 * a^2 + x1 * x2 + 0.5 * x1 + 0.4 * x3 - 0.3 * x4 + 0.3 * x5),
  outcome_slope = function(X, a) 0.7 - 0.2 * a
)

continuous_designs <- list(
  linear = linear_dose_design,
  nonlinear = nonlinear_dose_design,
  spread = spread_design,
  interaction = interaction_design,
  product = product_design
)
