# The engine both front ends share: from the design matrix and the treatment,
# through the plan of contrasts (contrast_plan()), to a fit object. Every
# fit is a set of contrasts, each a two-group fit (fit_contrast()): two
# groups are one, several are one per group against the plan's target. The
# contrasts' weights are then combined into the groups' (combine_contrasts()).
# Refits (bootstrap replicates) call it with rows of the fit's own design and
# its stored settings, and `units`, the original row of each, over which the
# holdout or the folds are drawn. `refit` says that the rows were checked
# and warned about once already: a refit neither checks the design's range
# again nor warns. `contrast_settings`, one per contrast, replaces the
# shared settings (a replicate keeps each contrast's number of trees).
kelvo_engine <- function(design, treat, estimand, treated, settings, layout, covs,
                         units = NULL, s_weights = NULL, refit = FALSE,
                         contrast_settings = NULL) {
  continuous <- identical(settings$treatment_type, "continuous")
  kind <- fit_kind(settings$method, if (several_groups(treat)) 3L else 2L, continuous)
  check_capability(kind, "method", settings$method)
  check_capability(kind, "estimand", estimand)
  if (!is.null(s_weights)) check_capability(kind, "s.weights", TRUE)
  plan <- contrast_plan(treat, estimand, treated, continuous)
  source <- if (is.function(design)) design else design_source(design)
  rm(design)
  if (length(plan$contrasts) > 1L) {
    if (!refit) check_design_range(source())
    check_level_sizes(plan$code, plan$levels, settings)
  }
  records <- fit_contrasts(plan, source, settings, layout, covs, units, s_weights, refit,
                           contrast_settings)
  combine_contrasts(records, plan, source(), settings, covs, layout)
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

# Every contrast's fit. One contrast is fitted where it stands; several run
# as futures, each in its own random stream so that the fit does not depend
# on the plan, and say their warnings with the group they are about. A
# refit's contrasts (a bootstrap replicate's) run one after another, since
# the replicates are the futures there and a future per contrast would cost
# more than the fit. The contrasts' designs repeat the fit's and are dropped.
fit_contrasts <- function(plan, source, settings, layout, covs, units, s_weights, refit,
                          contrast_settings) {
  if (!is.null(plan$dose)) {
    return(list(fit_stacked_contrast(plan, source, settings, layout, units, refit)))
  }
  if (length(plan$contrasts) == 1L) {
    return(list(fit_contrast(plan, source, settings, layout, covs, units, s_weights, refit)))
  }
  design <- source()
  n <- length(plan$code)
  if (is.null(units)) units <- seq_len(n)
  shared <- settings
  # The overlap weights have a balance step of their own; the ATE fits
  # serve only their density ratios.
  if (plan$estimand == "ATO") shared <- revise_settings(settings, list(exact_balance = FALSE))
  map <- if (is.null(contrast_settings)) seeded_lapply else function(n, f) lapply(seq_len(n), f)
  map(length(plan$contrasts), function(i) {
    contrast <- contrast_rows(plan$contrasts[[i]], plan$code)
    rows <- contrast$rows
    fit <- with_contrast_label(plan$contrasts[[i]], plan$levels, fit_contrast(
      contrast_plan(contrast$side, "ATT", 1L), design_source(design[rows, , drop = FALSE]),
      if (is.null(contrast_settings)) shared else contrast_settings[[i]], layout, covs = NULL,
      units = units[rows], refit = refit))
    fit$design <- NULL
    fit
  })
}

# One contrast, a two-group fit under the checked settings: the record the
# groups' weights are combined from, itself a fit of its two sides (its
# weight model or draws, trees, scaling, basis terms, folds and curves).
# Unless it is a refit, balance out of reach and its cost are reported.
fit_contrast <- function(plan, source, settings, layout, covs, units = NULL, s_weights = NULL,
                         refit = FALSE) {
  estimand <- plan$estimand
  group <- plan$treatment$group
  check_sampling_weights_fit(s_weights, group)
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
  sides <- if (identical(settings$treatment_type, "continuous")) dose_sides else group_sides
  # A smaller holdout helps only where there is one.
  remedy <- if (cv) "raise `folds`" else if (any(!train)) "lower `holdout`"
  check_group_sizes(training_counts(group[counted], folds, sides), settings$min_node_size, folds,
                    remedy = remedy,
                    totals = if (cv) training_counts(group[counted], sides = sides))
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
      warn_worse_than_trees(fit)
      warn_balance_cost(fitted, group, s_weights, c(colnames(design), basis_terms$names),
                        cost_warning_share(settings))
    }
  }
  fit
}

# The groups' weights from the contrasts' records. One contrast is the fit
# itself. For several, the ATT and the ATE take each contrast's control side,
# the reweighted group; the ATO goes through the overlap model, from the ATE
# contrasts' density ratios.
combine_contrasts <- function(records, plan, design, settings, covs, layout) {
  if (!is.null(plan$dose)) return(combine_stacked(records[[1L]], plan, design, settings, covs, layout))
  if (length(records) == 1L) return(records[[1L]])
  code <- plan$code
  n <- length(code)
  fitted <- fitted_levels(plan)
  names(records) <- as.character(plan$levels[fitted])
  weights <- rep(1, n)
  overlap <- NULL
  if (plan$estimand == "ATO") {
    ratios <- vapply(records, function(f) density_ratio(f, f$multiplier[seq_len(n)]), numeric(n))
    overlap <- learn_overlap(ratios, code, plan$levels, design, settings)
    weights <- overlap$weights
    overlap$weights <- NULL
  } else {
    for (i in seq_along(fitted)) {
      weights[code == fitted[[i]]] <- records[[i]]$weights[records[[i]]$group == 0L]
    }
  }
  fitted <- list(weights = weights, overlap = overlap, fits = records,
                 n_trees = vapply(records, function(f) as.integer(f$n_trees), 1L),
                 ess = level_ess(weights, code, plan$levels))
  new_kelvo(fitted, plan, covs = covs, settings = settings, layout = layout, design = design)
}

#' The fields of a kelvo fit
#'
#' A fit from [kelvo()] or [kelvo_fit()] is a list of class "kelvo" with the
#' same fields whatever the method and the number of groups, `NULL` where one
#' does not apply. Balance tools (such as `cobalt::bal.tab()`) read `treat`,
#' `covs`, `weights`, `estimand`, `focal`, `s.weights` and `call` by name.
#'
#' @section Every fit:
#' * `call`: the call.
#' * `weights`: one per row; each reweighted group's weights have mean 1
#'   (counted by the sampling weights), those of a group the estimand
#'   leaves as it is are 1.
#' * `treat`, `covs`: the treatment (a logical one as 0/1) and the covariates
#'   as given, one column per variable.
#' * `estimand`, `focal`: the estimand and its focal value (the ATT's
#'   treated value or focal group, the ATC's control value).
#' * `method`: "boosting" or "bayes".
#' * `levels`, `code`: the treatment's values (two groups: the control's
#'   first; several: in factor order, or sorted) and each row's position
#'   among them.
#' * `reference`: the level effects are compared against.
#' * `plan`: the contrasts the weights come from, each a two-group fit:
#'   `contrasts` lists each one's `treated` side (a level's position, or 0
#'   for the whole sample), its `control` side and its estimand. Two groups
#'   have one, the treated against the controls; several have one per
#'   reweighted group against the target (see [kelvo_multi]).
#' * `ess`: the Kish effective sample size of each group.
#' * `settings`: the checked tuning arguments, which refits reuse.
#' * `n_trees`, `n_trees_fitted`: the trees kept (the sampler's ensemble for
#'   "bayes"; several groups: by each contrast) and the trees grown.
#' * `layout`, `design`: how the covariates become design columns, and the
#'   design matrix the weights balance (one column per indicator and
#'   interaction).
#' * `s.weights`: the sampling weights of the rows used, which `weights`
#'   exclude.
#' * From [kelvo()]: `treatment_name` and `data` (the rows used, where
#'   [kelvo_effect()] looks up an outcome given by name); with `subset` or
#'   `na.action`, `rows` (the rows of `data` used, as indices, in the order
#'   of the weights) and, when rows were left out, `na.action` (their record,
#'   as [stats::lm()] keeps it).
#' @section Two groups:
#' * `group`: 1 for the treated rows, 0 for the controls; `treated`,
#'   `control`: the treatment's two values; `treated_label`: the treated one
#'   as the user wrote it.
#' * `denominator`: each design column's SMD denominator; `train`: the rows
#'   the trees grew on (the rest were held out); `basis_terms`: the squares
#'   and products of the balance step (`NULL`: the design columns alone).
#' * Boosting: `weight_model` (the estimand weights' constants and the
#'   balance step's calibration), `multiplier` (each row's tree multiplier),
#'   `trees`, and the curves the number of trees was chosen on,
#'   `loss_curve`, `loss_se`, `folds` and `balance_curve`; `scaling` and
#'   `classes` say how new rows are scaled (with rank scaling only the
#'   classes the trees tell apart are kept).
#' * "bayes": `draws`, per kept draw its weight model (`models`), forest
#'   (`forests`, on its chain's `scale`), `chain`, `omega`, balance (`smd`,
#'   `ess`) and `trace` (the weights of each draw come from
#'   [predict.kelvo()] with `type = "draws"`), and `convergence` (R-hat and
#'   effective sample sizes).
#' @section Several groups:
#' * `fits`: each contrast's two-group fit, named by the level it
#'   reweights, with the fields above.
#' * `overlap`: the "ATO" weight model (group proportions, normalisers and
#'   the balance step's calibration).
#' @section A continuous treatment:
#' * `levels`, `code`, `reference` are `NULL`; `settings$treatment_type` is
#'   "continuous" and `estimand` "ATE".
#' * `fits`: the one contrast, the two-group fit of the observed rows
#'   (controls) against the permuted pairs (treated), on the stacked design
#'   whose first column is the dose.
#' * `decorrelation`: the balance step's model (the dose's and the
#'   covariates' centres, the squared columns and the calibration).
#' * `ess`: the Kish effective sample size of all rows.
#' @name kelvo_object
#' @seealso [kelvo()], [kelvo_multi]
NULL

# The fit object, with the fields documented above.
new_kelvo <- function(fitted, plan, covs, settings, layout, design, denominator = NULL,
                      train = NULL, basis_terms = NULL, s_weights = NULL) {
  treatment <- plan$treatment
  structure(list(
    call = NULL, weights = fitted$weights, treat = plan$treat, covs = covs,
    estimand = plan$estimand, focal = if (!is.null(plan$focal)) plan$levels[[plan$focal]],
    method = settings$method, levels = plan$levels, code = plan$code,
    reference = if (!is.null(plan$reference)) plan$levels[[plan$reference]],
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
    decorrelation = fitted$decorrelation, s.weights = s_weights
  ), class = "kelvo")
}

# Every cut leaves at least `min_node_size` rows of each group on each side,
# so a group needs twice that many training rows before any cut is possible.
# `counts` holds each group's training rows, named as the message names the
# group; with `folds`, the trees of each fold grow on the rows of the other
# folds, at worst all but the largest fold's share of the group, which the
# counts are then. `remedy` says what else helps (NULL: nothing). The advice
# looks at every group at once, so that following it once is enough.
check_group_sizes <- function(counts, min_node_size, folds = NULL, remedy = NULL,
                              totals = NULL) {
  needed <- 2 * min_node_size
  short <- counts < needed
  if (!any(short)) return(invisible())
  # The largest node size that every group's training rows allow; below 1, none.
  largest <- floor(min(counts) / 2)
  lower <- if (largest >= 1) sprintf("lower `min_node_size` to %d or less", largest) else
    "no `min_node_size` can cut so few rows"
  # More folds leave at most all rows but one to train on: where even that
  # is too few for a group, only a smaller node size helps.
  hopeless <- if (is.null(totals)) FALSE else short & totals - 1 < needed
  if (any(hopeless)) {
    stop(sprintf(paste0("%s; trees need at least 2 * min_node_size = %s training rows to make ",
                        "a cut, which no number of folds leaves: %s"),
                 group_counts(totals[hopeless], "row", "in all"), format(needed), lower),
         call. = FALSE)
  }
  advice <- if (is.null(remedy)) lower else paste0(lower, ", or ", remedy)
  stop(sprintf("%s; trees need at least 2 * min_node_size = %s to make a cut: %s",
               group_counts(counts[short], "training row", if (!is.null(folds)) "per fold"),
               format(needed), advice), call. = FALSE)
}

# "the control group has 9 training rows per fold, the treated group 6":
# each group's count, the unit said once.
group_counts <- function(counts, noun, suffix = NULL) {
  first <- paste(c(count_of(counts[[1L]], noun), suffix), collapse = " ")
  rest <- sprintf("%s %d", names(counts)[-1L], as.integer(counts[-1L]))
  paste(c(sprintf("%s has %s", names(counts)[[1L]], first), rest), collapse = ", ")
}

# The training rows of each of two groups (per fold with `folds`), named as
# the messages name them: for a dose, the sample and its permuted copies.
training_counts <- function(group, folds = NULL, sides = group_sides) {
  counts <- stats::setNames(c(sum(group == 0L), sum(group == 1L)), sides)
  if (is.null(folds)) counts else counts - ceiling(counts / folds)
}

group_sides <- c("the control group", "the treated group")
dose_sides <- c("the sample", "the permuted sample")

# Each group takes part in a two-group fit, whose trees need as many training
# rows of it as check_group_sizes() asks of a group (and, with folds, at
# least one row per fold).
check_level_sizes <- function(code, levels, settings) {
  counts <- stats::setNames(tabulate(code, length(levels)),
                            sprintf("the group %s of the treatment", as.character(levels)))
  cv <- settings$stop_method == "cv"
  if (cv && any(counts < settings$folds)) {
    k <- which(counts < settings$folds)[1L]
    stop(sprintf("%s has %s, fewer than the %d folds: lower `folds` or merge the group with another",
                 names(counts)[k], count_of(counts[[k]], "row"), settings$folds), call. = FALSE)
  }
  training <- if (cv) counts - ceiling(counts / settings$folds) else
    counts - round(settings$holdout * counts)
  several_short <- sum(training < 2 * settings$min_node_size) > 1L
  check_group_sizes(training, settings$min_node_size, folds = if (cv) settings$folds,
                    remedy = if (several_short) "merge small groups with others" else
                      "merge the group with another")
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
