# A continuous treatment (a dose): stabilized weights p(a) p(x) / p(a, x)
# from the two-group engine, run on the observed pairs (a, x) against pairs
# whose dose is permuted across rows. The permuted pairs sample p(a) p(x),
# so the observed rows' control weights of an "ATT" fit with the permuted
# pairs as the treated side estimate the ratio. A balance step then makes
# the weighted covariates exactly uncorrelated with the dose.

#' Weights for a continuous treatment
#'
#' A numeric treatment with more than two distinct values (or any numeric
#' one with `treatment_type = "continuous"`) is a dose, and [kelvo()] then
#' gives stabilized weights \eqn{p(a) p(x) / p(a, x)} with mean 1, which
#' make the dose independent of the covariates in the weighted sample.
#'
#' @section How the weights are built:
#' The pairs of dose and covariates whose dose is permuted across rows
#' sample \eqn{p(a) p(x)}, the observed ones \eqn{p(a, x)}. One permuted
#' copy of the rows (drawn with R's generator, so `set.seed()` reproduces
#' it) is stacked under the observed rows, and the two-group fit of
#' [kelvo()] tells them apart: the dose is a design column like any
#' covariate, beside its products with the covariates (centred at their
#' means), on which the first cuts can be made, since the permuted pairs
#' have the observed ones' marginals exactly. The observed rows' weights
#' of that fit, with the permuted pairs as the target ("ATT"), estimate the
#' stabilized weights. With `exact_balance = TRUE` (the default) they are
#' then tilted as little as possible, as exact balance does for two groups,
#' so that the dose and every design column keep their sample means and
#' every design column's weighted covariance with the dose is zero; the
#' dose's variance and its covariances with each covariate's square and with
#' the products of two covariates (where `interactions` asks for them, by
#' default wherever affordable) are held too as far as the fit's balance
#' rule allows (`balance_penalty`, `keep_ess`), and none is left further
#' from zero than the trees' weights left it. The number of trees is chosen as for two groups
#' (`stop_method`).
#'
#' The estimand is "ATE", the whole sample; `treated`, an estimand with a
#' focal group ("ATT", "ATC"), and "ATG" or "ATO" (populations defined by
#' two groups' densities) are refused, as are `s.weights` and
#' `method = "bayes"`.
#' @section Diagnostics:
#' [summary()] reports each design column's correlation with the dose
#' before and after weighting, as `cobalt::bal.tab()` does for a continuous
#' treatment: the weighted covariance divided by the unweighted standard
#' deviations of the dose and of the column (of a binary column,
#' \eqn{\sqrt{p(1 - p)}}{sqrt(p (1 - p))}), and the same for the squares and
#' pairwise products of the covariates (expanded as for two groups); the
#' effective sample size and
#' the weights' minimum, maximum and coefficient of variation. `plot()`
#' draws the Love plot of the absolute correlations with the 0.1 line
#' (`type = "balance"`), the weights (`"weights"`) and the stacked fit's
#' loss curve (`"loss"`).
#' @section New rows:
#' [predict()] gives the weights of new rows, their dose read from `treat`
#' or from the treatment column of `newdata`; a row identical to a fit row
#' gets that row's weight.
#' @section WeightIt:
#' `WeightIt::as.weightit()` gives a "weightit" object of a continuous
#' treatment, which `cobalt::bal.tab()` reads as it reads the fit itself.
#' @section The dose-response curve:
#' [kelvo_effect()] gives the average dose-response curve
#' \eqn{\theta(a) = E[Y(a)]} at the doses `at` (by default the dose's
#' deciles), as described there under "A continuous treatment".
#' [kelvo_sensitivity()] compares two groups' effects and is refused.
#' @name kelvo_continuous
#' @return [summary()] gives a "summary.kelvo_continuous": `balance` (one row
#'   per design column: `covariate`, `type`, `corr_before`, `corr_after`),
#'   `beyond` (the same for the squares and pairwise products of the
#'   covariates, as for two groups; `NULL` when not computed), `ess`, `n`, `weights`, and the fit's `estimand`, `n_trees`,
#'   `n_trees_fitted`, `stop_method` and `call`.
#' @examples
#' set.seed(1)
#' n <- 500
#' x1 <- rnorm(n)
#' x2 <- rbinom(n, 1, 0.5)
#' dose <- rnorm(n, 0.5 * x1 + 0.3 * x2)
#' y <- dose + x1 + rnorm(n)
#' data <- data.frame(dose, x1, x2, y)
#' fit <- kelvo(dose ~ x1 + x2, data = data)
#' fit
#' summary(fit)
#' predict(fit, data[1:5, ])
#' # The curve at the dose's deciles (the spline model is the fast one).
#' kelvo_effect(fit, y, augment = "spline")
NULL

# Permuted copies stacked against the observed rows. On two simulated
# designs (normal dose, linear and nonlinear mean; 1,000 rows, 3 seeds) the
# balanced weights' correlation with the true stabilized weights was 0.69
# and 0.71 with one copy, 0.66 to 0.69 with two, three or five: more copies
# sharpen the trees' weights a little, but the balance step takes that up,
# and each copy costs another sample's worth of rows.
permutation_copies <- 1L

# The plan of a continuous treatment: one contrast, the permuted pairs
# (treated side) against the observed ones (control side).
continuous_plan <- function(treat) {
  list(levels = NULL, code = NULL, treat = treat, estimand = "ATE", treatment = NULL,
       focal = NULL, reference = NULL, dose = as.numeric(treat),
       contrasts = list(list(treated = "permuted pairs", control = "observed pairs",
                             estimand = "ATT", copies = permutation_copies)))
}

# The design of the stacked rows: the dose as the first column, a coordinate
# like any covariate, then its products with the covariates, each centred
# at the fit's means (`centres`, from dose_centres()). The permuted pairs
# have the observed pairs' marginals exactly, so no single cut of the dose
# or of a covariate tells them apart: the products give the trees a first
# cut, as interaction columns do for two groups.
dose_design <- function(dose, design, centres) {
  design <- as.matrix(design)
  products <- (dose - centres$dose) * sweep(design, 2L, centres$covariates)
  out <- cbind(dose, design, products)
  colnames(out) <- c(dose_column, colnames(design),
                     sprintf("%s*%s", dose_column, colnames(design)))
  out
}

# The dose's and the covariates' means on the fit rows.
dose_centres <- function(dose, design) list(dose = mean(dose), covariates = colMeans(design))

dose_column <- "(dose)"

# The observed rows, then `copies` copies whose dose is permuted with R's
# generator (set.seed() reproduces them); the side of each (1 permuted) and
# the unit it came from, so that a row and its copies share a fold.
stacked_pairs <- function(dose, design, copies, units, centres) {
  n <- length(dose)
  permuted <- unlist(lapply(seq_len(copies), function(k) dose[sample.int(n)]))
  list(design = dose_design(c(dose, permuted), design[rep(seq_len(n), copies + 1L), , drop = FALSE],
                            centres),
       side = rep(0:1, c(n, n * copies)), units = rep(units, copies + 1L))
}

# The contrast's two-group fit on the stacked rows. Its own balance step is
# left out: the decorrelation step below replaces it.
fit_stacked_contrast <- function(plan, source, settings, layout, units, refit) {
  design <- source()
  if (is.null(units)) units <- seq_len(nrow(design))
  centres <- dose_centres(plan$dose, design)
  stacked <- stacked_pairs(plan$dose, design, plan$contrasts[[1L]]$copies, units, centres)
  settings <- revise_settings(settings, list(exact_balance = FALSE))
  fit <- fit_contrast(contrast_plan(stacked$side, "ATT", 1L), design_source(stacked$design),
                      settings, layout, covs = NULL, units = stacked$units, refit = refit)
  fit$design <- NULL
  fit$centres <- centres
  fit
}

# The fit from the contrast: the observed rows' control weights, mean 1,
# then decorrelated from the dose.
combine_stacked <- function(record, plan, design, settings, covs, layout) {
  tree <- record$weights[record$group == 0L]
  normaliser <- mean(tree)
  # Balance out of reach is reported once the fit is built, in the
  # correlations summary() prints.
  missed <- FALSE
  balanced <- learn_decorrelation(tree / normaliser, plan$dose, design, settings,
                                  on_unreachable = function(g, gap) missed <<- TRUE)
  balanced$model$normaliser <- normaliser
  fitted <- list(weights = balanced$weights, fits = list(record), n_trees = record$n_trees,
                 ess = c(all = kish_size(balanced$weights)), decorrelation = balanced$model)
  fit <- new_kelvo(fitted, plan, covs = covs, settings = settings, layout = layout, design = design)
  if (missed) {
    warn_unreachable("rows", largest_dose_correlation(fit), reported = TRUE,
                     statistic = "correlation with the treatment")
  }
  fit
}

# The largest |correlation| with the dose after weighting over the terms
# summary() reports, named by its term.
largest_dose_correlation <- function(fit) {
  s <- summarise_dose(fit)
  corr <- stats::setNames(c(s$balance$corr_after, s$beyond$corr_after),
                          c(s$balance$covariate, s$beyond$covariate))
  abs(corr)[which.max(abs(corr))]
}

# The balance step of a continuous treatment: the weights tilted (as little
# as possible, as exact balance does) so that the dose and the covariates
# keep their sample means and every covariate's weighted covariance with the
# dose is zero, as entropy balancing does for a dose. The dose's variance and
# its covariances with each covariate's square and with the products of two
# covariates are held too, as far as the effective sample size allows (the
# fit's balance rule, as for the squares and products of two groups), and
# never left further from zero than the tree weights left them.
learn_decorrelation <- function(w, dose, design, settings,
                                on_unreachable = function(g, gap) warn_unreachable("rows", gap)) {
  model <- list(dose_centre = mean(dose), centre = colMeans(design),
                squared = which(!binary_columns(design)),
                pairs = dose_product_pairs(design, settings), calibration = NULL)
  if (!settings$exact_balance) return(list(model = model, weights = w))
  basis <- decorrelation_basis(model, dose, design)
  extra <- decorrelation_extra(model, design)
  target <- ifelse(colnames(basis) == sprintf("%s^2", dose_column),
                   mean((dose - model$dose_centre)^2), 0)
  keep <- if (is.null(settings$keep_ess)) balance_cost_share else settings$keep_ess
  # Estimand "ATC" reads the spread of the only group, every row.
  learned <- learn_calibration(
    "ATC", basis, rep(0L, length(dose)), w, target = target, groups = 0L, extra = extra,
    penalty = settings$balance_penalty, keep = keep,
    on_unreachable = on_unreachable, ceilings = dose_ceilings(model, dose, design),
    reported_scale = function() dose_reported_scale(model, dose, design, basis))
  if (is.null(learned)) return(list(model = model, weights = w))
  model$calibration <- learned$calibration
  list(model = model, weights = learned$weights)
}

# The pairs of design columns whose products the dose is decorrelated from:
# as for two groups, every pair where `interactions` (by default "auto":
# where affordable) asks for them, less the products that are zero on every
# row (two levels of one factor). A matrix of two columns.
dose_product_pairs <- function(design, settings) {
  none <- matrix(0L, 0L, 2L)
  p <- ncol(design)
  if (p < 2L || !products_wanted(settings$interactions, nrow(design), p, settings$moments)) {
    return(none)
  }
  pairs <- t(utils::combn(p, 2L))
  nonzero <- vapply(seq_len(nrow(pairs)), function(k) {
    any(design[, pairs[k, 1L]] * design[, pairs[k, 2L]] != 0)
  }, TRUE)
  pairs <- pairs[nonzero, , drop = FALSE]
  if (identical(settings$interactions, "auto") && nrow(pairs) > product_count) return(none)
  pairs
}

# The basis the decorrelation balances, each column centred at the fit's
# means: the dose, the covariates, their products with the dose, then the
# dose's square, its products with the covariates' squares and with the
# products of two covariates.
decorrelation_basis <- function(model, dose, design) {
  design <- as.matrix(design)
  a <- dose - model$dose_centre
  x <- sweep(design, 2L, model$centre)
  squares <- x[, model$squared, drop = FALSE]^2
  pairs <- model_pairs(model)
  products <- x[, pairs[, 1L], drop = FALSE] * x[, pairs[, 2L], drop = FALSE]
  basis <- cbind(a, x, a * x, a^2, a * squares, a * products)
  names <- colnames(design)
  colnames(basis) <- c(dose_column, names, sprintf("%s*%s", dose_column, names),
                       sprintf("%s^2", dose_column),
                       sprintf("%s*%s^2", dose_column, names[model$squared]),
                       sprintf("%s*%s*%s", dose_column, names[pairs[, 1L]], names[pairs[, 2L]]))
  basis
}

# The pairs of covariates a decorrelation balances the dose's products
# with; none in a fit made before it balanced any.
model_pairs <- function(model) if (is.null(model$pairs)) matrix(0L, 0L, 2L) else model$pairs

# The basis columns that may give way: the dose's square and its products
# with the covariates' squares and products.
decorrelation_extra <- function(model, design) {
  p <- ncol(design)
  c(rep(FALSE, 1L + 2L * p),
    rep(TRUE, 1L + length(model$squared) + NROW(model$pairs)))
}

# The term gaps of the decorrelation (see tree_term_gaps()): each square's and
# product's covariance with the dose under the tree weights, in units of its
# basis column's scale. With the means and the covariances with the
# covariates exact, a basis column's mean is that covariance. summary()
# reports a product with a binary covariate for both of its values, whose
# covariances then move together: the smaller of their tree-weight
# covariances bounds it. The dose's own square has no ceiling.
dose_ceilings <- function(model, dose, design) {
  design <- as.matrix(design)
  binary <- binary_columns(design)
  pairs <- model_pairs(model)
  function(z, b, extra, solution = no_tilt) {
    z <- as_group(z)
    tilt <- tilt_of(z, b, solution)
    gap <- abs(tilt$means)
    v <- tilt$weights / sum(tilt$weights)
    a <- dose - sum(v * dose)
    covariance <- function(term) sum(v * a * (term - sum(v * term)))
    first <- apply(design, 2L, covariance)
    squares <- vapply(model$squared, function(j) covariance(design[, j]^2), 1)
    products <- vapply(seq_len(nrow(pairs)), function(k) {
      j <- pairs[k, 1L]
      l <- pairs[k, 2L]
      variants <- product_variant_gaps(covariance(design[, j] * design[, l]), first[[j]],
                                       first[[l]], binary[[j]], binary[[l]])
      min(abs(variants))
    }, 1)
    dose_square <- 2L + 2L * ncol(design)
    held <- dose_square + seq_len(length(squares) + length(products))
    gap[held] <- c(abs(squares), products) / z$scale[held]
    gap[[dose_square]] <- Inf
    as.list(gap)
  }
}

# What turns each decorrelation basis column's tilted mean (in units of its
# scale) into the correlation summary() reports for its term: with the
# means exact, a column's mean is the weighted covariance of the dose with
# its term, which summary() divides by the spreads of the dose and of the
# term (of a product with a binary covariate, the smaller spread of its two
# values). The means and the dose's square read their own spread.
dose_reported_scale <- function(model, dose, design, basis) {
  design <- as.matrix(design)
  binary <- binary_columns(design)
  pairs <- model_pairs(model)
  first <- term_spreads(design)
  squares <- term_spreads(design[, model$squared, drop = FALSE]^2)
  products <- vapply(seq_len(nrow(pairs)), function(k) {
    min(term_spreads(product_variants(design, pairs[k, 1L], pairs[k, 2L], binary)))
  }, 1)
  own <- apply(basis, 2L, stats::sd)
  term <- c(own[seq_len(1L + ncol(design))], first, own[[2L + 2L * ncol(design)]], squares,
            products) * c(rep(1, 1L + ncol(design)), rep(stats::sd(dose), ncol(design)), 1,
                          rep(stats::sd(dose), length(squares) + length(products)))
  term[!is.finite(term) | term == 0] <- 1
  frame_scale <- calibration_frame(basis)$scale
  frame_scale / term
}

# The weights of new rows with doses `dose` and design `design`, on the
# fit's scale: a row identical to a fit row gets that row's weight.
new_dose_weights <- function(object, dose, design) {
  if (length(dose) != nrow(design)) {
    stop(sprintf("`treat` must have one value per row of `newdata` (%d), not %d",
                 nrow(design), length(dose)), call. = FALSE)
  }
  if (!is.numeric(dose) || anyNA(dose)) {
    stop("the treatment of `newdata` must be numeric, without missing values", call. = FALSE)
  }
  design <- as.matrix(design)
  record <- object$fits[[1L]]
  multiplier <- new_row_multipliers(record, dose_design(dose, design, record$centres))
  model <- object$decorrelation
  w <- estimand_weights(record$weight_model, multiplier, rep(0L, length(dose))) / model$normaliser
  if (is.null(model$calibration)) return(w)
  apply_calibration(model$calibration, w, rep(0L, length(dose)),
                    decorrelation_basis(model, dose, design))
}

# The correlation of each design column with the dose under weights `w`, as
# balance tools report it for a continuous treatment: the weighted
# covariance over the unweighted standard deviations of the column (of a
# binary one, sqrt(p (1 - p))) and of the dose, which do not move with the
# weights.
dose_correlations <- function(design, dose, w) {
  design <- as.matrix(design)
  binary <- binary_columns(design)
  v <- w / sum(w)
  centred <- sweep(design, 2L, colSums(v * design))
  covariance <- colSums(v * centred * dose) / (1 - sum(v^2))
  spread <- term_spreads(design, binary)
  spread[!is.finite(spread) | spread == 0] <- 1
  covariance / (spread * stats::sd(dose))
}

# The unweighted spread of each column of `x` as balance tools divide a
# dose's covariance by it: its standard deviation, of a binary column
# sqrt(p (1 - p)).
term_spreads <- function(x, binary = binary_columns(x)) {
  spread <- apply(x, 2L, stats::sd)
  p <- colMeans(x)
  spread[binary] <- sqrt(p[binary] * (1 - p[binary]))
  spread
}

# The doses of a continuous treatment's fit, one finite number per row.
fit_dose <- function(fit) {
  dose <- fit$treat
  if (!is.numeric(dose) || length(dose) != length(fit$weights) || any(!is.finite(dose))) {
    stop(paste0("the fit's treatment is damaged: a continuous treatment's fit needs one ",
                "finite dose per row; refit it with kelvo()"), call. = FALSE)
  }
  as.double(dose)
}

# summary() of a fit of a continuous treatment.
summarise_dose <- function(object) {
  design <- object$design
  dose <- fit_dose(object)
  w <- object$weights
  terms <- default_beyond_terms(object)
  structure(list(balance = dose_balance_rows(design, dose, w),
                 beyond = if (!is.null(terms) && ncol(terms)) dose_balance_rows(terms, dose, w), ess = c(before = length(w), after = kish_size(w)),
                 n = length(w), weights = c(min = min(w), max = max(w), cv = weight_cv(w)),
                 estimand = object$estimand, n_trees = object$n_trees,
                 n_trees_fitted = object$n_trees_fitted,
                 stop_method = stop_label(object$settings), call = object$call),
            class = "summary.kelvo_continuous")
}

#' @rdname kelvo_continuous
#' @param x The summary of a fit of a continuous treatment.
#' @param digits The number of decimal places printed.
#' @param ... Not used.
#' @export
print.summary.kelvo_continuous <- function(x, digits = 3, ...) {
  print_call(x$call)
  cat(sprintf("Continuous treatment: weights from %d of %d boosted trees (kept by %s)\n",
              x$n_trees, x$n_trees_fitted, x$stop_method))
  number <- fixed_digits(digits)
  b <- x$balance
  cat("Correlation of each covariate with the treatment\n")
  print_dose_rows(b, number)
  cat(sprintf("Largest |correlation|: before %s, after %s\n",
              number(max(abs(b$corr_before))), number(max(abs(b$corr_after)))))
  if (!is.null(x$beyond) && nrow(x$beyond)) {
    e <- x$beyond
    cat(sprintf(paste0("\nSquares and pairwise products of the covariates (%d terms)\n",
                       "Largest |correlation|: before %s, after %s; the largest after weighting:\n"),
                nrow(e), number(max(abs(e$corr_before))), number(max(abs(e$corr_after)))))
    print_dose_rows(worst_terms(e, 5L, e$corr_after), number)
    cat("\n")
  }
  cat(sprintf("Effective sample size: %.1f of %d\n", x$ess[["after"]], x$n))
  cat(sprintf("Weights: min %s, max %s, cv %s\n", number(x$weights[["min"]]),
              number(x$weights[["max"]]), number(x$weights[["cv"]])))
  invisible(x)
}

#' @rdname kelvo_continuous
#' @param row.names,optional Not used.
#' @export
as.data.frame.summary.kelvo_continuous <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$balance
}

# One row per column of `x`: its type and its correlation with the dose
# before weighting and under the weights `w`.
dose_balance_rows <- function(x, dose, w) {
  data.frame(covariate = colnames(x), type = ifelse(binary_columns(x), "Binary", "Contin."),
             corr_before = unname(dose_correlations(x, dose, rep(1, length(w)))),
             corr_after = unname(dose_correlations(x, dose, w)), stringsAsFactors = FALSE)
}

# The rows of dose_balance_rows() as printed: type and both correlations.
print_dose_rows <- function(b, number) {
  table <- cbind(b$type, number(b$corr_before), number(b$corr_after))
  dimnames(table) <- list(b$covariate, c("type", "corr before", "corr after"))
  print(noquote(table), right = TRUE)
}

# print() of a fit of a continuous treatment.
print_dose <- function(x) {
  cat("Balancing weights for a continuous treatment from", x$n_trees, "of", x$n_trees_fitted,
      "boosted trees", sprintf("(kept by %s)\n", stop_label(x$settings)))
  cat(sprintf("Treatment: %s, weighted to be uncorrelated with the covariates\n", dose_name(x)))
  cat(sprintf("Effective sample size: %.1f of %d\n", x$ess[["all"]], length(x$weights)))
  invisible(x)
}

# The Love plot of the absolute correlations with the dose, before and
# after weighting, with the 0.1 line balance tools draw for a dose; returns
# what it drew.
plot_dose_balance <- function(fit) {
  b <- summarise_dose(fit)$balance
  draw_love_plot(b$covariate, b$type, b$corr_before, b$corr_after, fit$estimand,
                 statistic = "Absolute correlation with the treatment",
                 main = "Covariate balance (continuous treatment)")
}

# The weights of a continuous treatment's fit: one box of every row's, as
# each group's weights are drawn for groups.
plot_dose_weights <- function(fit) {
  draw_weight_boxes(factor(rep("all", length(fit$weights))), fit$weights, "All rows",
                    fit$ess[["all"]], TRUE, fit$estimand)
}

# The estimand of a continuous treatment's fit: "ATE", the whole sample. An
# estimand given explicitly other than it, or a `treated` value, is refused
# with the capability table's reason.
dose_estimand <- function(method, estimand, given, treated) {
  kind <- fit_kind(method, 3L, continuous = TRUE)
  check_capability(kind, "method", method)
  if (given) check_capability(kind, "estimand", estimand)
  check_capability(kind, "treated", !is.null(treated))
  "ATE"
}
