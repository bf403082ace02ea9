# Results of a varied set of fits and evaluations, saved once from a trusted
# build and compared with identical() after every change to the compiled code:
# a faster routine must return exactly what the old one returned.
#
#   R_LIBS=<library> Rscript tools/snapshot.R save    <file.rds>
#   R_LIBS=<library> Rscript tools/snapshot.R compare <file.rds>
#
# Not a test: it takes a minute or so and needs a saved reference.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2 || !args[1] %in% c("save", "compare", "dump")) {
  stop("usage: Rscript tools/snapshot.R save|compare <file.rds>")
}
mode <- args[1]
file <- args[2]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "snapshot-cases.R"))
suppressPackageStartupMessages(library(KELVO))

fit <- function(X, g, n_trees, max_resol, train_flags = rep(1L, nrow(X)), learning_rate = 1,
                split_props = (1:9) / 10, min_node_size = 20, l2_loss = FALSE,
                size_burnin = 0L, size_backfitting = 0L, thin = 1L,
                prob_moves = c(0.25, 0.25, 0.5), lambda_scale = 1, omega_a = 1, omega_b = 1,
                prior_alpha = 0.95, prior_beta = 2, store_forest = FALSE,
                subsamples = matrix(0L, 0, 0)) {
  tryCatch(KELVO:::native_run_adaboost(
    X = X, group_labels = g, n_trees = as.integer(n_trees), max_resol = as.integer(max_resol),
    learning_rate = learning_rate, split_props = split_props,
    train_flags = as.integer(train_flags), min_node_size = min_node_size, ignored_scalar = 0,
    l2_loss = l2_loss, size_burnin = as.integer(size_burnin),
    size_backfitting = as.integer(size_backfitting), thin = as.integer(thin),
    prob_moves = prob_moves, lambda_scale = lambda_scale, omega_a = omega_a, omega_b = omega_b,
    prior_alpha = prior_alpha, prior_beta = prior_beta, store_forest = store_forest,
    quiet = TRUE, subsample_indices = subsamples
  ), error = function(e) list(error = conditionMessage(e)))
}

simulate <- function(n, p, seed, ties = FALSE) {
  set.seed(seed)
  X <- matrix(stats::rbeta(n * p, 2, 2), n, p)
  if (ties) X <- round(X * 8) / 8  # many rows on bin edges and on cuts
  eta <- 3 * (X[, 1] - 0.5) - 2 * (X[, min(2, p)] - 0.5)
  g <- as.integer(stats::rbinom(n, 1, stats::plogis(eta)))
  list(X = X, g = g)
}

# Every cut of a record, rebuilt as the evaluation does, per coordinate.
cut_locations <- function(record, p) {
  d <- as.integer(record$d)
  l <- as.numeric(record$l)
  cuts <- rep(list(numeric(0)), p)
  stack <- list(list(lower = rep(0, p), upper = rep(1, p)))
  i <- 1L
  pending <- list()
  cell <- stack[[1]]
  repeat {
    if (d[i] < 0) {
      if (length(pending) == 0) break
      cell <- pending[[length(pending)]]
      pending[[length(pending)]] <- NULL
    } else {
      k <- d[i] + 1L
      cut <- (cell$upper[k] - cell$lower[k]) * l[i] + cell$lower[k]
      cuts[[k]] <- c(cuts[[k]], cut)
      right <- cell
      right$lower[k] <- cut
      pending[[length(pending) + 1]] <- right
      cell$upper[k] <- cut
    }
    i <- i + 1L
  }
  cuts
}

# New points: random ones, the corners 0 and 1, and points sitting exactly on cuts.
evaluation_points <- function(records, p, m, seed) {
  set.seed(seed)
  P <- matrix(stats::runif(m * p), m, p)
  P[1, ] <- 0
  P[2, ] <- 1
  P[3, ] <- rep(c(0, 1), length.out = p)
  cuts <- rep(list(numeric(0)), p)
  for (r in records) {
    rc <- cut_locations(r, p)
    for (k in seq_len(p)) cuts[[k]] <- c(cuts[[k]], rc[[k]])
  }
  on_cut <- matrix(stats::runif(200 * p), 200, p)
  for (k in seq_len(p)) {
    if (length(cuts[[k]])) on_cut[, k] <- rep_len(sample(unique(cuts[[k]])), 200)
  }
  rbind(P, on_cut)
}

cases <- list()
add <- function(name, value) cases[[name]] <<- value

boosting_case <- function(name, n, p, seed, ties = FALSE, test_share = 0.2, n_sub = 0,
                          ...) {
  dat <- simulate(n, p, seed, ties)
  flags <- rep(1L, n)
  if (test_share > 0) flags[seq(1, n, by = round(1 / test_share))] <- 0L
  args <- list(dat$X, dat$g, train_flags = flags, ...)
  n_trees <- args$n_trees
  if (n_sub > 0) {
    train <- which(flags == 1L) - 1L
    args$subsamples <- sapply(seq_len(n_trees), function(t) {
      repeat {
        s <- sample(train, n_sub)
        if (length(unique(dat$g[s + 1L])) == 2) return(as.integer(sample(s)))
      }
    })
  }
  res <- do.call(fit, args)
  add(name, res)
  if (!is.null(res$tree_list)) {
    P <- evaluation_points(res$tree_list, p, 300, seed + 100)
    add(paste0(name, "/eval"), KELVO:::native_evaluate_boosting(res$tree_list, P))
    add(paste0(name, "/eval-own"), KELVO:::native_evaluate_boosting(res$tree_list, dat$X))
    add(paste0(name, "/eval-3"), KELVO:::native_evaluate_boosting(head(res$tree_list, 3), P))
  }
}

# Boosting: both modes, held-out rows, subsamples, depths, bin layouts, sizes.
boosting_case("w-small", 60, 3, 1, n_trees = 10, max_resol = 3, min_node_size = 2)
boosting_case("w-base", 3000, 5, 2, n_trees = 30, max_resol = 4)
boosting_case("w-deep", 5000, 7, 3, n_trees = 20, max_resol = 8, min_node_size = 5)
boosting_case("w-deep-ties", 4000, 4, 4, ties = TRUE, n_trees = 15, max_resol = 6,
              min_node_size = 3)
boosting_case("w-props4", 2000, 6, 5, n_trees = 20, max_resol = 5, split_props = (1:3) / 4)
boosting_case("w-props-odd", 2000, 9, 6, n_trees = 20, max_resol = 5,
              split_props = c(0.13, 0.5, 0.71, 0.9), learning_rate = 0.3)
boosting_case("w-props1", 1500, 2, 7, n_trees = 20, max_resol = 6, split_props = 0.5,
              min_node_size = 0)
boosting_case("w-props31", 3000, 11, 8, n_trees = 10, max_resol = 4, split_props = (1:31) / 32)
# More than 256 bins (four-byte bins), and more than 16 coordinates per row.
boosting_case("w-bins300", 3000, 4, 22, n_trees = 8, max_resol = 4, min_node_size = 3,
              split_props = (1:299) / 300)
boosting_case("l2-bins300", 3000, 3, 23, n_trees = 8, max_resol = 4, min_node_size = 3,
              split_props = (1:299) / 300, l2_loss = TRUE, n_sub = 1500)
boosting_case("w-p23", 3000, 23, 24, n_trees = 10, max_resol = 5, min_node_size = 5)
boosting_case("w-p1", 800, 1, 9, n_trees = 20, max_resol = 6, min_node_size = 1)
boosting_case("w-notest", 1000, 3, 10, test_share = 0, n_trees = 15, max_resol = 3)
boosting_case("w-sub", 4000, 5, 11, n_trees = 25, max_resol = 5, n_sub = 2000)
boosting_case("w-sub-deep", 3000, 8, 12, n_trees = 10, max_resol = 7, n_sub = 1500,
              min_node_size = 4, learning_rate = 0.1)
boosting_case("w-large", 20000, 10, 13, n_trees = 20, max_resol = 4)
boosting_case("l2-small", 80, 3, 14, n_trees = 10, max_resol = 3, min_node_size = 2, l2_loss = TRUE)
boosting_case("l2-base", 3000, 5, 15, n_trees = 30, max_resol = 4, l2_loss = TRUE)
boosting_case("l2-deep", 5000, 6, 16, n_trees = 15, max_resol = 7, min_node_size = 3,
              l2_loss = TRUE, learning_rate = 0.5)
boosting_case("l2-ties", 3000, 3, 17, ties = TRUE, n_trees = 15, max_resol = 6,
              min_node_size = 0, l2_loss = TRUE)
boosting_case("l2-sub", 4000, 7, 18, n_trees = 20, max_resol = 5, n_sub = 2500, l2_loss = TRUE,
              split_props = c(0.2, 0.45, 0.8))
boosting_case("l2-large", 20000, 10, 19, n_trees = 15, max_resol = 5, l2_loss = TRUE)
boosting_case("zero-trees", 100, 3, 20, n_trees = 0, max_resol = 3)

# Failures keep their messages.
bad <- simulate(200, 3, 21)
bad$X[57, 2] <- 1.5
add("err-range", fit(bad$X, bad$g, 5, 3))
bad$X[57, 2] <- NaN
add("err-nan", fit(bad$X, bad$g, 5, 3))
add("err-props", fit(bad$X[-57, ], bad$g[-57], 5, 3, split_props = numeric(0)))

# The sampler: seeds, thinning, stored forests, sizes.
sampler_case <- function(name, n, p, seed, store_forest, thin, n_trees = 20, burnin = 10,
                         kept = 15, ...) {
  dat <- simulate(n, p, seed)
  set.seed(seed * 7)
  res <- fit(dat$X, dat$g, n_trees, 0, size_burnin = burnin, size_backfitting = kept,
             thin = thin, store_forest = store_forest, ...)
  res$seed_after <- .Random.seed
  add(name, res)
  if (store_forest && !is.null(res$forest_list)) {
    P <- evaluation_points(unlist(res$forest_list[c(1, length(res$forest_list))],
                                  recursive = FALSE), p, 200, seed + 200)
    add(paste0(name, "/eval"), KELVO:::native_evaluate_posterior(res$forest_list, P))
    add(paste0(name, "/eval-own"), KELVO:::native_evaluate_posterior(res$forest_list[1:3], dat$X))
  }
}
sampler_case("s-small-1", 50, 2, 31, TRUE, 1)
sampler_case("s-small-2", 50, 2, 32, FALSE, 3)
sampler_case("s-mid-1", 2000, 5, 33, TRUE, 2)
sampler_case("s-mid-2", 2000, 5, 34, FALSE, 1, prob_moves = c(0.4, 0.1, 0.5))
sampler_case("s-mid-3", 1500, 3, 35, TRUE, 1, n_trees = 7, burnin = 30, kept = 20,
             prior_alpha = 0.99, prior_beta = 0.5)
sampler_case("s-long", 3000, 4, 38, TRUE, 1, n_trees = 5, burnin = 200, kept = 30)
sampler_case("s-large", 20000, 5, 36, TRUE, 2, n_trees = 10, burnin = 5, kept = 5)
sampler_case("s-large-2", 20000, 4, 37, FALSE, 1, n_trees = 10, burnin = 5, kept = 10,
             lambda_scale = 3)

# Evaluation edge inputs.
rec <- cases[["w-base"]]$tree_list
add("eval-int", KELVO:::native_evaluate_boosting(rec, matrix(c(0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L, 1L, 0L), 2)))
add("eval-wide", KELVO:::native_evaluate_boosting(rec, cbind(simulate(50, 5, 40)$X, 7)))
add("eval-empty", KELVO:::native_evaluate_boosting(rec, matrix(0, 0, 5)))
add("eval-notrees", KELVO:::native_evaluate_boosting(list(), simulate(5, 5, 41)$X))
add("eval-narrow", tryCatch(KELVO:::native_evaluate_boosting(rec, simulate(5, 2, 42)$X),
                            error = conditionMessage))
add("eval-nan", KELVO:::native_evaluate_boosting(rec, rbind(c(NaN, 0.5, 0.5, 0.5, 0.5),
                                                            c(0.5, NA, 0.5, -1, 2))))
add("eval-post-empty", KELVO:::native_evaluate_posterior(list(list(), NULL), simulate(5, 5, 43)$X))

# Row weights. Weights of 0 and `scale` must give bit for bit the fit on the
# rows of nonzero weight: a weight of 0 leaves its row out, and a power of two
# as the common weight scales every sum exactly. A build without row weights
# fits those rows instead, so a reference saved by any build serves. The
# weights of the rows left out are dropped from the result.
takes_row_weights <- "row_weights" %in% names(formals(KELVO:::native_run_adaboost))
row_weights_case <- function(name, n, p, seed, scale, keep_share, test_share = 0.2,
                             n_sub = 0, ties = FALSE, ...) {
  dat <- simulate(n, p, seed, ties)
  set.seed(seed + 300)
  keep <- stats::runif(n) < keep_share
  train <- rep(TRUE, n)
  if (test_share > 0) train[seq(1, n, by = round(1 / test_share))] <- FALSE
  subsamples <- matrix(0L, 0, 0)
  if (n_sub > 0) {
    # Each column: n_sub kept training rows of both groups and a few left out.
    kept <- which(train & keep)
    dropped <- which(train & !keep)
    subsamples <- sapply(seq_len(list(...)$n_trees), function(t) {
      repeat {
        s <- sample(kept, n_sub)
        if (length(unique(dat$g[s])) == 2) break
      }
      as.integer(sample(c(s, sample(dropped, n_sub %/% 4))) - 1L)
    })
  }
  res <- if (takes_row_weights) {
    KELVO:::native_boost(dat$X, dat$g, train = train, subsamples = subsamples,
                         row_weights = ifelse(keep, scale, 0), ...)
  } else {
    rows <- which(keep)
    if (n_sub > 0) {
      subsamples <- apply(subsamples, 2, function(s) {
        as.integer(match(s[keep[s + 1L]] + 1L, rows) - 1L)
      })
    }
    KELVO:::native_boost(dat$X[rows, , drop = FALSE], dat$g[rows], train = train[rows],
                         subsamples = subsamples, ...)
  }
  if (takes_row_weights) {
    res$balance_weight_boosting_data <- res$balance_weight_boosting_data[keep, , drop = FALSE]
  }
  add(name, res)
}
row_weights_case("rw-w-zero-one", 3000, 5, 51, scale = 1, keep_share = 0.8, n_trees = 20,
                 depth = 4, learning_rate = 1, min_node_size = 20)
row_weights_case("rw-w-ones-notest", 2000, 4, 52, scale = 1, keep_share = 1, test_share = 0,
                 n_trees = 15, depth = 6, learning_rate = 0.5, min_node_size = 3)
row_weights_case("rw-w-quarter-sub", 3000, 6, 53, scale = 0.25, keep_share = 0.7, n_sub = 1000,
                 n_trees = 15, depth = 5, learning_rate = 0.3, min_node_size = 5)
row_weights_case("rw-l2-twos", 2500, 4, 54, scale = 2, keep_share = 1, n_trees = 15, depth = 5,
                 learning_rate = 0.5, min_node_size = 3, squared_loss = TRUE)
row_weights_case("rw-l2-half-sub", 3000, 3, 55, scale = 0.5, keep_share = 0.75, n_sub = 900,
                 n_trees = 8, depth = 4, learning_rate = 1, min_node_size = 3,
                 squared_loss = TRUE, split_props = (1:299) / 300)
row_weights_case("rw-l2-zero-one-ties", 2000, 3, 56, scale = 1, keep_share = 0.6, ties = TRUE,
                 n_trees = 10, depth = 6, learning_rate = 1, min_node_size = 0, squared_loss = TRUE,
                 split_props = (1:7) / 8)

finish_snapshot(cases, mode, file)
