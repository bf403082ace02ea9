# The fit's result list and the tree records in it, on a fit with subsamples,
# held-out rows and trees cut down to the depth limit.

deep_data <- local({
  s <- simulate_groups(500, 3, seed = 31)
  train <- as.integer(seq_len(500) %% 5 != 0)
  rows <- which(train == 1) - 1L
  old <- .Random.seed
  set.seed(31)
  subsamples <- vapply(1:50, function(t) sort(sample(rows, 300)), integer(300))
  assign(".Random.seed", old, envir = globalenv())
  c(s, list(train = train, subsamples = subsamples))
})
deep_props <- (1:9) / 10
deep_fit <- run_fit(deep_data$X, deep_data$g, n_trees = 50L, max_resol = 8L, min_node_size = 1,
                    learning_rate = 0.8, split_props = deep_props, train_flags = deep_data$train,
                    subsample_indices = deep_data$subsamples)

# Reads a record as a preorder listing: returns each entry's depth, or NULL
# when the entries do not form exactly one complete binary tree.
record_depths <- function(record) {
  open <- 0L  # depths of the subtrees still to be read, the next one last
  depths <- integer(0)
  for (i in seq_along(record$d)) {
    if (length(open) == 0) return(NULL)
    depth <- open[length(open)]
    open <- open[-length(open)]
    depths[i] <- depth
    if (record$d[i] >= 0) open <- c(open, depth + 1L, depth + 1L)
  }
  if (length(open) != 0) return(NULL)
  depths
}

test_that("the result list has five elements of the documented types and shapes", {
  fit <- deep_fit
  n <- nrow(deep_data$X)
  expect_identical(names(fit), c("balance_weight_boosting_data", "n_nodes", "loss_curve", "tree_list", "c"))
  expect_true(is.matrix(fit$balance_weight_boosting_data))
  expect_identical(typeof(fit$balance_weight_boosting_data), "double")
  expect_identical(dim(fit$balance_weight_boosting_data), c(n, 1L))
  expect_identical(typeof(fit$n_nodes), "integer")
  expect_null(dim(fit$n_nodes))
  expect_length(fit$n_nodes, 50)
  expect_identical(typeof(fit$loss_curve), "double")
  expect_identical(dim(fit$loss_curve), c(50L, 1L))
  expect_type(fit$tree_list, "list")
  expect_null(names(fit$tree_list))
  expect_length(fit$tree_list, 50)
  expect_identical(typeof(fit$c), "double")
  expect_null(dim(fit$c))
  expect_length(fit$c, 1)
  expect_true(all(is.finite(fit$balance_weight_boosting_data) & fit$balance_weight_boosting_data > 0))
})

test_that("every record is a complete tree in preorder with its markers in place", {
  checks <- t(mapply(function(record, K) {
    depths <- record_depths(record)
    internal <- record$d >= 0
    c(names = identical(names(record), c("d", "l", "beta")),
      types = identical(vapply(record, typeof, ""), c(d = "integer", l = "double", beta = "double")),
      lengths = identical(lengths(record, use.names = FALSE), rep(K, 3)),
      preorder = !is.null(depths),
      leaf_markers = all(record$d[!internal] == -1L & record$l[!internal] == -1),
      internal_marker = all(record$beta[internal] == -1),
      dims = all(record$d[internal] < 3L),
      props = all(record$l[internal] %in% deep_props),
      betas = all(is.finite(record$beta[!internal]) & record$beta[!internal] > 0),
      # only nodes above the depth limit are cut
      depth_limit = all(depths[internal] < 8L),
      reaches_limit = max(depths) == 8L)
  }, deep_fit$tree_list, deep_fit$n_nodes))
  for (check in setdiff(colnames(checks), "reaches_limit")) {
    expect_true(all(checks[, check]), label = check)
  }
  expect_true(any(checks[, "reaches_limit"]))
})

test_that("a tree whose left child is cut again is recorded root, left subtree, right child", {
  # Group 0 at 0.1 0.15 0.2 | 0.6, group 1 at 0.4 | 0.7; the only proportion is 0.5.
  # Root: sqrt(3/4 * 1/2) + sqrt(1/4 * 1/2) = 0.966 < 1, cut at 0.5.
  # Left child [0, 0.5] (loss 0.612): its cut at 0.25 separates the groups (0 + 0).
  # Right child [0.5, 1] (loss 0.354): its cut at 0.75 scores exactly its own
  # loss, which is not strictly below it, so it stays a leaf with beta
  # (1/4) / (1/2) = 0.5. The two pure leaves get beta 1.
  x <- c(0.6, 0.1, 0.4, 0.15, 0.7, 0.2)
  g <- c(0L, 0L, 1L, 0L, 1L, 0L)
  fit <- run_fit(matrix(x, ncol = 1), g, n_trees = 1L, max_resol = 2L, min_node_size = 0, split_props = 0.5)
  record <- fit$tree_list[[1]]
  expect_identical(record, list(d = c(0L, 0L, -1L, -1L, -1L), l = c(0.5, 0.5, -1, -1, -1),
                                beta = c(-1, -1, 1, 1, 0.5)))
  expect_identical(fit$n_nodes, 5L)
  expect_identical(record_depths(record), c(0L, 1L, 2L, 2L, 1L))
  expect_null(record_depths(lapply(record, `[`, 1:4)))
  # one level less: the root's children are not examined
  expect_identical(run_fit(matrix(x, ncol = 1), g, n_trees = 1L, max_resol = 1L, min_node_size = 0,
                           split_props = 0.5)$tree_list[[1]]$d, c(0L, -1L, -1L))
})

test_that("the records times c give back every fitted weight, held-out rows included", {
  w <- evaluate_boosting(deep_fit$tree_list, deep_data$X)
  expect_gt(abs(deep_fit$c - 1), 1e-4)
  expect_equal(w * deep_fit$c, deep_fit$balance_weight_boosting_data, tolerance = 1e-12)
})
