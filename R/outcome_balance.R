# An outcome-informed balance for the effect (kelvo_effect(balance =
# "outcome")). The fit's weights never look at an outcome; the effect may.
# The fit's tree weights are balanced again on the means, squares and
# pairwise products of the design: the means exactly, each square and
# product as tightly as the outcome says it matters. Within each reweighted
# group the outcome is regressed on the standardized basis, and term j gets
# the penalty sigma^2 / max(beta_j^2 - se_j^2, tiny): a term whose
# coefficient stands out of its noise is held nearly exactly, one that does
# not is given up for effective sample size. The balance itself is the
# fit's balance step (balancing_weights()) with these penalties per column.

outcome_balance <- function(fit, y) {
  group <- fit$group
  s <- fit$s.weights
  terms <- learn_basis_terms(fit$design, 2L, TRUE)
  basis <- balance_basis(terms, fit$design)
  extra <- basis_extra(terms)
  frame <- calibration_frame(basis)
  b <- effective_weights(tree_weights(fit$weight_model, fit$multiplier, group), s)
  target <- calibration_target(fit$estimand, basis, group, b, s)
  groups <- stats::setNames(nm = reweighted_groups(fit$estimand))
  penalty <- do.call(cbind, lapply(groups, function(g) {
    rows <- group == g
    extra * term_penalties(standardise(basis[rows, , drop = FALSE], target, frame$scale),
                           y[rows], s[rows])
  }))
  warn_out_of_reach <- function(g, gap) warning(sprintf(paste0(
    "the outcome-informed balance of the %s is out of reach (their target means lie outside ",
    "what reweighting them gives); the fit's own weights are used for them"),
    if (g == 1L) "treated" else "controls"), call. = FALSE)
  balanced <- balancing_weights(fit$multiplier, group, fit$estimand, basis, TRUE,
                                model = fit$weight_model, s = s, frame = frame, target = target,
                                extra = extra, penalty = penalty, closest = FALSE,
                                on_unreachable = warn_out_of_reach)
  # A group out of reach keeps the fit's own weights.
  kept <- vapply(balanced$model$calibration$groups, `[[`, 1L, "group")
  fit$weights <- ifelse(group %in% setdiff(groups, kept), fit$weights, balanced$weights)
  fit$ess <- effective_sample_size(effective_weights(fit$weights, s), group)
  fit$outcome_balance <- TRUE
  fit
}

# Each basis column's penalty from the least-squares regression of `y` on
# the standardized columns `z` (weighted by `s` when given): the residual
# variance over the part of the squared coefficient that its standard error
# does not explain. A column the regression cannot identify counts as
# unimportant; so does every column when the rows are too few to estimate
# the noise.
term_penalties <- function(z, y, s = NULL, largest = 1e8) {
  x <- cbind(1, z)
  model <- if (is.null(s)) stats::lm.fit(x, y) else stats::lm.wfit(x, y, s)
  residual_df <- length(y) - model$rank
  if (residual_df < 1L) return(rep(largest, ncol(z)))
  r <- if (is.null(s)) model$residuals else sqrt(s) * model$residuals
  sigma2 <- sum(r^2) / residual_df
  if (!(sigma2 > 0)) return(rep(0, ncol(z)))
  beta <- model$coefficients[-1L]
  identified <- !is.na(beta)
  se2 <- rep(Inf, ncol(z))
  pivot <- model$qr$pivot[seq_len(model$rank)]
  unscaled <- chol2inv(model$qr$qr[seq_len(model$rank), seq_len(model$rank), drop = FALSE])
  se2[pivot[pivot > 1L] - 1L] <- sigma2 * diag(unscaled)[pivot > 1L]
  signal <- ifelse(identified, beta^2 - se2, 0)
  pmin(sigma2 / pmax(signal, sigma2 / largest), largest)
}
