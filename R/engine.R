# The engine both front ends share: from the design matrix and the treatment,
# through the plan of contrasts (contrast_plan()), to a fit object. Two
# groups are one contrast, fitted at once (boosting.R, bayes.R); several are
# one two-group fit per group against the plan's target, their weights then
# combined (fit_groups()). Refits (bootstrap replicates) call it with rows of
# the fit's own design and its stored settings, and `units`, the original
# row of each, over which the holdout or the folds are drawn. `refit` says
# that the rows were checked and warned about once already: a refit neither
# checks the design's range again nor warns.
kelvo_engine <- function(design, treat, estimand, treated, settings, layout, covs,
                         units = NULL, s_weights = NULL, refit = FALSE) {
  plan <- contrast_plan(treat, estimand, treated)
  source <- if (is.function(design)) design else design_source(design)
  rm(design)
  if (is.null(plan$treatment)) {
    return(fit_groups(plan, source(), settings, layout, covs, units, s_weights, refit))
  }
  fit_two_groups(plan, source, settings, layout, covs, units, s_weights, refit)
}

# The design matrix as the engine reads it: source() gives it. With
# `rebuild`, a function that builds it again to the bit, the engine may let
# go of it while the trees of a large fit grow, source(release = TRUE), so
# that it and its scaled copy are not both held beside the trees' working
# memory; the next source() builds it again.
design_source <- function(design, rebuild = NULL) {
  force(design)
  force(rebuild)
  function(release = FALSE) {
    if (release) {
      if (!is.null(rebuild)) design <<- NULL
      return(invisible())
    }
    if (is.null(design)) design <<- rebuild()
    design
  }
}

# Two groups, with the checked settings; `source` gives the design
# (design_source()).
fit_two_groups <- function(plan, source, settings, layout, covs, units = NULL, s_weights = NULL,
                           refit = FALSE) {
  estimand <- plan$estimand
  group <- plan$treatment$group
  check_sampling_weights_fit(s_weights, group, settings$method)
  # One pass over the design for its range and its binary columns.
  facts <- design_facts(source())
  if (!refit) check_design_range(source(), values = facts$largest)
  # The sampler has no held-out loss to watch, and cross-validation holds out
  # folds of its own: every row is a training row.
  cv <- settings$method == "boosting" && settings$stop_method == "cv"
  train <- if (settings$method == "boosting" && !cv) {
    draw_training_rows(group, settings$holdout, units)
  } else rep(TRUE, length(group))
  # Rows of sampling weight 0 are left out of the trees, so they do not count
  # towards a cut either.
  counted <- if (is.null(s_weights)) train else train & s_weights > 0
  folds <- if (cv) settings$folds
  check_group_sizes(training_counts(group[counted], folds), settings$min_node_size, folds,
                    totals = if (cv) training_counts(group[counted]))
  denominator <- smd_denominator(source(), group, spread_groups(estimand), facts$binary,
                                 s = s_weights)
  basis_terms <- if (settings$exact_balance) {
    learn_basis_terms(source(), settings$moments, settings$interactions, facts$binary)
  }
  # Balance out of reach is reported once the fit is built, as summary()
  # reports the term that misses most.
  missed <- list()
  note_unreachable <- function(g, gap) missed[[length(missed) + 1L]] <<- list(group = g, gap = gap)
  # The scaled design is handed over, not kept here, so that it can be freed
  # as soon as the trees have been evaluated on it.
  fitted <- switch(settings$method,
    boosting = fit_boosting(learn_scaling(source(), settings$scaling, keep_cdf = FALSE,
                                          s = s_weights),
                            source, group, train, estimand, settings, denominator, basis_terms,
                            units, s_weights, on_unreachable = note_unreachable),
    bayes = fit_bayes(learn_scaling(source(), settings$scaling), source(), group, estimand,
                      settings, denominator, split_basis(basis_terms, source()),
                      basis_extra(basis_terms))
  )
  design <- source()
  fitted$ess <- effective_sample_size(effective_weights(fitted$weights, s_weights), group)
  fit <- new_kelvo(fitted, plan, covs = covs, settings = settings, layout = layout,
                   design = design, denominator = denominator, train = train,
                   basis_terms = basis_terms, s_weights = s_weights)
  if (!refit) {
    report <- function(gap) reported_gap(fit, gap)
    for (m in missed) warn_unreachable(m$group, report(m$gap), reported = TRUE)
    report_unreachable(fitted$unreachable, total = length(fit$draws$chain), report = report)
    if (settings$method == "boosting") {
      warn_balance_cost(fitted, group, s_weights, c(colnames(design), basis_terms$names),
                        cost_warning_share(settings))
    }
  }
  fit
}

# Several groups: one two-group fit per group of the plan against its
# target, and the weights they give (multi_core()).
fit_groups <- function(plan, design, settings, layout, covs, units = NULL, s_weights = NULL,
                       refit = FALSE) {
  check_multi_sampling_weights(s_weights)
  if (!refit) check_design_range(design)
  check_multi_method(settings)
  check_level_sizes(plan$code, plan$levels, settings)
  core <- multi_core(design, plan, settings, layout, units, refit = refit)
  names(core$fits) <- as.character(plan$levels[fitted_levels(plan)])
  fitted <- list(
    weights = core$weights, overlap = core$overlap, fits = core$fits,
    n_trees = vapply(core$fits, function(f) as.integer(f$n_trees), 1L),
    ess = level_ess(core$weights, plan$code, plan$levels))
  new_kelvo(fitted, plan, covs = covs, settings = settings, layout = layout, design = design)
}

# The fit object, with the same fields whatever the method and the number of
# groups (NULL where one does not apply). Balance tools read `treat`,
# `covs`, `weights`, `estimand`, `focal`, `s.weights` and `call` by name.
#   call            the call (set by the front ends)
#   weights         one per row: each reweighted group's weights with mean 1
#                   (sampling-weighted), those of a group left as it is 1
#   treat, covs     the treatment (a logical one as 0/1) and the covariates as given
#   estimand, focal the estimand and its focal value (ATT: treated, or the
#                   focal group; ATC: control)
#   method          "boosting" or "bayes"
#   levels, code    the treatment's values (two groups: the control's
#                   first) and each row's position among them
#   reference       the level that effects are compared against
#   plan            the plan of contrasts the fit was built from
#                   (contrast_plan(), less the treatment itself)
#   group           two groups: 1 for the treated rows, 0 for the controls
#   treated, control, treated_label   two groups: the treatment's two
#                   values, and the treated one as the user wrote it
#   ess             Kish effective sample size of each group
#   settings        the checked tuning arguments (settings.R)
#   n_trees, n_trees_fitted   trees kept (the sampler's ensemble for "bayes";
#                   several groups: by each group's fit) and trees grown
#   layout, design  how the covariates become design columns, and the
#                   fit's design matrix
#   denominator     each design column's SMD denominator (two groups)
#   train           the rows the trees grew on (the rest held out)
#   basis_terms     the squares and products of the balance step (NULL: the
#                   design itself)
#   weight_model    the estimand weights' constants and the balance step's
#                   calibration (boosting)
#   multiplier      each row's tree multiplier (boosting)
#   trees, loss_curve, loss_se, folds, balance_curve   the kept trees and the
#                   curves the count was chosen on (boosting)
#   scaling, classes  how new rows are scaled: with rank scaling a boosting
#                   fit keeps only the classes its trees tell apart, and
#                   `scaling` then holds only the method
#   draws, convergence   the posterior draws and their diagnostics ("bayes"):
#                   per draw its weight model (`models`), forest (`forests`,
#                   on its chain's `scale`), `chain` and `omega`, balance
#                   (`smd`, `ess`) and `trace`; no rows x draws matrix, the
#                   rows' multipliers come from the forests
#                   (fit_draw_multipliers())
#   fits, overlap   several groups: the two-group fits, named by their
#                   level, and the "ATO" weight model
#   s.weights       the sampling weights, which `weights` exclude
# The front ends add `treatment_name`, `data` and, with `subset` or
# `na.action`, `rows` and `na.action`.
new_kelvo <- function(fitted, plan, covs, settings, layout, design, denominator = NULL,
                      train = NULL, basis_terms = NULL, s_weights = NULL) {
  treatment <- plan$treatment
  structure(list(
    call = NULL, weights = fitted$weights, treat = plan$treat, covs = covs,
    estimand = plan$estimand, focal = if (!is.null(plan$focal)) plan$levels[[plan$focal]],
    method = settings$method, levels = plan$levels, code = plan$code,
    reference = plan$levels[[plan$reference]],
    plan = plan[c("levels", "code", "estimand", "focal", "reference", "contrasts")],
    group = treatment$group, treated = treatment$treated, control = treatment$control,
    treated_label = treatment$label, ess = fitted$ess,
    settings = settings, n_trees = fitted$n_trees, n_trees_fitted = settings$n_trees,
    layout = layout, design = design, denominator = denominator, train = train,
    basis_terms = basis_terms, weight_model = fitted$weight_model,
    multiplier = fitted$multiplier, trees = fitted$trees, loss_curve = fitted$loss_curve,
    loss_se = fitted$loss_se, folds = fitted$folds, balance_curve = fitted$balance_curve,
    scaling = fitted$scaling, classes = fitted$classes, draws = fitted$draws,
    convergence = fitted$convergence, fits = fitted$fits, overlap = fitted$overlap,
    s.weights = s_weights
  ), class = "kelvo")
}

# Every cut leaves at least `min_node_size` rows of each group on each side,
# so a group needs twice that many training rows before any cut is possible.
# `counts` holds each group's training rows, named as the message names the
# group; with `folds`, the trees of each fold grow on the rows of the other
# folds, at worst all but the largest fold's share of the group, which the
# counts are then. `remedy` says what else helps.
check_group_sizes <- function(counts, min_node_size, folds = NULL,
                              remedy = if (is.null(folds)) "`holdout`" else "raise `folds`",
                              totals = NULL) {
  short <- counts < 2 * min_node_size
  if (any(short)) {
    name <- names(counts)[short][1L]
    # More folds leave at most all rows but one to train on: where even that
    # is too few, only a smaller node size helps.
    if (!is.null(totals) && totals[[name]] - 1 < 2 * min_node_size) {
      stop(sprintf(paste0("the %s has %s in all; trees need at least 2 * min_node_size = %s ",
                          "training rows to make a cut, which no number of folds leaves: ",
                          "lower `min_node_size`"),
                   name, count_of(totals[[name]], "row"), format(2 * min_node_size)),
           call. = FALSE)
    }
    rows <- count_of(counts[[name]], "training row")
    if (!is.null(folds)) rows <- paste(rows, "per fold")
    stop(sprintf(paste0("the %s has %s; trees need at least 2 * min_node_size = %s ",
                        "to make a cut: lower `min_node_size` or %s"),
                 name, rows, format(2 * min_node_size), remedy), call. = FALSE)
  }
}

# The training rows of each of two groups (per fold with `folds`).
training_counts <- function(group, folds = NULL) {
  counts <- c(`control group` = sum(group == 0L), `treated group` = sum(group == 1L))
  if (is.null(folds)) counts else counts - ceiling(counts / folds)
}

# Kish's effective sample size of each group, named by its level.
level_ess <- function(w, code, levels) {
  stats::setNames(vapply(seq_along(levels), function(k) kish_size(w[code == k]), 1),
                  as.character(levels))
}

# The overlap weights, the balance table against the target and the effects'
# errors of several groups each count rows in ways of their own; sampling
# weights would have to reach all of them.
check_multi_sampling_weights <- function(s_weights) {
  if (!is.null(s_weights)) {
    stop("`s.weights` are not available with several treatment groups: only two-group fits take them",
         call. = FALSE)
  }
}

check_multi_method <- function(settings) {
  if (settings$method == "bayes") {
    stop(paste0("method = \"bayes\" is not available with several treatment groups: each ",
                "group's fit would have a posterior of its own, with no joint one for the ",
                "effects; use method = \"boosting\""), call. = FALSE)
  }
}

# Each group takes part in a two-group fit, whose trees need as many training
# rows of it as check_group_sizes() asks of a group (and, with folds, at
# least one row per fold).
check_level_sizes <- function(code, levels, settings) {
  counts <- stats::setNames(tabulate(code, length(levels)),
                            sprintf("group %s of the treatment", as.character(levels)))
  cv <- settings$stop_method == "cv"
  if (cv && any(counts < settings$folds)) {
    k <- which(counts < settings$folds)[1L]
    stop(sprintf("the %s has %s, fewer than the %d folds: lower `folds` or merge the group with another",
                 names(counts)[k], count_of(counts[[k]], "row"), settings$folds), call. = FALSE)
  }
  training <- if (cv) counts - ceiling(counts / settings$folds) else
    counts - round(settings$holdout * counts)
  check_group_sizes(training, settings$min_node_size, folds = if (cv) settings$folds,
                    remedy = "merge the group with another")
}

# Evaluates a contrast's fit (`expr`), its warnings said again with the
# group they are about: within a contrast "the controls" are the group
# reweighted and "the treated" its target, the focal group or every row.
# The warnings keep their classes, so that a script can still mute one kind.
with_contrast_label <- function(contrast, levels, expr) {
  label <- contrast_label(contrast, levels)
  withCallingHandlers(expr, warning = function(w) {
    kind <- setdiff(class(w), c("simpleWarning", "warning", "condition"))
    warning(warningCondition(sprintf("%s: %s", label, conditionMessage(w)), class = kind))
    invokeRestart("muffleWarning")
  })
}

# A contrast in words, as its warnings and plots name it: "group b, weighted
# to all rows" or "... to group a".
contrast_label <- function(contrast, levels) {
  target <- if (contrast$treated == 0L) "all rows" else
    sprintf("group %s", as.character(levels[[contrast$treated]]))
  sprintf("group %s, weighted to %s", as.character(levels[[contrast$control]]), target)
}

# The two-group fits and the weights of every row: what a fit and each of its
# bootstrap replicates compute. `units` is each row's original row (a
# bootstrap sample repeats some), over which the fits draw their folds.
# `contrast_settings`, one per two-group fit, replaces the shared settings: a
# bootstrap replicate keeps each fit's number of trees, as for two groups,
# and runs them one after another in its own random stream, since the
# replicates are the futures there and a future per fit would cost more
# than the fit.
multi_core <- function(design, plan, settings, layout, units = NULL, contrast_settings = NULL,
                       refit = TRUE) {
  code <- plan$code
  n <- length(code)
  if (is.null(units)) units <- seq_len(n)
  sub_settings <- settings
  # The overlap weights have a balance step of their own; the ATE fits
  # serve only their density ratios.
  if (plan$estimand == "ATO") sub_settings$exact_balance <- FALSE
  map <- if (is.null(contrast_settings)) seeded_lapply else function(n, f) lapply(seq_len(n), f)
  fits <- map(length(plan$contrasts), function(i) {
    contrast <- contrast_rows(plan$contrasts[[i]], code)
    rows <- contrast$rows
    # A fit's contrasts say what their own fits would (a refit's stay
    # quiet), each warning naming its group.
    fit <- with_contrast_label(plan$contrasts[[i]], plan$levels, kelvo_engine(
      design[rows, , drop = FALSE], contrast$side, "ATT", 1L,
      if (is.null(contrast_settings)) sub_settings else contrast_settings[[i]],
      layout = layout, covs = NULL, units = units[rows], refit = refit))
    # Its trees and weight model are what the several-group fit reads; its
    # stacked design repeats the fit's own and need not travel back.
    fit$design <- NULL
    fit
  })
  fitted <- fitted_levels(plan)
  weights <- rep(1, n)
  overlap <- NULL
  if (plan$estimand == "ATO") {
    ratios <- vapply(fits, function(f) density_ratio(f, f$multiplier[seq_len(n)]), numeric(n))
    overlap <- learn_overlap(ratios, code, plan$levels, design, settings)
    weights <- overlap$weights
    overlap$weights <- NULL
  } else {
    for (i in seq_along(fitted)) {
      weights[code == fitted[[i]]] <- fits[[i]]$weights[fits[[i]]$group == 0L]
    }
  }
  list(weights = weights, fits = fits, overlap = overlap)
}
