# Estimand weights from the trees' group-1 multipliers.
#
# A row's multiplier m(x) (the product of its leaves' factors) estimates, up to
# a constant k, the square root of the density ratio f0(x) / f1(x): each leaf
# moves the treated weights up where controls are denser and the control
# weights (1 / m) down, until the weighted groups meet. So m^2 / k estimates
# q(x) = f0(x) / f1(x), and each estimand reweights a group by the ratio of the
# target density to its own:
#   ATT: treated 1, controls f1 / f0 = 1 / q;
#   ATC: controls 1, treated q;
#   ATE: target pi1 f1 + pi0 f0, so treated pi1 + pi0 q, controls pi0 + pi1 / q;
#   ATO: the overlap population, density proportional to f e (1 - e) with the
#   propensity e = pi1 f1 / (pi1 f1 + pi0 f0) = pi1 / (pi1 + pi0 q): treated
#   1 - e, controls e;
#   ATG: the trees' own meeting point, the population whose density is the
#   geometric mean sqrt(f0 f1): treated m, controls 1 / m.
# Each reweighted group's weights are then scaled to mean 1.

estimand_names <- c("ATT", "ATC", "ATE", "ATG", "ATO")

# What each estimand asks of two groups, in one place: the groups it
# reweights (0 the controls, 1 the treated; the others keep weight 1), the
# groups whose spread scales the SMDs, its focal level (a position in
# c(control, treated), NULL for none) and its target population: the
# "treated", the "controls", "all" rows, or "weighted" for the overlap and
# geometric-mean populations, which no group samples, so that both weighted
# groups stand for them and meet halfway.
estimand_table <- list(
  ATT = list(reweighted = 0L, spread = 1L, focal = 2L, target = "treated"),
  ATC = list(reweighted = 1L, spread = 0L, focal = 1L, target = "controls"),
  ATE = list(reweighted = c(0L, 1L), spread = c(1L, 0L), focal = NULL, target = "all"),
  ATG = list(reweighted = c(0L, 1L), spread = c(1L, 0L), focal = NULL, target = "weighted"),
  ATO = list(reweighted = c(0L, 1L), spread = c(1L, 0L), focal = NULL, target = "weighted")
)

group_estimand_of <- function(estimand) {
  group_estimand_table[[checked_estimand(estimand, group_estimand_table)]]
}

estimand_of <- function(estimand) estimand_table[[checked_estimand(estimand, estimand_table)]]

# An estimand that a table knows, or a plain error (only a damaged fit
# holds another).
checked_estimand <- function(estimand, table) {
  if (!is.character(estimand) || length(estimand) != 1L || !estimand %in% names(table)) {
    stop(sprintf("the fit's estimand must be one of %s, not %s",
                 paste0("\"", names(table), "\"", collapse = ", "), describe(estimand)),
         call. = FALSE)
  }
  estimand
}

# The same for several groups, where every group but the ATT's focal one is
# reweighted: the target population (every row, the focal group, or the
# mean of the groups' weighted means) and its name.
group_estimand_table <- list(
  ATE = list(target = "all", label = "each group reweighted to the whole sample"),
  ATT = list(target = "focal", label = "each group reweighted to the focal group %s"),
  ATO = list(target = "weighted",
             label = "each group reweighted to the population where all groups overlap")
)

# The target means of several groups' columns `x`, weights `w`, focal group
# `focal` (a position in the levels) for the ATT.
group_target_means <- function(estimand, x, code, w, focal = NULL) {
  K <- max(code)
  switch(group_estimand_of(estimand)$target,
    all = colMeans(x),
    focal = weighted_column_means(x, rep(1, length(w)), code == focal),
    weighted = rowMeans(matrix(vapply(seq_len(K), function(k) {
      weighted_column_means(x, w, code == k)
    }, numeric(ncol(x))), ncol = K)))
}

# Which groups an estimand reweights.
reweighted_groups <- function(estimand) estimand_of(estimand)$reweighted

# The rows of the estimand's target population; NULL when it has none of
# its own ("weighted").
target_rows <- function(estimand, group) {
  switch(estimand_of(estimand)$target, treated = group == 1L, controls = group == 0L,
         all = rep(TRUE, length(group)), weighted = NULL)
}

# The one way from multipliers to final weights, for every caller: a fit,
# each posterior draw, each resample of the effect. Learns the weight model
# on these rows (or takes `model`, less any calibration it had), multiplies
# by `base` (resampling weights of the rows, whose weighted means are then
# the targets) and, with `exact`, adds the calibration of the means (and of
# the squares and products, as the options in `...` ask of
# learn_calibration(): `extra` and `penalty`, one number or one per column).
# Sampling weights `s` count the rows in the model's means and in the
# balance, as `base` does, but the weights returned exclude them.
# Returns the model (with its calibration) and the weights.
balancing_weights <- function(multiplier, group, estimand, design, exact, base = NULL,
                              model = weight_model(multiplier, group, estimand, s), s = NULL,
                              ...) {
  model$calibration <- NULL
  weights <- estimand_weights(model, multiplier, group)
  if (!is.null(base)) weights <- base * weights
  if (exact) {
    learned <- learn_calibration(estimand, design, group, weights, base, s = s, ...)
    model$calibration <- learned$calibration
    if (!is.null(learned)) weights <- learned$weights
  }
  list(model = model, weights = weights)
}

# Learns the constants that turn multipliers into estimand weights on the fit
# data: the scale k of the density ratio (needed by "ATE" only), the group
# proportions, and each group's normaliser: means over the rows, each
# counted by its sampling weight in `s` when there are any.
weight_model <- function(multiplier, group, estimand, s = NULL) {
  treated <- group == 1L
  squared <- multiplier^2
  # E_treated[q] = 1 and E_control[1 / q] = 1 each identify k; their geometric
  # mean treats the two groups alike.
  k <- sqrt(row_mean(squared, s, treated) / row_mean(1 / squared, s, !treated))
  model <- list(estimand = estimand, k = k,
                proportion_treated = if (is.null(s)) mean(treated) else sum(s[treated]) / sum(s),
                normaliser = c(control = 1, treated = 1), calibration = NULL)
  raw <- raw_estimand_weights(model, multiplier, group)
  model$normaliser <- c(control = row_mean(raw, s, !treated), treated = row_mean(raw, s, treated))
  model
}

# The mean of x over `rows`, each row counted by its weight in `s` (NULL: once).
row_mean <- function(x, s, rows) {
  if (is.null(s)) mean(x[rows]) else sum(s[rows] * x[rows]) / sum(s[rows])
}

# The estimand weights of the fit rows before the balance step: the tree
# weights that the balance step tilts.
tree_weights <- function(model, multiplier, group) {
  model$calibration <- NULL
  estimand_weights(model, multiplier, group)
}

# Estimand weights before normalisation (each group's normaliser 1).
raw_estimand_weights <- function(model, multiplier, group) {
  native_estimand_weights(multiplier, group, model$estimand, model$k, model$proportion_treated,
                          1, 1)
}

# Estimand weights of rows with the given multipliers and groups, on the fit's
# scale (a fit row gets exactly its fitted weight), calibration included;
# `design` is the rows' balance basis, or their design with the basis `terms`.
estimand_weights <- function(model, multiplier, group, design = NULL, terms = NULL) {
  w <- native_estimand_weights(multiplier, group, model$estimand, model$k,
                               model$proportion_treated, model$normaliser[["control"]],
                               model$normaliser[["treated"]])
  if (!is.null(model$calibration)) {
    w <- apply_calibration(model$calibration, w, group, design, terms)
  }
  w
}

# Several groups, "ATO": the generalised overlap weights h / e_k of rows with
# pooled-to-group density ratios `ratios` (one column per group, from the ATE
# fits) and groups `code`, e_k(x) = pi_k f_k / f_pooled and
# h = 1 / sum_k 1 / e_k, before the balance step and each group's normaliser.
raw_overlap_weights <- function(ratios, code, proportions) {
  e <- sweep(1 / ratios, 2L, proportions, `*`)
  e <- e / rowSums(e)
  h <- 1 / rowSums(1 / e)
  h / e[cbind(seq_along(code), code)]
}

# The overlap weight model on the fit rows: group proportions, each group's
# normaliser (mean 1 on the fit rows) and, with exact balance, the
# calibration of every group to the mean of the groups' weighted means.
learn_overlap <- function(ratios, code, levels, design, settings) {
  K <- length(levels)
  proportions <- tabulate(code, K) / length(code)
  raw <- raw_overlap_weights(ratios, code, proportions)
  normaliser <- vapply(seq_len(K), function(k) mean(raw[code == k]), 1)
  w <- raw / normaliser[code]
  model <- list(proportions = proportions, normaliser = normaliser, calibration = NULL,
                basis_terms = NULL)
  if (settings$exact_balance) {
    # Every group is held to one target exactly: products only when asked for.
    terms <- learn_basis_terms(design, settings$moments, isTRUE(settings$interactions))
    basis <- balance_basis(terms, design)
    # Every group to one target, the mean of the groups' weighted means.
    target <- mean_of_group_means(basis, w, code, seq_along(levels))
    learned <- learn_calibration(
      NULL, basis, code, w, extra = basis_extra(terms),
      penalty = fixed_penalty(settings$balance_penalty), target = target,
      groups = seq_along(levels), on_unreachable = function(k, gap) {
        warn_unreachable(sprintf("group %s of the treatment", as.character(levels[[k]])), gap)
      })
    if (!is.null(learned)) w <- learned$weights
    model$calibration <- learned$calibration
    model$basis_terms <- terms
  }
  model$weights <- w
  model
}
