# The settings of a fit: the tuning arguments of kelvo() and kelvo_fit(),
# checked once into one list that the fit stores (`fit$settings`) and every
# refit (bootstrap replicates, sensitivity refits) reuses as it is.
#
# Fields, all checked: `method` ("boosting" or "bayes"); `n_trees` (trees
# fitted, or the sampler's ensemble size); `depth`, `learning_rate`,
# `split_props` (cut positions, from `n_bins` when not given),
# `min_node_size`, `holdout`, `subsample`, `loss`, `stop_method`, `folds`,
# `cv_rule` (the trees and how many are kept); `exact_balance`, `moments`,
# `interactions`, `balance_penalty` ("auto" or a number), `keep_ess` (the
# balance step); `scaling`; `verbose`; and for "bayes" only `chains` and
# `sampler` (from sampler_control()).
fit_settings <- function(method, n_trees, depth, learning_rate, n_bins, split_props,
                         min_node_size, holdout, subsample, loss, stop_method, folds, cv_rule,
                         exact_balance, moments, interactions, balance_penalty, keep_ess,
                         scaling, chains, sampler, verbose) {
  method <- setting_checks$method(method)
  if (is.null(n_trees)) n_trees <- default_tree_count[[method]]
  given <- list(
    method = method, n_trees = n_trees, depth = depth, learning_rate = learning_rate,
    split_props = check_split_props(split_props, n_bins), min_node_size = min_node_size,
    holdout = holdout, subsample = subsample, loss = loss, stop_method = stop_method,
    folds = folds, cv_rule = cv_rule, exact_balance = exact_balance, moments = moments,
    interactions = interactions, balance_penalty = balance_penalty, keep_ess = keep_ess,
    scaling = scaling, verbose = verbose)
  if (method == "bayes") given <- c(given, list(chains = chains, sampler = sampler))
  check_settings(given)
}

# Settings with some fields changed (a refit's, a sensitivity version's),
# the changes checked as kelvo() checks its arguments: no refit runs on
# settings that no call could give.
revise_settings <- function(settings, changes) {
  for (name in names(changes)) settings[[name]] <- setting_checks[[name]](changes[[name]])
  check_settings_together(settings)
}

# Each field's check, as the argument of kelvo() of the same name is
# checked (`split_props` is checked with `n_bins`, which the settings do not
# keep; the checked props are checked again as they are).
setting_checks <- list(
  method = function(x) match_choice(x, "method", c("boosting", "bayes")),
  n_trees = function(x) check_count(x, "n_trees", minimum = 1L),
  depth = function(x) check_count(x, "depth", minimum = 1L),
  learning_rate = function(x) check_number(x, "learning_rate", 0, Inf, open_lower = TRUE),
  split_props = function(x) x,
  min_node_size = function(x) check_number(x, "min_node_size", 1, Inf),
  holdout = function(x) check_number(x, "holdout", 0, 1, open_upper = TRUE),
  subsample = function(x) check_number(x, "subsample", 0, 1, open_lower = TRUE),
  loss = function(x) match_choice(x, "loss", c("bhattacharyya", "squared")),
  stop_method = function(x) {
    match_choice(x, "stop_method", c("cv", "holdout", "smd.max", "smd.mean", "all"))
  },
  folds = function(x) check_count(x, "folds", minimum = 2L),
  cv_rule = function(x) match_choice(x, "cv_rule", c("1se", "min")),
  exact_balance = function(x) check_flag(x, "exact_balance"),
  moments = function(x) check_moments(x),
  interactions = function(x) check_interactions(x),
  balance_penalty = function(x) check_balance_penalty(x),
  keep_ess = function(x) check_number(x, "keep_ess", 0, 1, open_lower = TRUE),
  scaling = function(x) match_choice(x, "scaling", c("rank", "minmax")),
  verbose = function(x) check_flag(x, "verbose"),
  chains = function(x) check_count(x, "chains", minimum = 1L),
  sampler = function(x) check_sampler_control(x)
)

check_settings <- function(given) {
  check_settings_together(Map(function(check, x) check(x), setting_checks[names(given)], given))
}

# What no single field says: a holdout stop needs held-out rows.
check_settings_together <- function(settings) {
  if (settings$method == "boosting" && settings$stop_method == "holdout" &&
      settings$holdout == 0) {
    stop("`stop_method = \"holdout\"` needs held-out rows: set `holdout` above 0 or choose ",
         "another `stop_method`", call. = FALSE)
  }
  settings
}

default_tree_count <- c(boosting = 200L, bayes = 50L)

# "auto" (the products where they are affordable), TRUE or FALSE.
check_interactions <- function(interactions) {
  if (identical(interactions, "auto")) return(interactions)
  if (!is.logical(interactions) || length(interactions) != 1L || is.na(interactions)) {
    stop(sprintf("`interactions` must be \"auto\", TRUE or FALSE, not %s", describe(interactions)),
         call. = FALSE)
  }
  interactions
}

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

# The penalty where a single number is needed: the overlap weights of
# several groups balance the squares exactly under "auto".
fixed_penalty <- function(penalty) if (identical(penalty, "auto")) 0 else penalty
