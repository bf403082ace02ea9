# Balance statistics as balance-assessment tools report them: standardized
# mean differences (binary covariates as raw differences in proportions; the
# standard deviation from the unweighted target group, pooled for ATE, ATG and ATO),
# variance ratios, Kolmogorov-Smirnov statistics and Kish effective sample sizes,
# of a fit, of each posterior draw and of the balance step's squares and
# products. The balance step that makes the weights is in calibration.R.

# The design's columns in one pass: `binary`, TRUE for those that hold only 0
# and 1 (named by the columns), and `largest`, each one's largest absolute value.
design_facts <- function(design) {
  facts <- native_describe_columns(design)
  facts$binary <- stats::setNames(facts$binary, colnames(design))
  facts
}

binary_columns <- function(design) design_facts(design)$binary

# The denominator of each covariate's standardized difference, taken once from
# the unweighted data so that it does not move with the weights: the
# standard deviation of the target group, or the root mean of the groups'
# variances where the target pools them. `spread` names those groups among
# the values of `group` (spread_groups() for two groups). With sampling
# weights `s`, their weighted variances (as reliability weights), as balance
# tools take them. Where the target group's spread is (near) zero (a term
# that is constant among the treated, say), dividing by it would turn one
# row's difference into a huge SMD: the pooled spread of every group stands
# in (see pooled_spread_columns()).
smd_denominator <- function(design, group, spread, binary = binary_columns(design), s = NULL,
                            spreads = column_spreads(design, group, spread, s)) {
  sd <- ifelse(spreads$fallback, spreads$pooled, spreads$target)
  sd[binary] <- 1
  # A constant covariate has no spread to standardize by; its difference is
  # reported raw rather than as a division by zero.
  sd[!is.finite(sd) | sd == 0] <- 1
  sd
}

# The columns whose SMD is standardized by the pooled spread because the
# target group's own is (near) zero; binary columns never are (they report
# raw differences in proportions). `spreads`: column_spreads().
pooled_spread_columns <- function(spreads, binary) spreads$fallback & !binary

# Each column's standard deviation in the groups `spread` (the root mean of
# their variances) and pooled over every group, and whether the first is
# (near) zero beside the second: below `near_zero_spread` of it.
column_spreads <- function(design, group, spread, s = NULL) {
  variance <- function(rows) {
    if (!is.null(s)) return(weighted_column_variances(design, s, rows))
    stats::setNames(native_column_variances(design, which(rows)), colnames(design))
  }
  groups <- sort(unique(group))
  by_group <- lapply(stats::setNames(groups, groups), function(g) variance(group == g))
  pooled_of <- function(gs) sqrt(Reduce(`+`, by_group[as.character(gs)]) / length(gs))
  target <- pooled_of(spread)
  pooled <- pooled_of(groups)
  fallback <- is.finite(pooled) & pooled > 0 &
    (!is.finite(target) | target < near_zero_spread * pooled)
  list(target = target, pooled = pooled, fallback = fallback)
}

# A target group's spread below this share of the pooled one counts as
# (near) zero. A tenth keeps the usual SMDs of skewed terms (a product with
# a rare indicator among the treated) as balance tools give them.
near_zero_spread <- 0.1

# The groups whose spread standardizes a two-group fit's differences: the
# treated for the ATT, the controls for the ATC, else both.
spread_groups <- function(estimand) estimand_of(estimand)$spread

# Weighted mean of each column within the rows `rows`.
weighted_column_means <- function(design, w, rows) {
  if (inherits(design, "split_basis")) return(native_weighted_column_means(design, w, which(rows)))
  drop(crossprod(design[rows, , drop = FALSE], w[rows])) / sum(w[rows])
}

# Standardized mean differences, treated minus control, under weights `w`.
weighted_smd <- function(design, group, w, denominator) {
  treated <- group == 1L
  (weighted_column_means(design, w, treated) - weighted_column_means(design, w, !treated)) /
    denominator
}

# The standardized mean differences of every draw (covariates x draws), as
# weighted_smd() gives them draw by draw.
draw_smd <- function(design, group, W, denominator) {
  treated <- group == 1L
  means <- function(rows) {
    Wg <- W[rows, , drop = FALSE]
    crossprod(design[rows, , drop = FALSE], Wg) / rep(colSums(Wg), each = ncol(design))
  }
  smd <- (means(treated) - means(!treated)) / denominator
  dimnames(smd) <- NULL
  smd
}

# Kish's effective sample size of each group.
effective_sample_size <- function(w, group) {
  c(control = kish_size(w[group == 0L]), treated = kish_size(w[group == 1L]))
}

# Kish's effective sample size of each group, named by its level.
level_ess <- function(w, code, levels) {
  stats::setNames(vapply(seq_along(levels), function(k) kish_size(w[code == k]), 1),
                  as.character(levels))
}

# Kish's effective sample size of each group in every draw (groups x draws),
# as effective_sample_size() gives it draw by draw.
draw_ess <- function(W, group) {
  kish <- function(Wg) colSums(Wg)^2 / colSums(Wg^2)
  rbind(control = kish(W[group == 0L, , drop = FALSE]),
        treated = kish(W[group == 1L, , drop = FALSE]))
}

# How many equally weighted rows the weights `v` are worth.
kish_size <- function(v) sum(v)^2 / sum(v^2)

# Weighted variance of each column within the rows `rows`. Weights are read as
# reliability weights, the convention of balance-assessment tools:
#   sum(w (x - m)^2) / (sum(w) - sum(w^2) / sum(w)),
# which is var() when the weights are equal and NA with a single weighted row.
weighted_column_variances <- function(design, w, rows) {
  x <- design[rows, , drop = FALSE]
  v <- w[rows]
  s <- sum(v)
  correction <- s - sum(v^2) / s
  centred <- sweep(x, 2, drop(crossprod(x, v)) / s)
  out <- drop(crossprod(centred^2, v)) / correction
  if (!is.finite(correction) || correction <= 0) out[] <- NA_real_
  out
}

# Treated over control weighted variance of each column; NA for binary columns,
# whose variance is fixed by the proportion that the mean difference reports.
weighted_variance_ratio <- function(design, group, w, binary = binary_columns(design)) {
  treated <- group == 1L
  ratio <- weighted_column_variances(design, w, treated) /
    weighted_column_variances(design, w, !treated)
  ratio[binary] <- NA_real_
  ratio
}

# Kolmogorov-Smirnov statistic of each column: the largest distance between
# the two groups' weighted empirical distribution functions. For a binary
# column this is the absolute difference in proportions.
weighted_ks <- function(design, group, w) {
  treated <- group == 1L
  w1 <- ifelse(treated, w / sum(w[treated]), 0)
  w0 <- ifelse(treated, 0, w / sum(w[!treated]))
  apply(design, 2, function(x) {
    o <- order(x)
    gap <- cumsum(w1[o] - w0[o])
    # Only the last of a run of tied values is a point of both step functions.
    last <- c(diff(x[o]) != 0, TRUE)
    max(abs(gap[last]))
  })
}

# Population coefficient of variation sd / mean, so that Kish's effective
# sample size of a group is n / (1 + cv^2).
weight_cv <- function(v) sqrt(mean((v - mean(v))^2)) / mean(v)

# The largest remaining gap of the balance step as summary() reports it: the
# largest |SMD| after weighting over the terms it shows (reported_smd()),
# named by its term. NULL stays NULL.
reported_gap <- function(fit, gap) {
  if (is.null(gap)) return(NULL)
  smd <- abs(reported_smd(fit))
  smd[which.max(smd)]
}

# The SMD of every term summary() reports for a two-group fit (the design's
# columns, then the squares and products where it computes them) under the
# weights `w`, computed as summary() computes them: the one source of the
# numbers that the fit's warnings quote.
reported_smd <- function(fit, w = fit$weights) {
  s <- fit$s.weights
  w <- effective_weights(w, s)
  smd_of <- function(x, denominator = NULL) {
    if (is.null(denominator)) {
      denominator <- smd_denominator(x, fit$group, spread_groups(fit$estimand), s = s)
    }
    weighted_smd(x, fit$group, w, denominator)
  }
  design <- fit$design
  terms <- default_beyond_terms(fit)
  c(smd_of(design, fit$denominator), if (!is.null(terms) && ncol(terms)) smd_of(terms))
}

# Where the balance step could not keep every term within the gap the tree
# weights left it (holding the means exactly forced one further out, or
# balance out of reach had to put its difference somewhere), a warning
# names the term that moved furthest, with its SMD under the tree weights
# and after, as summary() reports them.
warn_worse_than_trees <- function(fit) {
  groups <- fit$weight_model$calibration$groups
  if (!any(vapply(groups, function(g) isTRUE(g$over_ceiling), TRUE))) return(invisible())
  trees <- reported_smd(fit, tree_weights(fit$weight_model, fit$multiplier, fit$group))
  after <- reported_smd(fit)
  worse <- abs(after) - abs(trees)
  k <- which.max(worse)
  if (worse[[k]] <= negligible_gap) return(invisible())
  # A class of its own, so that a script that has read it once can mute
  # just this warning.
  warning(warningCondition(sprintf(paste0(
    "the balance step moves %s further from balance than the tree weights left it: ",
    "SMD %.3f after it against %.3f under the tree weights, as summary() reports them; ",
    "the rows that balance the means carry this term"),
    names(after)[[k]], after[[k]], trees[[k]]), class = "kelvo_balance_worse"))
}

# The factor that turns each basis column's tilted mean (in units of its
# calibration scale `scale`) into the standardized mean difference that
# summary() reports for its term: a design column over its own
# denominator; a square or product as the raw x * z over that term's
# spread. With the means exact, the raw term's difference is s_x s_z times
# that of the standardized one the basis holds.
term_smd_scale <- function(basis, group, estimand, scale, s = NULL) {
  spread <- spread_groups(estimand)
  denominator <- function(x) smd_denominator(x, group, spread, s = s)
  # A basis held whole has no raw terms to read: each column over its own spread.
  if (!inherits(basis, "split_basis")) return(scale / denominator(basis))
  x <- basis$design
  terms <- basis$products
  binary <- binary_columns(x)
  raw <- vapply(seq_along(terms$first), function(k) {
    a <- terms$first[[k]]
    b <- terms$second[[k]]
    # summary() reports a product with a binary covariate for both of its
    # values; their raw differences agree once the means are exact, so the
    # smallest of their spreads gives the largest SMD of them.
    terms$scale[[a]] * terms$scale[[b]] / min(denominator(product_variants(x, a, b, binary)))
  }, 1)
  scale * c(1 / denominator(x), raw)
}

# The columns summary() reports for the product of design columns `a` and
# `b` of `x` (a square when they are one): x_a * x_b, and where either is
# binary (`binary`, by column), its product with the other value too,
# x_a * (1 - x_b) and so on, as beyond_terms() expands a binary covariate.
product_variants <- function(x, a, b, binary) {
  first <- if (a != b && binary[[a]]) cbind(x[, a], 1 - x[, a]) else x[, a, drop = FALSE]
  second <- if (a != b && binary[[b]]) cbind(x[, b], 1 - x[, b]) else x[, b, drop = FALSE]
  do.call(cbind, lapply(seq_len(ncol(first)), function(i) first[, i] * second))
}

# The squares and products summary() reports by default for a fit: those of
# beyond_terms() where the rows times the terms stay within beyond_cells;
# NULL without them (or without a layout to expand).
default_beyond_terms <- function(fit) {
  if (is.null(fit$layout) || !beyond_by_default(fit$design)) return(NULL)
  beyond_terms(fit$design, fit$layout)
}

beyond_by_default <- function(design) nrow(design) * ncol(design)^2 / 2 <= beyond_cells

# The squares and pairwise products of the covariates, as balance tools
# expand them to check balance beyond the means (cobalt's poly = 2, int =
# TRUE): the square of each continuous column, and the product of every two
# covariates' columns, where a covariate's columns are its own when
# continuous, each level's indicator for a factor, and both indicators
# (x_0 and x_1, or both levels) for a binary one. Columns of one covariate
# are not multiplied together. A matrix, its columns named "x^2" and "x * z".
beyond_terms <- function(design, layout) {
  groups <- covariate_groups(design, layout)
  continuous <- Filter(function(g) g$continuous, groups)
  squares <- lapply(continuous, function(g) g$x[, 1L]^2)
  square_names <- vapply(continuous, function(g) paste0(g$names, "^2"), "")
  products <- list()
  product_names <- character(0)
  for (a in seq_along(groups)) {
    for (i in seq_along(groups[[a]]$names)) {
      for (b in seq_along(groups)[-seq_len(a)]) {
        for (j in seq_along(groups[[b]]$names)) {
          products[[length(products) + 1L]] <- groups[[a]]$x[, i] * groups[[b]]$x[, j]
          product_names <- c(product_names,
                             paste(groups[[a]]$names[[i]], "*", groups[[b]]$names[[j]]))
        }
      }
    }
  }
  columns <- c(squares, products)
  matrix(unlist(columns, use.names = FALSE), nrow(design), length(columns),
         dimnames = list(NULL, c(square_names, product_names)))
}

# The design's columns grouped by covariate, in design order: a factor's or
# logical's indicators together (both levels when it has two, whose design
# holds one), a binary column as its two indicators, any other column alone.
covariate_groups <- function(design, layout) {
  names <- colnames(design)
  binary <- binary_columns(design)
  owner <- seq_along(names)
  groups <- list()
  for (v in names(layout$xlevels)) {
    levels <- layout$xlevels[[v]]
    columns <- which(names %in% paste0(v, "_", levels))
    if (!length(columns)) next
    owner[columns] <- columns[[1L]]
    x <- design[, columns, drop = FALSE]
    groups[[as.character(columns[[1L]])]] <- if (length(columns) == 1L && length(levels) == 2L) {
      list(x = cbind(1 - x[, 1L], x[, 1L]), names = paste0(v, "_", levels), continuous = FALSE)
    } else list(x = x, names = names[columns], continuous = FALSE)
  }
  for (j in which(owner == seq_along(names))) {
    if (!is.null(groups[[as.character(j)]])) next
    x <- design[, j]
    groups[[as.character(j)]] <- if (binary[[j]]) {
      list(x = cbind(1 - x, x), names = paste0(names[[j]], c("_0", "_1")), continuous = FALSE)
    } else list(x = matrix(x), names = names[[j]], continuous = TRUE)
  }
  groups[order(as.integer(names(groups)))]
}
