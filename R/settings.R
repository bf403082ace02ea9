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
  method <- match_choice(method, "method", c("boosting", "bayes"))
  if (is.null(n_trees)) n_trees <- default_tree_count[[method]]
  settings <- list(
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
    interactions = check_interactions(interactions),
    balance_penalty = check_balance_penalty(balance_penalty),
    keep_ess = check_number(keep_ess, "keep_ess", 0, 1, open_lower = TRUE),
    scaling = match_choice(scaling, "scaling", c("rank", "minmax")),
    verbose = check_flag(verbose, "verbose")
  )
  if (method == "bayes") {
    settings$chains <- check_count(chains, "chains", minimum = 1L)
    settings$sampler <- check_sampler_control(sampler)
  } else if (settings$stop_method == "holdout" && settings$holdout == 0) {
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
