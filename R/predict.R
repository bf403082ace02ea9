# Weights of a fit and of new rows, from the recorded trees.

#' Weights of a kelvo fit
#'
#' @param object A fit from [kelvo()] or [kelvo_fit()].
#' @param ... Not used.
#' @return A numeric vector with one estimand weight per row of the fit's data,
#'   in the data's order, ready for `lm(weights = )` or a survey design. When
#'   [kelvo()] was given `subset` or `na.action`, as [stats::lm()] pads its
#'   residuals ([stats::naresid()]): one weight per row that `subset` chose,
#'   with `NA` for the rows that `na.action = na.exclude` left out; one per
#'   row used under `na.omit`. `fit$rows` holds the rows of `data` used.
#'   The weights exclude any sampling weights (`s.weights` of [kelvo()]):
#'   for `lm(weights = )` multiply them by `fit$s.weights`.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + re74, data = lalonde)
#' lm(re78 ~ treat, data = lalonde, weights = weights(fit))
#' @importFrom stats weights
#' @export
weights.kelvo <- function(object, ...) {
  stats::naresid(object$na.action, object$weights)
}

#' Weights of new rows
#'
#' Maps new rows through the fit's covariate expansion and scaling, evaluates
#' the kept trees at them and turns the multipliers into estimand weights on
#' the fit's scale: a row identical to a fit row gets that row's weight.
#' Sampling weights of the fit (`s.weights` of [kelvo()]) are not part of
#' the weights: new rows have none.
#'
#' @param object A fit from [kelvo()] or [kelvo_fit()].
#' @param newdata A data frame with the fit's covariates (for [kelvo_fit()]
#'   fits, a matrix or data frame with the same columns). Omitted, the values
#'   at the fit's own rows are returned, padded with `NA` for rows that
#'   `na.action = na.exclude` left out, as [weights.kelvo()] does. Missing
#'   values in `newdata` are filled and marked as in the fit under
#'   `missing = "indicator"`, for the covariates that had missing values in
#'   the fit; anywhere else they stop with an error, since the fit has no
#'   indicator for them.
#' @param type "weights" (default): each row's estimand weight in its own
#'   group (for `method = "bayes"` fits, the posterior mean). "ratio": the
#'   estimated density ratio of the treated to the control covariate
#'   distribution at each row, \eqn{f_1(x) / f_0(x)} (posterior mean).
#'   "draws" (`method = "bayes"` fits): the weights under every kept
#'   posterior draw, one column per draw, chains one after another.
#' @param treat The treatment of the new rows. By default it is read from
#'   `newdata` when that holds the fit's treatment column. When no treatment
#'   is known, `type = "weights"` returns a two-column matrix: the weight each
#'   row would get as a treated row and as a control.
#' @param ... Not used.
#' @return A numeric vector with one value per row of `newdata`, or the
#'   two-column matrix described under `treat`. For `type = "draws"`, a
#'   matrix with one row per row of `newdata` and one column per draw, or,
#'   without a treatment, a list of two such matrices, `treated` and
#'   `control`.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + re74, data = lalonde)
#' predict(fit, lalonde[1:5, ])
#' predict(fit, lalonde[1:5, ], type = "ratio")
#' @importFrom stats predict
#' @export
predict.kelvo <- function(object, newdata, type = c("weights", "ratio", "draws"), treat = NULL,
                          ...) {
  type <- match_choice(type, "type", c("weights", "ratio", "draws"))
  check_capability(fit_kind_of(check_fit_fields(object)), "predict", type)
  if (missing(newdata) || is.null(newdata)) {
    return(stats::napredict(object$na.action, fitted_values(object, type)))
  }
  if (!(is.data.frame(newdata) || is.matrix(newdata))) {
    stop("`newdata` must be a data frame", call. = FALSE)
  }
  newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
  layout <- object$layout
  covs <- check_new_covariates(layout, newdata)
  # Plain numeric covariates are read in place, column by column.
  design <- if (layout$plain) newdata[layout$columns] else design_matrix(layout, newdata, covs)
  if (is.null(treat) && !is.null(object$treatment_name) && object$treatment_name %in% names(newdata)) {
    treat <- newdata[[object$treatment_name]]
  }
  if (several_levels(object)) return(predict_groups(object, design, treat))
  if (is_continuous_fit(object)) {
    if (is.null(treat)) {
      stop(paste0("the weights of a continuous treatment depend on the dose: give it as `treat` ",
                  "or as the treatment column of `newdata`"), call. = FALSE)
    }
    return(new_dose_weights(object, treat, design))
  }
  multiplier <- new_row_multipliers(object, design)
  if (type == "ratio") return(density_ratio(object, multiplier))

  rows <- nrow(newdata)
  if (is.null(treat)) {
    both <- list(treated = new_row_weights(object, multiplier, rep(1L, rows), design, type),
                 control = new_row_weights(object, multiplier, rep(0L, rows), design, type))
    return(if (type == "draws") both else do.call(cbind, both))
  }
  if (length(treat) != rows) {
    stop(sprintf("`treat` must have one value per row of `newdata` (%d), not %d",
                 rows, length(treat)), call. = FALSE)
  }
  if (anyNA(treat)) stop("missing values in the treatment of `newdata`", call. = FALSE)
  if (is.factor(treat)) treat <- as.character(treat)
  is_treated <- treat == object$treated
  if (!all(is_treated | treat == object$control)) {
    stop(sprintf("the treatment of `newdata` must take the fit's values (%s, %s)",
                 format(object$treated), format(object$control)), call. = FALSE)
  }
  new_row_weights(object, multiplier, as.integer(is_treated), design, type)
}

# Multipliers of new rows with design `design`: one per row for boosting, one
# column per posterior draw for bayes.
new_row_multipliers <- function(object, design) {
  if (!is.null(object$classes)) {
    return(native_evaluate_boosting_by_classes(object$trees, design,
                                               lapply(object$classes, `[[`, "starts"),
                                               lapply(object$classes, `[[`, "scaled")))
  }
  scaled <- apply_scaling(object$scaling, design)
  if (identical(object$method, "bayes")) {
    draw_multipliers(object$draws, scaled)
  } else tree_multipliers(object$trees, scaled)
}

# predict() at the fit's own rows, from what the fit stored (for bayes, the
# draws' multipliers from its forests).
fitted_values <- function(object, type) {
  if (type == "weights") return(object$weights)
  bayes <- identical(object$method, "bayes")
  multiplier <- if (bayes) fit_draw_multipliers(object) else object$multiplier
  switch(type,
    draws = draw_weights(object$draws$models, multiplier, object$group, object$design,
                         object$basis_terms),
    ratio = density_ratio(object, multiplier)
  )
}

# Estimand weights of new rows: the fit's weight model for boosting; for
# bayes every draw's model, then their mean unless the draws are asked for.
# `design` is the new rows' design: the tilt computes the squares and
# products of the balance basis from it row by row, with no basis matrix.
new_row_weights <- function(object, multiplier, group, design, type) {
  terms <- object$basis_terms
  if (!identical(object$method, "bayes")) {
    return(estimand_weights(object$weight_model, multiplier, group, design, terms))
  }
  W <- draw_weights(object$draws$models, multiplier, group, design, terms)
  if (type == "draws") W else mean_over_draws(W, object$draws$chain)
}

# The estimated f1 / f0 at rows with the given multipliers (bayes: the
# posterior mean over the draws).
density_ratio <- function(object, multiplier) {
  if (!identical(object$method, "bayes")) return(object$weight_model$k / multiplier^2)
  k <- vapply(object$draws$models, `[[`, 1, "k")
  rowMeans(sweep(1 / multiplier^2, 2L, k, `*`))
}

# predict() of a fit of several groups, on the new rows' design: each row
# gets the weight its group's contrast gives it; without a treatment, a
# matrix with one column per group, the weight each row would get in that
# group. Each contrast's trees are evaluated on the rows once.
predict_groups <- function(object, design, treat = NULL) {
  levels <- as.character(object$levels)
  rows <- nrow(design)
  multipliers <- lapply(object$fits, new_row_multipliers, design = design)
  if (is.null(treat)) {
    every <- vapply(seq_along(levels), function(k) {
      new_level_weights(object, multipliers, design, rep(k, rows))
    }, numeric(rows))
    return(matrix(every, rows, dimnames = list(NULL, levels)))
  }
  if (length(treat) != rows) {
    stop(sprintf("`treat` must have one value per row of `newdata` (%d), not %d",
                 rows, length(treat)), call. = FALSE)
  }
  if (anyNA(treat)) stop("missing values in the treatment of `newdata`", call. = FALSE)
  code <- match(as.character(treat), levels)
  if (anyNA(code)) {
    stop(sprintf("the treatment of `newdata` must take the fit's values (%s)",
                 paste(levels, collapse = ", ")), call. = FALSE)
  }
  new_level_weights(object, multipliers, design, code)
}

# Weights of new rows in groups `code`, from each contrast's multipliers of
# them, on the fit's scale: a row identical to a fit row gets that row's
# weight.
new_level_weights <- function(object, multipliers, design, code) {
  n <- length(code)
  if (object$estimand == "ATO") {
    ratios <- vapply(seq_along(object$fits), function(i) {
      density_ratio(object$fits[[i]], multipliers[[i]])
    }, numeric(n))
    model <- object$overlap
    w <- raw_overlap_weights(matrix(ratios, n), code, model$proportions) /
      model$normaliser[code]
    if (!is.null(model$calibration)) {
      w <- apply_calibration(model$calibration, w, code, design, model$basis_terms)
    }
    return(w)
  }
  w <- rep(1, n)
  for (name in names(object$fits)) {
    rows <- code == match(name, as.character(object$levels))
    if (any(rows)) {
      w[rows] <- new_row_weights(object$fits[[name]], multipliers[[name]][rows],
                                 rep(0L, sum(rows)), design[rows, , drop = FALSE], "weights")
    }
  }
  w
}
