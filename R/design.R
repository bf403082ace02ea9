# The covariates as a numeric design matrix, built the same way for the fit
# and for new rows: the layout (terms, factor levels, contrasts, column names)
# is learned once on the fit data and stored, so that log(), poly() and the
# like are recomputed on new rows with the fit's own parameters.

# The layout of the right-hand side of `formula` on `data`, and the design
# matrix of `data` under it, from one model frame. `.` expands to
# every column but the treatment; `-` removes terms; `:` and `*` add
# interaction columns. Factors with three or more levels get one indicator
# per level (as balance tables show them); two-level factors and logicals one.
# `missing` is "fail" or "indicator" (see missing_plan()); `remedy` ends the
# message about missing values.
formula_layout <- function(formula, data, missing = "fail", remedy = missing_remedy(missing)) {
  layout_from_terms(covariate_terms(formula, data), data, missing, remedy)
}

# The terms of the covariates alone, checked for columns that neither `data`
# nor the formula's environment holds.
covariate_terms <- function(formula, data) {
  all_terms <- stats::terms(formula, data = data)
  labels <- attr(all_terms, "term.labels")
  if (!length(labels)) stop("the model needs at least one covariate", call. = FALSE)
  if (!is.null(attr(all_terms, "offset"))) {
    stop("offsets have no meaning for balancing weights; leave them out of the formula",
         call. = FALSE)
  }
  # Rebuilt from the labels alone: variables that `-` removed are no longer
  # read, and an intercept keeps factor coding independent of `- 1`.
  terms <- stats::terms(stats::reformulate(labels, env = environment(formula)))
  missing <- setdiff(all.vars(terms), names(data))
  missing <- missing[!vapply(missing, exists, TRUE, envir = environment(formula))]
  if (length(missing)) {
    stop(sprintf("`data` lacks the columns: %s", paste(missing, collapse = ", ")), call. = FALSE)
  }
  terms
}

layout_from_terms <- function(terms, data, missing = "fail", remedy = NULL) {
  labels <- attr(terms, "term.labels")
  plain <- unbackquote(labels)
  plan <- if (missing == "indicator") missing_plan(data[intersect(all.vars(terms), names(data))])
  original <- data
  if (!is.null(plan)) data <- fill_missing(plan, data)
  if (is.null(plan) && all(plain %in% names(data)) &&
      all(vapply(data[plain], function(v) is.numeric(v) && is.null(dim(v)), TRUE))) {
    # Numeric columns used as they are: no model frame needed, now or later.
    check_covariates(data[plain], remedy = remedy)
    layout <- list(terms = terms, variables = plain, columns = plain, xlevels = NULL,
                   contrasts = NULL, plain = TRUE)
    return(list(layout = layout, design = design_matrix(layout, data)))
  }
  frame <- covariate_frame(terms, data, missing_levels(plan))
  check_covariates(frame, remedy = remedy)
  terms <- attr(frame, "terms")  # with the data-dependent parameters of poly() and ns()
  factors <- names(frame)[vapply(frame, function(v) is.factor(v) || is.logical(v), TRUE)]
  xlevels <- lapply(stats::setNames(nm = factors), function(v) {
    if (is.logical(frame[[v]])) c("FALSE", "TRUE") else levels(frame[[v]])
  })
  contrasts <- lapply(xlevels, function(levels) {
    stats::contrasts(factor(levels, levels = levels), contrasts = length(levels) < 3)
  })
  layout <- list(terms = terms, variables = intersect(all.vars(terms), names(data)),
                 columns = NULL, xlevels = xlevels,
                 contrasts = if (length(contrasts)) contrasts else NULL, plain = FALSE)
  # Terms with data-dependent parameters (poly(), ns()) are evaluated again
  # with the stored ones, as new rows will be, so that predict() on the fit
  # rows gives the fit's weights to the last bit.
  if (!identical(attr(terms, "predvars"), attr(terms, "variables"))) {
    frame <- covariate_frame(terms, data, xlevels)
  }
  design <- expand_frame(layout, frame)
  if (!is.null(plan)) design <- cbind(design, missing_indicators(plan, original))
  layout$columns <- colnames(design)
  layout$missing <- plan
  list(layout = layout, design = design)
}

# The fit's design as the engine reads it (design_source()). A large design
# of numeric columns used as they are can be built again from `data` to the
# bit, so the engine may let go of it while the trees grow; for smaller ones
# that is not worth the second build.
fit_design_source <- function(design, layout, data, large = 2e6) {
  if (!layout$plain || length(design) <= large) return(design_source(design))
  design_source(design, design_builder(layout, data))
}

# A function that builds the design of `data` again. Its environment holds
# only the layout and the data (forced, so that no promise keeps the
# caller's frame, and with it the design it replaces, alive).
design_builder <- function(layout, data) {
  force(layout)
  force(data)
  function() design_matrix(layout, data)
}

# The design matrix of `data` under `layout`, one row per row of `data`.
# `filled`: the covariates of `data` with their missing values filled as the
# layout says, when the caller has them already.
design_matrix <- function(layout, data, filled = NULL) {
  if (layout$plain) {
    X <- as.double(unlist(data[layout$columns], use.names = FALSE))
    dim(X) <- c(nrow(data), length(layout$columns))  # no copy, unlike matrix()
    dimnames(X) <- list(NULL, layout$columns)
    return(X)
  }
  plan <- layout$missing
  if (is.null(plan)) return(expand_frame(layout, covariate_frame(layout$terms, data, layout$xlevels)))
  indicators <- missing_indicators(plan, data)
  if (is.null(filled)) filled <- fill_missing(plan, data)
  frame <- covariate_frame(layout$terms, filled, layout$xlevels)
  cbind(expand_frame(layout, frame), indicators)
}

# What missing = "indicator" learns on the fit rows for each covariate with
# missing values: `fill`, the observed mean of a numeric covariate, or for a
# factor, character or logical one its levels with "(missing)" added last,
# so that a missing category is a level of its own (and an indicator column
# in the design); and `indicators`, the name of the 0/1 column that marks the
# missing values of each numeric covariate. NULL when nothing is missing.
# Any constant fill would do for balance: with the indicator balanced, the
# filled column's mean and square balance those of the observed values.
missing_plan <- function(covs) {
  has_na <- vapply(covs, function(v) anyNA(v) && is.null(dim(v)) &&
                     (is.numeric(v) || is.factor(v) || is.character(v) || is.logical(v)), TRUE)
  if (!any(has_na)) return(NULL)
  covs <- covs[has_na]
  empty <- vapply(covs, function(v) all(is.na(v)), TRUE)
  if (any(empty)) {
    stop(sprintf("covariates with no observed values: %s; leave them out",
                 paste(names(covs)[empty], collapse = ", ")), call. = FALSE)
  }
  fill <- lapply(covs, function(v) {
    if (is.numeric(v)) return(mean(v, na.rm = TRUE))
    observed <- if (is.factor(v)) levels(v) else if (is.logical(v)) c("FALSE", "TRUE") else
      sort(unique(v[!is.na(v)]))
    union(observed, missing_level)
  })
  numeric <- names(covs)[vapply(covs, is.numeric, TRUE)]
  list(fill = fill, indicators = stats::setNames(missing_column_name(numeric), numeric))
}

missing_level <- "(missing)"
missing_column_name <- function(variables) sprintf("missing(%s)", variables)

# The levels a filled categorical covariate is read with.
missing_levels <- function(plan) if (!is.null(plan)) Filter(is.character, plan$fill)

# `data` with the missing values of the plan's covariates filled: numeric
# ones with their fill value, the others with the "(missing)" level (as
# characters, so that an unseen level is still reported as one).
fill_missing <- function(plan, data) {
  for (v in intersect(names(plan$fill), names(data))) {
    x <- data[[v]]
    fill <- plan$fill[[v]]
    if (is.character(fill)) {
      x <- as.character(x)
      x[is.na(x)] <- missing_level
    } else {
      x[is.na(x)] <- fill
    }
    data[[v]] <- x
  }
  data
}

# The 0/1 columns marking where each numeric covariate of the plan is missing.
missing_indicators <- function(plan, data) {
  variables <- names(plan$indicators)
  X <- matrix(0, nrow(data), length(variables), dimnames = list(NULL, unname(plan$indicators)))
  for (j in seq_along(variables)) X[, j] <- is.na(data[[variables[[j]]]])
  X
}

# How a message about missing covariate values ends: the options that keep
# or drop those rows.
missing_remedy <- function(missing) {
  if (missing != "fail") return(NULL)
  paste0("; `missing = \"indicator\"` keeps these rows, marking the missing values, ",
         "or `na.action = na.omit` leaves them out")
}

# The model frame of the covariate terms, characters read as factors (with
# the fit's levels when `xlevels` is given).
covariate_frame <- function(terms, data, xlevels = NULL) {
  data <- as.data.frame(data)
  for (v in intersect(all.vars(terms), names(data))) {
    if (is.character(data[[v]])) {
      data[[v]] <- if (is.null(xlevels[[v]])) factor(data[[v]]) else
        factor(data[[v]], levels = xlevels[[v]])
    }
  }
  tryCatch(
    stats::model.frame(terms, data, xlev = xlevels[!names(xlevels) %in% logical_columns(data)],
                       na.action = stats::na.pass),
    error = function(e) {
      stop(sprintf("the covariates could not be evaluated: %s", conditionMessage(e)),
           call. = FALSE)
    })
}

logical_columns <- function(data) names(data)[vapply(data, is.logical, TRUE)]

# model.matrix() of a covariate frame without the intercept. Indicator
# columns are named variable_level, in interactions too (race_black:age).
expand_frame <- function(layout, frame) {
  X <- stats::model.matrix(layout$terms, frame, contrasts.arg = layout$contrasts)
  assign <- attr(X, "assign")
  keep <- assign > 0
  names <- colnames(X)[keep]
  X <- X[, keep, drop = FALSE]
  factors <- attr(layout$terms, "factors")
  term_variables <- lapply(seq_len(ncol(factors)), function(t) {
    rownames(factors)[factors[, t] > 0]
  })
  names <- vapply(seq_along(names), function(k) {
    indicator_names(names[[k]], term_variables[[assign[keep][[k]]]], names(layout$contrasts))
  }, "")
  # Row names of a million rows cost more than the rest of the scaling.
  dimnames(X) <- list(NULL, names)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  X
}

# Renames model.matrix()'s "variablelevel" pieces of a column name to
# "variable_level" for the factor variables of its term, in term order.
indicator_names <- function(name, variables, factor_names) {
  if (!any(variables %in% factor_names)) return(name)
  rest <- name
  pieces <- character(length(variables))
  for (i in seq_along(variables)) {
    v <- variables[[i]]
    rest <- substring(rest, nchar(v) + 1L)
    end <- if (i < length(variables)) {
      regexpr(paste0(":", variables[[i + 1L]]), rest, fixed = TRUE) - 1L
    } else nchar(rest)
    label <- substring(rest, 1L, end)
    pieces[[i]] <- if (v %in% factor_names) paste0(v, "_", label) else paste0(v, label)
    rest <- substring(rest, end + 2L)
  }
  paste(pieces, collapse = ":")
}

# Stops, naming the offending columns, when covariates hold missing or
# infinite values or have a type that cannot enter a design matrix.
check_covariates <- function(covs, what = "covariates", remedy = NULL) {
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
    stop(sprintf("missing values in %s: %s%s", what, paste(names(covs)[has_na], collapse = ", "),
                 if (is.null(remedy)) "" else remedy), call. = FALSE)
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

# Stops, naming the columns, when a design column holds values so large
# that its standard deviation, squares or balance multipliers overflow
# (their squares summed over the rows must stay below the largest double).
check_design_range <- function(design, largest = 1e150,
                               values = native_describe_columns(design)$largest) {
  big <- values > largest
  if (any(big)) {
    stop(sprintf(paste0("the design columns %s hold values beyond %g in absolute value, too ",
                        "large for their spread and balance to be computed (their squares ",
                        "overflow); rescale them, for instance by a power of ten or a log"),
                 paste(backquote(colnames(design)[big]), collapse = ", "), largest),
         call. = FALSE)
  }
  invisible(design)
}

# The columns of `newdata` that the layout reads, checked: present, usable,
# and with no factor level the fit never saw. Missing values are filled as
# in the fit where it learned how; elsewhere they stop, since the fit has no
# indicator for them. Returns those columns, filled.
check_new_covariates <- function(layout, newdata) {
  missing <- setdiff(layout$variables, names(newdata))
  if (length(missing)) {
    stop(sprintf("`newdata` lacks the covariates: %s", paste(missing, collapse = ", ")),
         call. = FALSE)
  }
  covs <- newdata[layout$variables]
  if (!is.null(layout$missing)) covs <- fill_missing(layout$missing, covs)
  check_covariates(covs, "`newdata`",
                   remedy = "; the fit had none there, so it has no fill value or indicator for them")
  for (v in intersect(names(layout$xlevels), names(covs))) {
    unknown <- setdiff(unique(as.character(covs[[v]])), layout$xlevels[[v]])
    if (length(unknown)) {
      stop(sprintf("`newdata` has levels of %s that the fit did not see: %s", v,
                   paste(unknown, collapse = ", ")), call. = FALSE)
    }
  }
  covs
}

backquote <- function(names) paste0("`", gsub("`", "\\\\`", names), "`")
unbackquote <- function(names) sub("^`(.*)`$", "\\1", names)
