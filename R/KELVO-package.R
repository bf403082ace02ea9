#' KELVO: covariate-balancing weights from ensembles of partition trees
#'
#' Estimates weights that balance the covariate distributions of two groups of
#' observations. Ensembles of partition trees over the unit cube move the two
#' groups' weights towards each other cell by cell: a deterministic boosting
#' stage, then an optional Bayesian backfitting sampler that yields posterior
#' draws of the weights. The fitted trees are kept, so that new rows can be
#' weighted as well.
#'
#' @keywords internal
#' @useDynLib KELVO, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
