# The effect's plan: kelvo_effect()'s options, once their values are
# checked, settled against what the fit's kind offers before any outcome
# model is fitted, any weights rebalanced or any replicate drawn. Every
# refusal of an option, alone or with the others, the outcome or the fit,
# reads its reason from the capability table (capabilities.R); the drivers
# (two groups in kelvo_effect(), multi_effect(), dose_response()) carry the
# plan out and refuse none of it.

# The plan, a plain list: the fit's `kind` and `shape` ("two", "several" or
# "continuous"); `augment` as given (the learner is built from it), `model`
# its outcome model's name ("none" for FALSE) and `augmented`; `adjust`,
# `balance`, `measure`, `effect`, `splits` and `level`; `se` as asked and
# `interval` as settled: the boosting fits' "bootstrap", "linearisation" or
# "sandwich" (see interval_method()), NULL where the weights that
# `balance = "outcome"` rebalances settle it, "posterior" for a Bayesian
# fit and "influence" for a dose; `replicates`, checked where the kind reads
# them; `at`, a dose's doses; `binary`, whether the outcome is 0/1.
effect_plan <- function(fit, y, adjust, augment, balance, se, measure, effect, splits,
                        replicates, level, at) {
  kind <- fit_kind_of(fit)
  entry <- check_kind(kind)
  model <- augment_model(augment, entry)
  options <- list(adjust = adjust, augment = model, balance = balance, se = se,
                  measure = measure, effect = effect, at = !is.null(at))
  for (option in names(options)) check_capability(kind, option, options[[option]])
  shape <- sub("^.*/", "", kind)
  augmented <- model != "none"
  boosting <- identical(fit$method, "boosting")
  thin <- if (boosting) switch(shape, two = thin_weights(fit), several = level_thin_weights(fit))
  interval <- if (shape == "continuous") "influence" else if (!boosting) "posterior" else
    if (balance == "fit") interval_choice(se, augmented, thin)
  request <- list(
    adjust = adjust, augment = augment, model = model, augmented = augmented, balance = balance,
    se = se, measure = measure, effect = effect, interval = interval,
    binary = is_binary_outcome(y), negative = any(y < 0), weighted = !is.null(fit$s.weights),
    # Whether the fit's balance step solved its equations, which only the
    # weighting estimate's linearisation asks (it costs a pass over them).
    solved = function() {
      !is.null(linearisation_se(fit, y, balance_basis(fit$basis_terms, fit$design)))
    })
  check_conditions(kind, "effect", request)
  if (!is.null(entry$replicates) && entry$replicates(request)) {
    replicates <- check_count(replicates, "replicates", minimum = 2L)
  }
  if (shape == "continuous") at <- check_dose_points(at, fit_dose(fit))
  if (!is.null(interval)) warn_thin_linearisation(se, augmented, thin)
  list(kind = kind, shape = shape, augment = augment, model = model, augmented = augmented,
       adjust = adjust, balance = balance, measure = measure, effect = effect, se = se,
       interval = interval, replicates = replicates, splits = splits, level = level, at = at,
       binary = request$binary)
}

# The name of `augment`'s outcome model as the capability table offers it:
# "none" for FALSE (or NULL), the default's for TRUE, one of
# augment_choices, or "formula" or "function" for a user's model. Anything
# else is refused with the names the kind's `entry` offers.
augment_model <- function(augment, entry) {
  if (is.null(augment) || isFALSE(augment)) return("none")
  if (isTRUE(augment)) return(augment_choices[[1L]])
  if (is.function(augment)) return("function")
  if (inherits(augment, "formula")) return("formula")
  if (is.character(augment) && length(augment) == 1L && augment %in% augment_choices) {
    return(augment)
  }
  match_choice(augment, "augment", intersect(augment_choices, entry$offers$augment))
}
