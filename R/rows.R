# Which rows a fit uses and how much each counts: `subset` and `na.action`
# (as lm() reads them) and the sampling weights.

# The rows of `data` a fit uses, as indices into `data`, and the record of
# those `na.action` left out (relative to the rows `subset` chose, as lm()
# keeps it). `na.action` sees the treatment and, unless `missing =
# "indicator"` keeps their missing values, the covariates.
used_rows <- function(formula, data, subset, na.action, missing) {
  rows <- subset_rows(subset, nrow(data))
  if (is.null(na.action)) return(list(rows = rows, na.action = NULL))
  data <- data[rows, , drop = FALSE]
  omitted <- attr(apply_na_action(na.action, na_frame(formula, data, missing)), "na.action")
  if (length(omitted)) rows <- rows[-as.integer(omitted)]
  if (!length(rows)) {
    stop("no rows are left once `na.action` has left out those with missing values",
         call. = FALSE)
  }
  list(rows = rows, na.action = if (length(omitted)) omitted)
}

# `subset` evaluated as lm() does, among the columns of `data` first.
evaluate_subset <- function(expr, data, env) {
  tryCatch(eval(expr, data, env), error = function(e) {
    stop(sprintf("`subset` could not be evaluated: %s", conditionMessage(e)), call. = FALSE)
  })
}

# The rows a subset chooses: TRUE values of a logical (NA counts as FALSE)
# or row numbers, all positive or all negative.
subset_rows <- function(subset, n) {
  if (is.null(subset)) return(seq_len(n))
  if (is.logical(subset) && is.null(dim(subset))) {
    if (length(subset) != n) {
      stop(sprintf("a logical `subset` must have one value per row of `data` (%d), not %d",
                   n, length(subset)), call. = FALSE)
    }
    rows <- which(subset)
  } else if (is.numeric(subset) && is.null(dim(subset)) && length(subset) &&
             all(is.finite(subset)) && all(subset == round(subset)) &&
             (all(subset >= 0) || all(subset <= 0))) {
    if (any(abs(subset) > n)) {
      stop(sprintf("`subset` has row numbers beyond the %d rows of `data`", n), call. = FALSE)
    }
    rows <- seq_len(n)[subset]
  } else {
    stop(sprintf("`subset` must be a logical vector or row numbers, not %s", describe(subset)),
         call. = FALSE)
  }
  if (!length(rows)) stop("`subset` chooses no rows of `data`", call. = FALSE)
  rows
}

# The columns `na.action` judges the rows by, named after the rows of
# `data`: the treatment, and the covariate model frame unless `missing =
# "indicator"` keeps missing covariate values.
na_frame <- function(formula, data, missing) {
  treat <- treatment_values(formula, data)
  frame <- if (missing == "fail") covariate_frame(covariate_terms(formula, data), data) else
    data.frame(row.names = row.names(data))
  if (is.atomic(treat) && is.null(dim(treat)) && length(treat) == nrow(data)) {
    frame[["(treatment)"]] <- treat
  }
  frame
}

apply_na_action <- function(na.action, frame) {
  tryCatch(na.action(frame), error = function(e) {
    stop(sprintf("`na.action` stopped the fit: %s", conditionMessage(e)), call. = FALSE)
  })
}

# The sampling weights as a numeric vector with one value per row of the
# data (`n` of them), or NULL: given as numbers, or as the name of a column
# of `data`. Their values are checked on the rows used, by
# check_sampling_weights_fit().
sampling_weights <- function(s.weights, n, what, data = NULL) {
  if (is.null(s.weights)) return(NULL)
  if (is.character(s.weights) && length(s.weights) == 1L && !is.na(s.weights)) {
    if (is.null(data)) {
      stop("`s.weights` given by name needs kelvo()'s `data`; give the weights themselves",
           call. = FALSE)
    }
    if (!s.weights %in% names(data)) {
      stop(sprintf("`s.weights` names \"%s\", which is not a column of `data`", s.weights),
           call. = FALSE)
    }
    s.weights <- data[[s.weights]]
  }
  if (!is.numeric(s.weights) || !is.null(dim(s.weights))) {
    stop(sprintf("`s.weights` must be a numeric vector or the name of a column of `data`, not %s",
                 describe(s.weights)), call. = FALSE)
  }
  if (length(s.weights) != n) {
    stop(sprintf("`s.weights` must have one value per row of %s (%d), not %d", what, n,
                 length(s.weights)), call. = FALSE)
  }
  as.double(s.weights)
}

# What a fit needs of its sampling weights on the rows it uses: finite,
# non-negative values with a positive total in each group (which methods
# take them: capabilities.R).
check_sampling_weights_fit <- function(s_weights, group) {
  if (is.null(s_weights)) return(invisible())
  if (length(s_weights) != length(group)) {
    stop(sprintf("`s.weights` must have one value per row (%d), not %d", length(group),
                 length(s_weights)), call. = FALSE)
  }
  if (any(!is.finite(s_weights)) || any(s_weights < 0)) {
    stop("`s.weights` must be finite and non-negative: some are missing, infinite or negative",
         call. = FALSE)
  }
  for (g in 0:1) {
    if (!(sum(s_weights[group == g]) > 0)) {
      stop(sprintf("`s.weights` of the %s group are all 0: each group needs a positive total",
                   if (g == 1L) "treated" else "control"), call. = FALSE)
    }
  }
}

# The weights as they count in means and balance: times the sampling weights.
effective_weights <- function(w, s) if (is.null(s)) w else s * w
