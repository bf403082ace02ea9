# Seeded fuzzer for the compiled routines and the exported functions.
#
# The driver draws hostile inputs from a seed and hands them in batches to
# child R processes, so that a crash ends a child, not the run. Before each call
# a child records the call's number in a progress file; when the child dies
# without finishing its batch, that call is the crash and its input is saved
# as a reproducer, and a new child carries on after it. Every call's work is
# bounded (tree, draw and row counts), so a batch that outlives its time limit
# is retried one call at a time; a call still running after its own limit is a
# hang, saved like a crash.
#
# Usage: Rscript tools/fuzz.R [--calls N] [--seed S] [--batch B] [--out DIR]
#   (defaults: 100000 calls, seed 1, batches of 500, output in .fuzz/)
# Replay a saved input: Rscript tools/fuzz.R --replay FILE
# Exit status: 0 when no call crashed or hung, 1 otherwise.

options(warn = -1)

parse_args <- function(args) {
  opts <- list(calls = 100000, seed = 1, batch = 500, out = ".fuzz", child = NULL, replay = NULL)
  i <- 1L
  while (i <= length(args)) {
    key <- sub("^--", "", args[[i]])
    if (!key %in% names(opts) || i == length(args)) stop("unknown or incomplete argument: ", args[[i]])
    opts[[key]] <- args[[i + 1L]]
    i <- i + 2L
  }
  for (key in c("calls", "seed", "batch")) opts[[key]] <- as.numeric(opts[[key]])
  opts
}

# ---- the calls -------------------------------------------------------------

# Runs one fuzzed call; a call is a list(fn = name, args = list(...)).
run_call <- function(call) {
  ns <- asNamespace("KELVO")
  f <- switch(call$fn,
    run_adaboost = ns$native_run_adaboost,
    evaluate_boosting = ns$native_evaluate_boosting,
    scale_by_classes = ns$native_scale_by_classes,
    evaluate_boosting_by_classes = ns$native_evaluate_boosting_by_classes,
    rank_scaling = ns$native_rank_scaling,
    tilt_weights = ns$native_tilt_weights,
    estimand_weights = ns$native_estimand_weights,
    evaluate_posterior = ns$native_evaluate_posterior,
    column_summaries = ns$native_column_summaries,
    column_means = ns$native_column_means,
    column_variances = ns$native_column_variances,
    describe_columns = ns$native_describe_columns,
    rotation_matrix = function(d) .Call(ns$`_KELVO_rotation_matrix`, d),
    kelvo = KELVO::kelvo,
    kelvo_fit = KELVO::kelvo_fit,
    predict = function(...) stats::predict(...),
    weights = function(...) stats::weights(...),
    summary = function(...) { s <- summary(...); utils::capture.output(print(s)); s },
    plot = function(...) graphics::plot(...),
    print = function(...) utils::capture.output(print(...)),
    kelvo_effect = function(...) utils::capture.output(print(KELVO::kelvo_effect(...))),
    kelvo_sensitivity = function(...) utils::capture.output(print(KELVO::kelvo_sensitivity(...)))
  )
  do.call(f, call$args, quote = TRUE)
}

# ---- the child -------------------------------------------------------------

# Runs calls first..last of a batch file. Each call's number goes to the
# progress file before the call; each error message is appended to the
# message file as "number<TAB>message".
child_main <- function(batch_file, first, progress_file, message_file) {
  suppressPackageStartupMessages(library(KELVO))
  grDevices::pdf(NULL)
  calls <- readRDS(batch_file)
  first <- as.integer(first)
  out <- file(message_file, open = "a")
  for (i in seq.int(first, length(calls))) {
    writeLines(as.character(i), progress_file)
    msg <- tryCatch({
      utils::capture.output(run_call(calls[[i]]))
      NULL
    }, error = function(e) conditionMessage(e))
    if (!is.null(msg)) {
      writeLines(paste0(i, "\t", gsub("[\r\n\t]+", " ", msg)), out)
      flush(out)
    }
  }
  close(out)
  writeLines("done", progress_file)
}

# ---- input generation --------------------------------------------------------

big_int <- .Machine$integer.max
junk_values <- list(
  NULL, NA, NA_integer_, NA_real_, NaN, Inf, -Inf, 0L, -1L, 1L, -big_int, big_int, 1e300, -1e300,
  2^31, 0.5, "a", c("a", "b"), character(0), integer(0), numeric(0), logical(0), list(),
  list(1, "a"), TRUE, c(TRUE, FALSE), 1i, as.raw(1), factor("a"), matrix(0, 0, 0),
  matrix(NA_real_, 2, 2), matrix("x", 2, 2), data.frame(a = 1:2), function(x) x, quote(x),
  new.env(), 1:3, c(0.1, NA, 0.9), new("externalptr"), array(0, c(2, 2, 2)), list(new.env()),
  structure(list(d = -1L), class = "data.frame"), matrix(1e300, 3, 3)
)
pick <- function(x) x[[sample.int(length(x), 1L)]]
junk <- function() pick(junk_values)
chance <- function(p) stats::runif(1) < p

# Covariates: mostly on the unit cube, sometimes outside it, with NA, NaN or
# infinite entries, or of another storage type.
random_X <- function(n = sample(c(0:3, 5, 10, 20, 40), 1), p = sample(c(0:3, 5), 1)) {
  X <- matrix(stats::runif(n * p), n, p)
  if (n * p > 0 && chance(0.2)) {
    k <- sample.int(n * p, sample.int(min(3, n * p), 1))
    X[k] <- pick(list(NA, NaN, Inf, -Inf, -1, 2, 1e300, -1e-300, 0, 1))
  }
  if (chance(0.05)) storage.mode(X) <- "integer"
  if (chance(0.03)) X <- as.data.frame(X)
  X
}

random_labels <- function(n) {
  g <- rep_len(c(0L, 1L), n)
  if (n > 0) g <- sample(g)
  if (n > 0 && chance(0.15)) g[sample.int(n, 1)] <- pick(list(2L, -1L, NA_integer_, big_int, -big_int))
  if (chance(0.05)) g <- g[-1]
  if (chance(0.05)) g <- c(g, 1L)
  if (chance(0.03)) g <- as.numeric(g) + pick(list(0.5, NaN, 0))
  g
}

random_flags <- function(n) {
  f <- rep(1L, n)
  if (n > 0 && chance(0.3)) f[sample.int(n, sample.int(n, 1))] <- 0L
  if (n > 0 && chance(0.1)) f[sample.int(n, 1)] <- pick(list(2L, -1L, NA_integer_, big_int))
  if (chance(0.05)) f <- f[-1]
  if (chance(0.05)) f <- c(f, 1L)
  f
}

# Subsample matrices: valid draws, repeats, test rows and out-of-range rows.
random_subsamples <- function(n, n_trees, flags) {
  if (chance(0.5)) return(matrix(0L, 0, 0))
  cols <- if (chance(0.8)) n_trees else sample(0:3, 1)
  size <- max(1L, sample.int(max(1L, n), 1))
  if (!is.numeric(cols) || length(cols) != 1 || is.na(cols) || cols < 0 || cols > 50) cols <- 1L
  m <- matrix(0L, size, cols)
  for (j in seq_len(cols)) m[, j] <- sample.int(max(1L, n), size, replace = size > n) - 1L
  if (length(m) > 0 && chance(0.3)) {
    m[sample.int(length(m), 1)] <- pick(list(-1L, as.integer(n), big_int, -big_int, NA_integer_, 0L))
  }
  if (length(m) > 1 && chance(0.1)) m[2] <- m[1]
  if (chance(0.05)) storage.mode(m) <- "double"
  m
}

# Counts that set the amount of work: small, invalid, or of a wrong type, but
# never large, so that a long call means a hang.
work_count <- function(limit) {
  if (chance(0.75)) return(as.integer(sample(0:limit, 1)))
  pick(list(-1L, -big_int, NA_integer_, NaN, 0.9, 2.5, -Inf, "3", NULL, c(1L, 2L), TRUE, 1e-300))
}

interesting_number <- function() {
  pick(list(0, 1, -1, 0.5, 2, NA, NaN, Inf, -Inf, 1e300, -1e300, 1e-300, .Machine$double.eps))
}

adaboost_call <- function() {
  if (chance(0.4)) return(clean_adaboost_call())
  X <- random_X()
  n <- NROW(X)
  sampler <- chance(0.35)
  n_trees <- work_count(8)
  args <- list(
    X = X, group_labels = random_labels(n), n_trees = n_trees,
    max_resol = if (sampler && chance(0.9)) 0L else pick(list(0L, 1L, 2L, 3L, 6L, -1L, NA_integer_)),
    learning_rate = if (chance(0.8)) pick(list(1, 0.1, 0.5)) else interesting_number(),
    split_props = if (chance(0.8)) (1:9) / 10 else
      pick(list(numeric(0), 0.5, c(0, 1), c(-1, 2), c(NA, 0.5), c(NaN, 0.3), c(Inf, 0.5), 1e-300)),
    train_flags = random_flags(n),
    min_node_size = if (chance(0.8)) pick(list(1, 2, 5)) else interesting_number(),
    ignored_scalar = interesting_number(),
    l2_loss = if (chance(0.9)) chance(0.5) else pick(list(NA, 2L, "yes")),
    size_burnin = if (sampler) work_count(5) else 0L,
    size_backfitting = if (sampler) work_count(6) else 0L,
    thin = if (chance(0.9)) pick(list(1L, 2L)) else work_count(3),
    prob_moves = if (chance(0.85)) c(0.4, 0.4, 0.2) else
      pick(list(c(1, 0, 0), c(0.98, 0.01, 0.01), c(0.01, 0.01, 0.98), c(0.01, 0.98, 0.01),
                c(NA, 0.5, 0.5), numeric(0), c(0.5, 0.5))),
    lambda_scale = if (chance(0.85)) 1 else interesting_number(),
    omega_a = if (chance(0.85)) 1 else interesting_number(),
    omega_b = if (chance(0.85)) 1 else interesting_number(),
    prior_alpha = if (chance(0.85)) 0.95 else interesting_number(),
    prior_beta = if (chance(0.85)) 2 else interesting_number(),
    store_forest = if (chance(0.9)) chance(0.7) else junk(),
    quiet = if (chance(0.95)) TRUE else junk()
  )
  args$subsample_indices <- random_subsamples(n, n_trees, args$train_flags)
  args["row_weights"] <- list(if (chance(0.5)) NULL else
    pick(list(stats::runif(n), sample(0:3, n, replace = TRUE), rep(0, n), rep(1e308, n),
              c(stats::runif(max(n - 1, 0)), pick(list(NA, NaN, Inf, -1, 1e-320))),
              stats::runif(max(n - 1, 0)), junk())))
  # A few arguments replaced by anything at all. Only values that bound the
  # work replace the work counts.
  for (k in seq_len(sample(0:2, 1))) {
    name <- sample(names(args), 1)
    if (name %in% c("n_trees", "size_burnin", "size_backfitting", "thin")) {
      args[name] <- list(work_count(3))
    } else if (name == "max_resol") {
      if (is.numeric(args$min_node_size) && length(args$min_node_size) == 1 &&
          isTRUE(args$min_node_size >= 1)) args[name] <- list(pick(list(big_int, 30L, junk())))
    } else {
      args[name] <- list(junk())
    }
  }
  list(fn = "run_adaboost", args = args)
}

# A valid fit, then at most one argument replaced: deep paths need valid input.
clean_adaboost_call <- function() {
  n <- sample(c(6, 12, 30), 1)
  p <- sample(1:3, 1)
  X <- matrix(stats::runif(n * p), n, p)
  g <- sample(rep_len(c(0L, 1L), n))
  flags <- rep(1L, n)
  if (chance(0.3)) flags[sample(which(g == 0L), 1)] <- 0L
  sampler <- chance(0.4)
  n_trees <- sample(1:6, 1)
  subsamples <- matrix(0L, 0, 0)
  if (chance(0.3)) {
    train <- which(flags == 1L) - 1L
    size <- max(2L, length(train) %/% 2)
    subsamples <- vapply(seq_len(n_trees), function(j) {
      rows <- c(train[g[train + 1L] == 0L][1], train[g[train + 1L] == 1L][1])
      rest <- setdiff(train, rows)
      as.integer(c(rows, sample(rest, size - 2L)))
    }, integer(size))
    subsamples <- matrix(subsamples, ncol = n_trees)
  }
  args <- list(
    X = X, group_labels = g, n_trees = n_trees, max_resol = if (sampler) 0L else sample(1:6, 1),
    learning_rate = pick(list(1, 0.3)), split_props = pick(list((1:9) / 10, c(0.25, 0.5, 0.75), 0.5)),
    train_flags = flags, min_node_size = pick(list(0, 1, 2, 5)), ignored_scalar = 0,
    l2_loss = chance(0.5), size_burnin = if (sampler) sample(0:3, 1) else 0L,
    size_backfitting = if (sampler) sample(1:5, 1) else 0L, thin = sample(1:2, 1),
    prob_moves = pick(list(c(0.4, 0.4, 0.2), c(0.98, 0.01, 0.01), c(0.01, 0.01, 0.98))),
    lambda_scale = 1, omega_a = 1, omega_b = 1, prior_alpha = 0.95, prior_beta = 2,
    store_forest = chance(0.7), quiet = TRUE, subsample_indices = subsamples,
    row_weights = if (sampler || chance(0.5)) NULL else
      pick(list(sample(0:3, n, replace = TRUE), stats::runif(n), rep(0.5, n)))
  )
  if (chance(0.5)) {
    name <- sample(setdiff(names(args), c("n_trees", "size_burnin", "size_backfitting", "thin",
                                          "max_resol")), 1)
    args[name] <- list(if (is.numeric(args[[name]]) && length(args[[name]]) == 1)
      interesting_number() else junk())
  }
  list(fn = "run_adaboost", args = args)
}

# Records: real ones mutated, or built from scratch in every malformed way.
random_record <- function(p) {
  if (chance(0.1)) return(junk())
  kind <- sample(1:9, 1)
  leaves <- function(k) list(d = rep(-1L, k), l = rep(-1, k), beta = stats::runif(k, 0.5, 2))
  r <- switch(kind,
    leaves(1),
    list(d = c(0L, -1L, -1L), l = c(0.5, -1, -1), beta = c(-1, 2, 0.5)),
    # a deep chain: each left child split again
    { k <- sample(c(10, 1000, 20000), 1)
      list(d = c(rep(0L, k), rep(-1L, k + 1)), l = c(rep(0.5, k), rep(-1, k + 1)),
           beta = c(rep(-1, k), rep(1.1, k + 1))) },
    # a cut dimension beyond the points
    list(d = c(as.integer(p) + sample(0:3, 1), -1L, -1L), l = c(0.5, -1, -1), beta = c(-1, 1, 1)),
    # short vectors: the chain never ends or the others run out
    list(d = c(0L, 0L), l = c(0.5), beta = 1),
    list(d = c(0L, -1L), l = c(0.5, -1), beta = c(-1, 1)),
    leaves(sample(0:2, 1)),
    list(d = c(0L, -1L, -1L), l = c(pick(list(-0.5, 1.5, NaN, Inf, NA)), -1, -1),
         beta = c(-1, interesting_number(), interesting_number())),
    # huge lengths: a record that ends at once, or a chain of cuts that never does
    pick(list(list(d = rep(-1L, 2e5), l = -1, beta = 1),
              list(d = rep(0L, 5e4), l = rep(0.5, 5e4), beta = rep(-1, 5e4))))
  )
  if (chance(0.15)) r$beta[length(r$beta)] <- pick(list(-1, NaN, Inf, -Inf, NA, 0, 1e300))
  if (chance(0.1)) r <- unname(r)
  if (chance(0.1)) r[[sample(c("d", "l", "beta"), 1)]] <- NULL
  if (chance(0.05)) r$extra <- 1:3
  if (chance(0.05)) r$d <- as.character(r$d)
  if (chance(0.05)) r$d <- as.numeric(r$d) + pick(list(0.5, NaN, 2^40))
  if (chance(0.05)) r$d <- c(pick(list(big_int, -big_int, NA_integer_)), r$d)
  if (chance(0.05)) r <- r[c(3, 1, 2)[seq_along(r)]]
  r
}

# Mutates one entry of a real record.
mutate_record <- function(r, p) {
  if (!is.list(r) || !length(r)) return(random_record(p))
  field <- sample(c("d", "l", "beta"), 1)
  v <- r[[field]]
  if (!(is.numeric(v) || is.logical(v)) || length(v) == 0 || chance(0.2)) {
    r[field] <- list(if (chance(0.5) || !is.atomic(v) || !length(v)) junk() else v[-length(v)])
    return(r)
  }
  i <- sample.int(length(v), 1)
  v[i] <- switch(field,
    d = pick(list(-1L, -2L, as.integer(p), big_int, -big_int, NA_integer_, 0L)),
    l = pick(list(-1, 2, NaN, Inf, NA, 0, 1, -1e-300)),
    beta = pick(list(-1, 0, NaN, Inf, -Inf, NA, 1e300, 1e-300))
  )
  if (chance(0.2)) v <- v[-sample.int(length(v), 1)]
  r[[field]] <- v
  r
}

random_points <- function(p) {
  p2 <- if (chance(0.8)) p else sample(0:5, 1)
  pts <- random_X(sample(c(0, 1, 3, 10, 50), 1), p2)
  if (chance(0.05)) pts <- junk()
  pts
}

evaluation_call <- function(fits, posterior) {
  base <- pick(fits)
  p <- ncol(base$X)
  list_name <- if (posterior) "forest_list" else "tree_list"
  records <- if (posterior) base$fit$forest_list else base$fit$tree_list
  if (is.null(records)) records <- list()
  mutate_one <- function(records) {
    if (length(records) == 0 || chance(0.3)) return(c(records, list(random_record(p))))
    i <- sample.int(length(records), 1)
    records[[i]] <- if (posterior) {
      draw <- records[[i]]
      if (!is.list(draw) || !length(draw) || chance(0.2)) random_record(p) else {
        j <- sample.int(length(draw), 1)
        draw[j] <- list(mutate_record(draw[[j]], p))
        draw
      }
    } else mutate_record(records[[i]], p)
    records
  }
  for (k in seq_len(sample(0:3, 1))) records <- mutate_one(records)
  if (chance(0.05)) records <- junk()
  if (chance(0.05)) records <- unlist(records)
  list(fn = if (posterior) "evaluate_posterior" else "evaluate_boosting",
       args = list(records, random_points(p)))
}

# The R layer's compiled helpers: mostly well-formed columns, classes, rows
# and slopes, each argument sometimes replaced by anything at all.
helper_call <- function(fits) {
  n <- sample(c(0, 1, 7, 9, 300), 1)
  p <- sample(1:4, 1)
  X <- matrix(stats::runif(n * p, -0.5, 1.5), n, p)
  if (chance(0.2)) X[sample.int(length(X), min(length(X), 2))] <- pick(list(NaN, Inf, -Inf, NA))
  columns <- if (chance(0.4)) as.data.frame(X) else X
  starts <- lapply(seq_len(p), function(j) sort(stats::runif(sample(0:9, 1))))
  values <- lapply(starts, function(s) stats::runif(length(s) + 1L))
  rows <- if (n > 0) sample.int(n, sample(1:5, 1), replace = TRUE) else integer(0)
  k <- sample(1:p, sample(0:p, 1))
  fn <- pick(list("scale_by_classes", "evaluate_boosting_by_classes", "rank_scaling",
                  "tilt_weights", "estimand_weights", "column_summaries", "column_means",
                  "column_variances", "describe_columns"))
  args <- switch(fn,
    scale_by_classes = list(columns, starts, values),
    evaluate_boosting_by_classes = list(pick(fits)$fit$tree_list, columns, starts, values),
    rank_scaling = list(X),
    tilt_weights = tilt_call_args(X, columns, rows, n),
    estimand_weights = list(exp(stats::rnorm(n)), sample(0:1, n, replace = TRUE),
                            pick(list("ATT", "ATC", "ATE", "ATG", "ATO")), stats::runif(1),
                            stats::runif(1), stats::runif(1), stats::runif(1)),
    column_summaries = , describe_columns = list(X),
    column_means = , column_variances = list(X, as.integer(rows))
  )
  for (i in seq_len(sample(0:1, 1))) args[sample.int(length(args), 1)] <- list(junk())
  list(fn = fn, args = args)
}

# The tilt's arguments: design columns only, or with the squares and
# products of a balance basis computed from the design as it goes.
tilt_call_args <- function(X, columns, rows, n) {
  terms <- NULL
  n_columns <- ncol(X)
  if (chance(0.5) && n > 1) {
    colnames(X) <- paste0("x", seq_len(ncol(X)))
    terms <- tryCatch(KELVO:::learn_basis_terms(X, 2L, chance(0.5)), error = function(e) NULL)
    if (!is.null(terms)) n_columns <- n_columns + length(terms$names)
    terms <- KELVO:::product_terms(terms)
  }
  k <- sample(seq_len(n_columns), sample(0:n_columns, 1))
  list(stats::runif(n), columns, rows, k, rep(0, length(k)), rep(1, length(k)),
       stats::rnorm(length(k)), stats::rnorm(1), stats::runif(1), terms)
}

rotation_call <- function() {
  d <- if (chance(0.7)) sample(c(-3:6, 50), 1) else
    pick(list(NA, NaN, Inf, -Inf, big_int, -big_int, 2^31, 1e300, "3", NULL, 1:2, 2.7, TRUE))
  list(fn = "rotation_matrix", args = list(d))
}

# Data for the exported functions: a data frame of mixed covariates.
random_data <- function(clean = FALSE) {
  n <- if (clean) sample(c(30, 60), 1) else sample(c(0, 1, 4, 12, 30, 60), 1)
  df <- data.frame(treat = rep_len(c(0L, 1L), n), x1 = stats::runif(n),
                   x2 = stats::rnorm(n) * pick(list(1, 1e300, 1e-300)),
                   f = factor(rep_len(c("a", "b", "c"), n)), b = rep_len(c(TRUE, FALSE, FALSE), n))
  if (clean) return(df)
  if (n > 0 && chance(0.2)) df$x1[sample.int(n, 1)] <- pick(list(NA, NaN, Inf, -Inf))
  if (n > 0 && chance(0.1)) df$treat[sample.int(n, 1)] <- pick(list(NA, 2L, -1L))
  if (n > 0 && chance(0.1)) df$f[sample.int(n, sample.int(n, 1))] <- NA
  if (chance(0.05)) df$f <- factor(rep_len("a", n))
  if (chance(0.05)) df$treat <- as.character(df$treat)
  if (chance(0.05)) df$x1 <- as.complex(df$x1)
  # A dose: continuous, tied, nearly constant, or with a value far out.
  if (n > 0 && chance(0.15)) {
    df$treat <- pick(list(df$x1 + stats::rnorm(n), round(stats::rnorm(n)), rep_len(c(0, 1, 1e-9), n),
                          replace(stats::rnorm(n), 1, 1e300)))
  }
  df
}

tuning_args <- function(clean = FALSE) {
  candidates <- list(
    estimand = function() pick(list("ATT", "ATC", "ATE", "ATG", "ATO", "XYZ", NA, 1)),
    n_trees = function() if (chance(0.8)) sample(1:10, 1) else pick(list(0L, -1L, NA, "5", 2.5, 1:2)),
    depth = function() if (chance(0.8)) sample(1:4, 1) else pick(list(0L, -1L, NA, big_int, 3.5)),
    learning_rate = function() if (chance(0.7)) 0.3 else interesting_number(),
    n_bins = function() pick(list(2L, 5L, 1L, 0L, NA, 1e6, -1L)),
    split_props = function() pick(list(NULL, 0.5, c(0, 1), c(0.2, NA), numeric(0), c(0.5, 0.5))),
    min_node_size = function() pick(list(1, 2, 0, -1, NA, Inf, 1e300)),
    holdout = function() pick(list(0, 0.2, 0.5, 0.99, 1, -0.1, NA)),
    subsample = function() pick(list(1, 0.5, 0.01, 0, 2, NA)),
    loss = function() pick(list("bhattacharyya", "squared", "zz", NA)),
    stop_method = function() pick(list("holdout", "cv", "smd.max", "smd.mean", "all", "no")),
    folds = function() pick(list(2L, 5L, 1L, 0L, NA, 1e6, 2.5, "5")),
    cv_rule = function() pick(list("1se", "min", "max", NA)),
    exact_balance = function() pick(list(TRUE, FALSE, NA, "yes")),
    moments = function() pick(list(1L, 2L, 2, 3L, 0L, NA, "2")),
    interactions = function() pick(list(TRUE, FALSE, NA, 1)),
    balance_penalty = function() pick(list(0, 10, 1e6, -1, NA, Inf, "1", "auto")),
    keep_ess = function() pick(list(0.5, 0.1, 1, 0, 2, NA, "0.5")),
    scaling = function() pick(list("rank", "minmax", "none")),
    treated = function() pick(list(NULL, 0L, 1L, "1", 3L, NA)),
    method = function() pick(list("boosting", "bayes", "zz", NA)),
    chains = function() pick(list(1L, 2L, 0L, -1L, NA, 1.5, "2")),
    sampler = function() pick(list(list(), NULL, junk(), small_sampler()))
  )
  chosen <- sample(names(candidates), sample(0:4, 1))
  args <- lapply(candidates[chosen], function(f) f())
  if (clean) {
    args <- list(n_trees = sample(1:10, 1), depth = sample(1:4, 1), min_node_size = pick(list(1, 2, 5)),
                 estimand = pick(list("ATT", "ATC", "ATE", "ATG", "ATO")),
                 loss = pick(list("bhattacharyya", "squared")),
                 stop_method = pick(list("holdout", "cv", "smd.max", "smd.mean", "all")),
                 scaling = pick(list("rank", "minmax")), exact_balance = chance(0.5),
                 subsample = pick(list(1, 0.5)), moments = pick(list(1L, 2L)),
                 interactions = chance(0.3), balance_penalty = pick(list(0, "auto", 30)),
                 keep_ess = pick(list(0.5, 0.2, 0.9)))
  }
  if (is.null(args$n_trees)) args$n_trees <- sample(1:10, 1)
  # Sampler work stays bounded: few chains and draws.
  if (identical(args$method, "bayes") || (clean && chance(0.2))) {
    args$method <- "bayes"
    if (!is.numeric(args$chains) || !isTRUE(args$chains <= 2)) args$chains <- 1L
    if (!"sampler" %in% chosen) args$sampler <- small_sampler()
  }
  if (!"stop_method" %in% chosen) args$stop_method <- pick(list("holdout", "all"))
  args
}

# What kelvo() does with missing values and which rows it uses: each argument
# left out most of the time, so that the default paths stay well covered.
row_args <- function(n) {
  candidates <- list(
    missing = function() pick(list("fail", "indicator", "indicator", "zz", NA, c("fail", "indicator"))),
    subset = function() pick(list(stats::runif(n) < 0.7, rep(c(TRUE, NA), length.out = n),
                                  sample.int(max(n, 1L), max(n %/% 2L, 1L)), -1L, 0L, n + 1, c(-1, 2),
                                  logical(0), junk())),
    na.action = function() pick(list(stats::na.omit, stats::na.exclude, stats::na.fail, stats::na.pass,
                                     "na.omit", "zz", junk())),
    s.weights = function() pick(list(stats::runif(n, 0, 2), sample(0:3, n, replace = TRUE),
                                     rep(1, n), stats::runif(max(n - 1L, 0L)), c(-1, rep(1, max(n - 1L, 0L))),
                                     replace(rep(1, n), 1L, NA), numeric(n), "x1", "zz", junk()))
  )
  lapply(Filter(function(f) chance(0.25), candidates), function(f) f())
}

small_sampler <- function() {
  KELVO::sampler_control(draws = sample(1:3, 1), burnin = sample(0:2, 1), thin = 1L)
}

exported_call <- function(real_fits) {
  what <- sample(c("kelvo", "kelvo_fit", "method", "method"), 1)
  clean <- chance(0.5)
  if (what == "kelvo") {
    df <- random_data(clean)
    formula <- if (clean) treat ~ . else pick(list(treat ~ ., treat ~ x1 + f, treat ~ log(abs(x2) + 1) + b, ~ x1, treat ~ zz,
                         x1 ~ treat, "treat ~ x1"))
    args <- c(list(formula = formula, data = if (chance(0.95)) df else junk()), tuning_args(clean),
              row_args(nrow(df)))
    return(list(fn = "kelvo", args = args))
  }
  if (what == "kelvo_fit") {
    df <- random_data(clean)
    X <- if (chance(0.5)) df[-1] else as.matrix(df[c("x1", "x2")])
    if (chance(0.05)) X <- junk()
    rows <- row_args(nrow(df))
    return(list(fn = "kelvo_fit", args = c(list(X = X, treat = if (chance(0.9)) df$treat else junk()),
                                            tuning_args(clean),
                                            rows[names(rows) %in% c("missing", "s.weights")])))
  }
  fit <- pick(real_fits)
  if (chance(0.3)) {
    # a damaged fit object
    field <- sample(names(fit), 1)
    fit[field] <- list(if (field == "trees" && is.list(fit$trees) && length(fit$trees))
      lapply(fit$trees, mutate_record, p = 4) else junk())
  }
  method <- sample(c("predict", "weights", "summary", "plot", "print", "kelvo_effect",
                     "kelvo_sensitivity"), 1)
  args <- list(fit)
  if (method == "kelvo_effect") {
    n <- if (is.numeric(fit$weights)) length(fit$weights) else 5L
    # Mostly valid options, so that calls get past the checks into the
    # estimators (a dose's curve among them), with a hostile value now and then.
    args <- c(args, list(outcome = if (chance(0.7)) stats::rnorm(n) else junk(),
                         replicates = pick(list(2L, 3L, 1L, NA)),
                         se = if (chance(0.6)) "auto" else
                           pick(list("bootstrap", "linearisation", "sandwich", "zz")),
                         balance = if (chance(0.7)) "fit" else pick(list("outcome", "zz")),
                         adjust = chance(0.15),
                         level = if (chance(0.7)) 0.95 else pick(list(0.5, 1, NA)),
                         augment = pick(list(FALSE, FALSE, "spline", TRUE, "linear", "zz", ~ x1,
                                             function(x, y, newx) junk()))))
    # Doses to read a continuous treatment's curve at, hostile ones among them.
    if (chance(0.5)) {
      args$at <- pick(list(NULL, 0, c(-0.5, 0.5), 1e300, NA, "1", numeric(0), c(0, 0, 0)))
    }
    if (chance(0.2)) args$measure <- pick(list("difference", "ratio", "odds.ratio", "zz"))
    if (chance(0.2)) args$effect <- pick(list("population", "sample", NA))
  }
  if (method == "kelvo_sensitivity") {
    n <- if (is.numeric(fit$weights)) length(fit$weights) else 5L
    args <- c(args, list(outcome = if (chance(0.8)) stats::rnorm(n) else junk(),
                         augment = FALSE, se = pick(list("sandwich", "zz"))))
  }
  if (method == "predict") {
    nd <- random_data()
    if (chance(0.1)) nd <- junk()
    args <- c(args, list(newdata = nd, type = pick(list("weights", "ratio", "draws", "bad"))))
    if (chance(0.5)) args$treat <- if (is.data.frame(nd)) nd$treat else junk()
  }
  if (method == "plot") {
    args$type <- pick(list("balance", "loss", "weights", "tradeoff", "trace", "bad", NA))
    if (chance(0.2)) args$beyond <- pick(list(TRUE, NA, "yes"))
  }
  if (method == "summary" && chance(0.3)) args <- c(args, list(junk()))
  if (method == "summary" && chance(0.2)) args$beyond <- pick(list(TRUE, FALSE, NA, 2))
  list(fn = method, args = args)
}

# Real fits whose records the evaluation calls mutate, and fit objects whose
# methods are called.
base_fits <- function() {
  fits <- list()
  for (seed in 1:3) {
    set.seed(seed)
    n <- 40; p <- 3
    X <- matrix(stats::runif(n * p), n, p)
    g <- rep_len(c(0L, 1L), n)
    ns <- asNamespace("KELVO")
    boost <- ns$native_boost(X, g, n_trees = 4L, depth = 3L, learning_rate = 0.5,
                             min_node_size = 2, squared_loss = seed == 2, store_forest = TRUE,
                             row_weights = if (seed == 3) rep_len(c(1, 0.5, 2, 0), n))
    bart <- ns$native_sample(X, g, n_trees = 3L, burnin = 2L, draws = 3L, thin = 1L,
                             prob_moves = c(0.4, 0.4, 0.2), learning_rate = 0.5, min_node_size = 2)
    fits <- c(fits, list(list(X = X, fit = boost), list(X = X, fit = bart)))
  }
  df <- data.frame(treat = rep_len(c(0L, 1L), 60), x1 = stats::runif(60), x2 = stats::rnorm(60),
                   f = factor(rep_len(c("a", "b", "c"), 60)), b = rep_len(c(TRUE, FALSE, FALSE), 60))
  real <- list(
    KELVO::kelvo(treat ~ ., df, n_trees = 5L),
    KELVO::kelvo(treat ~ x1 + log(abs(x2) + 1), df, n_trees = 5L, estimand = "ATE", scaling = "minmax"),
    KELVO::kelvo_fit(as.matrix(df[c("x1", "x2")]), df$treat, n_trees = 5L, stop_method = "all"),
    suppressWarnings(KELVO::kelvo(treat ~ ., df, n_trees = 5L, method = "bayes", chains = 2L,
                                  sampler = KELVO::sampler_control(draws = 4, burnin = 2))),
    KELVO::kelvo(treat ~ ., transform(df, x1 = replace(x1, 3:5, NA), f = replace(f, 7, NA),
                                      treat = replace(treat, 9, NA)),
                 n_trees = 5L, missing = "indicator", na.action = stats::na.exclude, subset = x2 > -2),
    KELVO::kelvo(treat ~ ., df, n_trees = 5L, estimand = "ATE", min_node_size = 2,
                 s.weights = rep_len(c(0, 1, 2.5), 60)),
    # A dose, and several groups.
    suppressWarnings(KELVO::kelvo(treat ~ ., transform(df, treat = x1 + stats::rnorm(60)),
                                  n_trees = 5L, min_node_size = 2)),
    suppressWarnings(KELVO::kelvo(treat ~ x1 + x2, transform(df, treat = f), n_trees = 5L,
                                  estimand = "ATE", min_node_size = 2))
  )
  list(records = fits, objects = real)
}

# Some mutations of already hostile values are not even valid R; such a draw
# is discarded and another taken.
generate_call <- function(base) {
  repeat {
    call <- tryCatch(draw_call(base), error = function(e) NULL)
    if (!is.null(call)) return(call)
  }
}

draw_call <- function(base) {
  u <- stats::runif(1)
  if (u < 0.35) adaboost_call()
  else if (u < 0.55) evaluation_call(base$records, posterior = FALSE)
  else if (u < 0.75) evaluation_call(base$records, posterior = TRUE)
  else if (u < 0.78) rotation_call()
  else if (u < 0.82) helper_call(base$records)
  else exported_call(base$objects)
}

# ---- the driver --------------------------------------------------------------

# Messages the package documents: those of Rcpp::stop() and stop() in its
# sources (formats as patterns), the matrix library's, and R's own conversions.
documented_patterns <- function() {
  lines <- unlist(lapply(c(Sys.glob("src/*.cpp"), Sys.glob("R/*.R")), readLines))
  calls <- regmatches(lines, regexpr("stop\\((sprintf\\(|paste0\\()*\"([^\"\\\\]|\\\\.)*\"", lines))
  literals <- sub("^[^\"]*\"", "", sub("\"$", "", calls))
  literals <- gsub("\\\\(.)", "\\1", literals)
  regex <- vapply(literals, function(s) {
    parts <- strsplit(s, "%[0-9.]*[sdfg]", perl = TRUE)[[1]]
    paste0("^", paste(gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", parts), collapse = ".*"))
  }, "")
  # The refusals that the kinds of fit read from their table, of one option
  # or of a combination.
  refusals <- unlist(lapply(KELVO:::capability_table, function(kind) {
    combinations <- lapply(unlist(kind$conditions, recursive = FALSE), `[[`, "reason")
    c(Filter(is.character, kind$refusals), Filter(is.character, combinations))
  }))
  refusals <- vapply(refusals, function(s) {
    parts <- strsplit(s, "%s", fixed = TRUE)[[1]]
    paste0("^", paste(gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", parts), collapse = ".*"))
  }, "")
  c(unname(regex), unname(refusals), "^`[a-z_.]+ = .*` is not available$",
    "^Mat::operator\\(\\): index out of bounds", "^Mat::col\\(\\): index out of bounds",
    "^index_min\\(\\): object has no elements", "^Mat::init\\(\\): requested size is too large",
    "^randi\\(\\): incorrect distribution parameters",
    "[Nn]ot compatible with requested type", "^Expecting a single value", "^Not a matrix",
    "^Index out of bounds", "^subscript out of bounds", "^cannot allocate vector",
    "^not a matrix", "^Expecting a string vector", "^Object was created without names",
    "^cannot coerce type", "^Expecting a single string value",
    # R's own, where a damaged fit's field or a function or symbol stands in for data
    "^\\$ operator is invalid for atomic vectors", "^argument \"x\" is missing, with no default",
    "^object 'x' not found", "^missing or negative weights not allowed")
}

run_child <- function(batch_file, first, dir, limit) {
  progress <- file.path(dir, "progress")
  unlink(progress)
  log <- file.path(dir, "child.log")
  script <- normalizePath("tools/fuzz.R")
  status <- suppressWarnings(system2(
    "timeout", c("-s", "KILL", as.character(limit), file.path(R.home("bin"), "Rscript"), "--vanilla",
                 script, "--child", paste(batch_file, first, progress, file.path(dir, "messages"),
                                          sep = ",")),
    stdout = log, stderr = log))
  state <- if (file.exists(progress)) readLines(progress, warn = FALSE) else character(0)
  list(status = status, at = if (length(state)) state[[1]] else NA_character_)
}

driver_main <- function(opts) {
  suppressPackageStartupMessages(library(KELVO))
  dir <- opts$out
  unlink(dir, recursive = TRUE)
  dir.create(file.path(dir, "crashes"), recursive = TRUE)
  dir.create(file.path(dir, "hangs"), recursive = TRUE)
  base <- base_fits()
  set.seed(opts$seed)  # after the base fits, which set their own seeds
  batch_limit <- 300  # seconds for a whole batch
  call_limit <- 60    # seconds for a single call, retried alone
  crashes <- character(0)
  hangs <- character(0)
  messages <- character(0)
  called_fns <- failed_fns <- character(0)
  started <- Sys.time()
  done <- 0
  batch_no <- 0
  while (done < opts$calls) {
    batch_no <- batch_no + 1
    size <- min(opts$batch, opts$calls - done)
    calls <- lapply(seq_len(size), function(i) generate_call(base))
    batch_file <- file.path(dir, "batch.rds")
    saveRDS(calls, batch_file)
    unlink(file.path(dir, "messages"))
    first <- 1L
    while (first <= size) {
      run <- run_child(batch_file, first, dir, batch_limit)
      if (identical(run$at, "done")) break
      at <- as.integer(run$at)
      if (is.na(at)) stop("a child failed before its first call; see ", file.path(dir, "child.log"))
      label <- sprintf("batch%d-call%d", batch_no, at)
      if (run$status %in% c(124L, 137L)) {
        # Out of time: the call alone decides between a slow batch and a hang.
        single <- file.path(dir, "single.rds")
        saveRDS(calls[at], single)
        alone <- run_child(single, 1L, dir, call_limit)
        if (!identical(alone$at, "done") && alone$status %in% c(124L, 137L)) {
          saveRDS(calls[[at]], file.path(dir, "hangs", paste0(label, ".rds")))
          hangs <- c(hangs, label)
          first <- at + 1L
        } else {
          first <- at
          if (!identical(alone$at, "done")) {
            saveRDS(calls[[at]], file.path(dir, "crashes", paste0(label, ".rds")))
            crashes <- c(crashes, label)
            first <- at + 1L
          }
        }
      } else {
        saveRDS(calls[[at]], file.path(dir, "crashes", paste0(label, ".rds")))
        file.copy(file.path(dir, "child.log"), file.path(dir, "crashes", paste0(label, ".log")))
        crashes <- c(crashes, label)
        first <- at + 1L
      }
    }
    if (file.exists(file.path(dir, "messages"))) {
      m <- unique(readLines(file.path(dir, "messages"), warn = FALSE))
      messages <- c(messages, sub("^[0-9]+\t", "", m))
      failed_fns <- c(failed_fns, vapply(calls[as.integer(sub("\t.*", "", m))], `[[`, "", "fn"))
    }
    called_fns <- c(called_fns, vapply(calls, `[[`, "", "fn"))
    done <- done + size
    cat(sprintf("%d calls, %d crashes, %d hangs (%.0f s)\n", as.integer(done), length(crashes),
                length(hangs), as.numeric(difftime(Sys.time(), started, units = "secs"))))
  }

  patterns <- documented_patterns()
  counts <- sort(table(messages), decreasing = TRUE)
  documented <- vapply(names(counts), function(m) any(vapply(patterns, grepl, TRUE, x = m)), TRUE)
  cat(sprintf("\ncalls made: %d (seed %d); calls that failed with an R error: %d\n",
              as.integer(done), as.integer(opts$seed), length(messages)))
  per_fn <- table(factor(failed_fns, levels = names(table(called_fns))))
  cat(sprintf("  %-20s %6d calls, %6d failed\n", names(table(called_fns)), table(called_fns), per_fn),
      sep = "")
  cat(sprintf("crashes: %d%s\n", length(crashes),
              if (length(crashes)) paste0(" (inputs in ", file.path(dir, "crashes"), ")") else ""))
  for (c in crashes) cat("  ", c, "\n")
  cat(sprintf("hangs: %d%s\n", length(hangs),
              if (length(hangs)) paste0(" (inputs in ", file.path(dir, "hangs"), ")") else ""))
  for (h in hangs) cat("  ", h, "\n")
  undocumented <- counts[!documented]
  cat(sprintf("undocumented messages, for review: %d distinct\n", length(undocumented)))
  for (m in names(undocumented)) cat(sprintf("  %6d  %s\n", undocumented[[m]], substr(m, 1, 160)))
  quit(save = "no", status = if (length(crashes) + length(hangs) > 0) 1L else 0L)
}

replay_main <- function(file) {
  suppressPackageStartupMessages(library(KELVO))
  call <- readRDS(file)
  cat("replaying", call$fn, "\n")
  print(tryCatch(run_call(call), error = function(e) e))
}

opts <- parse_args(commandArgs(trailingOnly = TRUE))
if (!is.null(opts$child)) {
  a <- strsplit(opts$child, ",", fixed = TRUE)[[1]]
  child_main(a[[1]], a[[2]], a[[3]], a[[4]])
} else if (!is.null(opts$replay)) {
  replay_main(opts$replay)
} else {
  driver_main(opts)
}
