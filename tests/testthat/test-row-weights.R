# Row weights in the fit routine: a row of weight k counts as k copies of
# itself in every sum the trees and their leaf factors use, a row of weight 0
# as no row at all, min_node_size still counts rows, and the sampler refuses
# them.

# 600 rows with both groups across the cube, every fifth row held out, and a
# weight in 0..3 per row.
weighted_rows <- function(seed) {
  s <- simulate_groups(600, 3, seed)
  s$train <- rep(c(FALSE, TRUE, TRUE, TRUE, TRUE), length.out = 600)
  s$k <- withr_seed(seed, sample(0:3, 600, replace = TRUE))
  s
}

# Zero-based subsample columns over the training rows, each of 150 rows of
# positive weight, of 300 copies in all, and 30 rows of weight 0; and the
# same subsamples of the data with row i repeated k[i] times (every copy of
# a drawn row). Subsample columns have one length, hence the fixed totals.
draw_subsamples <- function(s, n_trees, seed) {
  positive <- which(s$train & s$k > 0)
  zero <- which(s$train & s$k == 0)
  copies <- rep(seq_along(s$k), s$k)
  rows <- withr_seed(seed, lapply(seq_len(n_trees), function(t) {
    repeat {
      drawn <- sample(positive, 150)
      if (sum(s$k[drawn]) == 300 && length(unique(s$g[drawn])) == 2) break
    }
    sample(c(drawn, sample(zero, 30)))  # in any order: the fit sorts them
  }))
  list(rows = vapply(rows, function(r) r - 1L, integer(180)),
       copies = vapply(rows, function(r) which(copies %in% r) - 1L, integer(300)))
}

leaf_factors <- function(fit) unlist(lapply(fit$tree_list, `[[`, "beta"))
cuts <- function(fit) lapply(fit$tree_list, `[`, c("d", "l"))
boosted <- function(fit) as.vector(fit$balance_weight_boosting_data)

test_that("integer row weights give the trees of the data with each row repeated", {
  # min_node_size = 1 binds neither fit: a side needs a row of each group,
  # and copies of a row never give a side a group it lacks without them.
  # Depth 3 on 600 rows keeps the nodes large, so no two cuts split a node's
  # rows alike: such a tie would be settled by rounding alone.
  cases <- list(
    list(label = "weighted, held-out rows", squared_loss = FALSE, subsample = FALSE),
    list(label = "weighted, subsamples", squared_loss = FALSE, subsample = TRUE),
    list(label = "squared loss, held-out rows", squared_loss = TRUE, subsample = FALSE),
    list(label = "squared loss, subsamples", squared_loss = TRUE, subsample = TRUE)
  )
  for (case in cases) {
    s <- weighted_rows(7)
    copies <- rep(seq_along(s$k), s$k)
    subsamples <- list(rows = matrix(0L, 0, 0), copies = matrix(0L, 0, 0))
    if (case$subsample) subsamples <- draw_subsamples(s, 6, 8)
    args <- list(n_trees = 6L, depth = 3L, learning_rate = 0.5, min_node_size = 1,
                 squared_loss = case$squared_loss)
    weighted <- do.call(KELVO:::native_boost, c(list(s$X, s$g, train = s$train,
                                                     subsamples = subsamples$rows,
                                                     row_weights = s$k), args))
    repeated <- do.call(KELVO:::native_boost, c(list(s$X[copies, ], s$g[copies],
                                                     train = s$train[copies],
                                                     subsamples = subsamples$copies), args))
    expect_gt(sum(weighted$n_nodes), 6 * 7)  # the trees do cut
    expect_identical(cuts(weighted), cuts(repeated), info = case$label)
    expect_identical(weighted$n_nodes, repeated$n_nodes, info = case$label)
    # The same sums in another order: k * w against w added k times, so the
    # values differ by a few units in the last place, growing a little with
    # each tree; 1e-10 leaves room for that, and a sum that really differed
    # would miss by far more.
    expect_equal(leaf_factors(weighted), leaf_factors(repeated), tolerance = 1e-10,
                 info = case$label)
    expect_equal(weighted$loss_curve, repeated$loss_curve, tolerance = 1e-10, info = case$label)
    expect_equal(weighted$c, repeated$c, tolerance = 1e-10, info = case$label)
    expect_equal(boosted(weighted)[copies], boosted(repeated), tolerance = 1e-10,
                 info = case$label)
  }
})

test_that("weights of 0 leave rows out, and a common power of two changes nothing", {
  # Exact: a weight of 0 adds +0 to every sum and its row is not grown on, and
  # multiplying every weight by a power of two scales every sum exactly.
  # min_node_size = 5 binds here, so these also show that it counts the rows
  # of positive weight, whatever they weigh.
  s <- weighted_rows(9)
  kept <- s$k > 0
  for (squared_loss in c(FALSE, TRUE)) {
    boost <- function(X, g, train, row_weights = NULL) {
      KELVO:::native_boost(X, g, n_trees = 8L, depth = 4L, learning_rate = 0.7, train = train,
                           min_node_size = 5, squared_loss = squared_loss,
                           row_weights = row_weights)
    }
    plain <- boost(s$X, s$g, s$train)
    expect_identical(boost(s$X, s$g, s$train, rep(1L, 600)), plain)
    expect_identical(boost(s$X, s$g, s$train, rep(0.25, 600)), plain)
    expect_identical(boost(s$X, s$g, s$train, rep(8, 600)), plain)

    zero_one <- boost(s$X, s$g, s$train, as.numeric(kept))
    subset <- boost(s$X[kept, ], s$g[kept], s$train[kept])
    expect_gt(sum(subset$n_nodes), 8 * 3)
    for (field in c("tree_list", "loss_curve", "c", "n_nodes")) {
      expect_identical(zero_one[[field]], subset[[field]], info = field)
    }
    expect_identical(boosted(zero_one)[kept], boosted(subset))
    # The rows of weight 0 still take their leaves' factors (the product of
    # the factors, taken in another order, agrees to rounding).
    factors <- as.vector(evaluate_boosting(zero_one$tree_list, s$X)) * zero_one$c
    expect_equal(boosted(zero_one)[!kept], factors[!kept], tolerance = 1e-12)
  }
})

test_that("row weights are checked, and the sampler refuses them", {
  s <- simulate_groups(40, 2, seed = 3)
  group0_training <- s$g == 0
  group0_training[which(s$g == 0)[1]] <- FALSE  # one group-0 row held out
  train <- as.integer(!(s$g == 0 & !group0_training))
  one_subsample <- matrix(as.integer(c(which(s$g == 0)[2:4], which(s$g == 1)[1:3]) - 1L), ncol = 1)
  msg <- list(
    type = "row_weights must be NULL or a numeric vector",
    length = "row_weights must have one value per data row",
    values = "row_weights must be finite nonnegative numbers",
    sum = "row_weights must have a finite sum",
    training = "row_weights must be positive on some training row of each group",
    subsample = "row_weights must be positive on some row of each group in every subsample",
    sampler = "row_weights cannot be used with the sampler; size_backfitting must be 0"
  )
  ones <- rep(1, 40)
  with_value <- function(i, v) replace(ones, i, v)
  cases <- list(
    list("character", list(row_weights = rep("1", 40)), msg$type),
    list("logical", list(row_weights = rep(TRUE, 40)), msg$type),
    list("factor", list(row_weights = factor(rep(1, 40))), msg$type),
    list("list", list(row_weights = as.list(ones)), msg$type),
    list("too short", list(row_weights = ones[-1]), msg$length),
    list("empty", list(row_weights = numeric(0)), msg$length),
    list("NA", list(row_weights = with_value(5, NA)), msg$values),
    list("integer NA", list(row_weights = replace(rep(1L, 40), 5, NA)), msg$values),
    list("NaN", list(row_weights = with_value(5, NaN)), msg$values),
    list("Inf", list(row_weights = with_value(5, Inf)), msg$values),
    list("negative", list(row_weights = with_value(5, -1e-300)), msg$values),
    list("sum overflows", list(row_weights = rep(1e307, 40)), msg$sum),
    list("group 0 weightless in training", list(
      row_weights = replace(ones, which(group0_training), 0), train_flags = train), msg$training),
    list("group 1 all weightless", list(row_weights = replace(ones, s$g == 1, 0)), msg$training),
    list("subsample group weightless", list(
      n_trees = 1L, subsample_indices = one_subsample,
      row_weights = replace(ones, which(s$g == 1)[1:3], 0)), msg$subsample),
    list("sampler", list(max_resol = 0L, size_backfitting = 2L, row_weights = ones), msg$sampler)
  )
  for (case in cases) {
    err <- tryCatch({
      do.call(run_fit, c(list(s$X, s$g), case[[2]]))
      NULL
    }, error = function(e) e)
    expect_identical(conditionMessage(err), case[[3]], info = case[[1]])
  }
  # NULL is no weights at all, for both uses of the routine.
  expect_identical(run_fit(s$X, s$g, row_weights = NULL), run_fit(s$X, s$g))
  expect_error(KELVO:::native_sample(s$X, s$g, 2L, burnin = 1L, draws = 1L, row_weights = ones),
               msg$sampler, fixed = TRUE)
})
