# Argument checks of the user-facing functions: one helper per kind of check,
# each message naming the argument and saying what was expected.

# `na.action` as a function (given as one or by name), or NULL: no rows left out.
check_na_action <- function(na.action, env) {
  if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action)) {
    na.action <- get0(na.action, envir = env, mode = "function", ifnotfound = na.action)
  }
  if (!is.null(na.action) && !is.function(na.action)) {
    stop("`na.action` must be a function such as na.omit or na.exclude, or its name",
         call. = FALSE)
  }
  na.action
}

check_moments <- function(moments) {
  if (!is.numeric(moments) || length(moments) != 1L || !(moments %in% 1:2)) {
    stop(sprintf("`moments` must be 1 or 2, not %s", describe(moments)), call. = FALSE)
  }
  as.integer(moments)
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) return(sprintf("a %s of length %d", class(x)[1L], length(x)))
  if (is.character(x)) return(sprintf("\"%s\"", x))
  format(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE, not %s", name, describe(x)), call. = FALSE)
  }
  x
}

# A flag that may also be NA, for a call whose default is in between (it
# reports only when it runs long).
check_verbosity <- function(x, name = "verbose") {
  if (!is.logical(x) || length(x) != 1L) {
    stop(sprintf("`%s` must be TRUE, FALSE or NA, not %s", name, describe(x)), call. = FALSE)
  }
  x
}

# A whole number of at least `minimum`, returned as an integer.
check_count <- function(x, name, minimum = 0L) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == round(x) &&
    x >= minimum && x <= .Machine$integer.max
  if (!ok) {
    stop(sprintf("`%s` must be a whole number of at least %d, not %s", name, minimum,
                 describe(x)), call. = FALSE)
  }
  as.integer(x)
}

# A finite number in the interval from `lower` to `upper`, each end closed
# unless said open. `requirement` words the range where the interval would not.
check_number <- function(x, name, lower, upper, open_lower = FALSE, open_upper = FALSE,
                         requirement = NULL) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) &&
    (if (open_lower) x > lower else x >= lower) && (if (open_upper) x < upper else x <= upper)
  if (!ok) {
    if (is.null(requirement)) {
      requirement <- sprintf("a number in %s%s, %s%s", if (open_lower) "(" else "[",
                             format(lower), format(upper),
                             if (open_upper || !is.finite(upper)) ")" else "]")
    }
    stop(sprintf("`%s` must be %s, not %s", name, requirement, describe(x)), call. = FALSE)
  }
  as.double(x)
}

check_estimand <- function(estimand) {
  if (!is.character(estimand) || length(estimand) != 1L || !(toupper(estimand) %in% estimand_names)) {
    stop(sprintf("`estimand` must be one of %s, not %s",
                 paste0("\"", estimand_names, "\"", collapse = ", "), describe(estimand)),
         call. = FALSE)
  }
  toupper(estimand)
}

# Cut positions: `split_props` as given, or the inner edges of `n_bins` bins.
check_split_props <- function(split_props, n_bins) {
  if (is.null(split_props)) {
    n_bins <- check_count(n_bins, "n_bins", minimum = 2L)
    return((seq_len(n_bins - 1L)) / n_bins)
  }
  if (!is.numeric(split_props) || !length(split_props) || anyNA(split_props) ||
      any(split_props <= 0 | split_props >= 1)) {
    stop("`split_props` must be numbers strictly between 0 and 1", call. = FALSE)
  }
  as.double(split_props)
}

# One of `choices`; the whole vector (an argument left at its default) means
# the first.
match_choice <- function(x, name, choices) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || !(x %in% choices)) {
    stop(sprintf("`%s` must be one of %s, not %s", name,
                 paste0("\"", choices, "\"", collapse = ", "), describe(x)), call. = FALSE)
  }
  x
}
