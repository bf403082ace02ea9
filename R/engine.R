# The engine both front ends share: from the design matrix and the treatment
# to a fit object. Two groups are fitted at once (boosting.R, bayes.R);
# several are one two-group fit per group against the target (the focal
# group, or the whole sample), their weights then combined.

# Two groups, with the checked settings. Refits (bootstrap replicates) call
# it with rows of the fit's own design and its stored settings, and `units`,
# the original row of each, over which the holdout or the folds are drawn.
kelvo_engine <- function(design, treat, estimand, treated, settings, layout, covs,
                         units = NULL, s_weights = NULL) {
  treatment <- treatment_groups(treat, treated)
  group <- treatment$group
  check_sampling_weights_fit(s_weights, group, settings$method)
  if (is.null(units)) check_design_range(design)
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
  check_group_sizes(training_counts(group[counted], folds), settings$min_node_size, folds)
  denominator <- smd_denominator(design, group, spread_groups(estimand), s = s_weights)
  basis_terms <- if (settings$exact_balance) {
    learn_basis_terms(design, settings$moments, settings$interactions)
  }
  # Balance out of reach is reported once the fit is built, as summary()
  # reports the term that misses most.
  missed <- list()
  note_unreachable <- function(g, gap) missed[[length(missed) + 1L]] <<- list(group = g, gap = gap)
  # The scaled design is handed over, not kept here, so that it can be freed
  # as soon as the trees have been evaluated on it.
  fitted <- switch(settings$method,
    boosting = fit_boosting(learn_scaling(design, settings$scaling, keep_cdf = FALSE,
                                          s = s_weights),
                            design, group, train, estimand, settings, denominator, basis_terms,
                            units, s_weights, on_unreachable = note_unreachable),
    bayes = fit_bayes(learn_scaling(design, settings$scaling), design, group, estimand,
                      settings, denominator, balance_basis(basis_terms, design),
                      basis_extra(basis_terms))
  )
  fit <- new_kelvo(fitted, treatment = treatment, covs = covs, estimand = estimand,
                   settings = settings, layout = layout, design = design,
                   denominator = denominator, train = train, basis_terms = basis_terms,
                   s_weights = s_weights)
  if (is.null(units)) {
    report <- function(gap) reported_gap(fit, gap)
    for (m in missed) warn_unreachable(m$group, report(m$gap), reported = TRUE)
    report_unreachable(fitted$unreachable, total = length(fit$draws$chain), report = report)
    if (settings$method == "boosting") {
      warn_balance_cost(fitted, group, s_weights, c(colnames(design), basis_terms$names))
    }
  }
  fit
}

# The fit object, with the same fields whatever the method (NULL where one
# does not apply). Balance tools read `treat`, `covs`, `weights`,
# `estimand`, `focal`, `s.weights` and `call` by name.
#   call            the call (set by the front ends)
#   weights         one per row: each reweighted group's weights with mean 1
#                   (sampling-weighted), those of a group left as it is 1
#   treat, covs     the treatment (a logical one as 0/1) and the covariates as given
#   estimand, focal the estimand and its focal value (ATT: treated; ATC: control)
#   method          "boosting" or "bayes"
#   group           1 for the treated rows, 0 for the controls
#   treated, control, treated_label   the treatment's two values, and the
#                   treated one as the user wrote it
#   levels          the treatment's values, the control's first (a fit of
#                   several groups has these too; see new_kelvo_multi())
#   ess             Kish effective sample size of each group
#   settings        the checked tuning arguments (settings.R)
#   n_trees, n_trees_fitted   trees kept (the sampler's ensemble for "bayes")
#                   and trees grown
#   layout, design  how the covariates become design columns, and the
#                   fit's design matrix
#   denominator     each design column's SMD denominator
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
#   s.weights       the sampling weights, which `weights` exclude
# The front ends add `treatment_name`, `data` and, with `subset` or
# `na.action`, `rows` and `na.action`.
new_kelvo <- function(fitted, treatment, covs, estimand, settings, layout, design, denominator,
                      train, basis_terms, s_weights) {
  group <- treatment$group
  structure(list(
    call = NULL, weights = fitted$weights, treat = treatment$treat, covs = covs,
    estimand = estimand,
    focal = switch(estimand, ATT = treatment$treated, ATC = treatment$control, NULL),
    method = settings$method, group = group, treated = treatment$treated,
    control = treatment$control, treated_label = treatment$label,
    levels = c(treatment$control, treatment$treated),
    ess = effective_sample_size(effective_weights(fitted$weights, s_weights), group),
    settings = settings, n_trees = fitted$n_trees, n_trees_fitted = settings$n_trees,
    layout = layout, design = design, denominator = denominator, train = train,
    basis_terms = basis_terms, weight_model = fitted$weight_model,
    multiplier = fitted$multiplier, trees = fitted$trees, loss_curve = fitted$loss_curve,
    loss_se = fitted$loss_se, folds = fitted$folds, balance_curve = fitted$balance_curve,
    scaling = fitted$scaling, classes = fitted$classes, draws = fitted$draws,
    convergence = fitted$convergence, s.weights = s_weights
  ), class = "kelvo")
}

# Every cut leaves at least `min_node_size` rows of each group on each side,
# so a group needs twice that many training rows before any cut is possible.
# `counts` holds each group's training rows, named as the message names the
# group; with `folds`, the trees of each fold grow on the rows of the other
# folds, at worst all but the largest fold's share of the group, which the
# counts are then. `remedy` says what else helps.
check_group_sizes <- function(counts, min_node_size, folds = NULL,
                              remedy = if (is.null(folds)) "`holdout`" else "raise `folds`") {
  short <- counts < 2 * min_node_size
  if (any(short)) {
    name <- names(counts)[short][1L]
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

# The engine of a several-group fit, called by kelvo() and kelvo_fit() in
# place of kelvo_engine() with the same arguments.
kelvo_multi_engine <- function(design, treat, estimand, treated, settings, layout, covs,
                               units = NULL, s_weights = NULL) {
  check_multi_sampling_weights(s_weights)
  if (is.null(units)) check_design_range(design)
  groups <- multi_groups(treat)
  check_multi_method(settings)
  focal <- multi_estimand(estimand, treated, groups$levels)
  check_level_sizes(groups$code, groups$levels, settings)
  core <- multi_core(design, groups$code, groups$levels, estimand, focal, settings, layout,
                     units)
  new_kelvo_multi(core, treat = treat, levels = groups$levels, code = groups$code,
                  covs = covs, design = design, estimand = estimand, focal = focal,
                  layout = layout, settings = settings)
}

new_kelvo_multi <- function(core, treat, levels, code, covs, design, estimand, focal, layout,
                            settings) {
  names(core$fits) <- as.character(levels[core$fitted])
  # The fits are read for their trees and weight models; their stacked
  # designs repeat this one.
  fits <- lapply(core$fits, function(f) {
    f$design <- NULL
    f$covs <- NULL
    f
  })
  structure(
    list(call = NULL, weights = core$weights, treat = treat, covs = covs,
         estimand = estimand, focal = if (!is.null(focal)) levels[[focal]],
         reference = levels[[if (is.null(focal)) 1L else focal]], method = "boosting",
         levels = levels, code = code, fits = fits, overlap = core$overlap,
         ess = level_ess(core$weights, code, levels),
         n_trees = vapply(fits, function(f) as.integer(f$n_trees), 1L), design = design, layout = layout,
         settings = settings),
    class = "kelvo"
  )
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

# The two-group fits and the weights of every row: what a fit and each of its
# bootstrap replicates compute. `units` is each row's original row (a
# bootstrap sample repeats some), over which the fits draw their folds.
# `contrast_settings`, one per two-group fit, replaces the shared settings: a
# bootstrap replicate keeps each fit's number of trees, as for two groups,
# and runs them one after another in its own random stream, since the
# replicates are the futures there and a future per fit would cost more
# than the fit.
multi_core <- function(design, code, levels, estimand, focal, settings, layout, units = NULL,
                       contrast_settings = NULL) {
  n <- length(code)
  K <- length(levels)
  if (is.null(units)) units <- seq_len(n)
  fitted <- if (estimand == "ATT") setdiff(seq_len(K), focal) else seq_len(K)
  sub_settings <- settings
  # The overlap weights have a balance step of their own; the ATE fits
  # serve only their density ratios.
  if (estimand == "ATO") sub_settings$exact_balance <- FALSE
  map <- if (is.null(contrast_settings)) seeded_lapply else function(n, f) lapply(seq_len(n), f)
  fits <- map(length(fitted), function(i) {
    k <- fitted[[i]]
    reference <- if (estimand == "ATT") which(code == focal) else seq_len(n)
    rows <- c(reference, which(code == k))
    side <- rep(1:0, c(length(reference), length(rows) - length(reference)))
    kelvo_engine(design[rows, , drop = FALSE], side, "ATT", 1L,
                 if (is.null(contrast_settings)) sub_settings else contrast_settings[[i]],
                 layout = layout, covs = NULL, units = units[rows])
  })
  weights <- rep(1, n)
  overlap <- NULL
  if (estimand == "ATO") {
    ratios <- vapply(fits, function(f) density_ratio(f, f$multiplier[seq_len(n)]), numeric(n))
    overlap <- learn_overlap(ratios, code, levels, design, settings)
    weights <- overlap$weights
    overlap$weights <- NULL
  } else {
    for (i in seq_along(fitted)) {
      weights[code == fitted[[i]]] <- fits[[i]]$weights[fits[[i]]$group == 0L]
    }
  }
  list(weights = weights, fits = fits, fitted = fitted, overlap = overlap)
}
