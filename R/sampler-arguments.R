# Argument checks for the sampler's prior parameters, for the R functions that
# call the fit routine: the same ranges as the compiled checks, so that callers
# meet these messages, naming the value they gave, and never the core's.

# Stops unless every prior parameter lies in the range where each term the
# sampler computes from it is a finite number. The tree prior's log term
# log[a (1 - a (d+2)^-b)^2 / ((d+1)^b - a)] is finite at every depth d >= 0
# exactly when 0 < a < 1 and 0 <= b < Inf. Returns TRUE invisibly.
check_sampler_arguments <- function(lambda_scale, omega_a, omega_b, prior_alpha, prior_beta) {
  positive <- "a finite positive number"
  check_number(lambda_scale, "lambda_scale", 0, Inf, open_lower = TRUE,
               requirement = positive)
  check_number(omega_a, "omega_a", 0, Inf, open_lower = TRUE,
               requirement = positive)
  check_number(omega_b, "omega_b", 0, Inf, open_lower = TRUE,
               requirement = positive)
  check_number(prior_alpha, "prior_alpha", 0, 1, open_lower = TRUE, open_upper = TRUE,
               requirement = "a number strictly between 0 and 1")
  check_number(prior_beta, "prior_beta", 0, Inf, requirement = "a finite nonnegative number")
  invisible(TRUE)
}
