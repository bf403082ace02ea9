# A fit of several treatment groups (three or more levels): its help topic
# and its effects; print(), summary(), plot() and predict() sit with their
# verbs' two-group methods.
# Each group's weights come from a two-group fit against the plan's target
# (contrast_plan(), multi_core()):
#   ATE: the whole sample (every row) against the group's rows, estimand ATT,
#     so the group is reweighted by f_pooled / f_k to the pooled sample;
#   ATT: the focal group against the group, estimand ATT; the focal group
#     keeps weight 1;
#   ATO: the generalised overlap weights from the ATE fits' density ratios
#     (estimands.R).

#' Several treatment groups
#'
#' When the treatment of [kelvo()] or [kelvo_fit()] has three or more
#' distinct values (a factor, character or whole-number vector), the fit is a
#' set of two-group fits, one per group, and the result is a "kelvo" fit
#' like any other, with the treatment's `levels`: `print()`, `summary()`
#' (each group against the target and the largest pairwise imbalance),
#' `plot()`, [weights()], [predict()], `WeightIt::as.weightit()` and
#' [kelvo_effect()] (each level against a reference level) work on it.
#'
#' @section Estimands:
#' * "ATE": each group is reweighted to the whole sample. Group k's weights
#'   are the control weights of a two-group "ATT" fit whose treated side is
#'   every row of the data and whose control side is group k's rows (so these
#'   rows are on both sides): they estimate \eqn{f(x) / f_k(x)}, with \eqn{f}
#'   the pooled density, and exact balance matches group k's means to the
#'   whole sample's.
#' * "ATT": `treated` names the focal group (there is no default with several
#'   groups). Each other group is reweighted to it by a two-group "ATT" fit of
#'   the focal group against that group; the focal group keeps weight 1.
#' * "ATO": the generalised overlap weights. The "ATE" fits' density ratios
#'   give each group's propensity \eqn{e_k(x) = \pi_k f_k(x) / f(x)}
#'   (normalised to sum to 1 over the groups); with
#'   \eqn{h(x) = 1 / \sum_k 1 / e_k(x)}, group k is weighted
#'   \eqn{h(x) / e_k(x)}, which reweights every group to the population whose
#'   density is proportional to \eqn{f(x) h(x)}, where all groups overlap.
#'   For two groups these are the overlap weights \eqn{1 - e} and \eqn{e}.
#'   With `exact_balance`, each group's means are then matched to the mean of
#'   the groups' weighted means, as for two groups.
#'
#' "ATC" and "ATG" have no several-group form here (for the former, use
#' "ATT" with the control level as `treated`), and `method = "bayes"` is
#' refused: the groups' posteriors are separate, and a joint one for the
#' effects' intervals would need a sampler of its own.
#'
#' Every two-group fit uses the settings of the call: the tree count by
#' `stop_method` (cross-validated by default), the balance step, and R's
#' generator through [future::plan()] as futures, so that `set.seed()`
#' reproduces the fit whatever the plan. Each group needs enough rows for a
#' cut, as the groups of a two-group fit do.
#'
#' @section Balance summary:
#' `summary()` compares each group with the target (the whole sample for
#' "ATE", the focal group for "ATT", the mean of the groups' weighted means
#' for "ATO") on every design column, before and after weighting, by the
#' standardized mean difference: the group's minus the target's mean,
#' divided by the focal group's standard deviation ("ATT") or the root mean
#' of the groups' variances, taken from the unweighted data (binary columns:
#' the raw difference in proportions). It also gives, for every pair of
#' groups, the largest absolute SMD between them, and each group's effective
#' sample size.
#' @section Plots:
#' `plot()` draws the Love plot of each group against the target
#' (`type = "balance"`, the absolute SMDs of the balance summary, one row
#' per covariate and group), each group's weights on a log scale
#' (`type = "weights"`), each two-group fit's loss curve with its kept
#' number of trees (`type = "loss"`, one line per fit, named by the group it
#' reweights and that group's target) or its trade-off between balance and
#' effective sample size (`type = "tradeoff"`, not for "ATO"), and returns
#' what it drew, invisibly, as [plot.kelvo()] does, with a column `group`.
#' @section New rows:
#' [predict()] gives each new row the weight its group's fit gives it, the
#' group read from `treat` or from the treatment column of `newdata`;
#' without a treatment, a matrix with one column per group, the weight each
#' row would get in that group. `type` must be "weights".
#' @section WeightIt:
#' `WeightIt::as.weightit()` turns a several-group fit into a "weightit"
#' object of a multi-category treatment, as [as.weightit.kelvo()] does for
#' two groups: the weights, the treatment, the covariates, the estimand and
#' the focal group of the "ATT".
#' @section Effects:
#' [kelvo_effect()] on a fit of several groups gives, for each level, its
#' weighted mean outcome minus that of the reference level: the focal group
#' for the "ATT", else the first level (relevel a factor treatment to choose
#' another). The interval comes from a bootstrap of the whole fit, rows
#' resampled within each group and every two-group fit refitted, the
#' replicates run as futures (reproducible under `set.seed()` whatever the
#' plan), or with `se = "sandwich"` from the fixed-weights HC0 sandwich,
#' which is always reported too. `adjust`, `augment` and
#' `se = "linearisation"` are not available with several groups. The result
#' is a "kelvo_effect" with one estimate per contrast: `estimate`,
#' `std.error`, `conf.int` (one row per contrast), `means` (each level's
#' weighted mean), `reference`, `sandwich_se`, `draws`, `n_draws`,
#' `interval`, `level` and `estimand`; `coef()`, `confint()` (whose `parm`
#' picks contrasts) and `as.data.frame()` give one entry per contrast.
#' @name kelvo_multi
#' @return A "kelvo" fit: a list with `weights` (one per row, each
#'   group's weights with mean 1; the focal group's are 1), `treat` (the
#'   treatment as given), `levels` (its distinct values, in factor order or
#'   sorted), `code` (each row's group as a position in `levels`), `plan`
#'   (the plan of contrasts: `contrasts` lists each two-group fit's `treated`
#'   side, a level's position or 0 for the whole sample, its `control` side
#'   and its estimand), `covs`,
#'   `design`, `estimand`, `focal` (the focal level of the "ATT", else
#'   `NULL`), `reference` (the level [kelvo_effect()] compares against),
#'   `fits` (the two-group fits, named by their level), `ess` (each group's
#'   Kish effective sample size), `n_trees` (kept by each fit), `overlap`
#'   (the "ATO" weight model), `settings`, `call`, and from [kelvo()] `data`,
#'   `treatment_name` and, with `subset` or `na.action`, `rows` and
#'   `na.action`.
#' @examples
#' \donttest{
#' set.seed(1)
#' n <- 600
#' x <- rnorm(n)
#' group <- factor(sample(c("a", "b", "c"), n, replace = TRUE,
#'                        prob = c(0.4, 0.3, 0.3)))
#' x[group == "b"] <- x[group == "b"] + 0.5
#' data <- data.frame(group, x, y = x + (group == "c") + rnorm(n))
#' fit <- kelvo(group ~ x, data = data, estimand = "ATE", n_trees = 50)
#' fit
#' summary(fit)
#' kelvo_effect(fit, y, se = "sandwich")
#' }
NULL

# kelvo_effect() for several groups: each level's weighted mean minus the
# reference level's, with a bootstrap of the whole fit or the fixed-weights
# sandwich. `expr`, `env` and `value` are how kelvo_effect() received the
# outcome (see outcome_values()).
multi_effect <- function(fit, expr, env, value, adjust, augment, level, replicates, se,
                         verbose = FALSE) {
  if (is.null(expr)) stop("`outcome` is missing", call. = FALSE)
  if (!isFALSE(adjust) || !isFALSE(augment)) {
    stop(paste0("with several treatment groups kelvo_effect() gives weighted differences in ",
                "means; `adjust` and `augment` are not available"), call. = FALSE)
  }
  y <- outcome_values(fit, expr, env, value)
  level <- check_number(level, "level", 0, 1, open_lower = TRUE, open_upper = TRUE)
  se <- match_choice(se, "se", c("auto", "bootstrap", "linearisation", "sandwich"))
  if (se == "auto") se <- "bootstrap"
  if (se == "linearisation") {
    stop(paste0("`se = \"linearisation\"` is not available with several treatment groups; ",
                "use the bootstrap or `se = \"sandwich\"`"), call. = FALSE)
  }
  reference <- match(fit$reference, fit$levels)
  K <- length(fit$levels)
  others <- setdiff(seq_len(K), reference)
  labels <- sprintf("%s - %s", as.character(fit$levels[others]), format(fit$reference))
  estimate <- stats::setNames(level_contrasts(y, fit$weights, fit$code, K, reference), labels)
  sandwich <- stats::setNames(multi_sandwich_se(fit, y, reference), labels)
  result <- list(estimate = estimate, sandwich_se = sandwich, level = level,
                 estimand = fit$estimand, reference = fit$reference,
                 means = stats::setNames(level_means(y, fit$weights, fit$code, K),
                                         as.character(fit$levels)))
  if (se == "sandwich") {
    result <- c(result, list(std.error = sandwich, draws = NULL, n_draws = 0L,
                             interval = "normal interval from the sandwich (HC0) standard error, weights held fixed"))
  } else {
    replicates <- check_count(replicates, "replicates", minimum = 2L)
    kept <- with_step_reports(verbose, "kelvo_effect: bootstrap replicate",
                              multi_bootstrap(fit, y, reference, replicates))
    colnames(kept) <- labels
    result <- c(result, list(
      std.error = apply(kept, 2L, stats::sd), draws = kept, n_draws = nrow(kept),
      interval = sprintf("percentile interval of a nonparametric bootstrap of the fit, %d replicates",
                         nrow(kept))))
  }
  result$conf.int <- effect_interval(result, level)
  structure(result, class = "kelvo_effect")
}

level_means <- function(y, w, code, K) {
  vapply(seq_len(K), function(k) weighted_mean(y, w, code == k), 1)
}

# Each level's weighted mean minus the reference level's, the reference left out.
level_contrasts <- function(y, w, code, K, reference) {
  means <- level_means(y, w, code, K)
  means[-reference] - means[[reference]]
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
    target <- switch(fit$estimand,
      ATE = colMeans(basis),
      ATT = colMeans(basis[code == reference, , drop = FALSE]),
      ATO = rowMeans(matrix(vapply(seq_len(K), function(k) {
        weighted_column_means(basis, w, code == k)
      }, numeric(ncol(basis))), ncol = K)))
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

# The contrasts of each bootstrap replicate (one row each): rows resampled
# within each group, the whole several-group fit refitted with the fit's
# settings and each two-group fit's number of trees.
multi_bootstrap <- function(fit, y, reference, replicates) {
  settings <- fit$settings
  settings$verbose <- FALSE
  # A fit saved before fits stored their plan has what it takes to rebuild it.
  plan <- if (is.null(fit$plan)) contrast_plan(fit$treat, fit$estimand, fit$focal) else fit$plan
  estimate <- contrasts_estimate(fit$design, plan, settings,
                                 unname(lapply(fit$fits, replicate_settings)), fit$layout, y,
                                 reference)
  bootstrap_replicates(split(seq_along(fit$code), fit$code), replicates,
                       length(fit$levels) - 1L, estimate)
}

# One replicate's contrasts as a function of its rows, holding only what the
# refits need (see replicate_estimate()). The treatment is rebuilt from the
# plan as a factor, so that its levels keep their order.
contrasts_estimate <- function(design, plan, settings, contrast_settings, layout, y, reference) {
  treat <- factor(as.character(plan$levels)[plan$code], levels = as.character(plan$levels))
  focal <- if (!is.null(plan$focal)) as.character(plan$levels)[[plan$focal]]
  function(rows) {
    refit <- suppressWarnings(kelvo_engine(
      design[rows, , drop = FALSE], treat[rows], plan$estimand, focal, settings, layout = layout,
      covs = NULL, units = rows, refit = TRUE, contrast_settings = contrast_settings))
    level_contrasts(y[rows], refit$weights, refit$code, length(plan$levels), reference)
  }
}

# print() of the contrasts of several groups.
print_contrasts <- function(x, digits) {
  cat(sprintf("%s contrasts against %s from a kelvo fit of %d groups, weighted differences in means\n\n",
              x$estimand, format(x$reference), length(x$means)))
  print(cbind(Estimate = x$estimate, `Std. Error` = x$std.error, x$conf.int), digits = digits)
  cat(sprintf("\n%g%% intervals: %s.\n", 100 * x$level, x$interval))
  if (length(x$draws)) {
    cat(sprintf("Sandwich (HC0) standard errors with the weights held fixed: %s.\n",
                paste(format(x$sandwich_se, digits = digits), collapse = ", ")))
  }
  invisible(x)
}
