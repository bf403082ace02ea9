# The boosting method: all trees grown once on the training rows, the number
# kept chosen by `stop_method`, then the estimand weights (and exact balance)
# from the kept trees. The balance basis is the design and `basis_terms`,
# whose squares and products the balance step computes as it reads them
# (split_basis()). The design (`source`, see design_source()) is let go of
# while the trees grow, where it can be built again, so that it and the
# trees' working memory are not both held. `on_unreachable` hears of
# balance out of reach (see learn_calibration()).

fit_boosting <- function(learned, source, group, train, estimand, settings, denominator,
                         basis_terms = NULL, units = NULL, s_weights = NULL,
                         on_unreachable = warn_unreachable) {
  scaled <- learned$scaled
  learned$scaled <- NULL
  source(release = TRUE)
  collect_garbage(scaled)
  cv <- if (settings$stop_method == "cv") {
    cross_validate_tree_count(scaled, group, settings, units, s_weights)
  }
  n_grown <- if (is.null(cv)) settings$n_trees else cv$n_trees
  # The folds' leftovers would otherwise still be held while the last trees grow.
  if (!is.null(cv)) collect_garbage(scaled)
  # With `verbose` the R layer names the stages (R/progress.R); the fit
  # routine's own report would only say that it runs, so it stays quiet.
  report_stage(settings$verbose, sprintf("kelvo: growing %s on %s", count_of(n_grown, "tree"),
                                         training_rows_label(train)))
  core <- grow_trees(scaled, group, train, settings, n_grown, s_weights = s_weights)
  design <- source()
  loss_curve <- if (is.null(cv)) core$loss_curve[, 1L] else cv$loss
  if (settings$stop_method %in% c("smd.max", "smd.mean")) {
    report_stage(settings$verbose, sprintf("kelvo: choosing the number of trees by %s",
                                           settings$stop_method))
  }
  selection <- if (!is.null(cv)) list(n_trees = cv$n_trees, balance_curve = NULL) else
    select_tree_count(settings$stop_method, core$tree_list, loss_curve, scaled, group,
                      estimand, design, denominator, s_weights)
  kept <- core$tree_list[seq_len(selection$n_trees)]
  rm(core)
  multiplier <- tree_multipliers(kept, scaled)
  classes <- if (settings$scaling == "rank") classes_of_fit(design, scaled, kept)
  rm(scaled)
  model <- weight_model(multiplier, group, estimand, s_weights)
  # The balance step needs the memory more than the trees' and the model's
  # leftovers do.
  collect_garbage(design)
  basis <- split_basis(basis_terms, design)
  report_stage(settings$verbose, "kelvo: balance step")
  balanced <- balancing_weights(multiplier, group, estimand, basis, settings$exact_balance,
                                model = model,
                                extra = basis_extra(basis_terms),
                                on_unreachable = on_unreachable,
                                penalty = settings$balance_penalty, s = s_weights,
                                keep = if (is.null(settings$keep_ess)) balance_cost_share else
                                  settings$keep_ess)
  rm(basis, model)
  collect_garbage(design)
  list(weights = balanced$weights, n_trees = selection$n_trees, loss_curve = loss_curve,
       loss_se = cv$se, folds = cv$folds, balance_curve = selection$balance_curve, trees = kept, classes = classes,
       weight_model = balanced$model, multiplier = multiplier,
       # The classes are all that predict() needs of the rank scaling.
       scaling = if (is.null(classes)) learned$scaling else list(method = "rank"))
}

# `n_trees` trees grown on the rows where `train` is TRUE, with the fit's
# settings (and subsamples drawn from the training rows), each row counted
# by its sampling weight. Subsamples are drawn among the rows that count: a
# row of weight 0 would only take the place of one that does.
grow_trees <- function(scaled, group, train, settings, n_trees, s_weights = NULL) {
  pool <- if (is.null(s_weights)) train else train & s_weights > 0
  subsamples <- draw_subsamples(group, pool, settings$subsample, n_trees)
  native_boost(scaled, group, n_trees = n_trees, depth = settings$depth,
               learning_rate = settings$learning_rate, split_props = settings$split_props,
               train = train, min_node_size = settings$min_node_size,
               squared_loss = settings$loss == "squared", subsamples = subsamples, quiet = TRUE,
               row_weights = s_weights)
}

# The tree count by K-fold cross-validation: for each fold, the held-out loss
# of its rows after each of `n_trees` trees grown on the other folds; the
# count from the folds' mean curve by the one-standard-error rule or its
# minimum. Folds run as futures, seeded like the chains.
cross_validate_tree_count <- function(scaled, group, settings, units = NULL, s_weights = NULL) {
  folds <- draw_folds(group, settings$folds, units)
  fold_curve <- function(k) {
    collect_garbage(scaled)  # the previous fold's leftovers, before this fold's trees grow
    grow_trees(scaled, group, folds != k, settings, settings$n_trees,
               s_weights = s_weights)$loss_curve[, 1L]
  }
  curves <- with_step_reports(settings$verbose, "kelvo: cross-validation fold",
                              seeded_lapply(settings$folds, fold_curve))
  chosen <- choose_tree_count(do.call(cbind, curves), settings$cv_rule)
  chosen$folds <- folds
  if (chosen$n_trees == settings$n_trees) {
    warning(sprintf(paste0("the cross-validated loss was still falling at the last of the ",
                           "n_trees = %d trees; a larger `n_trees` lets it go on"),
                    settings$n_trees), call. = FALSE)
  }
  chosen
}

# The count from held-out loss curves (trees x folds): their mean and its
# standard error over the folds, and the count by `rule`: "min" the mean's
# minimum, "1se" the fewest trees within one standard error of it.
choose_tree_count <- function(curves, rule) {
  loss <- rowMeans(curves)
  se <- apply(curves, 1L, stats::sd) / sqrt(ncol(curves))
  best <- which.min(loss)
  n_trees <- if (rule == "min") best else which(loss <= loss[best] + se[best])[1L]
  list(n_trees = n_trees, loss = loss, se = se)
}

# Fold 1..K of each row: each group dealt out evenly over the folds in a
# random order, drawn with R's generator. With `units` (the original row of
# each row: a bootstrap sample's, or a fit whose rows sit on both sides),
# the units are dealt out and every copy of one unit goes to its fold, so
# that no unit is on both sides of a fold; a unit already dealt with the
# other group keeps its fold.
draw_folds <- function(group, K, units = NULL) {
  folds <- integer(length(group))
  dealt_units <- integer(0)
  dealt_folds <- integer(0)
  for (g in 0:1) {
    rows <- which(group == g)
    distinct <- if (is.null(units)) rows else unique(units[rows])
    if (length(distinct) < K) {
      stop(sprintf("the %s group has %s, fewer than `folds` = %d",
                   if (g == 1L) "treated" else "control",
                   count_of(length(distinct), if (is.null(units)) "row" else "distinct row"), K),
           call. = FALSE)
    }
    if (is.null(units)) {
      folds[rows] <- sample(rep_len(seq_len(K), length(distinct)))
      next
    }
    fresh <- setdiff(distinct, dealt_units)
    dealt_units <- c(dealt_units, fresh)
    dealt_folds <- c(dealt_folds, sample(rep_len(seq_len(K), length(fresh))))
    folds[rows] <- dealt_folds[match(units[rows], dealt_units)]
  }
  folds
}

# R collects garbage when its heap has grown by a share of its size, so on a
# large design the temporaries of one stage would still be held when the next
# allocates its own: the peak would be their sum. A collection between stages
# keeps the peak to the largest stage; on small designs it is not worth its
# time.
collect_garbage <- function(design) {
  if (length(design) > 2e6) invisible(gc(verbose = FALSE))
}

# Which rows the trees grow on, as `verbose` says it: "all rows", or
# "1200 of 1500 rows" when some are held out.
training_rows_label <- function(train) {
  if (all(train)) return("all rows")
  sprintf("%d of %d rows", sum(train), length(train))
}

# Product of the leaf factors of `trees` at each row of the scaled design.
tree_multipliers <- function(trees, scaled) {
  native_evaluate_boosting(trees, scaled)$balance_current[, 1L]
}

# Number of trees to keep. Weights of every prefix of the ensemble come from
# evaluating one tree at a time and taking running products: no refit.
select_tree_count <- function(stop_method, trees, loss_curve, scaled, group, estimand,
                              design, denominator, s_weights = NULL) {
  n <- length(trees)
  if (stop_method == "all") return(list(n_trees = n, balance_curve = NULL))
  if (stop_method == "holdout") return(list(n_trees = which.min(loss_curve), balance_curve = NULL))
  summarise <- if (stop_method == "smd.max") max else mean
  multiplier <- rep(1, nrow(scaled))
  curve <- numeric(n)
  for (t in seq_len(n)) {
    multiplier <- multiplier * tree_multipliers(trees[t], scaled)
    w <- balancing_weights(multiplier, group, estimand, design, exact = FALSE,
                           s = s_weights)$weights
    curve[t] <- summarise(abs(weighted_smd(design, group, effective_weights(w, s_weights),
                                           denominator)))
  }
  list(n_trees = which.min(curve), balance_curve = curve)
}

# Holds out `holdout` of each group, drawn with R's generator; with `units`
# (the original row of each row), that share of the distinct units, every
# copy of a held-out unit with it, in either group.
draw_training_rows <- function(group, holdout, units = NULL) {
  train <- rep(TRUE, length(group))
  if (holdout == 0) return(train)
  held_out <- integer(0)
  for (g in 0:1) {
    rows <- which(group == g)
    if (is.null(units)) {
      train[rows[sample.int(length(rows), round(holdout * length(rows)))]] <- FALSE
    } else {
      distinct <- unique(units[rows])
      held_out <- c(held_out, distinct[sample.int(length(distinct),
                                                  round(holdout * length(distinct)))])
    }
  }
  if (!is.null(units)) train[units %in% held_out] <- FALSE
  train
}

# Zero-based training rows per tree, `fraction` of each group, one column per
# tree; an empty matrix asks the fit routine to use every training row.
draw_subsamples <- function(group, train, fraction, n_trees) {
  if (fraction == 1) return(matrix(0L, 0L, 0L))
  pools <- lapply(0:1, function(g) which(train & group == g) - 1L)
  sizes <- vapply(pools, function(p) max(1L, as.integer(ceiling(fraction * length(p)))), 1L)
  vapply(seq_len(n_trees), function(t) {
    c(pools[[1L]][sample.int(length(pools[[1L]]), sizes[1L])],
      pools[[2L]][sample.int(length(pools[[2L]]), sizes[2L])])
  }, integer(sum(sizes)))
}
