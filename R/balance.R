# Balance statistics as balance-assessment tools report them: standardized
# mean differences (binary covariates as raw differences in proportions; the
# standard deviation from the unweighted target group, pooled for ATE and ATG),
# variance ratios, Kolmogorov-Smirnov statistics and Kish effective sample sizes.

# TRUE for design columns that hold only 0 and 1.
binary_columns <- function(design) {
  apply(design, 2, function(x) all(x == 0 | x == 1))
}

# The denominator of each covariate's standardized difference, taken once from
# the unweighted data so that it does not move with the weights.
smd_denominator <- function(design, group, estimand, binary = binary_columns(design)) {
  variance <- function(rows) apply(design[rows, , drop = FALSE], 2, stats::var)
  treated <- group == 1L
  sd <- switch(estimand,
    ATT = sqrt(variance(treated)),
    ATC = sqrt(variance(!treated)),
    sqrt((variance(treated) + variance(!treated)) / 2)
  )
  sd[binary] <- 1
  # A constant covariate has no spread to standardize by; its difference is
  # reported raw rather than as a division by zero.
  sd[!is.finite(sd) | sd == 0] <- 1
  sd
}

# Weighted mean of each column within the rows `rows`.
weighted_column_means <- function(design, w, rows) {
  drop(crossprod(design[rows, , drop = FALSE], w[rows])) / sum(w[rows])
}

# Standardized mean differences, treated minus control, under weights `w`.
weighted_smd <- function(design, group, w, denominator) {
  treated <- group == 1L
  (weighted_column_means(design, w, treated) - weighted_column_means(design, w, !treated)) /
    denominator
}

# Kish's effective sample size of each group.
effective_sample_size <- function(w, group) {
  kish <- function(v) sum(v)^2 / sum(v^2)
  c(control = kish(w[group == 0L]), treated = kish(w[group == 1L]))
}
