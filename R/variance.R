# The effect's standard errors and intervals, for two groups and for
# several: the fixed-weights sandwich, the linearisation (M-estimation)
# error, the choice between them and the bootstrap, the outcome models' own
# error, and the Bayesian bootstrap over posterior draws.

# The heteroskedasticity-robust (HC0) standard error of the estimate with
# the weights held fixed; `base`, the sampling weights, weights the target.
sandwich_se <- function(y, w, group, design, adjust, estimand, base = NULL) {
  X <- if (adjust) adjustment_matrix(w, group, design, estimand, base) else
    cbind(intercept = 1, treat = as.double(group))
  model <- stats::lm(y ~ X - 1, weights = w)
  sqrt(sandwich::vcovHC(model, type = "HC0")[2L, 2L])
}

# The linearisation (M-estimation) standard error of the weighted difference
# in means: the balance step's estimating equations (its target means and
# each calibrated group's balance conditions) stacked with the two groups'
# weighted outcome means, the tree weights held fixed; the variance is the
# stack's sandwich A^-1 B A^-T / n, with A by central differences. Unlike
# the fixed-weights sandwich it counts that the balance targets are
# estimated too. NULL where the balance step solves no such equations: no
# calibration, a balance penalty, or balance out of reach. With sampling
# weights each row's equations count by its weight, as in survey-weighted
# M-estimation; the weights are scaled to mean 1 so that the check of the
# equations' roots does not depend on their scale.
linearisation_se <- function(fit, y, basis, gradient = c(-1, 1)) {
  calibration <- fit$weight_model$calibration
  # Weights rebalanced on the outcome solve other equations than the fit's.
  if (is.null(calibration) || isTRUE(fit$outcome_balance)) return(NULL)
  s <- fit$s.weights
  if (!is.null(s)) s <- s / mean(s)
  group <- fit$group
  treated <- as.double(group == 1L)
  b <- tree_weights(fit$weight_model, fit$multiplier, group)  # held fixed
  used <- sort(unique(unlist(lapply(calibration$groups, `[[`, "columns"))))
  if (!length(used)) return(NULL)
  X <- basis[, used, drop = FALSE]
  scale <- calibration$scale[used]
  extra <- basis_extra(fit$basis_terms)
  groups <- lapply(calibration$groups, function(g) {
    list(rows = group == g$group, columns = match(g$columns, used), lambda = g$lambda,
         delta = column_penalties(g, extra, sum(group == g$group)))
  })
  p <- length(used)
  sizes <- vapply(groups, function(g) length(g$columns), 1L)
  target_rows <- target_equation_rows(fit$estimand, group, b, s)
  # theta: the target means, each group's multipliers, the two outcome means.
  lambda_at <- lapply(seq_along(groups), function(k) p + sum(sizes[seq_len(k - 1L)]) +
                        seq_len(sizes[k]))
  stack <- function(theta) {
    Z <- sweep(sweep(X, 2L, theta[seq_len(p)]), 2L, scale, `/`)
    w <- b
    balance <- vector("list", length(groups))
    for (k in seq_along(groups)) {
      g <- groups[[k]]
      zg <- Z[, g$columns, drop = FALSE]
      e <- ifelse(g$rows, b * exp(drop(zg %*% theta[lambda_at[[k]]])), 0)
      w[g$rows] <- e[g$rows]
      # A penalised balance solves mean(e (z + delta lambda)) = 0.
      balance[[k]] <- e * sweep(zg, 2L, g$delta * theta[lambda_at[[k]]], `+`)
    }
    m <- theta[p + sum(sizes) + 1:2]
    psi <- cbind(target_rows * Z, do.call(cbind, balance), treated * w * (y - m[1L]),
                 (1 - treated) * w * (y - m[2L]))
    if (is.null(s)) psi else s * psi
  }
  weights <- effective_weights(fit$weights, s)
  theta <- c(calibration$target[used], unlist(lapply(groups, `[[`, "lambda")),
             weighted_mean(y, weights, group == 1L), weighted_mean(y, weights, group == 0L))
  psi <- stack(theta)
  # Balance that was not reached exactly has no estimating equations here.
  if (max(abs(colMeans(psi)[seq_len(p + sum(sizes))])) > 1e-6) return(NULL)
  jacobian <- vapply(seq_along(theta), function(j) {
    h <- 1e-6 * max(1, abs(theta[j]))
    step <- replace(numeric(length(theta)), j, h)
    (colMeans(stack(theta + step)) - colMeans(stack(theta - step))) / (2 * h)
  }, numeric(length(theta)))
  n <- length(y)
  bread <- tryCatch(solve(jacobian), error = function(e) NULL)
  if (is.null(bread)) return(NULL)
  V <- bread %*% (crossprod(psi) / n) %*% t(bread) / n
  contrast <- c(numeric(length(theta) - 2L), gradient[[2L]], gradient[[1L]])
  sqrt(drop(crossprod(contrast, V %*% contrast)))
}

# Each of a calibrated group's columns' penalty in its balance equations: the
# penalties chosen per column where the fit recorded them, else
# its squares' and products' penalty over the group's rows, 0 for the
# columns balanced exactly.
column_penalties <- function(g, extra, rows) {
  if (!is.null(g$delta)) return(g$delta[g$columns])
  penalty <- if (is.null(g$penalty) || !is.finite(g$penalty)) 0 else g$penalty
  if (is.null(extra) || penalty == 0) return(numeric(length(g$columns)))
  extra[g$columns] * (penalty / rows)
}

# Each row's factor in the estimating equation of the balance target: the
# treated (ATT), the controls (ATC), every row (ATE); for the ATG and ATO,
# halfway between the two tree-weighted groups (weighted by the sampling
# weights `s` too, which the stack multiplies every equation by).
target_equation_rows <- function(estimand, group, b, s = NULL) {
  rows <- target_rows(estimand, group)
  if (!is.null(rows)) return(as.double(rows))
  treated <- group == 1L
  sb <- effective_weights(b, s)
  b * ifelse(treated, 1 / mean(sb * treated), 1 / mean(sb * !treated)) / 2
}

# Bayesian bootstrap over the posterior draws; with `verbose`, about ten
# lines as the draws are done (step_reporter(); NA: only when they run long).
posterior_effect <- function(fit, y, estimator, design, verbose = FALSE) {
  draws <- fit$draws
  report <- if (isFALSE(verbose)) function() invisible() else
    stage_reporter(verbose, "kelvo_effect: posterior draw")(length(draws$models))
  n <- length(y)
  group <- fit$group
  unreachable <- unreachable_counter()
  frame <- calibration_frame(design)
  extra <- basis_extra(fit$basis_terms)
  multiplier <- fit_draw_multipliers(fit)
  estimates <- vapply(seq_along(draws$models), function(s) {
    base <- stats::rexp(n)
    w <- balancing_weights(multiplier[, s], group, fit$estimand, design,
                           isTRUE(fit$settings$exact_balance), base = base,
                           model = draws$models[[s]], frame = frame,
                           start = draws$models[[s]]$calibration,
                           on_unreachable = unreachable$note,
                           extra = extra, penalty = draw_rule(fit))$weights
    unreachable$next_draw()
    estimate <- estimator(y, w, group, base = base)
    report()
    estimate
  }, numeric(1))
  report_unreachable(list(unreachable$state()), total = length(estimates))
  convergence <- convergence_table(list(effect = estimates), draws$chain)
  warn_unconverged(convergence)
  n_chains <- length(unique(draws$chain))
  list(estimate = mean(estimates), std.error = stats::sd(estimates), draws = estimates,
       n_draws = length(estimates), method = "bayes",
       interval = sprintf("Bayesian bootstrap over %d posterior draws (%s)",
                          length(estimates), count_of(n_chains, "chain")),
       convergence = convergence)
}

# The interval a boosting fit's effect gets with `se = "auto"`: the
# bootstrap for the weighting estimate; for the augmented estimate the
# linearisation error, which needs no refits, unless the weights are thin.
# Where a reweighted group keeps little of its effective sample size the
# weights' own variability dominates, the linearisation (which holds them
# fixed) was too narrow in bench/effects.R, and the bootstrap covered: the
# default switches to it, and a linearisation asked for there warns.
# `thin` is what thin_weights() says of the fit (several groups say it for
# themselves, level_thin_weights()).
interval_method <- function(se, fit, augmented, thin = thin_weights(fit)) {
  warn_thin_linearisation(se, augmented, thin)
  interval_choice(se, augmented, thin)
}

# The interval of interval_method(), without its warning: effect_plan()
# settles it before it has refused what it refuses, and warns after.
interval_choice <- function(se, augmented, thin) {
  if (se != "auto") return(se)
  if (!augmented || !is.null(thin)) return(structure("bootstrap", thin = thin))
  "linearisation"
}

warn_thin_linearisation <- function(se, augmented, thin) {
  if (se == "linearisation" && augmented && !is.null(thin)) {
    warning(sprintf(paste0("the %s keep an effective sample size of %.0f%% of their rows: the ",
                           "linearisation interval holds the weights fixed and tends to be too ",
                           "narrow here; the default `se = \"auto\"` uses the bootstrap"),
                    names(thin), 100 * thin), call. = FALSE)
  }
}

# The smallest share of its rows' effective sample size that a reweighted
# group keeps, named by the group, when it is below `thin_share`; else NULL.
thin_weights <- function(fit, thin_share = thin_ess_share) {
  share <- ess_shares(fit)[reweighted_groups(fit$estimand) + 1L]
  smallest <- share[which.min(share)]
  if (smallest < thin_share) smallest
}

# Below this share of a group's rows in effective sample size, the weights
# count as thin (see interval_method()).
thin_ess_share <- 0.1

# Each group's effective sample size as a share of what its rows are worth
# unweighted (with sampling weights, of their Kish size).
ess_shares <- function(fit) {
  s <- fit$s.weights
  rows <- vapply(0:1, function(g) {
    if (is.null(s)) sum(fit$group == g) else kish_size(s[fit$group == g])
  }, 1)
  stats::setNames(fit$ess[c("control", "treated")] / rows, c("controls", "treated"))
}

# Bootstrap of the whole boosting fit, plus the fast standard errors: the
# linearisation error and the fixed-weights sandwich, or for the augmented
# estimator its own linearisation error. `se` is the interval as
# effect_plan() settled it, which has refused those that are not available.
boosting_effect <- function(fit, y, estimator, design, adjust, se, replicates,
                            predictions, measure, means, model_variance = NULL) {
  # Sampling weights count in every mean, and weight the target population.
  s <- fit$s.weights
  w <- effective_weights(fit$weights, s)
  estimate <- measure_of_means(means, measure)
  if (!is.finite(estimate)) {
    stop(sprintf("the %s is not defined here: a group's weighted mean outcome is 0%s",
                 measure_label(measure, TRUE), if (measure == "odds.ratio") " or 1" else ""),
         call. = FALSE)
  }
  augmented <- !is.null(predictions)
  # The ratios' errors are on the log scale (`scale_se`); their standard
  # error is the measure's by the delta method.
  on_log <- measure != "difference"
  if (augmented) {
    fixed_se <- NULL
    linearised <- influence_se(fit_influence(y, fit, predictions), measure_gradient(means, measure))
  } else {
    # With exact balance the interacted regression gives the same estimate as
    # the difference in means, and its sandwich counts the outcome variance
    # that balancing the covariates removes; the plain one overstates it.
    regression_form <- adjust || isTRUE(fit$settings$exact_balance)
    # With a wider balance basis, the regression on the basis gives the
    # estimate; only these errors need the basis as a matrix.
    basis <- if (adjust) design else balance_basis(fit$basis_terms, design)
    fixed_se <- if (on_log) weighted_means_se(y, w, fit$group, measure, means) else
      sandwich_se(y, w, fit$group, basis, regression_form, fit$estimand, s)
    linearised <- if (!adjust) {
      linearisation_se(fit, y, basis, if (on_log) measure_gradient(means, measure) else c(-1, 1))
    }
  }
  scale_se <- NULL
  if (on_log) {
    scale_se <- if (se == "linearisation") linearised else if (se == "sandwich") fixed_se
    if (!is.null(linearised)) linearised <- estimate * linearised
    fixed_se <- estimate * fixed_se
  }
  result <- list(estimate = estimate, sandwich_se = fixed_se, linearisation_se = linearised,
                 scale_se = scale_se, method = "boosting")
  if (se != "bootstrap") {
    fast <- if (se == "linearisation") linearised else fixed_se
    interval <- if (!augmented && se == "linearisation") {
      "normal interval from the linearisation (M-estimation) standard error, balance step included"
    } else normal_interval_label(augmented)
    return(c(result, list(std.error = fast, draws = NULL, n_draws = 0L, interval = interval)))
  }
  kept <- bootstrap_estimates(fit, y, estimator, replicates)
  # The replicates keep each row's predictions: the models' own error is
  # added where the learner knows it (on the ratios' log scale).
  extra <- if (augmented && !is.null(model_variance)) {
    model_variance(measure_gradient(means, measure))
  }
  if (!is.null(extra)) kept <- widen_replicates(kept, if (on_log) estimate^2 * extra else extra)
  c(result, list(std.error = stats::sd(kept), draws = kept, n_draws = length(kept),
                 interval = bootstrap_interval_label(length(kept), augmented, extra,
                                                     attr(se, "thin"))))
}

# How a normal interval was obtained: the augmented estimate's linearisation,
# or the weighting estimate's fixed-weights sandwich.
normal_interval_label <- function(augmented) {
  if (augmented) {
    "normal interval from the linearisation standard error, weights and outcome models held fixed"
  } else "normal interval from the sandwich (HC0) standard error, weights held fixed"
}

# How a bootstrap interval was obtained, from `replicates` refits: whether
# the outcome models' own variance widened it (`extra`), and why it is the
# default where the weights are thin (`thin`, from interval_method()).
bootstrap_interval_label <- function(replicates, augmented, extra, thin) {
  models <- if (!augmented) "" else if (is.null(extra)) ", outcome models held fixed" else
    ", widened by the outcome model's posterior variance"
  why <- if (augmented && !is.null(thin)) {
    sprintf(" (the default here: the %s keep an effective sample size of %.0f%% of their rows)",
            names(thin), 100 * thin)
  } else ""
  sprintf("percentile interval of a nonparametric bootstrap of the fit, %d replicates%s%s",
          replicates, models, why)
}

# Replicates spread about their mean so that their variance grows by `extra`.
widen_replicates <- function(kept, extra) {
  centre <- mean(kept)
  centre + (kept - centre) * sqrt(1 + extra / stats::var(kept))
}

# The interval at `level`, one row per estimate: quantiles of the draws or
# replicates (one column per estimate), or a normal interval around the
# estimate when there are none. An estimate whose standard error was found
# unusable (NA, see settle_errors()) has none.
effect_interval <- function(result, level) {
  alpha <- (1 - level) / 2
  interval <- if (length(result$draws)) {
    t(apply(as.matrix(result$draws), 2L, stats::quantile, probs = c(alpha, 1 - alpha),
            names = FALSE))
  } else if (!is.null(result$scale_se)) {
    # A ratio's normal interval is taken on the log scale.
    exp(outer(result$scale_se, c(-1, 1) * stats::qnorm(1 - alpha)) + log(result$estimate))
  } else {
    outer(result$std.error, c(-1, 1) * stats::qnorm(1 - alpha)) + result$estimate
  }
  interval[is.na(result$std.error), ] <- NA_real_
  dimnames(interval) <- list(names(result$estimate), percent_labels(level))
  interval
}

# Every effect's errors pass here before its interval is drawn: two groups,
# several, a dose's curve and slope, whatever `se`. A standard error that
# is 0, or 0 up to roundoff next to the estimates and means it goes with (a
# regression that fits the outcome exactly), or not finite, measures
# nothing: the weighted rows leave no variation to estimate it from. The
# estimate is kept; its standard error (and so its interval) becomes NA, a
# warning says why and `unavailable` keeps the words for print(). The
# errors shown beside another interval go NA with it, quietly. An estimate
# that is not finite has nothing to keep and stops. `labels` name the
# estimates ("the ATT", "the contrast b - a"); `scale` is the size that
# roundoff is judged against.
settle_errors <- function(result, labels, scale = max(abs(c(result$estimate, result$means)))) {
  estimate <- result$estimate
  lost <- !is.finite(estimate)
  if (any(lost)) {
    stop(sprintf("%s could not be estimated: it came out as %s", join_words(labels[lost]),
                 format(estimate[lost][[1L]])), call. = FALSE)
  }
  usable <- function(se) is.finite(se) & se > roundoff_share * scale
  for (field in c("sandwich_se", "linearisation_se")) {
    if (!is.null(result[[field]])) result[[field]][!usable(result[[field]])] <- NA_real_
  }
  ok <- usable(result$std.error)
  if (all(ok)) return(result)
  several <- sum(!ok) > 1L
  state <- if (all(is.finite(result$std.error[!ok]))) {
    if (several) "their standard errors are 0" else "its standard error is 0"
  } else if (several) "their standard errors could not be computed" else
    "its standard error could not be computed"
  result$std.error[!ok] <- NA_real_
  if (!is.null(result$scale_se)) result$scale_se[!ok] <- NA_real_
  result$unavailable <- sprintf(paste0(
    "no interval for %s: %s, as the weighted rows leave no variation to estimate %s from (too ",
    "few effective rows, or an outcome that does not vary among them); %s kept, with NA for %s"),
    join_words(labels[!ok]), state, if (several) "them" else "it",
    if (several) "the estimates are" else "the estimate is",
    if (several) "their standard errors and intervals" else "its standard error and interval")
  warning(result$unavailable, call. = FALSE)
  result
}

# A standard error below this share of the estimates' scale is roundoff.
roundoff_share <- 1e-10

# "a", "a and b", "a, b and c".
join_words <- function(words) {
  if (length(words) < 2L) return(words)
  paste(paste(utils::head(words, -1L), collapse = ", "), "and", utils::tail(words, 1L))
}

percent_labels <- function(level) {
  alpha <- (1 - level) / 2
  paste(format(100 * c(alpha, 1 - alpha), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

# The HC0 sandwich of the contrasts with the weights held fixed: the weighted
# regression of the outcome on the levels' indicators; with exact balance,
# also on the balance basis centred at the target and its interactions with
# the levels, which gives the same estimates (each group is balanced at the
# target) and, as for two groups, counts the outcome variance that the
# balance removes.
multi_sandwich_se <- function(fit, y, reference) {
  K <- length(fit$levels)
  code <- fit$code
  w <- fit$weights
  others <- setdiff(seq_len(K), reference)
  indicators <- vapply(others, function(k) as.double(code == k), numeric(length(code)))
  X <- cbind(1, indicators)
  if (isTRUE(fit$settings$exact_balance)) {
    terms <- learn_basis_terms(fit$design, fit$settings$moments, fit$settings$interactions)
    basis <- balance_basis(terms, fit$design)
    target <- group_target_means(fit$estimand, basis, code, w, reference)
    centred <- basis - rep(target, each = nrow(basis))
    X <- cbind(X, centred, do.call(cbind, lapply(seq_along(others), function(j) {
      centred * indicators[, j]
    })))
  }
  model <- stats::lm.wfit(X, y, w)
  kept <- !is.na(model$coefficients)
  Xk <- X[, kept, drop = FALSE]
  bread <- solve(crossprod(Xk, Xk * w))
  meat <- crossprod(Xk * (w * model$residuals))
  V <- bread %*% meat %*% bread
  sqrt(diag(V)[1L + seq_along(others)])
}

# Each row's share of every level's augmented mean, the weights and models
# held fixed: the models' part (the spread of the predictions over the
# target) and the residuals' part, rows x levels each, as
# augmented_influence() splits them for two groups.
level_influence <- function(y, w, code, predictions, target) {
  n <- length(y)
  levels <- seq_len(ncol(predictions))
  list(model = vapply(levels, function(k) centred_share(target, predictions[, k]), numeric(n)),
       target = 0,
       residual = vapply(levels, function(k) {
         in_level <- code == k
         centred_share(w * in_level, (y - predictions[, k]) * in_level)
       }, numeric(n)))
}

# The parts of one contrast's two means, c(reference, level), which
# influence_se() reads as c(control, treated).
contrast_parts <- function(parts, columns) {
  list(model = parts$model[, columns, drop = FALSE], target = 0,
       residual = parts$residual[, columns, drop = FALSE])
}

# The log-scale error of a ratio of two levels' weighted means with the
# weights held fixed: the two-group one on the pair's rows.
level_ratio_se <- function(y, w, code, columns, measure, means) {
  group <- match(code, columns) - 1L
  group[is.na(group)] <- -1L
  weighted_means_se(y, w, group, measure, means[columns])
}

# The smallest share of its rows' effective sample size that a reweighted
# level keeps, named for the message of interval_method(), when it is below
# the share at which the weights count as thin; else NULL.
level_thin_weights <- function(fit, thin_share = thin_ess_share) {
  share <- fit$ess / tabulate(fit$code, length(fit$levels))
  reweighted <- setdiff(seq_along(share), focal_level(fit))
  share <- share[reweighted]
  smallest <- share[which.min(share)]
  if (smallest < thin_share) {
    stats::setNames(smallest, sprintf("weights of group %s", names(smallest)))
  }
}

# The outcome model's own error in each contrast, which a bootstrap keeping
# the rows' predictions leaves out (see outcome_model_variance()): the
# posterior variance of the contrast's linear part in the predictions, each
# of its two levels' target share minus its weighted share, scaled up as the
# cross-fitted models see (K - 1) / K of the rows. NULL for learners that do
# not know it.
level_model_variance <- function(learner, fit, y, target, pairs, gradients, folds) {
  w <- fit$weights
  code <- fit$code
  contrasts <- lapply(seq_along(pairs), function(j) {
    coefficients <- matrix(0, length(y), length(fit$levels))
    for (side in 1:2) {
      k <- pairs[[j]][[side]]
      in_level <- ifelse(code == k, w, 0)
      coefficients[, k] <- gradients[[j]][[side]] * (target - in_level / sum(in_level))
    }
    coefficients
  })
  variances <- if (!is.null(attr(learner, "level_variances"))) {
    attr(learner, "level_variances")(y, contrasts)
  } else if (!is.null(variance_of <- attr(learner, "functional_variance"))) {
    # Models within levels: the pair's two, as for two groups.
    vapply(seq_along(pairs), function(j) {
      group <- match(code, pairs[[j]]) - 1L
      group[is.na(group)] <- -1L
      variance_of(y, group, contrasts[[j]][, pairs[[j]], drop = FALSE])
    }, 1)
  }
  if (is.null(variances)) return(NULL)
  variances * folds / (folds - 1)
}

# The intervals of the sample's own contrasts: the linearisation leaves out
# the units' spread directly; a bootstrap's variance has it taken away. A
# normal interval on the measure's scale, as for two groups.
sample_contrasts_interval <- function(result, parts, pairs, gradients) {
  on_log <- result$measure != "difference"
  draws <- result$draws
  scale_se <- vapply(seq_along(pairs), function(j) {
    contrast <- contrast_parts(parts, pairs[[j]])
    if (!length(draws)) return(influence_se(contrast, gradients[[j]], sample = TRUE))
    d <- draws[, j]
    spread <- stats::sd(if (on_log) log(d[d > 0]) else d)
    sqrt(max(spread^2 - sum(drop(contrast$model %*% gradients[[j]])^2), 0))
  }, 1)
  if (length(draws)) {
    result$interval <- sprintf("%s, less the spread of the units' own effects", result$interval)
  }
  result$scale_se <- if (on_log) stats::setNames(scale_se, names(result$estimate))
  result$std.error <- stats::setNames(if (on_log) result$estimate * scale_se else scale_se,
                                      names(result$estimate))
  result$draws <- NULL
  result$interval <- sub("^percentile interval", "normal interval from the standard error",
                         result$interval)
  result
}
