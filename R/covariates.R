# Covariate handling shared by fitting and prediction: the model frame of the
# covariates, its expansion into a numeric design matrix, and the checks that
# keep bad input from ever reaching the compiled core.

# Builds the design description from the covariate data frame `covs`: terms,
# factor levels and contrasts, so that new data expand into the same columns.
# Factors with three or more levels get one indicator per level (as balance
# tables show them); two-level factors and logicals get one indicator.
design_layout <- function(covs) {
  covs <- characters_as_factors(covs)
  terms <- stats::terms(stats::reformulate(backquote(names(covs))))
  factor_columns <- names(covs)[vapply(covs, function(v) is.factor(v) || is.logical(v), TRUE)]
  contrasts <- lapply(stats::setNames(nm = factor_columns), function(v) {
    levels <- if (is.logical(covs[[v]])) c(FALSE, TRUE) else levels(covs[[v]])
    stats::contrasts(factor(levels, levels = levels), contrasts = length(levels) < 3)
  })
  list(terms = terms, variables = names(covs),
       xlevels = stats::.getXlevels(terms, covs),
       contrasts = if (length(contrasts)) contrasts else NULL,
       columns = NULL)
}

# Expands the covariate data frame `covs` into the numeric design matrix that
# `layout` describes. Indicator columns are named variable_level.
design_matrix <- function(layout, covs) {
  if (is.null(layout$contrasts) && all(vapply(covs[layout$variables], is.numeric, TRUE))) {
    # Plain numeric covariates are their own design: skip the model frame.
    X <- as.double(unlist(covs[layout$variables], use.names = FALSE))
    dim(X) <- c(nrow(covs), length(layout$variables))  # no copy, unlike matrix()
    dimnames(X) <- list(NULL, layout$variables)
    return(X)
  }
  covs <- characters_as_factors(covs)
  frame <- stats::model.frame(layout$terms, covs, xlev = layout$xlevels, na.action = stats::na.pass)
  X <- stats::model.matrix(layout$terms, frame, contrasts.arg = layout$contrasts)
  assign <- attr(X, "assign")
  keep <- assign > 0
  X <- X[, keep, drop = FALSE]
  labels <- attr(layout$terms, "term.labels")[assign[keep]]
  is_indicator <- labels %in% names(layout$contrasts)
  names <- unbackquote(colnames(X))
  names[is_indicator] <- paste0(unbackquote(labels[is_indicator]), "_",
                                substring(colnames(X)[is_indicator],
                                          nchar(labels[is_indicator]) + 1L))
  # Row names of a million rows cost more than the rest of the scaling.
  dimnames(X) <- list(NULL, names)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

# Stops, naming the offending columns, when covariates hold missing or
# infinite values or have a type that cannot enter a design matrix.
check_covariates <- function(covs, what = "covariates") {
  if (ncol(covs) == 0) stop("the model needs at least one covariate", call. = FALSE)
  usable <- vapply(covs, function(v) is.numeric(v) || is.factor(v) || is.logical(v) ||
                     is.character(v), TRUE)
  if (!all(usable)) {
    stop(sprintf("%s must be numeric, logical, factor or character; not so: %s", what,
                 paste(names(covs)[!usable], collapse = ", ")), call. = FALSE)
  }
  single <- vapply(covs, function(v) (is.factor(v) || is.character(v)) &&
                     length(unique(v)) == 1L, TRUE)
  if (any(single) && what == "covariates") {
    stop(sprintf("factor covariates with a single level cannot be balanced; leave out: %s",
                 paste(names(covs)[single], collapse = ", ")), call. = FALSE)
  }
  has_na <- vapply(covs, anyNA, TRUE)
  if (any(has_na)) {
    stop(sprintf("missing values in %s: %s", what, paste(names(covs)[has_na], collapse = ", ")),
         call. = FALSE)
  }
  # A finite sum rules out infinite values without a pass that allocates.
  infinite <- vapply(covs, function(v) is.numeric(v) && !is.finite(sum(v)) && any(is.infinite(v)),
                     TRUE)
  if (any(infinite)) {
    stop(sprintf("infinite values in %s: %s", what, paste(names(covs)[infinite], collapse = ", ")),
         call. = FALSE)
  }
  invisible(covs)
}

# Stops when `newdata` lacks a covariate of the fit or brings a factor level
# the fit never saw, before the model frame would fail less plainly.
check_new_covariates <- function(layout, newdata) {
  missing <- setdiff(layout$variables, names(newdata))
  if (length(missing)) {
    stop(sprintf("`newdata` lacks the covariates: %s", paste(missing, collapse = ", ")),
         call. = FALSE)
  }
  covs <- newdata[layout$variables]
  check_covariates(covs, "`newdata`")
  for (v in names(layout$xlevels)) {
    unknown <- setdiff(unique(as.character(covs[[v]])), layout$xlevels[[v]])
    if (length(unknown)) {
      stop(sprintf("`newdata` has levels of %s that the fit did not see: %s", v,
                   paste(unknown, collapse = ", ")), call. = FALSE)
    }
  }
  covs
}

characters_as_factors <- function(covs) {
  for (v in names(covs)) if (is.character(covs[[v]])) covs[[v]] <- factor(covs[[v]])
  covs
}

backquote <- function(names) paste0("`", gsub("`", "\\\\`", names), "`")
unbackquote <- function(names) sub("^`(.*)`$", "\\1", names)
