# Argument checks of the user-facing functions: one helper per kind of check,
# each message naming the argument and saying what was expected; and the
# settings object, the tuning arguments checked once, stored in the fit and
# reused by every refit.

# The tuning arguments as the caller's frame holds them (their names are
# kelvo()'s arguments after the data, the estimand and the treated value),
# checked into the settings list.
fit_settings <- function(frame) {
  check_settings(mget(tuning_argument_names(), envir = frame))
}

tuning_argument_names <- function() {
  setdiff(names(formals(kelvo)),
          c("formula", "data", "estimand", "treated", "missing", "subset", "na.action",
            "s.weights"))
}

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

check_settings <- function(arguments) {
  method <- arguments$method <- match_choice(arguments$method, "method", c("boosting", "bayes"))
  if (is.null(arguments$n_trees)) arguments$n_trees <- default_tree_count[[method]]
  settings <- with(arguments, list(
    method = method,
    n_trees = check_count(n_trees, "n_trees", minimum = 1L),
    depth = check_count(depth, "depth", minimum = 1L),
    learning_rate = check_number(learning_rate, "learning_rate", 0, Inf, open_lower = TRUE),
    split_props = check_split_props(split_props, n_bins),
    min_node_size = check_number(min_node_size, "min_node_size", 1, Inf),
    holdout = check_number(holdout, "holdout", 0, 1, open_upper = TRUE),
    subsample = check_number(subsample, "subsample", 0, 1, open_lower = TRUE),
    loss = match_choice(loss, "loss", c("bhattacharyya", "squared")),
    stop_method = match_choice(stop_method, "stop_method",
                               c("cv", "holdout", "smd.max", "smd.mean", "all")),
    folds = check_count(folds, "folds", minimum = 2L),
    cv_rule = match_choice(cv_rule, "cv_rule", c("1se", "min")),
    exact_balance = check_flag(exact_balance, "exact_balance"),
    moments = check_moments(moments),
    interactions = check_flag(interactions, "interactions"),
    balance_penalty = check_balance_penalty(balance_penalty),
    keep_ess = check_number(keep_ess, "keep_ess", 0, 1, open_lower = TRUE),
    scaling = match_choice(scaling, "scaling", c("rank", "minmax")),
    verbose = check_flag(verbose, "verbose")
  ))
  if (method == "bayes") {
    settings$chains <- check_count(arguments$chains, "chains", minimum = 1L)
    settings$sampler <- check_sampler_control(arguments$sampler)
  } else if (settings$stop_method == "holdout" && settings$holdout == 0) {
    stop("`stop_method = \"holdout\"` needs held-out rows: set `holdout` above 0 or choose ",
         "another `stop_method`", call. = FALSE)
  }
  settings
}

default_tree_count <- c(boosting = 200L, bayes = 50L)

# "auto" (the fit chooses how tightly the squares and products are held) or
# a penalty of 0 or more.
check_balance_penalty <- function(penalty) {
  if (identical(penalty, "auto")) return(penalty)
  if (!is.numeric(penalty)) {
    stop(sprintf("`balance_penalty` must be \"auto\" or a number of 0 or more, not %s",
                 describe(penalty)), call. = FALSE)
  }
  check_number(penalty, "balance_penalty", 0, Inf)
}

# The penalty where a single number is needed: the Bayesian draws and the
# overlap weights of several groups balance the squares exactly under "auto".
fixed_penalty <- function(penalty) if (identical(penalty, "auto")) 0 else penalty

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

# The treatment as groups: 1 for the treated value, 0 for the other.
treatment_groups <- function(treat, treated) {
  if (is.null(treat) || !(is.atomic(treat) || is.factor(treat)) || is.matrix(treat)) {
    stop("the treatment must be a vector", call. = FALSE)
  }
  if (anyNA(treat)) {
    stop(sprintf("missing values in the treatment (%s)", count_of(sum(is.na(treat)), "row")), call. = FALSE)
  }
  values <- if (is.factor(treat)) levels(droplevels(treat)) else sort(unique(treat))
  if (length(values) != 2L) {
    shown <- paste(utils::head(values, 5L), collapse = ", ")
    stop(sprintf("the treatment must have exactly two values; it has %d: %s%s",
                 length(values), shown, if (length(values) > 5L) ", ..." else ""),
         call. = FALSE)
  }
  if (is.null(treated)) {
    treated <- if (is.logical(treat)) TRUE else if (is.numeric(treat) && all(values %in% 0:1)) 1 else values[[2L]]
  } else if (length(treated) != 1L || is.na(treated) || !(as.character(treated) %in% as.character(values))) {
    stop(sprintf("`treated` must be one of the treatment's values (%s), not %s",
                 paste(values, collapse = ", "), describe(treated)), call. = FALSE)
  }
  is_treated <- as.character(treat) == as.character(treated)
  control <- values[as.character(values) != as.character(treated)]
  treated <- values[as.character(values) == as.character(treated)]
  # A logical treatment is kept as 0/1, as balance tools read it; the label
  # says TRUE, as the user wrote it.
  list(group = as.integer(is_treated), treat = if (is.logical(treat)) as.integer(treat) else treat,
       label = format(treated),
       treated = if (is.logical(treated)) as.integer(treated) else treated,
       control = if (is.logical(control)) as.integer(control) else control)
}

# Every cut leaves at least `min_node_size` rows of each group on each side,
# so a group needs twice that many training rows before any cut is possible.
# Each group's training rows must allow a cut. With `folds`, the trees of
# each fold grow on the rows of the other folds, at worst all but the
# largest fold's share of the group.
check_group_sizes <- function(group, min_node_size, folds = NULL) {
  counts <- c(control = sum(group == 0L), treated = sum(group == 1L))
  if (!is.null(folds)) counts <- counts - ceiling(counts / folds)
  short <- counts < 2 * min_node_size
  if (any(short)) {
    name <- names(counts)[short][1L]
    rows <- count_of(counts[[name]], "training row")
    if (!is.null(folds)) rows <- paste(rows, "per fold")
    remedy <- if (is.null(folds)) "`holdout`" else "raise `folds`"
    stop(sprintf(paste0("the %s group has %s; trees need at least 2 * min_node_size = %s ",
                        "to make a cut: lower `min_node_size` or %s"),
                 name, rows, format(2 * min_node_size), remedy), call. = FALSE)
  }
}
