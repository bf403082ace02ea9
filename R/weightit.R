#' Convert a fit to a WeightIt object
#'
#' Turns a fit from [kelvo()] or [kelvo_fit()] into a "weightit" object, so
#' that WeightIt's outcome models ([WeightIt::lm_weightit()],
#' [WeightIt::glm_weightit()]), balance tools such as `cobalt::bal.tab()`, and
#' packages built on them such as marginaleffects can use its weights. The
#' method is registered on WeightIt's `as.weightit()` generic when WeightIt
#' is installed; call it as `WeightIt::as.weightit(fit)`.
#'
#' The object is built by WeightIt's own default method from the fit's
#' weights, treatment, covariates and estimand. It carries `s.weights`:
#' the fit's sampling weights when it has them, otherwise ones, since
#' WeightIt's outcome models need them. It has no propensity score (`ps` is
#' `NULL`); `focal` is the fit's focal group (the treated for the ATT, the
#' controls for the ATC) and `method` reads "kelvo (boosting)" or
#' "kelvo (bayes)".
#'
#' A fit of a continuous treatment becomes a "weightit" object of a
#' continuous treatment (`treat.type` "continuous"), with no estimand, as
#' WeightIt builds its own.
#'
#' For `method = "bayes"` fits the weights are the posterior mean weights;
#' the posterior draws are not carried over, so outcome models see one fixed
#' set of weights, exactly as for boosting fits.
#'
#' @section Standard errors: The object holds no model of how the weights
#'   were estimated, so the M-estimation standard errors that
#'   [WeightIt::lm_weightit()] and [WeightIt::glm_weightit()] compute by
#'   default for WeightIt's own methods are not available: they fall back to
#'   the robust (HC0) sandwich, which treats the weights as fixed (known).
#'   For `outcome ~ treat` that is the sandwich of the plain weighted
#'   difference in means, which with exact balance is usually larger than the
#'   fixed-weights sandwich of `kelvo_effect(se = "sandwich")`: that one
#'   also counts the outcome variance that balancing the covariates removes.
#'   WeightIt's bootstrap options (`vcov = "BS"` or `"FWB"`) refit through a
#'   call to its own `weightit()` and cannot be used, nor can `plot()` of the
#'   object (it shows tuning of WeightIt's own methods). For standard
#'   errors that count the estimation of the weights use [kelvo_effect()]:
#'   its bootstrap or linearisation error for boosting fits, its posterior
#'   for Bayesian fits.
#'
#' @param x A fit from [kelvo()] or [kelvo_fit()].
#' @param ... Further named components to store in the object, passed to
#'   WeightIt's default `as.weightit()` method.
#' @return A "weightit" object with `weights`, `treat`, `covs`, `estimand`,
#'   `focal`, `s.weights`, `ps` (`NULL`), `method` and `call` (the fit's).
#' @seealso [kelvo()], [kelvo_effect()], [WeightIt::lm_weightit()]
#' @examples
#' if (requireNamespace("WeightIt", quietly = TRUE)) {
#'   data(lalonde)
#'   fit <- kelvo(treat ~ age + educ + race + married + nodegree + re74 + re75,
#'                data = lalonde, n_trees = 50)
#'   w <- WeightIt::as.weightit(fit)
#'   w
#'   # The treatment coefficient is the weighted difference in means; its
#'   # standard error is the fixed-weights (HC0) sandwich.
#'   model <- WeightIt::lm_weightit(re78 ~ treat, data = lalonde, weightit = w)
#'   summary(model)
#' }
#' @exportS3Method WeightIt::as.weightit
as.weightit.kelvo <- function(x, ...) {
  out <- weightit_object(x, paste0("kelvo (", x$method, ")"), list(...))
  # WeightIt's own objects record which value is the treated one; the fit
  # may have chosen a value other than WeightIt's default.
  if (!is.null(x$treated)) attr(out$treat, "treated") <- x$treated
  out
}

# The "weightit" object of a fit, built by WeightIt's default method; `extra`
# entries replace the components of the same name.
weightit_object <- function(x, name, extra) {
  if (!requireNamespace("WeightIt", quietly = TRUE)) {
    stop("converting a fit to a \"weightit\" object needs the WeightIt package", call. = FALSE)
  }
  n <- length(x$weights)
  # WeightIt's outcome models multiply the weights by `s.weights` and fail
  # without them, so a fit without sampling weights gets ones.
  s_weights <- if (is.null(x$s.weights)) rep(1, n) else x$s.weights
  method <- structure("kelvo", name = name, package = "KELVO")
  # WeightIt's own fits of a continuous treatment carry no estimand.
  estimand <- if (!is_continuous_fit(x)) x$estimand
  args <- list(as.numeric(x$weights), treat = x$treat, covs = x$covs, estimand = estimand,
               s.weights = as.numeric(s_weights), ps = NULL, focal = x$focal,
               method = method, call = x$call)
  args <- c(args[!names(args) %in% names(extra)], extra)
  # Quoted, so that the stored call is kept rather than evaluated.
  do.call(WeightIt::as.weightit, args, quote = TRUE)
}
