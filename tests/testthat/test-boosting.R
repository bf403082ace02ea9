# The boosting stage: how a tree is grown on the subsample, the leaf
# multipliers, the weight update with its renormalisation, and the loss curve.

# A one-coordinate fixture small enough to fit on paper. With split_props
# (0.25, 0.5, 0.75) the root's histogram has four bins of width 0.25.
#   training group 0 (6 rows): bins (2, 2, 1, 1)  at 0.00 0.15 | 0.30 0.40 | 0.55 | 0.80
#   training group 1 (5 rows): bins (1, 1, 1, 2)  at 0.10 | 0.35 | 0.60 | 0.85 1.00
#   test rows: group 1 at 0.20 and at 0.50 (on the cut), group 0 at 0.70 and 0.90
hand <- data.frame(
  x     = c(0.30, 0.10, 0.85, 0.00, 0.55, 0.20, 0.35, 0.80, 0.50, 0.15, 1.00, 0.70, 0.40, 0.60, 0.90),
  g     = c(0L,   1L,   1L,   0L,   0L,   1L,   1L,   0L,   1L,   0L,   1L,   0L,   0L,   1L,   0L),
  train = c(1L,   1L,   1L,   1L,   1L,   0L,   1L,   1L,   0L,   1L,   1L,   0L,   1L,   1L,   0L)
)
hand_X <- matrix(hand$x, ncol = 1)
hand_props <- c(0.25, 0.5, 0.75)

fit_hand <- function(..., X = hand_X) {
  args <- utils::modifyList(list(n_trees = 1L, max_resol = 1L, split_props = hand_props,
                                 train_flags = hand$train), list(...))
  do.call(run_fit, c(list(X, hand$g), args))
}

test_that("a one-cut tree on the small fixture matches the values worked out by hand", {
  lr <- 0.7
  # Subsample without rows 0.80 (group 0) and 0.10 (group 1), given unsorted.
  subsample <- matrix(c(12L, 3L, 0L, 9L, 6L, 13L, 2L, 10L, 4L), ncol = 1)
  cases <- list(
    # Weighted criterion, L + R = sqrt(FL/6 * GL/5) + sqrt(FR/6 * GR/5):
    #   cut 0.25: 0.258 + 0.730 = 0.989, cut 0.5: 0.516 + 0.447 = 0.964,
    #   cut 0.75: 0.707 + 0.258 = 0.965. With min_node_size 2 only the 0.5 cut
    #   is admissible anyway: its right side holds exactly 2 group-0 rows.
    #   Leaves: left S0 = 4, S1 = 2; right S0 = 2, S1 = 3; subsample sizes 6 and 5.
    list(args = list(min_node_size = 2), beta = c(((4 / 6) / (2 / 5))^lr, ((2 / 6) / (3 / 5))^lr),
         weighted = TRUE),
    # Subsample holds 5 group-0 rows in bins (2, 2, 1, 0) and 4 group-1 rows in
    # (0, 1, 1, 2). With min_node_size 1 the cuts at 0.25 (no group-1 row left)
    # and 0.75 (no group-0 row right, criterion 0.707) are inadmissible, so the
    # 0.5 cut (0.447 + 0.387) wins. Leaves: left S0 = 4, S1 = 1; right S0 = 1,
    # S1 = 3, scaled by the subsample's sizes 5 and 4, while renormalisation
    # still runs over all training rows.
    list(args = list(min_node_size = 1, subsample_indices = subsample),
         beta = c(((4 / 5) / (1 / 4))^lr, ((1 / 5) / (3 / 4))^lr), weighted = TRUE),
    # Least squares: residuals 1/5 (group 1) and -1/6 (group 0); a side with a
    # group-0 and b group-1 rows contributes (11/30)^2 / 11 * ab / (a + b):
    #   cut 0.25: 2/3 + 2 = 2.667, cut 0.5: 4/3 + 6/5 = 2.533, cut 0.75: 15/8 + 2/3 = 2.542,
    # so the same cut and the same leaf multipliers as the first case, and no
    # renormalisation.
    list(args = list(min_node_size = 1, l2_loss = TRUE),
         beta = c(((4 / 6) / (2 / 5))^lr, ((2 / 6) / (3 / 5))^lr), weighted = FALSE)
  )
  left <- hand$x < 0.5  # the row at 0.50 sits on the cut and goes right
  for (case in cases) {
    fit <- do.call(fit_hand, c(case$args, list(learning_rate = lr)))
    f <- sqrt(case$beta)
    # training sums after the update: group 0 has 4 rows left, 2 right;
    # group 1 has 2 rows left, 3 right
    s <- if (case$weighted) sqrt(((4 / f[1] + 2 / f[2]) / 6) / ((2 * f[1] + 3 * f[2]) / 5)) else 1
    w <- ifelse(left, f[1], f[2]) * s
    # test rows: both group-0 rows are right, group-1 rows one on each side
    loss <- 1 / (f[2] * s) + (f[1] + f[2]) * s / 2

    expect_identical(fit$n_nodes, 3L)
    expect_identical(fit$tree_list[[1]]$d, c(0L, -1L, -1L))
    expect_identical(fit$tree_list[[1]]$l, c(0.5, -1, -1))
    expect_equal(fit$tree_list[[1]]$beta, c(-1, case$beta))
    expect_equal(fit$balance_weight_boosting_data, matrix(w, ncol = 1))
    expect_equal(fit$c, s)
    expect_equal(fit$loss_curve, matrix(loss, 1, 1))
    if (case$weighted) expect_gt(abs(fit$c - 1), 1e-5) else expect_identical(fit$c, 1)
  }
})

test_that("ties, acceptance, node size and depth limits decide where trees stop", {
  # Ties: group 0 at 0.1 0.2 | 0.3 | 0.6 |, group 1 at | 0.4 | 0.7 | 0.8 0.9.
  # The cuts at 0.25 and at 0.75 both score sqrt(1/2) + 0 on both (identical)
  # coordinates; the smallest split index, then the smallest coordinate, wins.
  # Left leaf: group 0 only, beta 1; right leaf: (2/4) / (4/4) = 0.5.
  x <- c(0.1, 0.2, 0.3, 0.6, 0.4, 0.7, 0.8, 0.9)
  g <- rep(0:1, each = 4)
  tie <- run_fit(cbind(x, x), g, n_trees = 1L, max_resol = 1L, min_node_size = 0,
                 split_props = hand_props)
  expect_identical(tie$tree_list[[1]], list(d = c(0L, -1L, -1L), l = c(0.25, -1, -1), beta = c(-1, 1, 0.5)))

  # Both groups split 1:1 by the only cut: criterion 0.5 + 0.5 = 1, not below
  # the root's loss of 1, so no cut.
  even <- run_fit(matrix(c(0.1, 0.6, 0.2, 0.7), ncol = 1), c(0L, 0L, 1L, 1L), n_trees = 1L,
                  max_resol = 1L, min_node_size = 0, split_props = 0.5)
  expect_identical(even$tree_list[[1]], list(d = -1L, l = -1, beta = 1))

  # min_node_size 3: no cut leaves 3 group-0 rows on each side
  expect_identical(fit_hand(min_node_size = 3)$n_nodes, 1L)

  # A node is examined only when it holds more than min_node_size rows; with no
  # split proportions an examined node fails, so the failure shows which nodes
  # were examined (the root holds 11 training rows).
  expect_identical(fit_hand(min_node_size = 11, split_props = numeric(0))$n_nodes, 1L)
  expect_error(fit_hand(min_node_size = 10.5, split_props = numeric(0)),
               "index_min(): object has no elements", fixed = TRUE)
  expect_identical(fit_hand(max_resol = 0L, min_node_size = 0, split_props = numeric(0))$n_nodes, 1L)

  # max_resol 0: single leaves whose multiplier is 1 when the groups are balanced
  flat <- fit_hand(max_resol = 0L, n_trees = 3L)
  expect_identical(flat$n_nodes, c(1L, 1L, 1L))
  for (record in flat$tree_list) expect_identical(record$d, -1L)
  expect_equal(flat$balance_weight_boosting_data, matrix(1, nrow(hand_X), 1))
})

test_that("coordinates are binned only where a node is examined", {
  reference <- fit_hand(min_node_size = 2)
  with_x <- function(row, value, ...) {
    X <- hand_X
    X[row, 1] <- value
    fit_hand(min_node_size = 2, ..., X = X)
  }
  # Row 4 (0.00) and row 11 (1.00) are training rows. Bins are 0.25 wide: -0.2
  # truncates to bin 0 and 1.2 to bin 4, which is folded into the last bin, so
  # both fit exactly like the originals; one bin width or more outside fails.
  expect_identical(with_x(4, -0.2), reference)
  expect_identical(with_x(11, 1.2), reference)
  for (bad in list(c(4, -0.3), c(4, -0.5), c(11, 1.3), c(11, 1.5), c(4, NaN), c(4, NA), c(11, Inf))) {
    expect_error(with_x(bad[1], bad[2]), "Mat::operator(): index out of bounds", fixed = TRUE)
  }
  # Nothing is binned when no node is examined, or for a test row; a NaN
  # coordinate descends to the right, like row 12 at 0.70.
  expect_type(with_x(11, 1.5, max_resol = 0L), "list")
  nan_test_row <- with_x(15, NaN)
  expect_identical(nan_test_row$tree_list, reference$tree_list)
  expect_identical(nan_test_row$balance_weight_boosting_data[15], reference$balance_weight_boosting_data[12])
})

# Simulated data with held-out rows and one subsample column per tree, each
# drawn from both groups' training rows.
simulated_with_subsamples <- function(n, p, n_trees, seed, per_group) {
  s <- simulate_groups(n, p, seed = seed)
  train <- as.integer(seq_len(n) %% 4 != 0)
  rows0 <- which(train == 1 & s$g == 0) - 1L
  rows1 <- which(train == 1 & s$g == 1) - 1L
  old <- .Random.seed
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  subsamples <- vapply(seq_len(n_trees), function(t) {
    sample(c(sample(rows0, per_group), sample(rows1, per_group)))
  }, integer(2 * per_group))
  c(s, list(train = train, subsamples = subsamples))
}

test_that("each weighted iteration renormalises the groups' means against each other", {
  s <- simulated_with_subsamples(120, 2, 5, seed = 21, per_group = 20)
  fit_k <- function(k) {
    run_fit(s$X, s$g, n_trees = k, train_flags = s$train, learning_rate = 0.6,
            subsample_indices = s$subsamples[, seq_len(k), drop = FALSE])
  }
  fit4 <- fit_k(4L)
  fit5 <- fit_k(5L)
  # the first four iterations do not depend on the fifth
  expect_identical(fit5$tree_list[1:4], fit4$tree_list)
  expect_identical(fit5$loss_curve[1:4], fit4$loss_curve[, 1])

  g0_train <- s$g == 0 & s$train == 1
  g1_train <- s$g == 1 & s$train == 1
  for (fit in list(fit4, fit5)) {
    w <- fit$balance_weight_boosting_data[, 1]
    expect_equal(mean(1 / w[g0_train]), mean(w[g1_train]), tolerance = 1e-12)
    # loss over the test rows: group-0 weights are the reciprocals
    expect_equal(fit$loss_curve[length(fit$n_nodes)],
                 mean(1 / w[s$g == 0 & s$train == 0]) + mean(w[s$g == 1 & s$train == 0]),
                 tolerance = 1e-12)
  }

  # The fifth step by hand: every row, test rows too, takes its leaf factor in
  # the fifth tree, then one factor s over all training rows rescales both
  # groups, and c collects it.
  w4 <- fit4$balance_weight_boosting_data[, 1]
  raw <- w4 * evaluate_boosting(fit5$tree_list[5], s$X)[, 1]
  step <- sqrt(mean(1 / raw[g0_train]) / mean(raw[g1_train]))
  expect_gt(abs(step - 1), 1e-6)
  expect_equal(fit5$c, fit4$c * step, tolerance = 1e-12)
  expect_equal(fit5$balance_weight_boosting_data[, 1], raw * step, tolerance = 1e-12)

  # no held-out rows: every loss is 0; group-0 test rows only: the loss is their mean alone
  expect_identical(run_fit(s$X, s$g, n_trees = 3L)$loss_curve, matrix(0, 3, 1))
  only_g0_test <- as.integer(!(s$g == 0 & seq_along(s$g) %% 5 == 0))
  fit <- run_fit(s$X, s$g, n_trees = 2L, train_flags = only_g0_test)
  w <- fit$balance_weight_boosting_data[, 1]
  expect_equal(fit$loss_curve[2], mean(1 / w[only_g0_test == 0]), tolerance = 1e-12)
})

test_that("least squares moves weights only through leaf factors and keeps c at 1", {
  s <- simulated_with_subsamples(150, 3, 6, seed = 22, per_group = 25)
  fit <- run_fit(s$X, s$g, n_trees = 6L, max_resol = 4L, l2_loss = TRUE, train_flags = s$train,
                 subsample_indices = s$subsamples)
  expect_identical(fit$c, 1)
  expect_gt(sum(fit$n_nodes), 6)
  expect_equal(evaluate_boosting(fit$tree_list, s$X), fit$balance_weight_boosting_data, tolerance = 1e-12)
})

test_that("fits are deterministic and do not depend on the order within a subsample column", {
  s <- simulated_with_subsamples(80, 3, 4, seed = 23, per_group = 15)
  X_before <- s$X
  shuffled <- run_fit(s$X, s$g, n_trees = 4L, train_flags = s$train, subsample_indices = s$subsamples)
  sorted <- run_fit(s$X, s$g, n_trees = 4L, train_flags = s$train,
                    subsample_indices = apply(s$subsamples, 2, sort))
  expect_gt(sum(shuffled$n_nodes), 4)
  expect_identical(shuffled, sorted)
  expect_identical(run_fit(s$X, s$g, n_trees = 4L, train_flags = s$train, subsample_indices = s$subsamples,
                           ignored_scalar = NaN), shuffled)
  # the data matrix is read in place and must come back untouched
  expect_identical(s$X, X_before)
})

test_that("zero trees leave every result empty or at its starting value", {
  fit <- fit_hand(n_trees = 0L)
  expect_identical(fit$loss_curve, matrix(numeric(0), 0, 1))
  expect_identical(fit$n_nodes, integer(0))
  expect_identical(fit$tree_list, list())
  expect_identical(fit$balance_weight_boosting_data, matrix(1, nrow(hand_X), 1))
  expect_identical(fit$c, 1)

  # the progress line is printed once, and only when no backfitting follows
  expect_identical(capture.output(fit <- fit_hand(n_trees = 0L, quiet = FALSE)), "boosting in progress...")
  expect_identical(capture.output(fit <- fit_hand(n_trees = 2L, quiet = FALSE)), "boosting in progress...")
  set.seed(3)
  sampler_output <- capture.output(
    fit <- fit_hand(n_trees = 1L, max_resol = 0L, size_backfitting = 1L, quiet = FALSE))
  expect_false(any(grepl("boosting in progress", sampler_output, fixed = TRUE)))
})
