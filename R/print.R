#' Print a kelvo fit
#'
#' A short account: trees kept, estimand and effective sample sizes. Use
#' [summary.kelvo()] for the balance table.
#'
#' @param x A fit from [kelvo()] or [kelvo_fit()].
#' @param ... Not used.
#' @return `x`, invisibly.
#' @export
print.kelvo <- function(x, ...) {
  if (several_levels(x)) return(print_groups(x))
  if (is_continuous_fit(x)) return(print_dose(x))
  if (identical(x$method, "bayes")) {
    cat(sprintf("Balancing weights: posterior mean over %d draws of %d trees (%s)\n",
                length(x$draws$chain), x$n_trees, count_of(length(unique(x$draws$chain)), "chain")))
    worst <- x$convergence[which.max(x$convergence$rhat), ]
    if (nrow(worst)) cat(sprintf("Largest R-hat: %.3f (%s)\n", worst$rhat, worst$quantity))
    else cat("R-hat: too few draws to judge convergence\n")
  } else {
    cat("Balancing weights from", x$n_trees, "of", x$n_trees_fitted, "boosted trees",
        sprintf("(kept by %s)\n", stop_label(x$settings)))
  }
  cat("Estimand:", x$estimand, sprintf("(treated: %s = %s)\n",
                                       if (is.null(x$treatment_name)) "treat" else x$treatment_name,
                                       if (is.null(x$treated_label)) format(x$treated) else
                                         x$treated_label))
  cat(sprintf("Effective sample size: treated %.1f of %d, control %.1f of %d\n",
              x$ess[["treated"]], sum(x$group == 1L), x$ess[["control"]], sum(x$group == 0L)))
  invisible(x)
}

# "1 chain", "4 chains".
count_of <- function(n, noun) sprintf("%d %s%s", n, noun, if (n == 1L) "" else "s")

# How the tree count was chosen, in words.
stop_label <- function(settings) {
  if (identical(settings$stop_method, "cv")) {
    return(sprintf("%d-fold cross-validation, %s", settings$folds,
                   if (settings$cv_rule == "1se") "one-standard-error rule" else "minimum"))
  }
  settings$stop_method
}

# print() of a fit of several groups.
print_groups <- function(x) {
  name <- if (is.null(x$treatment_name)) "treat" else x$treatment_name
  cat(sprintf("Balancing weights for %d treatment groups of %s (%s)\n", length(x$levels), name,
              paste(as.character(x$levels), collapse = ", ")))
  cat(sprintf("Estimand: %s, %s\n", x$estimand, multi_target_label(x)))
  cat(sprintf("Two-group fits of boosted trees, trees kept (by %s): %s\n",
              stop_label(x$settings),
              paste(sprintf("%s: %d", names(x$n_trees), x$n_trees), collapse = ", ")))
  n <- tabulate(x$code, length(x$levels))
  cat("Effective sample size:",
      paste(sprintf("%s: %.1f of %d", names(x$ess), x$ess, n), collapse = ", "), "\n")
  invisible(x)
}

# What the groups are reweighted to, in words.
multi_target_label <- function(x) {
  label <- group_estimand_of(x$estimand)$label
  if (is.null(x$focal)) label else sprintf(label, format(x$focal))
}

# A summary's call, when it has one.
print_call <- function(call) {
  if (!is.null(call)) cat("Call: ", deparse1(call, collapse = "\n  "), "\n\n", sep = "")
}

# Numbers printed with `digits` decimals: values that round to zero print as
# 0, not as a signed -0.000, and missing ones as blanks.
fixed_digits <- function(digits) {
  function(v) {
    v[!is.na(v) & abs(v) < 0.5 * 10^-digits] <- 0
    ifelse(is.na(v), "", formatC(v, format = "f", digits = digits))
  }
}
