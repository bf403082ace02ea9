# Balance diagnostics of a fit: the balance table before and after weighting,
# effective sample sizes and a summary of each group's weights. Everything is
# read from the fit; nothing is refitted.

#' Balance summary of a kelvo fit
#'
#' Compares the treated and control groups on every design column (each level
#' of a factor separately) before weighting and after, with the statistics
#' that balance tables report: the standardized mean difference (SMD), the
#' variance ratio and the Kolmogorov-Smirnov statistic. Also reports each
#' group's Kish effective sample size and the range and coefficient of
#' variation of its weights.
#'
#' The SMD is the treated minus the control (weighted) mean, divided by a
#' standard deviation taken from the unweighted data so that it stays fixed
#' as the weights change: the treated group's for "ATT", the control group's
#' for "ATC", and the pooled \eqn{\sqrt{(s_1^2 + s_0^2) / 2}} for "ATE",
#' "ATG" and "ATO". Binary columns report the raw difference in proportions instead.
#' Where the target group's standard deviation is (near) zero, below a tenth
#' of the pooled one (a term constant among the treated, say), dividing by
#' it would turn one row's difference into a huge SMD: the pooled standard
#' deviation stands in, the row is marked "*" in the print, with a footnote,
#' and `pooled_spread` is `TRUE` in the table.
#' The variance ratio is the treated over the control weighted variance, with
#' weights read as reliability weights,
#' \eqn{\sum w (x - m)^2 / (\sum w - \sum w^2 / \sum w)} with \eqn{m} the
#' weighted mean, which is [stats::var()] for equal weights; it is `NA` for binary
#' columns. The Kolmogorov-Smirnov statistic is the largest distance
#' between the two groups' weighted empirical distribution functions. The
#' coefficient of variation of a group's weights is \eqn{sd / mean} with the
#' population standard deviation, so that the effective sample size is
#' \eqn{n / (1 + cv^2)}.
#'
#' A fit with sampling weights (`s.weights` of [kelvo()]) is summarised as
#' balance tools summarise one: "before" weights the rows by the sampling
#' weights, "after" by the sampling weights times the fit's weights (which
#' is also what the effective sample sizes and the weights' minimum, maximum
#' and coefficient of variation are taken of), and the standard deviations
#' in the SMDs' denominators are weighted by the sampling weights, as
#' reliability weights like the variance ratio's.
#'
#' Beyond the design columns, the summary reports the squares and pairwise
#' products of the covariates, as `cobalt::bal.tab(fit, poly = 2, int =
#' TRUE)` expands them (the square of each continuous column; the product of
#' every two covariates' columns, a factor's levels and both values of a
#' binary covariate each a column): the fit balances the squares and the
#' products (with `interactions = "auto"`, the default, wherever they are
#' affordable: up to 16 design columns) as far as `balance_penalty` and
#' `keep_ess` chose, so these show what balance the weights leave beyond the
#' means. The print shows their largest |SMD| and the worst five.
#'
#' @param object A fit from [kelvo()] or [kelvo_fit()].
#' @param beyond Whether to compute the balance of the squares and pairwise
#'   products: by default when the rows times the terms are at most 2e7.
#' @param ... Not used.
#' @return An object of class "summary.kelvo", a list with
#'   * `balance`: a data frame with one row per design column and the columns
#'     `covariate`, `type` ("Binary" or "Contin."), `pooled_spread` (whether
#'     the SMD divides by the pooled standard deviation), `smd_before`, `smd_after`,
#'     `var_ratio_before`, `var_ratio_after`, `ks_before` and `ks_after`;
#'   * `beyond`: the same for the squares and pairwise products (named
#'     `x^2` and `x * z`), or `NULL` when not computed;
#'   * `ess`: a matrix of effective sample sizes, rows "before" and "after",
#'     columns "control" and "treated";
#'   * `n`: the number of rows of each group;
#'   * `weights`: a data frame with rows "control" and "treated" and columns
#'     `min`, `max` and `cv` of each group's weights;
#'   * `estimand`, `n_trees`, `n_trees_fitted`, `stop_method` and `call` of
#'     the fit.
#'
#'   [as.data.frame()] on it gives the `balance` table.
#' @seealso [plot.kelvo()] for the Love plot of the same table.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
#'              data = lalonde, estimand = "ATT")
#' s <- summary(fit)
#' s
#' head(as.data.frame(s))
#' @export
summary.kelvo <- function(object, beyond = NULL, ...) {
  check_fit_fields(object)
  if (isTRUE(beyond)) check_capability(fit_kind_of(object), "beyond", TRUE)
  if (is_continuous_fit(object)) return(summarise_dose(object))
  if (several_levels(object)) return(summarise_groups(object))
  design <- object$design
  group <- object$group
  s <- object$s.weights
  # With sampling weights, "before" is the sampling weights alone and
  # "after" their product with the fit's weights.
  w <- effective_weights(object$weights, s)
  unweighted <- if (is.null(s)) rep(1, length(w)) else s
  balance <- balance_rows(design, group, object$estimand, unweighted, w, s, object$denominator)
  if (is.null(beyond)) beyond <- beyond_by_default(design)
  beyond <- check_flag(beyond, "beyond")
  terms <- if (beyond && !is.null(object$layout)) beyond_terms(design, object$layout)
  extended <- if (!is.null(terms) && ncol(terms)) {
    balance_rows(terms, group, object$estimand, unweighted, w, s)
  }

  n <- c(control = sum(group == 0L), treated = sum(group == 1L))
  ess <- rbind(before = effective_sample_size(unweighted, group),
               after = effective_sample_size(w, group))
  by_group <- list(control = w[group == 0L], treated = w[group == 1L])
  weight_summary <- data.frame(
    min = vapply(by_group, min, 1), max = vapply(by_group, max, 1),
    cv = vapply(by_group, weight_cv, 1), row.names = names(by_group)
  )

  result <- list(balance = balance, beyond = extended, ess = ess, n = n, weights = weight_summary,
                 estimand = object$estimand, method = object$method, n_trees = object$n_trees,
                 n_trees_fitted = object$n_trees_fitted,
                 stop_method = stop_label(object$settings), call = object$call)
  if (identical(object$method, "bayes")) {
    result <- add_posterior_balance(result, object)
  }
  structure(result, class = "summary.kelvo")
}

# Above this many cells (rows times terms) the squares and products are
# left out of summary() unless asked for: at a million rows and ten
# covariates they would take as much memory as fifty copies of the design.
beyond_cells <- 2e7

# One row per column of `x`: its type, and the SMD, variance ratio and KS
# statistic under the weights `unweighted` (before) and `w` (after), as
# balance tools give them. `denominator`: the SMDs' standard deviations,
# when the fit stored them.
balance_rows <- function(x, group, estimand, unweighted, w, s = NULL, denominator = NULL) {
  binary <- binary_columns(x)
  spread <- spread_groups(estimand)
  # One pass over the groups' variances serves the denominators and the flags.
  spreads <- column_spreads(x, group, spread, s)
  if (is.null(denominator)) {
    denominator <- smd_denominator(x, group, spread, binary, s = s, spreads = spreads)
  }
  if (!is.numeric(denominator) || !is.null(dim(denominator)) || length(denominator) != ncol(x)) {
    stop(paste0("the fit's stored standard deviations are damaged: they must be one number ",
                "per design column; refit it with kelvo() or kelvo_fit()"), call. = FALSE)
  }
  data.frame(
    covariate = colnames(x),
    type = ifelse(binary, "Binary", "Contin."),
    pooled_spread = pooled_spread_columns(spreads, binary),
    smd_before = weighted_smd(x, group, unweighted, denominator),
    smd_after = weighted_smd(x, group, w, denominator),
    var_ratio_before = weighted_variance_ratio(x, group, unweighted, binary),
    var_ratio_after = weighted_variance_ratio(x, group, w, binary),
    ks_before = weighted_ks(x, group, unweighted),
    ks_after = weighted_ks(x, group, w),
    row.names = colnames(x), stringsAsFactors = FALSE
  )
}

# For Bayesian fits: each covariate's SMD after weighting as its posterior
# mean with a 95% interval over the draws, and the same for each group's ESS,
# from the per-draw balance the chains computed.
add_posterior_balance <- function(result, object) {
  smd <- object$draws$smd
  interval <- function(x) stats::quantile(x, c(0.025, 0.975), names = FALSE)
  bounds <- t(apply(smd, 1L, interval))
  b <- result$balance
  b$smd_after <- rowMeans(smd)
  b$smd_after_lower <- bounds[, 1L]
  b$smd_after_upper <- bounds[, 2L]
  result$balance <- b
  ess <- object$draws$ess
  ess_bounds <- apply(ess, 1L, interval)
  result$ess_draws <- rbind(mean = rowMeans(ess), lower = ess_bounds[1L, ],
                            upper = ess_bounds[2L, ])
  result$n_draws <- ncol(smd)
  result$chains <- length(unique(object$draws$chain))
  result
}

#' @rdname summary.kelvo
#' @param x A "summary.kelvo" object.
#' @param digits The number of decimal places printed.
#' @return `print()` returns `x` invisibly.
#' @export
print.summary.kelvo <- function(x, digits = 3, ...) {
  print_call(x$call)
  bayes <- identical(x$method, "bayes")
  kept <- if (bayes) {
    sprintf("; posterior of %s trees, %d draws from %s", x$n_trees, x$n_draws,
            count_of(x$chains, "chain"))
  } else if (!is.null(x$n_trees)) {
    sprintf("; %s of %s trees kept by %s", x$n_trees, x$n_trees_fitted, x$stop_method)
  } else ""
  cat(sprintf("Balance (estimand %s%s)\n", x$estimand, kept))

  b <- x$balance
  number <- fixed_digits(digits)
  cat(balance_table_lines(b, number), sep = "\n")
  cat(sprintf("Max |SMD|: before %s, after %s\n",
              number(max(abs(b$smd_before))), number(max(abs(b$smd_after)))))
  print_beyond(x$beyond, number)
  print_pooled_note(list(x$balance, x$beyond), x$estimand)
  if (bayes) {
    cat("\nSMD after weighting: posterior mean and 95% interval over the draws\n")
    shown <- cbind(mean = number(b$smd_after), `2.5%` = number(b$smd_after_lower),
                   `97.5%` = number(b$smd_after_upper))
    rownames(shown) <- b$covariate
    print(noquote(shown), right = TRUE)
  }

  cat("\nEffective sample size\n")
  ess <- rbind(format(x$n), formatC(x$ess, format = "f", digits = 1))
  dimnames(ess) <- list(c("Rows", "Before", "After"), c("Control", "Treated"))
  print(noquote(ess), right = TRUE)
  if (bayes) {
    d <- x$ess_draws
    cat(sprintf("Per draw: control %.1f (%.1f to %.1f), treated %.1f (%.1f to %.1f)\n",
                d["mean", "control"], d["lower", "control"], d["upper", "control"],
                d["mean", "treated"], d["lower", "treated"], d["upper", "treated"]))
  }

  cat("\nWeights\n")
  w <- x$weights
  shown <- cbind(Min = number(w$min), Max = number(w$max), CV = number(w$cv))
  rownames(shown) <- c("Control", "Treated")
  print(noquote(shown), right = TRUE)
  invisible(x)
}

# The squares and products in a few lines: how many, their largest |SMD|
# before and after, and the `shown` worst after weighting.
print_beyond <- function(beyond, number, shown = 5L) {
  if (is.null(beyond) || !nrow(beyond)) return(invisible())
  cat(sprintf(paste0("\nSquares and pairwise products of the covariates (%d terms)\n",
                     "Max |SMD|: before %s, after %s; the largest after weighting:\n"),
              nrow(beyond), number(max(abs(beyond$smd_before))),
              number(max(abs(beyond$smd_after)))))
  cat(balance_table_lines(worst_terms(beyond, shown), number), sep = "\n")
}

# A footnote for the rows marked "*": their SMD divides by the pooled
# standard deviation, since the target group's is (near) zero.
print_pooled_note <- function(tables, estimand) {
  marked <- any(vapply(tables, function(b) isTRUE(any(b$pooled_spread)), TRUE))
  if (!marked) return(invisible())
  own <- switch(paste(spread_groups(estimand), collapse = ","), "1" = "treated group's",
                "0" = "control group's", "target group's")
  cat(sprintf(paste0("* standardized by the pooled standard deviation of both groups: ",
                     "the %s is (near) zero\n"), own))
}

# The `shown` rows of `beyond` with the largest |SMD| (or `after`, a dose's
# correlations) after weighting, the worst first: what the weights leave undone is what a reader acts on.
worst_terms <- function(beyond, shown, after = beyond$smd_after) {
  beyond[order(-abs(after))[seq_len(min(shown, nrow(beyond)))], , drop = FALSE]
}

#' @rdname summary.kelvo
#' @param row.names,optional Not used; present for compatibility with the
#'   generic.
#' @return `as.data.frame()` returns the `balance` data frame.
#' @export
as.data.frame.summary.kelvo <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$balance
}

# The balance table as text lines: covariate and type, then the before and
# after columns of each statistic under a shared heading, which keeps the
# table within 80 characters for the usual number of digits.
balance_table_lines <- function(b, number) {
  pairs <- list("SMD" = c("smd_before", "smd_after"),
                "Var. ratio" = c("var_ratio_before", "var_ratio_after"),
                "KS" = c("ks_before", "ks_after"))
  right <- function(text, width) formatC(text, width = width)
  label <- paste0(b$covariate, ifelse(b$pooled_spread %in% TRUE, "*", ""))
  label_width <- max(nchar(label))
  heading <- strrep(" ", label_width + 8L)
  subheading <- paste(strrep(" ", label_width), right("Type", 7L))
  rows <- paste(formatC(label, width = -label_width), right(b$type, 7L))
  for (statistic in names(pairs)) {
    cells <- lapply(pairs[[statistic]], function(column) number(b[[column]]))
    widths <- pmax(c(6L, 5L), vapply(cells, function(v) max(nchar(v)), 1L))
    block <- sum(widths) + 2L
    indent <- max(0L, (block - nchar(statistic)) %/% 2L)
    heading <- paste0(heading, "   ", formatC(paste0(strrep(" ", indent), statistic),
                                              width = -block))
    subheading <- paste0(subheading, "   ", right("before", widths[1L]), "  ",
                         right("after", widths[2L]))
    rows <- paste0(rows, "   ", right(cells[[1L]], widths[1L]), "  ", right(cells[[2L]], widths[2L]))
  }
  c(sub("\\s+$", "", heading), subheading, rows)
}

# summary() of a fit of several groups.
summarise_groups <- function(object) {
  design <- object$design
  code <- object$code
  levels <- as.character(object$levels)
  K <- length(levels)
  binary <- binary_columns(design)
  focal <- match(object$focal, object$levels)
  denominator <- smd_denominator(design, code, if (object$estimand == "ATT") focal else seq_len(K),
                                 binary)
  w <- object$weights
  unweighted <- rep(1, length(w))
  means <- function(v) {
    vapply(seq_len(K), function(k) weighted_column_means(design, v, code == k),
           numeric(ncol(design)))
  }
  before <- matrix(means(unweighted), ncol = K)
  after <- matrix(means(w), ncol = K)
  target <- group_target_means(object$estimand, design, code, w, focal)
  balance <- data.frame(
    covariate = rep(colnames(design), K), type = rep(ifelse(binary, "Binary", "Contin."), K),
    group = rep(levels, each = ncol(design)),
    smd_before = as.vector((before - target) / denominator),
    smd_after = as.vector((after - target) / denominator), stringsAsFactors = FALSE)
  pairs <- utils::combn(K, 2L)
  largest <- function(m, a, b) max(abs(m[, a] - m[, b]) / denominator)
  pairwise <- data.frame(
    group_1 = levels[pairs[1L, ]], group_2 = levels[pairs[2L, ]],
    max_smd_before = apply(pairs, 2L, function(p) largest(before, p[1L], p[2L])),
    max_smd_after = apply(pairs, 2L, function(p) largest(after, p[1L], p[2L])),
    stringsAsFactors = FALSE)
  n <- stats::setNames(tabulate(code, K), levels)
  ess <- rbind(before = n, after = object$ess)
  structure(list(balance = balance, pairwise = pairwise, ess = ess, n = n,
                 estimand = object$estimand, target = multi_target_label(object),
                 n_trees = object$n_trees, stop_method = stop_label(object$settings),
                 call = object$call),
            class = "summary.kelvo_multi")
}

#' @rdname kelvo_multi
#' @param x The summary of a fit of several groups.
#' @param digits The number of decimal places printed.
#' @param ... Not used.
#' @export
print.summary.kelvo_multi <- function(x, digits = 3, ...) {
  print_call(x$call)
  cat(sprintf("Balance of each group against the target (estimand %s: %s)\n", x$estimand,
              x$target))
  number <- fixed_digits(digits)
  b <- x$balance
  groups <- unique(b$group)
  covariates <- unique(b$covariate)
  table <- do.call(cbind, lapply(groups, function(g) {
    rows <- b$group == g
    cbind(number(b$smd_before[rows]), number(b$smd_after[rows]))
  }))
  table <- rbind(rep(c("before", "after"), length(groups)), table)
  dimnames(table) <- list(c("", covariates), as.vector(rbind(groups, "")))
  cat("SMD of each group's mean from the target's\n")
  print(noquote(table), right = TRUE)
  p <- x$pairwise
  worst <- function(column) {
    i <- which.max(p[[column]])
    sprintf("%s (%s vs %s)", number(p[[column]][i]), p$group_1[i], p$group_2[i])
  }
  cat(sprintf("Largest pairwise |SMD|: before %s, after %s\n", worst("max_smd_before"),
              worst("max_smd_after")))
  cat("\nEffective sample size\n")
  ess <- rbind(format(x$n), formatC(x$ess["after", ], format = "f", digits = 1))
  dimnames(ess) <- list(c("Rows", "After"), names(x$n))
  print(noquote(ess), right = TRUE)
  invisible(x)
}

#' @rdname kelvo_multi
#' @param row.names,optional Not used.
#' @export
as.data.frame.summary.kelvo_multi <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$balance
}
