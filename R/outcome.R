# Outcome models for the augmented estimator of kelvo_effect(). A model is
# fitted within each treatment group and predicts both potential outcomes of
# every row; the predictions are cross-fitted (each row's come from models
# that never saw it), so that the residuals the weights average are honest.

# The outcome models `augment` can name; TRUE picks the first. Trees were
# chosen by bench/augment.R (on nonlinear and interacted outcomes they cut
# the RMSE by up to 2.7 times where the spline and linear models barely
# help), and one model of both groups over one per group by bench/effects.R.
augment_choices <- c("bart", "bart.groups", "bart.ratio", "spline", "linear")

# `augment` checked and resolved to a learner, or NULL for no augmentation. A
# learner is function(train, y, test, weights = NULL): fitted on rows
# `train` of the fit with outcomes `y` (and the rows' sampling weights, when
# the fit has them), it returns predictions for rows `test`. For a 0/1
# outcome (`binary`) the models predict probabilities: the trees average
# their probit draws after pnorm(), the spline and linear models and a
# formula are logistic regressions.
outcome_learner <- function(augment, fit, binary = FALSE, draws = bart_draws) {
  if (is.null(augment) || isFALSE(augment)) return(NULL)
  if (isTRUE(augment)) augment <- augment_choices[[1L]]
  if (is.function(augment)) {
    return(function_learner(augment, with_missing_marked(fit$covs, fit$layout$missing)))
  }
  if (inherits(augment, "formula")) {
    return(formula_learner(augment, outcome_frame(fit), binary))
  }
  augment <- match_choice(augment, "augment", augment_choices)
  switch(augment,
    spline = spline_learner(fit$design, binary),
    linear = linear_learner(fit$design, binary),
    bart = pooled_bart_learner(fit$design, fit$group, binary, draws),
    bart.ratio = pooled_bart_learner(cbind(fit$design, .log_ratio = log_density_ratio(fit)),
                                     fit$group, binary, draws),
    bart.groups = bart_learner(fit$design, binary, draws))
}

# Each row's fitted log density ratio of the groups, a function of its
# covariates alone: the outcome model may use it as a covariate, since where
# treatment follows the outcome's own drivers it sums up what the trees
# found about them.
log_density_ratio <- function(fit) {
  multiplier <- if (identical(fit$method, "bayes")) fit_draw_multipliers(fit) else fit$multiplier
  if (is.null(multiplier)) {
    stop("`augment = \"bart.ratio\"` needs a fit of two groups with its tree multipliers",
         call. = FALSE)
  }
  log(density_ratio(fit, multiplier))
}

# A learner's models have their own error, which a bootstrap that keeps
# each row's cross-fitted predictions leaves out. Where the learner can tell
# it (the trees, from their posterior), it is the variance of the estimate's
# linear part in the predictions, sum_i contrast[i, ] . (m0, m1)(x_i): the
# model fitted once on every row, its posterior variance there, scaled up
# as the cross-fitted models see (K - 1) / K of the rows. NULL otherwise.
# The contrast of predictions in the estimate on the measure's scale is
# each group's target share minus its weighted share (`gradient` from
# measure_gradient()); it vanishes where the weights balance the models.
outcome_model_variance <- function(learner, fit, y, gradient, folds) {
  variance_of <- attr(learner, "functional_variance")
  if (is.null(variance_of)) return(NULL)
  s <- fit$s.weights
  w <- effective_weights(fit$weights, s)
  target <- target_weights(fit$estimand, fit$group, w, s)
  contrast <- vapply(0:1, function(g) {
    in_group <- ifelse(fit$group == g, w, 0)
    gradient[[g + 1L]] * (target / sum(target) - in_group / sum(in_group))
  }, numeric(length(y)))
  variance_of(y, fit$group, contrast, s) * folds / (folds - 1)
}

# Cross-fitted predictions of both potential outcomes (rows x c(control,
# treated)): for each fold, the groups' models fitted on the other folds
# predict its rows. Only the groups the estimand needs are modelled; the
# ATT's treated model cancels (its residuals and its predictions are
# averaged over the same rows with the same weights), so its column is 0,
# and likewise the ATC's control model. With sampling weights `s` the
# models are fitted with them, on the rows of positive weight. Each model
# (fold x group) is a task of seeded_lapply(), so models fit side by side
# on a parallel plan and the predictions do not depend on the plan.
crossfit_predictions <- function(learner, y, group, folds, estimand, s = NULL) {
  if (isTRUE(attr(learner, "pooled"))) return(crossfit_pooled(learner, y, folds, s))
  modelled <- reweighted_groups(estimand)
  crossfit_within_groups(learner, y, group, folds, modelled,
                         stats::setNames(0:1, c("control", "treated")), s)
}

# The models fitted within groups: one per fold and group of `modelled`,
# each group's predictions in the column of its value among `values` (named
# as the columns are); a group not modelled keeps 0.
crossfit_within_groups <- function(learner, y, group, folds, modelled, values, s = NULL) {
  models <- expand.grid(group = modelled, fold = sort(unique(folds)))
  predicted <- seeded_lapply(nrow(models), fold_model_predictions, models = models,
                             learner = learner, y = y, group = group, folds = folds, s = s,
                             chunk_size = NULL)
  predictions <- matrix(0, length(y), length(values), dimnames = list(NULL, names(values)))
  for (i in seq_len(nrow(models))) {
    predictions[folds == models$fold[i], match(models$group[i], values)] <- predicted[[i]]
  }
  predictions
}

# Task `i` of crossfit_predictions(): the rows of fold models$fold[i]
# predicted by the model of group models$group[i] fitted on the other
# folds. It runs where the future does, so it gets only what it reads; the
# learner brings the design along in its environment.
fold_model_predictions <- function(i, models, learner, y, group, folds, s) {
  k <- models$fold[i]
  g <- models$group[i]
  test <- which(folds == k)
  if (is.null(s)) {
    train <- which(folds != k & group == g)
    predicted <- learner(train, y[train], test)
  } else {
    train <- which(folds != k & group == g & s > 0)
    predicted <- learner(train, y[train], test, weights = s[train])
  }
  if (!is.numeric(predicted) || length(predicted) != length(test) ||
      any(!is.finite(predicted))) {
    stop(sprintf(paste0("the outcome model must return one finite prediction per new row ",
                        "(%d); it returned %d values, or some were not finite"),
                 length(test), length(predicted)), call. = FALSE)
  }
  as.double(predicted)
}

# The same for a model of both groups at once, with the treatment among its
# covariates: for each fold, one model fitted on the other folds predicts
# its rows under control and under treatment (under every level, for
# several groups: one column each, as the learner names them). One task per
# fold.
crossfit_pooled <- function(learner, y, folds, s = NULL) {
  fold_ids <- sort(unique(folds))
  predicted <- seeded_lapply(length(fold_ids), pooled_fold_predictions, fold_ids = fold_ids,
                             learner = learner, y = y, folds = folds, s = s,
                             chunk_size = NULL)
  predictions <- matrix(0, length(y), ncol(predicted[[1L]]),
                        dimnames = list(NULL, colnames(predicted[[1L]])))
  for (i in seq_along(fold_ids)) predictions[folds == fold_ids[i], ] <- predicted[[i]]
  predictions
}

# Task `i` of crossfit_pooled(): fold fold_ids[i]'s rows predicted under
# control and under treatment by one model fitted on the other folds.
pooled_fold_predictions <- function(i, fold_ids, learner, y, folds, s) {
  test <- which(folds == fold_ids[i])
  train <- which(folds != fold_ids[i] & (if (is.null(s)) TRUE else s > 0))
  predicted <- learner(train, y[train], test, weights = if (!is.null(s)) s[train])
  if (!all(is.finite(predicted))) {
    stop("the outcome model returned predictions that are not finite", call. = FALSE)
  }
  predicted
}

# The folds of the fit's tree count when it was cross-validated (so the
# outcome model is cross-fitted on the same split), else `folds` drawn now.
# On a large fit two folds, drawn now: each model then trains on half the
# rows, which are many, and the outcome models cost half of what five folds
# cost (bench/effect-time.R), with the same estimates in bench/effects.R.
outcome_folds <- function(fit, folds = 5L) {
  taken <- fit_outcome_folds(fit)
  if (!is.null(taken)) return(taken)
  draw_folds(fit$group, if (length(fit$group) > large_outcome_rows) 2L else folds)
}

# The fit's own folds where the outcome models take them over; NULL where
# they draw theirs.
fit_outcome_folds <- function(fit) if (length(fit$group) <= large_outcome_rows) fit$folds

# Above this many rows the outcome models are cross-fitted on two folds.
large_outcome_rows <- 20000L

# Cross-fitted predictions that the effects of one fit's versions share
# (kelvo_sensitivity()). The outcome models never look at the weights, so
# two effects whose models see the same inputs (crossfit_inputs(), the
# outcome and the options) from the same random state make the same
# predictions: the store fits them the first time and hands them back
# after, restoring the random state that fitting them left, so that what
# follows (a bootstrap) draws as it would have. It counts its fits and the
# seconds they took, which kelvo_sensitivity()'s time left reads.
crossfit_store <- function() {
  kept <- list()
  seconds <- 0
  predictions <- function(inputs, verbose, predict) {
    state <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    # Without a random state yet, the models seed themselves from the clock.
    if (is.null(state)) return(predict())
    inputs <- list(inputs = inputs, state = state)
    for (entry in kept) {
      if (identical(entry$inputs, inputs)) {
        report_stage(verbose, "kelvo_effect: outcome models as fitted for an earlier version")
        assign(".Random.seed", entry$after, envir = globalenv())
        return(entry$predictions)
      }
    }
    started <- proc.time()[["elapsed"]]
    predicted <- predict()
    seconds <<- seconds + proc.time()[["elapsed"]] - started
    kept[[length(kept) + 1L]] <<- list(inputs = inputs, predictions = predicted,
                                       after = get(".Random.seed", envir = globalenv()))
    predicted
  }
  list(predictions = predictions, fits = function() length(kept), seconds = function() seconds)
}

# The cross-fitted predictions `predict()` makes, or a store's copy of them
# (`store` NULL: none).
shared_predictions <- function(store, inputs, verbose, predict) {
  if (is.null(store)) return(predict())
  store$predictions(inputs, verbose, predict)
}

# What a fit's cross-fitted predictions hang on besides the outcome and the
# effect's options: the covariates its models read (a function's or a
# formula's data frame, else the design), the treatment, the sampling
# weights, the fit's own folds where the models take them over and, for the
# trees given the density ratio (`augment = "bart.ratio"`, two groups), that
# ratio, which the weights make.
crossfit_inputs <- function(fit, augment) {
  two <- !several_levels(fit)
  covariates <- if (is.function(augment)) with_missing_marked(fit$covs, fit$layout$missing) else
    if (inherits(augment, "formula")) outcome_frame(fit) else fit$design
  list(covariates = covariates, group = fit$group, code = fit$code, levels = fit$levels,
       s = fit$s.weights, folds = if (two) fit_outcome_folds(fit),
       ratio = if (two && identical(augment, "bart.ratio")) log_density_ratio(fit))
}

# The folds of the outcome models that draw their own (several groups, a
# dose): two on a large sample, else five.
outcome_fold_count <- function(n) if (n > large_outcome_rows) 2L else 5L

# How each row counts in the estimand's target population: the treated
# (ATT), the controls (ATC), every row (ATE), times the resampling weights
# `base`; the overlap and geometric-mean populations have no sample of their
# own, so both weighted groups stand for them, each with half the mass.
target_weights <- function(estimand, group, w, base = NULL) {
  if (is.null(base)) base <- rep(1, length(group))
  rows <- target_rows(estimand, group)
  if (!is.null(rows)) return(base * rows)
  treated <- group == 1L
  ifelse(treated, w / sum(w[treated]), w / sum(w[!treated])) / 2
}

# The default flexible model: least squares on a natural-spline basis of
# each non-binary design column (an additive model), binary columns as they
# are. The knots are learned on the training rows; beyond them the splines
# go on linearly. Fewer degrees of freedom per column when the training rows
# are few, so that there are about ten rows per coefficient.
spline_learner <- function(design, binary = FALSE) {
  predict_with <- if (binary) logistic_predict else least_squares_predict
  function(train, y, test, weights = NULL) {
    df <- max(1L, min(4L, floor(length(train) / (10 * ncol(design)))))
    basis <- spline_basis(design[train, , drop = FALSE], df)
    predict_with(basis$matrix, y, basis$expand(design[test, , drop = FALSE]), weights)
  }
}

# The natural-spline basis learned on `x` and the function that builds the
# same basis for new rows.
spline_basis <- function(x, df) {
  splined <- vapply(seq_len(ncol(x)), function(j) df > 1L && length(unique(x[, j])) > df + 2L,
                    logical(1))
  knots <- lapply(which(splined), function(j) {
    attributes(splines::ns(x[, j], df = df))[c("knots", "Boundary.knots")]
  })
  expand <- function(rows) {
    columns <- lapply(seq_len(ncol(rows)), function(j) {
      k <- match(j, which(splined))
      if (is.na(k)) return(rows[, j])
      unclass(splines::ns(rows[, j], knots = knots[[k]]$knots,
                          Boundary.knots = knots[[k]]$Boundary.knots))
    })
    do.call(cbind, columns)
  }
  list(matrix = expand(x), expand = expand)
}

# Ordinary (with `weights`, weighted) least squares of `y` on `x` with an
# intercept, predicting at `newx`; a coefficient the training rows cannot
# identify counts as 0.
least_squares_predict <- function(x, y, newx, weights = NULL) {
  coefficients <- if (is.null(weights)) stats::lm.fit(cbind(1, x), y)$coefficients else
    stats::lm.wfit(cbind(1, x), y, weights)$coefficients
  coefficients[is.na(coefficients)] <- 0
  drop(cbind(1, newx) %*% coefficients)
}

linear_learner <- function(design, binary = FALSE) {
  predict_with <- if (binary) logistic_predict else least_squares_predict
  function(train, y, test, weights = NULL) {
    predict_with(design[train, , drop = FALSE], y, design[test, , drop = FALSE], weights)
  }
}

# Logistic regression of a 0/1 `y` on `x` with an intercept (with `weights`,
# their quasi-likelihood), predicting probabilities at `newx`. Where the
# training rows separate the outcome the coefficients run off and the
# probabilities sit at 0 or 1: the augmented estimate still holds, since
# the residuals carry the correction, so the fit's own warnings about it are
# left out; a coefficient the rows cannot identify counts as 0.
logistic_predict <- function(x, y, newx, weights = NULL) {
  if (is.null(weights)) weights <- rep(1, length(y))
  model <- suppressWarnings(stats::glm.fit(cbind(1, x), y, weights = weights,
                                           family = stats::quasibinomial()))
  coefficients <- model$coefficients
  coefficients[is.na(coefficients)] <- 0
  stats::plogis(drop(cbind(1, newx) %*% coefficients))
}

# The default model: Bayesian additive regression trees, their posterior
# mean prediction (250 draws after 100 are enough for a mean). Weights enter
# as dbarts takes them, as precisions: a row of weight 2 has half the noise
# variance.
bart_learner <- function(design, binary = FALSE, draws = bart_draws) {
  learner <- function(train, y, test, weights = NULL) {
    bart_means(design[train, , drop = FALSE], y, design[test, , drop = FALSE], weights, binary,
               draws)
  }
  # The groups' models see disjoint rows, so their variances add up.
  structure(learner, functional_variance = function(y, group, contrast, weights = NULL) {
    sum(vapply(0:1, function(g) {
      if (all(abs(contrast[, g + 1L]) < 1e-12)) return(0)
      train <- which(group == g & (if (is.null(weights)) TRUE else weights > 0))
      fitted <- bart_draws_at(design[train, , drop = FALSE], y[train], design, weights[train],
                              binary, functional_draws)
      stats::var(drop(fitted %*% contrast[, g + 1L]))
    }, 1))
  })
}

# Posterior draws of each BART model, after 100 burn-in: 250 are enough for a
# mean; with several fold splits they are shared out among the splits, whose
# predictions are averaged.
bart_draws <- 250L

# The posterior mean prediction of BART fitted on (x, y) at `newx`. The
# sampler's seed comes from R's generator, so set.seed() reproduces it. For a
# 0/1 outcome dbarts fits a probit model whose draws are on the probit
# scale: each goes through pnorm() before the mean, so that the prediction
# is a probability.
bart_means <- function(x, y, newx, weights = NULL, binary = FALSE, draws = bart_draws) {
  colMeans(bart_draws_at(x, y, newx, weights, binary, draws))
}

# The posterior draws (draws x rows of `newx`) of that model's predictions,
# probabilities for a 0/1 outcome.
bart_draws_at <- function(x, y, newx, weights = NULL, binary = FALSE, draws = bart_draws) {
  model <- without_test_weight_warning(dbarts::bart(
    x, y, newx, weights = weights, ndpost = draws, nskip = 100L, verbose = FALSE,
    keeptrees = FALSE, nthread = 1L, seed = sample.int(.Machine$integer.max, 1L)))
  if (binary) stats::pnorm(model$yhat.test) else model$yhat.test
}

# Posterior draws for the variance of a functional of the predictions (a
# variance needs fewer draws than the cross-fitted means get in all).
functional_draws <- 100L

# dbarts warns, at every fit with weights, that the rows to predict carry
# none; they need none, since only the mean of the fitted surface is used.
without_test_weight_warning <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("'weights' are ignored for test data", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}

# The default model: Bayesian additive regression trees of the outcome on the
# design and the treatment, fitted on both groups at once, predicting each
# row under control and under treatment (a matrix with those two columns).
# One model lets the groups share the outcome's shape, which matters where
# one group is thin: on the nonlinear design (n = 1000, 8 data sets) the
# augmented RMSE was 0.08 against 0.15 with one model per group (ATE) and
# 0.12 against 0.40 (ATT), and no worse elsewhere (see bench/README.md).
pooled_bart_learner <- function(design, group, binary = FALSE, draws = bart_draws) {
  learner <- function(train, y, test, weights = NULL) {
    x <- cbind(design[train, , drop = FALSE], .treated = group[train])
    new <- design[test, , drop = FALSE]
    newx <- rbind(cbind(new, .treated = 0), cbind(new, .treated = 1))
    predicted <- bart_means(x, y, newx, weights, binary, draws)
    cbind(control = predicted[seq_along(test)], treated = predicted[length(test) + seq_along(test)])
  }
  structure(learner, pooled = TRUE,
            functional_variance = function(y, group, contrast, weights = NULL) {
    train <- if (is.null(weights)) seq_along(y) else which(weights > 0)
    x <- cbind(design[train, , drop = FALSE], .treated = group[train])
    newx <- rbind(cbind(design, .treated = 0), cbind(design, .treated = 1))
    fitted <- bart_draws_at(x, y[train], newx, weights[train], binary, functional_draws)
    stats::var(drop(fitted %*% as.vector(contrast)))
  })
}

# The default model for several groups: one BART model of every group, each
# level a 0/1 column (trees split on a level as on any covariate), that
# predicts each row under every level (one column per level).
pooled_level_learner <- function(design, code, levels, binary = FALSE, draws = bart_draws) {
  K <- length(levels)
  with_level <- function(x, at) {
    cbind(x, matrix(as.double(outer(at, seq_len(K), `==`)), length(at),
                    dimnames = list(NULL, paste0(".level_", seq_len(K)))))
  }
  under_every_level <- function(x) {
    do.call(rbind, lapply(seq_len(K), function(k) with_level(x, rep(k, nrow(x)))))
  }
  learner <- function(train, y, test, weights = NULL) {
    x <- with_level(design[train, , drop = FALSE], code[train])
    predicted <- bart_means(x, y, under_every_level(design[test, , drop = FALSE]), weights,
                            binary, draws)
    matrix(predicted, length(test), K, dimnames = list(NULL, as.character(levels)))
  }
  # One fit on every row; the posterior variance of each contrast's linear
  # part in the predictions (a rows x levels matrix of coefficients each).
  structure(learner, pooled = TRUE, level_variances = function(y, contrasts) {
    fitted <- bart_draws_at(with_level(design, code), y, under_every_level(design), NULL,
                            binary, functional_draws)
    vapply(contrasts, function(contrast) stats::var(drop(fitted %*% as.vector(contrast))), 1)
  })
}

# A user's formula: `lm()` of the outcome on its right-hand side, within the
# fit's data; for a 0/1 outcome a logistic `glm()` (quasi-binomial, so that
# sampling weights give no warning), predicting probabilities.
formula_learner <- function(formula, data, binary = FALSE) {
  right <- formula[[length(formula)]]
  model_formula <- stats::as.formula(call("~", quote(.kelvo_outcome), right),
                                     env = environment(formula))
  function(train, y, test, weights = NULL) {
    training <- data[train, , drop = FALSE]
    training$.kelvo_outcome <- y
    # lm() looks its weights up among the data and the formula's variables;
    # handed over as values, they need no name there.
    if (binary) {
      model <- suppressWarnings(do.call(stats::glm, list(
        model_formula, family = stats::quasibinomial(), data = training, weights = weights)))
      return(stats::predict(model, newdata = data[test, , drop = FALSE], type = "response"))
    }
    model <- if (is.null(weights)) stats::lm(model_formula, data = training) else
      do.call(stats::lm, list(model_formula, data = training, weights = weights))
    stats::predict(model, newdata = data[test, , drop = FALSE])
  }
}

# A user's function(x, y, newx): x and newx are the covariates' rows as a
# data frame (missing values filled, with their indicators, as the fit did);
# it returns one prediction per row of newx. A fit with sampling weights
# hands them over as `weights`, which the function must then take (the
# capability table refuses one that does not).
function_learner <- function(fun, covs) {
  function(train, y, test, weights = NULL) {
    if (is.null(weights)) return(fun(covs[train, , drop = FALSE], y, covs[test, , drop = FALSE]))
    fun(covs[train, , drop = FALSE], y, covs[test, , drop = FALSE], weights = weights)
  }
}

# The data a formula model reads: the data given to kelvo() (its rows the
# fit used), else the covariates of kelvo_fit().
outcome_frame <- function(fit) {
  with_missing_marked(if (!is.null(fit$data)) fit$data else fit$covs, fit$layout$missing)
}

# Where the fit marked missing covariate values, the models see them as the
# trees did: filled as the fit filled them, with their indicator columns.
with_missing_marked <- function(data, plan) {
  if (is.null(plan)) return(data)
  indicators <- missing_indicators(plan, data)
  data <- fill_missing(plan, data)
  data[colnames(indicators)] <- as.data.frame(indicators)
  data
}

# `augment` resolved to a learner for several groups: the trees of every
# group in one model by default, the other learners fitted within each
# level as for two groups; NULL for none. The capability table has refused
# "bart.ratio", whose density ratio is one of two groups.
level_outcome_learner <- function(augment, fit, binary, draws) {
  if (is.null(augment) || isFALSE(augment)) return(NULL)
  if (isTRUE(augment)) augment <- augment_choices[[1L]]
  if (is.character(augment)) augment <- match_choice(augment, "augment", augment_choices)
  if (identical(augment, "bart")) {
    return(pooled_level_learner(fit$design, fit$code, fit$levels, binary, draws))
  }
  outcome_learner(augment, fit, binary, draws)
}

# Cross-fitted predictions of every level's potential outcome (rows x
# levels), averaged over `splits` fold splits, the folds drawn within each
# level. Under the ATT the focal level's model cancels (its residuals and
# predictions are averaged over its own rows alike), so it is left at 0
# unless `every_level` (the sample effect needs each row's own effects).
level_predictions <- function(fit, learner, y, splits, every_level = FALSE, verbose = FALSE) {
  code <- fit$code
  folds <- outcome_fold_count(length(code))
  modelled <- seq_along(fit$levels)
  if (!every_level && fit$estimand == "ATT") modelled <- setdiff(modelled, focal_level(fit))
  values <- stats::setNames(seq_along(fit$levels), as.character(fit$levels))
  predictions <- average_over_splits(splits, verbose, function(split) {
    assigned <- draw_level_folds(code, folds)
    if (isTRUE(attr(learner, "pooled"))) return(crossfit_pooled(learner, y, assigned))
    crossfit_within_groups(learner, y, code, assigned, modelled, values)
  })
  structure(predictions, folds = folds)
}

# The predictions of `predict_split(split)` averaged over `splits` fold
# splits. The augmented estimate is linear in the predictions, so this is
# the mean of the splits' estimates, with less of the spread that one split
# gives it. Every model of every split is a step of one stage, so that the
# time left counts the splits still to come.
average_over_splits <- function(splits, verbose, predict_split) {
  report <- NULL
  make <- stage_reporter(verbose, "kelvo_effect: outcome model")
  reporter <- function(steps) {
    if (is.null(report)) report <<- make(steps * splits)
    report
  }
  total <- 0
  for (split in seq_len(splits)) {
    total <- total + with_step_reports(verbose, NULL, predict_split(split), reporter = reporter)
  }
  total / splits
}

# Folds of about equal size within each level, so that every level's model
# trains on every fold but one.
draw_level_folds <- function(code, K) {
  folds <- integer(length(code))
  for (k in sort(unique(code))) {
    rows <- which(code == k)
    if (length(rows) < K) {
      stop(sprintf("a treatment group has %s, fewer than the %d folds the outcome model needs",
                   count_of(length(rows), "row"), K), call. = FALSE)
    }
    folds[rows] <- sample(rep_len(seq_len(K), length(rows)))
  }
  folds
}
