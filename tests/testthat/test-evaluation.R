# Weights of new points from recorded trees: the boosting evaluation (one
# weight per point) and the posterior evaluation (one column per stored draw).

# Builds a tree record; a record is just a named list of three vectors.
record <- function(d, l, beta) list(d = d, l = l, beta = beta)

# Root cut at 0.5 on coordinate 0: left leaf beta 2, right leaf beta 0.5.
one_cut <- record(c(0L, -1L, -1L), c(0.5, -1, -1), c(-1, 2, 0.5))
# Root cut at 0.5, its left cell [0, 0.5] cut again at 0.25; the leaves are
# left-left (beta 4), left-right (9) and the root's right child (16).
two_level <- record(c(0L, 0L, -1L, -1L, -1L), c(0.5, 0.5, -1, -1, -1), c(-1, -1, 4, 9, 16))

# Both routines must agree on every record: the boosting routine on a list of
# records, the posterior routine on a single draw holding the same records.
expect_both_routines <- function(records, points, expected) {
  expect_equal(evaluate_boosting(records, points), matrix(expected, ncol = 1))
  expect_equal(evaluate_posterior(list(records), points), matrix(expected, ncol = 1))
}

test_that("malformed records and arguments fail with their exact messages", {
  one_point <- matrix(c(0.3, 0.9), 1, 2)
  bounds <- "Mat::operator(): index out of bounds"
  cut_on_3 <- record(c(3L, -1L, -1L), c(0.5, -1, -1), c(-1, 1, 1))
  # Record-level faults: each is raised by both routines.
  record_cases <- list(
    list(list(c(-1L), c(-1), c(4)), one_point, "Object was created without names."),
    list(list(l = -1, beta = 4), one_point, "Index out of bounds: [index='d']."),
    list(list(d = -1L, beta = 4), one_point, "Index out of bounds: [index='l']."),
    list(list(d = -1L, l = -1), one_point, "Index out of bounds: [index='beta']."),
    # names match exactly, never partially
    list(list(dim = -1L, l = -1, beta = 4), one_point, "Index out of bounds: [index='d']."),
    list(record("-1", -1, 4), one_point, "Not compatible with requested type: [type=character; target=integer]."),
    list(record(-1L, "-1", 4), one_point, "Not compatible with requested type: [type=character; target=double]."),
    list(record(-1L, -1, "4"), one_point, "Not compatible with requested type: [type=character; target=double]."),
    # "d" ends at an internal node whose children have no entries
    list(record(0L, 0.5, c(-1, 2, 3)), one_point, bounds),
    # "l" lacks the entry of the second internal node
    list(record(c(0L, 0L, -1L, -1L, -1L), 0.5, rep(1, 5)), one_point, bounds),
    # "beta" lacks the entry of the last leaf
    list(record(c(0L, -1L, -1L), c(0.5, -1, -1), c(-1, 2)), one_point, bounds),
    list(cut_on_3, matrix(0.5, 1, 3), bounds),
    # no points at all: the record is still rebuilt
    list(cut_on_3, matrix(0, 0, 3), bounds),
    list(list(c(-1L), c(-1), c(4)), matrix(0, 0, 2), "Object was created without names.")
  )
  for (case in record_cases) {
    expect_error(evaluate_boosting(list(case[[1]]), case[[2]]), case[[3]], fixed = TRUE)
    expect_error(evaluate_posterior(list(list(case[[1]])), case[[2]]), case[[3]], fixed = TRUE)
  }
  # The same cut is fine once the points have a fourth coordinate.
  expect_equal(evaluate_boosting(list(cut_on_3), matrix(0.5, 1, 4)), matrix(1))

  # A non-list goes through as.list, whose own error reaches R unchanged; an
  # external pointer is a value that as.list cannot convert.
  pointer <- new("externalptr")
  as_list_error <- "cannot coerce type 'externalptr' to vector of type 'list'"
  expect_error(evaluate_boosting(pointer, one_point), as_list_error, fixed = TRUE)
  expect_error(evaluate_boosting(list(pointer), one_point), as_list_error, fixed = TRUE)
  expect_error(evaluate_posterior(pointer, one_point), as_list_error, fixed = TRUE)
  expect_error(evaluate_posterior(list(list(pointer)), one_point), as_list_error, fixed = TRUE)
  # Points are converted before the list, so their error wins.
  for (bad_points in list(c(0.3, 0.9), data.frame(a = 0.3, b = 0.9))) {
    expect_error(evaluate_boosting(list(one_cut), bad_points), "Not a matrix.", fixed = TRUE)
    expect_error(evaluate_boosting(pointer, bad_points), "Not a matrix.", fixed = TRUE)
    expect_error(evaluate_posterior(pointer, bad_points), "Not a matrix.", fixed = TRUE)
  }

  # Swapping a fit's two lists: each level then meets unnamed lists.
  s <- simulate_groups(40, 2, seed = 2)
  fit <- run_fit(s$X, s$g, n_trees = 3L, max_resol = 0L, size_backfitting = 2L)
  expect_gt(length(fit$forest_list), 0)
  expect_error(evaluate_boosting(fit$forest_list, s$X), "Object was created without names.", fixed = TRUE)
  expect_error(evaluate_posterior(fit$tree_list, s$X), "Object was created without names.", fixed = TRUE)
})

test_that("hand-made records send each point to the leaf they describe", {
  p2 <- function(...) matrix(c(...), ncol = 2, byrow = TRUE)
  cases <- list(
    # a single leaf: sqrt(4) everywhere, even outside the cube
    list(list(record(-1L, -1, 4)), p2(0, 0, 0.5, 0.7, 1, 1, -3, 7), rep(2, 4)),
    # a point on the cut goes right; the second coordinate plays no part
    list(list(one_cut), p2(0.3, 0.9, 0.5, 0.1, 0.4999, 0.1), sqrt(c(2, 0.5, 2))),
    # second cut at 0.25, inside the left cell [0, 0.5]; 0.25 itself goes right
    list(list(two_level), p2(0.2, 0, 0.3, 0, 0.7, 0, 0.25, 0, 0.5, 0), c(2, 3, 4, 3, 4)),
    # the root's right cell is [0.5, 1] again once the left subtree is done: its cut is 0.75
    list(list(record(c(0L, 0L, -1L, -1L, 0L, -1L, -1L), c(0.5, 0.5, -1, -1, 0.5, -1, -1),
                     c(-1, -1, 4, 9, -1, 16, 25))),
         p2(0.1, 0, 0.3, 0, 0.6, 0, 0.75, 0), c(2, 3, 4, 5)),
    # below 0 goes left at every cut, above 1 right; NaN goes right
    list(list(two_level), p2(-0.5, 0, 1.5, 0, NaN, 0, 0.2, NaN), c(2, 4, 4, 2)),
    # entries past the tree's end are ignored
    list(list(record(c(0L, -1L, -1L, 0L, 0L), c(0.5, -1, -1, 0.1), c(-1, 2, 0.5, 99, 99, 99))),
         p2(0.3, 0, 0.6, 0), sqrt(c(2, 0.5))),
    # any negative "d" marks a leaf; "l" of a leaf and "beta" of an internal node are never read
    list(list(record(c(0L, -5L, -1L), c(0.5, NA, NaN), c(NA, 2, 0.5))), p2(0.3, 0, 0.6, 0), sqrt(c(2, 0.5))),
    # elements are found by name, whatever their order or company
    list(list(list(beta = c(-1, 2, 0.5), extra = "x", l = c(0.5, -1, -1), d = c(0L, -1L, -1L))),
         p2(0.3, 0, 0.6, 0), sqrt(c(2, 0.5))),
    # a cut on the second coordinate
    list(list(record(c(1L, -1L, -1L), c(0.2, -1, -1), c(-1, 4, 9))), p2(0.9, 0.1, 0.1, 0.3), c(2, 3)),
    # trees multiply, in list order; a reached negative beta gives NaN, an unreached one nothing
    list(list(one_cut, two_level, record(c(1L, -1L, -1L), c(0.5, -1, -1), c(-1, 1, -1))),
         p2(0.3, 0.1, 0.3, 0.9), c(sqrt(2) * 3, NaN)),
    # the list's own names are ignored
    list(list(a = one_cut, b = record(-1L, -1, 9)), p2(0.3, 0), sqrt(2) * 3)
  )
  for (case in cases) expect_both_routines(case[[1]], case[[2]], case[[3]])

  # "d" stored as doubles behaves like integers; columns past the highest cut are ignored.
  as_int <- record(c(2L, -1L, -1L), c(0.5, -1, -1), c(-1, 4, 9))
  as_dbl <- record(c(2, -1, -1), c(0.5, -1, -1), c(-1, 4, 9))
  pts <- matrix(c(0.9, 0.9, 0.2, 0.9, 0.1, 0.1, 0.7, 0.1), 2, 4, byrow = TRUE)
  expect_equal(evaluate_boosting(list(as_int), pts), matrix(c(2, 3)))
  expect_identical(evaluate_boosting(list(as_dbl), pts), evaluate_boosting(list(as_int), pts))
  expect_identical(evaluate_boosting(list(as_int), pts[, 1:3]), evaluate_boosting(list(as_int), pts))
})

test_that("results are named one-column matrices, also for no trees, no points and non-list inputs", {
  pts <- matrix(c(0.3, 0.6, 0.2, 0.8), 2, 2)
  res <- KELVO:::native_evaluate_boosting(list(one_cut), pts)
  expect_identical(names(res), "balance_current")
  expect_identical(dim(res$balance_current), c(2L, 1L))
  expect_identical(typeof(res$balance_current), "double")
  expect_identical(evaluate_boosting(list(), pts), matrix(1, 2, 1))
  expect_identical(evaluate_boosting(list(one_cut), matrix(0, 0, 2)), matrix(0, 0, 1))
  # a non-list goes through as.list: NULL is no trees, an environment a named record
  expect_identical(evaluate_boosting(NULL, pts), matrix(1, 2, 1))
  env_record <- list2env(one_cut)
  expect_identical(evaluate_boosting(list(env_record), pts), evaluate_boosting(list(one_cut), pts))
  # integer points are coerced to double
  expect_equal(evaluate_boosting(list(one_cut), matrix(c(0L, 1L), 2, 1)), matrix(sqrt(c(2, 0.5))))
})

test_that("points without elements, of any storage type, give weights of their shape", {
  # An integer matrix of rows but no columns converts to one without storage;
  # the sanitizer build checks that nothing addresses it.
  leaf <- record(-1L, -1, 4)
  for (pts in list(matrix(0L, 3, 0), matrix(0, 3, 0), matrix(FALSE, 3, 0), matrix(0L, 0, 2))) {
    expect_identical(evaluate_boosting(list(leaf), pts), matrix(2, nrow(pts), 1))
    expect_identical(evaluate_posterior(list(list(leaf), list()), pts),
                     matrix(rep(c(2, 1), each = nrow(pts)), nrow(pts), 2))
  }
  expect_error(evaluate_boosting(list(one_cut), matrix(0L, 3, 0)), "Mat::operator(): index out of bounds",
               fixed = TRUE)
})

test_that("the posterior routine gives one column per draw, each from its own draw only", {
  pts <- matrix(c(0.3, 0.8, 0.2, 0.9), 2, 2)
  res <- KELVO:::native_evaluate_posterior(list(list(one_cut)), pts)
  expect_identical(names(res), "balance_store")
  expect_identical(evaluate_posterior(list(), pts), matrix(0, 2, 0))
  expect_identical(evaluate_posterior(list(list(one_cut)), matrix(0, 0, 2)), matrix(0, 0, 1))
  # empty and NULL draws have no trees; draws may differ in length
  draws <- list(list(), NULL, list(one_cut, two_level), list(two_level), list(one_cut, two_level))
  W <- evaluate_posterior(draws, pts)
  expect_identical(dim(W), c(2L, 5L))
  for (s in seq_along(draws)) {
    expect_identical(W[, s], evaluate_posterior(draws[s], pts)[, 1])
    expect_identical(W[, s], evaluate_boosting(draws[[s]], pts)[, 1])
  }
  expect_equal(W, cbind(1, 1, c(sqrt(2) * 3, sqrt(0.5) * 4), c(3, 4), c(sqrt(2) * 3, sqrt(0.5) * 4)))
  expect_identical(W[, 3], W[, 5])
})

test_that("deep boosting trees evaluated at the data reproduce the fitted weights", {
  s <- simulate_groups(500, 4, seed = 5)
  for (l2_loss in c(FALSE, TRUE)) {
    # a learning rate below 1 moves the scale factor away from 1 in the weighted mode
    fit <- run_fit(s$X, s$g, n_trees = 40L, max_resol = 8L, min_node_size = 1,
                   learning_rate = 0.5, l2_loss = l2_loss)
    expect_gt(max(fit$n_nodes), 100)
    if (!l2_loss) expect_gt(abs(fit$c - 1), 1e-3)
    w <- evaluate_boosting(fit$tree_list, s$X)
    expect_lt(max(abs(w * fit$c / fit$balance_weight_boosting_data - 1)), 1e-12)
    # the first k records give the product over the first k trees
    per_tree <- vapply(fit$tree_list, function(r) evaluate_boosting(list(r), s$X)[, 1], numeric(500))
    for (k in c(1L, 7L)) {
      expect_equal(evaluate_boosting(fit$tree_list[seq_len(k)], s$X)[, 1],
                   apply(per_tree[, seq_len(k), drop = FALSE], 1, prod), tolerance = 1e-12)
    }
  }
})

test_that("stored draws evaluated at the data reproduce the sampler's weights", {
  s <- simulate_groups(200, 3, seed = 6)
  set.seed(11)
  fit <- run_fit(s$X, s$g, n_trees = 10L, max_resol = 0L, size_backfitting = 30L, size_burnin = 20L)
  W <- evaluate_posterior(fit$forest_list, s$X)
  expect_identical(dim(W), c(200L, 30L))
  expect_gt(max(vapply(fit$forest_list[[30]], function(r) length(r$d), 1L)), 1L)
  expect_lt(max(abs(W * fit$c / fit$balance_weight_BART_data - 1)), 1e-12)
})

test_that("records a million nodes deep are rebuilt and evaluated without recursion", {
  n <- 1e6
  size <- 2 * n + 1
  pts <- matrix(c(-1, 0.3, 0.8, 0.9, 2), ncol = 1)
  # Left-going chain: node k cuts [0, 0.5^k] at 0.5^(k+1). The deepest leaf is
  # entry n + 1, the right child of node k is entry 2n + 1 - k (1-based).
  beta <- rep(1, size)
  beta[c(n + 1, size - 1, size)] <- c(4, 9, 16)
  left_chain <- record(c(rep(0L, n), rep(-1L, n + 1)), rep(0.5, size), beta)
  expect_equal(evaluate_boosting(list(left_chain), pts)[, 1], c(2, 3, 4, 4, 4))
  # Right-going chain: node j cuts at 1 - 0.5^(j+1); its left leaf is entry
  # 2j + 2, the last entry is the final right leaf.
  beta <- rep(1, size)
  beta[c(2, 6, size)] <- c(4, 9, 16)
  right_chain <- record(c(rep(c(0L, -1L), n), -1L), rep(0.5, size), beta)
  expect_equal(evaluate_posterior(list(list(right_chain)), pts)[, 1], c(2, 2, 3, 1, 4))
})
