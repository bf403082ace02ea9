# Weights of a fit and of new rows, from the recorded trees.

#' Weights of a kelvo fit
#'
#' @param object A fit from [kelvo()] or [kelvo_fit()].
#' @param ... Not used.
#' @return A numeric vector with one estimand weight per row of the fit's data,
#'   in the data's order, ready for `lm(weights = )` or a survey design.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + re74, data = lalonde)
#' lm(re78 ~ treat, data = lalonde, weights = weights(fit))
#' @importFrom stats weights
#' @export
weights.kelvo <- function(object, ...) {
  object$weights
}

#' Weights of new rows
#'
#' Maps new rows through the fit's covariate expansion and scaling, evaluates
#' the kept trees at them and turns the multipliers into estimand weights on
#' the fit's scale: a row identical to a fit row gets that row's weight.
#'
#' @param object A fit from [kelvo()] or [kelvo_fit()].
#' @param newdata A data frame with the fit's covariates (for [kelvo_fit()]
#'   fits, a matrix or data frame with the same columns). Omitted, the fit's
#'   own weights are returned.
#' @param type "weights" (default): each row's estimand weight in its own
#'   group. "ratio": the estimated density ratio of the treated to the control
#'   covariate distribution at each row, \eqn{f_1(x) / f_0(x)}.
#' @param treat The treatment of the new rows. By default it is read from
#'   `newdata` when that holds the fit's treatment column. When no treatment
#'   is known, `type = "weights"` returns a two-column matrix: the weight each
#'   row would get as a treated row and as a control.
#' @param ... Not used.
#' @return A numeric vector with one value per row of `newdata`, or the
#'   two-column matrix described under `treat`.
#' @examples
#' data(lalonde)
#' fit <- kelvo(treat ~ age + educ + re74, data = lalonde)
#' predict(fit, lalonde[1:5, ])
#' predict(fit, lalonde[1:5, ], type = "ratio")
#' @importFrom stats predict
#' @export
predict.kelvo <- function(object, newdata, type = c("weights", "ratio"), treat = NULL, ...) {
  type <- match_choice(type, "type", c("weights", "ratio"))
  if (missing(newdata) || is.null(newdata)) {
    if (type == "weights") return(object$weights)
    newdata <- object$covs
  }
  if (!(is.data.frame(newdata) || is.matrix(newdata))) {
    stop("`newdata` must be a data frame", call. = FALSE)
  }
  newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
  covs <- check_new_covariates(object$design, new_covariates(object, newdata))
  design <- design_matrix(object$design, covs)
  scaled <- if (is.null(object$classes)) apply_scaling(object$scaling, design) else
    apply_cut_classes(object$classes, design)
  multiplier <- tree_multipliers(object$trees, scaled)
  model <- object$weight_model
  if (type == "ratio") return(model$k / multiplier^2)

  if (is.null(treat) && !is.null(object$treatment_name) && object$treatment_name %in% names(newdata)) {
    treat <- newdata[[object$treatment_name]]
  }
  if (is.null(treat)) {
    both <- cbind(
      treated = estimand_weights(model, multiplier, rep(1L, length(multiplier)), design),
      control = estimand_weights(model, multiplier, rep(0L, length(multiplier)), design)
    )
    return(both)
  }
  if (length(treat) != nrow(newdata)) {
    stop(sprintf("`treat` must have one value per row of `newdata` (%d), not %d",
                 nrow(newdata), length(treat)), call. = FALSE)
  }
  if (anyNA(treat)) stop("missing values in the treatment of `newdata`", call. = FALSE)
  if (is.factor(treat)) treat <- as.character(treat)
  is_treated <- treat == object$treated
  if (!all(is_treated | treat == object$control)) {
    stop(sprintf("the treatment of `newdata` must take the fit's values (%s, %s)",
                 format(object$treated), format(object$control)), call. = FALSE)
  }
  group <- as.integer(is_treated)
  estimand_weights(model, multiplier, group, design)
}

# The covariates of new rows: for a formula fit, the formula's right-hand
# side evaluated on them (so log(x) and the like are recomputed); otherwise
# the columns themselves.
new_covariates <- function(object, newdata) {
  if (is.null(object$covariate_terms)) return(newdata)
  missing <- setdiff(all.vars(object$covariate_terms), names(newdata))
  if (length(missing)) {
    stop(sprintf("`newdata` lacks the covariates: %s", paste(missing, collapse = ", ")),
         call. = FALSE)
  }
  covariate_frame(stats::model.frame(object$covariate_terms, newdata, na.action = stats::na.pass))
}
