# What each kind of fit offers, by method and number of groups: the
# estimands, sampling weights, the effect's options and intervals, the plots
# and the sensitivity table. Every refusal of something a kind does not
# offer is read from here, with the reason, by check_capability().

# Each kind lists what it offers (`offers`) and, for each option it offers
# only in part, what the refusal says (`refusals`: "%s" is the value asked
# for, or a function of it). A kind that is not offered at all offers no
# method.
capability_table <- local({
  estimands <- c("ATT", "ATC", "ATE", "ATG", "ATO")
  measures <- c("difference", "ratio", "odds.ratio")
  two <- list(
    estimand = estimands, s.weights = TRUE, adjust = c(FALSE, TRUE), augment = c(FALSE, TRUE),
    balance = c("fit", "outcome"), measure = measures, effect = c("population", "sample"),
    se = c("auto", "bootstrap", "linearisation", "sandwich"),
    plot = c("balance", "loss", "weights", "tradeoff"), predict = c("weights", "ratio"),
    sensitivity = TRUE)
  list(
    "boosting/two" = list(offers = c(list(method = "boosting"), two), refusals = list(
      plot = "the %s plot needs a fit with method = \"bayes\"",
      predict = "`type = \"%s\"` needs a fit with method = \"bayes\"")),
    "bayes/two" = list(
      offers = utils::modifyList(two, list(
        method = "bayes", s.weights = FALSE, balance = "fit", se = "auto", plot = c("balance", "weights", "trace"),
        predict = c("weights", "ratio", "draws"), sensitivity = FALSE)),
      refusals = list(
        s.weights = paste0(
          "`s.weights` cannot be used with method = \"bayes\": the sampler's likelihood ",
          "counts rows, and weighting it would make the posterior's spread depend on the ",
          "weights' arbitrary scale; use method = \"boosting\""),
        balance = paste0("`balance = \"outcome\"` rebalances a boosting fit's weights; ",
                         "use method = \"boosting\""),
        se = paste0("a fit with method = \"bayes\" takes its interval from the posterior ",
                    "draws; `se = \"%s\"` is for boosting fits"),
        plot = "a fit with method = \"bayes\" has no %s plot; see plot(fit, \"trace\")",
        sensitivity = "`fit` must be a boosting fit from kelvo() or kelvo_fit()")),
    "boosting/several" = list(
      offers = utils::modifyList(two, list(
        method = "boosting", estimand = c("ATT", "ATE", "ATO"), s.weights = FALSE,
        adjust = FALSE, balance = "fit", predict = "weights")),
      refusals = list(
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
        predict = "a fit of several groups predicts weights only (`type = \"weights\"`)")),
    "bayes/several" = list(offers = list(method = character()),
      refusals = list(method = paste0(
        "method = \"bayes\" is not available with several treatment groups: each group's fit ",
        "would have a posterior of its own, with no joint one for the effects; use ",
        "method = \"boosting\""))),
    "boosting/continuous" = list(
      offers = list(method = "boosting", estimand = "ATE", treated = FALSE, s.weights = FALSE,
                    adjust = FALSE, augment = c(FALSE, TRUE), balance = "fit",
                    measure = "difference", effect = "population", se = "auto",
                    plot = c("balance", "loss", "weights"), predict = "weights",
                    sensitivity = FALSE),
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

# The effect's options against what the fit's kind offers, each given as
# the user gave it (an outcome model counts as TRUE).
check_effect_options <- function(fit, adjust, augment, balance, se, measure, effect) {
  kind <- fit_kind_of(fit)
  check_capability(kind, "adjust", adjust)
  check_capability(kind, "augment", !is.null(augment) && !isFALSE(augment))
  check_capability(kind, "balance", balance)
  check_capability(kind, "measure", measure)
  check_capability(kind, "effect", effect)
  check_capability(kind, "se", se)
}

# Stops with the kind's reason unless it offers `value` for `option`. An
# option a kind does not list is offered in full.
check_capability <- function(kind, option, value) {
  # A damaged fit's method or treatment gives no kind at all.
  if (!is.character(kind) || length(kind) != 1L || !kind %in% names(capability_table)) {
    stop("the fit's method or treatment is damaged; refit it with kelvo() or kelvo_fit()",
         call. = FALSE)
  }
  entry <- capability_table[[kind]]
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
