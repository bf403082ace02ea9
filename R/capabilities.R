# What each kind of fit offers, by method and number of groups: the
# estimands, sampling weights, the effect's options and intervals, the plots,
# summary()'s squares and products and the sensitivity table. Every refusal
# of something a kind does not offer, alone or in combination, is read from
# here, with the reason, by check_capability() and check_conditions().

# Each kind lists what it offers (`offers`) and, for each option it offers
# only in part, what the refusal says (`refusals`: "%s" is the value asked
# for, or a function of it). A kind that is not offered at all offers no
# method. The effect's `augment` is offered by the name of its outcome
# model ("none" for FALSE, "formula" and "function" for a user's model),
# and `at` by whether it is given.
#
# What a kind offers only in some combinations is in `conditions`, by verb
# (the effect, see effect_plan(), and plot()): each refuses the verb's
# request `when` it says so, with its `reason`. `replicates` says when the
# effect reads, and so checks, its bootstrap replicates; a kind without it
# never does.
capability_table <- local({
  estimands <- c("ATT", "ATC", "ATE", "ATG", "ATO")
  measures <- c("difference", "ratio", "odds.ratio")
  # The outcome models of augment_choices (outcome.R), and none.
  models <- c("none", "bart", "bart.groups", "bart.ratio", "spline", "linear", "formula",
              "function")
  two <- list(
    estimand = estimands, s.weights = TRUE, adjust = c(FALSE, TRUE), augment = models,
    balance = c("fit", "outcome"), measure = measures, effect = c("population", "sample"),
    se = c("auto", "bootstrap", "linearisation", "sandwich"), at = FALSE,
    plot = c("balance", "loss", "weights", "tradeoff"), beyond = c(FALSE, TRUE),
    predict = c("weights", "ratio"), sensitivity = TRUE)
  at <- "`at` gives the doses of a continuous treatment's curve; this fit has groups"
  beyond <- "the squares and products are reported for fits of two groups"

  # The effect's combinations that groups refuse.
  condition <- function(when, reason) list(when = when, reason = reason)
  measure_conditions <- list(
    odds_ratio_of_numeric = condition(
      function(o) o$measure == "odds.ratio" && !o$binary,
      "`measure = \"odds.ratio\"` needs a 0/1 outcome (numeric, logical or a two-level factor)"),
    ratio_of_negative = condition(
      function(o) o$measure == "ratio" && o$negative,
      "`measure = \"ratio\"` needs an outcome that is never negative"))
  adjust_and_augment <- condition(
    function(o) o$adjust && o$augmented,
    "use either `adjust` or `augment`, not both: each adjusts for the covariates")
  sample_without_model <- condition(
    function(o) o$effect == "sample" && !o$augmented,
    paste0("`effect = \"sample\"` separates the units' own effects from the noise with ",
           "the outcome model: use it with `augment`"))
  sandwich_of_augmented <- condition(
    function(o) o$se == "sandwich" && o$augmented,
    paste0("`se = \"sandwich\"` is the error of the weighting estimator: use it with ",
           "`augment = FALSE`, or keep the augmented estimate with `se = \"auto\"`, ",
           "\"linearisation\" or \"bootstrap\""))
  # The weighting estimate's linearisation stacks the balance step's
  # equations, which a fit solves only where it reached its targets (see
  # linearisation_se()); the rebalanced weights of `balance = "outcome"`
  # solve others.
  linearisation_of <- function(o) o$se == "linearisation" && !o$augmented
  unsolved <- paste0("`se = \"linearisation\"` needs a fit whose balance step reached its targets ",
                     "(not only came as close as it could), and no `adjust`; use ",
                     "`se = \"sandwich\"` or the bootstrap")
  two_conditions <- c(measure_conditions, list(
    adjust_and_augment = adjust_and_augment, sample_without_model = sample_without_model))

  list(
    "boosting/two" = list(
      offers = c(list(method = "boosting"), two),
      refusals = list(
        at = at,
        plot = "the %s plot needs a fit with method = \"bayes\"",
        predict = "`type = \"%s\"` needs a fit with method = \"bayes\""),
      conditions = list(effect = c(two_conditions, list(
        sandwich_of_augmented = sandwich_of_augmented,
        linearisation_with_adjust = condition(
          function(o) linearisation_of(o) && o$adjust, unsolved),
        linearisation_with_outcome_balance = condition(
          function(o) linearisation_of(o) && o$balance == "outcome",
          paste0("`se = \"linearisation\"` of the weighting estimate is not available with ",
                 "`balance = \"outcome\"`: the rebalanced weights solve other equations than ",
                 "the fit's balance step; use `se = \"sandwich\"` or the bootstrap")),
        linearisation_unsolved = condition(
          function(o) linearisation_of(o) && !o$adjust && o$balance == "fit" && !o$solved(),
          unsolved),
        function_without_weights = condition(
          function(o) {
            o$weighted && is.function(o$augment) &&
              !any(c("weights", "...") %in% names(formals(o$augment)))
          },
          paste0("the fit has `s.weights`: a function given as `augment` must take them as an ",
                 "argument `weights`, function(x, y, newx, weights)"))))),
      # Checked whatever interval the call settles on.
      replicates = function(o) TRUE),
    "bayes/two" = list(
      offers = utils::modifyList(two, list(
        method = "bayes", s.weights = FALSE, balance = "fit", se = "auto", plot = c("balance", "weights", "trace"),
        predict = c("weights", "ratio", "draws"), sensitivity = FALSE)),
      refusals = list(
        at = at,
        s.weights = paste0(
          "`s.weights` cannot be used with method = \"bayes\": the sampler's likelihood ",
          "counts rows, and weighting it would make the posterior's spread depend on the ",
          "weights' arbitrary scale; use method = \"boosting\""),
        balance = paste0("`balance = \"outcome\"` rebalances a boosting fit's weights; ",
                         "use method = \"boosting\""),
        se = paste0("a fit with method = \"bayes\" takes its interval from the posterior ",
                    "draws; `se = \"%s\"` is for boosting fits"),
        plot = "a fit with method = \"bayes\" has no %s plot; see plot(fit, \"trace\")",
        sensitivity = "`fit` must be a boosting fit from kelvo() or kelvo_fit()"),
      conditions = list(effect = two_conditions)),
    "boosting/several" = list(
      offers = utils::modifyList(two, list(
        method = "boosting", estimand = c("ATT", "ATE", "ATO"), s.weights = FALSE,
        adjust = FALSE, augment = setdiff(models, "bart.ratio"), balance = "fit",
        beyond = FALSE, predict = "weights")),
      refusals = list(
        at = at,
        beyond = beyond,
        augment = paste0("`augment = \"bart.ratio\"` needs a fit of two groups (one density ",
                         "ratio); with several groups use \"bart\" or \"bart.groups\""),
        estimand = function(value) {
          sprintf(paste0("with several treatment groups `estimand` must be \"ATE\", \"ATT\" ",
                         "or \"ATO\", not \"%s\"%s"), value,
                  if (value == "ATC") "; use \"ATT\" with the control level as `treated`" else "")
        },
        s.weights = paste0("`s.weights` are not available with several treatment groups: only ",
                           "two-group fits take them"),
        adjust = paste0(
          "`adjust = TRUE` is not available with several treatment groups: its regression ",
          "centres one treated-control contrast at its target's means; the augmented estimate ",
          "(the default, `augment = TRUE`) adjusts for the covariates through its outcome model ",
          "instead"),
        balance = paste0(
          "`balance = \"%s\"` is not available with several treatment groups: it rebalances ",
          "the tree weights of one two-group fit, and several groups' weights come from one fit ",
          "per group (and, for the ATO, the overlap step); use `balance = \"fit\"`"),
        plot = "the %s plot needs a fit with method = \"bayes\"",
        predict = "a fit of several groups predicts weights only (`type = \"weights\"`)"),
      conditions = list(effect = c(measure_conditions, list(
        sample_without_model = sample_without_model,
        sandwich_of_augmented = sandwich_of_augmented,
        linearisation_of_weighting = condition(linearisation_of, paste0(
          "with several treatment groups `se = \"linearisation\"` is the augmented ",
          "estimate's error (the balance step's M-estimation error is built for two ",
          "groups); the weighting estimate has the bootstrap or `se = \"sandwich\"`")))),
        plot = list(tradeoff_of_overlap = condition(
          function(o) o$type == "tradeoff" && identical(o$estimand, "ATO"),
          paste0("an \"ATO\" fit of several groups has no trade-off to draw: its contrasts' ",
                 "fits give only density ratios, and the overlap weights are balanced in a ",
                 "step of their own")))),
      replicates = function(o) o$interval == "bootstrap"),
    "bayes/several" = list(offers = list(method = character()),
      refusals = list(method = paste0(
        "method = \"bayes\" is not available with several treatment groups: each group's fit ",
        "would have a posterior of its own, with no joint one for the effects; use ",
        "method = \"boosting\""))),
    "boosting/continuous" = list(
      offers = list(method = "boosting", estimand = "ATE", treated = FALSE, s.weights = FALSE,
                    adjust = FALSE, augment = setdiff(models, c("bart.groups", "bart.ratio")),
                    balance = "fit", measure = "difference", effect = "population", se = "auto",
                    at = c(FALSE, TRUE), plot = c("balance", "loss", "weights"),
                    beyond = FALSE, predict = "weights", sensitivity = FALSE),
      refusals = list(
        estimand = function(value) {
          why <- if (value %in% c("ATT", "ATC")) {
            "a dose has no focal group to take as the target"
          } else {
            "its population is defined by two groups' densities, which a dose does not have"
          }
          sprintf(paste0("a continuous treatment's weights target the whole sample (estimand ",
                         "\"ATE\"), so leave `estimand` out; \"%s\" is refused: %s"), value, why)
        },
        treated = paste0("`treated` names a treated value, which a continuous treatment does ",
                         "not have; leave it out"),
        s.weights = "`s.weights` are not available with a continuous treatment yet",
        plot = "a fit of a continuous treatment has no %s plot",
        beyond = beyond,
        augment = paste0("`augment = \"%s\"` is not available with a continuous treatment: its ",
                         "trees are fitted for two groups (within each, or on their density ",
                         "ratio); use \"bart\", \"spline\", \"linear\", a formula or a function"),
        predict = "a fit of a continuous treatment predicts weights only (`type = \"weights\"`)",
        adjust = paste0("`adjust = TRUE` is not available with a continuous treatment: the ",
                        "curve adjusts for the covariates through its outcome model ",
                        "(`augment`, the default)"),
        balance = paste0("`balance = \"%s\"` is not available with a continuous treatment: ",
                         "it rebalances two groups' tree weights; use `balance = \"fit\"`"),
        measure = paste0("`measure = \"%s\"` is not available with a continuous treatment: ",
                         "its effect is a curve of average outcomes, one per dose; compare ",
                         "two doses' values from coef() as you need"),
        effect = paste0("`effect = \"%s\"` is not available with a continuous treatment: its ",
                        "curve is for the population the rows were drawn from"),
        se = paste0("a continuous treatment's curve takes its standard errors from each ",
                    "row's influence; `se = \"%s\"` is for two or more groups"),
        sensitivity = paste0("the sensitivity table compares two groups' effects; a ",
                             "continuous treatment's fit has a curve instead"))),
    "bayes/continuous" = list(offers = list(method = character()),
      refusals = list(method = paste0(
        "method = \"bayes\" is not available with a continuous treatment: the stacked pairs ",
        "its weights are fitted on are drawn at random, so the sampler's posterior would not ",
        "be one of the weights; use method = \"boosting\"")))
  )
})

# The kind of a fit: its method and whether it has two groups, several or
# a continuous treatment.
fit_kind <- function(method, n_groups, continuous = FALSE) {
  shape <- if (continuous) "continuous" else if (n_groups > 2L) "several" else "two"
  sprintf("%s/%s", method, shape)
}

fit_kind_of <- function(fit) {
  fit_kind(fit$method, length(fit$levels), is_continuous_fit(fit))
}

# The fields every verb reads, checked once at its start, so that a damaged
# fit is refused in plain words rather than failing somewhere inside.
check_fit_fields <- function(fit) {
  n <- length(fit$weights)
  sound <- c(
    weights = is.numeric(fit$weights) && is.null(dim(fit$weights)) && n > 0L,
    design = is.matrix(fit$design) && is.numeric(fit$design) && nrow(fit$design) == n,
    ess = is.numeric(fit$ess),
    basis_terms = is.null(fit$basis_terms) || is.list(fit$basis_terms),
    group = is.null(fit$group) || (is.numeric(fit$group) && length(fit$group) == n))
  if (!all(sound)) {
    stop(sprintf("the fit's `%s` is damaged; refit it with kelvo() or kelvo_fit()",
                 names(sound)[!sound][[1L]]), call. = FALSE)
  }
  invisible(fit)
}

# The kind's entry in the table. A damaged fit's method or treatment gives
# no kind at all.
check_kind <- function(kind) {
  if (!is.character(kind) || length(kind) != 1L || !kind %in% names(capability_table)) {
    stop("the fit's method or treatment is damaged; refit it with kelvo() or kelvo_fit()",
         call. = FALSE)
  }
  capability_table[[kind]]
}

# Stops with the reason of the first of the kind's conditions for `verb`
# that refuses `request`.
check_conditions <- function(kind, verb, request) {
  for (condition in capability_table[[kind]]$conditions[[verb]]) {
    if (isTRUE(condition$when(request))) {
      stop(refusal_text(condition$reason, request), call. = FALSE)
    }
  }
  invisible(request)
}

# Stops with the kind's reason unless it offers `value` for `option`. An
# option a kind does not list is offered in full.
check_capability <- function(kind, option, value) {
  entry <- check_kind(kind)
  if (option %in% names(entry$offers) && !(value %in% entry$offers[[option]])) {
    refusal <- entry$refusals[[option]]
    # Only a damaged fit asks for what no kind offers (a numeric estimand).
    if (is.null(refusal)) refusal <- sprintf("`%s = %s` is not available", option, describe(value))
    stop(refusal_text(refusal, value), call. = FALSE)
  }
  invisible(value)
}

# A refusal's words for `value`: a function of it, or a text that may name
# it where it says "%s".
refusal_text <- function(refusal, value) {
  if (is.function(refusal)) return(refusal(value))
  if (grepl("%s", refusal, fixed = TRUE)) sprintf(refusal, format(value)) else refusal
}
