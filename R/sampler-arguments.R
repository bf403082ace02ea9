# Argument checks for the sampler's prior parameters, for the R functions that
# call the fit routine: the same ranges as the compiled checks, so that callers
# meet these messages, naming the value they gave, and never the core's.

# Stops unless every prior parameter lies in the range where each term the
# sampler computes from it is a finite number. The tree prior's log term
# log[a (1 - a (d+2)^-b)^2 / ((d+1)^b - a)] is finite at every depth d >= 0
# exactly when 0 < a < 1 and 0 <= b < Inf. Returns TRUE invisibly.
check_sampler_arguments <- function(lambda_scale, omega_a, omega_b, prior_alpha, prior_beta) {
  check_number(lambda_scale, "lambda_scale", function(x) is.finite(x) && x > 0,
               "a finite positive number")
  check_number(omega_a, "omega_a", function(x) is.finite(x) && x > 0, "a finite positive number")
  check_number(omega_b, "omega_b", function(x) is.finite(x) && x > 0, "a finite positive number")
  check_number(prior_alpha, "prior_alpha", function(x) !is.na(x) && x > 0 && x < 1,
               "a number strictly between 0 and 1")
  check_number(prior_beta, "prior_beta", function(x) is.finite(x) && x >= 0,
               "a finite nonnegative number")
  invisible(TRUE)
}

# One double-valued number (integers count) for which `admissible` holds.
check_number <- function(x, name, admissible, requirement) {
  if (!(is.numeric(x) && length(x) == 1 && admissible(as.double(x)))) {
    shown <- if (is.numeric(x) && length(x) == 1) format(x, digits = 15) else
      paste(deparse(x, width.cutoff = 60L, nlines = 1L), collapse = "")
    stop(sprintf("`%s` must be %s, not %s", name, requirement, shown), call. = FALSE)
  }
}
