# The compiled core takes different routes to the same results: the rows of a
# fit without subsamples are gathered once, those of a fit with subsamples for
# every tree; bins are bytes up to 256 bins and wider beyond; points are
# evaluated in blocks, several side by side. Each route must give exactly
# what the others give.

test_that("a subsample of every training row in every column grows exactly the unsampled fit", {
  s <- simulate_groups(n = 1500, p = 4, seed = 31)
  train <- rep(1L, 1500)
  train[seq(5, 1500, by = 5)] <- 0L
  all_rows <- which(train == 1L) - 1L
  cases <- list(
    list(max_resol = 4L, min_node_size = 5),
    list(max_resol = 7L, min_node_size = 1, l2_loss = TRUE),
    list(max_resol = 3L, min_node_size = 3, split_props = (1:299) / 300),
    list(max_resol = 3L, min_node_size = 3, split_props = (1:299) / 300, l2_loss = TRUE),
    list(max_resol = 0L),
    list(max_resol = 3L, min_node_size = 2000)  # the root is never examined
  )
  for (case in cases) {
    n_trees <- 6L
    args <- c(list(s$X, s$g, n_trees = n_trees, train_flags = train), case)
    plain <- do.call(run_fit, args)
    # each column in its own order: the rows are sorted first
    columns <- sapply(seq_len(n_trees), function(t) rev(all_rows))
    sampled <- do.call(run_fit, c(args, list(subsample_indices = columns)))
    expect_identical(sampled, plain)
  }
})

test_that("each point's weight is the same whatever other points are evaluated with it", {
  s <- simulate_groups(n = 2000, p = 5, seed = 32)
  fit <- run_fit(s$X, s$g, n_trees = 20L, max_resol = 6L, min_node_size = 3)
  set.seed(33)
  P <- matrix(stats::runif(1037 * 5), 1037, 5)
  whole <- evaluate_boosting(fit$tree_list, P)
  # pieces that start and end inside blocks and inside groups of points
  pieces <- list(1:3, 4:260, 261:517, 518:1037)
  by_piece <- do.call(rbind, lapply(pieces, function(i) {
    evaluate_boosting(fit$tree_list, P[i, , drop = FALSE])
  }))
  expect_identical(by_piece, whole)
  one_by_one <- vapply(c(1, 8, 9, 256, 257, 1037), function(i) {
    evaluate_boosting(fit$tree_list, P[i, , drop = FALSE])[1, 1]
  }, numeric(1))
  expect_identical(one_by_one, whole[c(1, 8, 9, 256, 257, 1037), 1])
})
