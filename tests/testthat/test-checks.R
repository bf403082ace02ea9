# What the fit routine rejects before it grows anything: argument conversion,
# the driver's sampler checks, the data set-up checks, and the order in which
# they are tried when several arguments are bad at once.

# Eight rows on the unit square; groups alternate, so zero-based rows 0, 2, 4, 6
# are group 0 and rows 1, 3, 5, 7 are group 1.
X8 <- cbind(seq(0.05, 0.95, length.out = 8), rev(seq(0.1, 0.8, by = 0.1)))
g8 <- rep(c(0L, 1L), 4)

# run_fit on the fixture with `overrides` applied; a NULL override is kept as NULL.
fit8 <- function(overrides = list()) {
  args <- list(X = X8, group_labels = g8)
  for (name in names(overrides)) args[name] <- list(overrides[[name]])
  do.call(run_fit, args)
}

fit_error <- function(overrides) {
  tryCatch({
    fit8(overrides)
    NULL
  }, error = function(e) e)
}

msg <- list(
  thin = "thin must be a positive integer",
  burnin = "size_burnin must be a nonnegative integer",
  backfitting = "size_backfitting must be a nonnegative integer",
  probs = "prob_moves must contain three finite positive probabilities summing to one",
  resol = "BART requires max_resol = 0 so every initial tree is unsplit",
  label_length = "group_labels must have one value per data row",
  both_groups = "group_labels must contain both groups",
  only_01 = "group_labels must contain only 0 and 1",
  bounds = "Mat::operator(): index out of bounds",
  columns = "subsample_indices must have one column per tree",
  index = "subsample_indices must index training observations",
  repeats = "subsample_indices must not repeat an observation within a tree",
  sub_groups = "each subsample must contain both groups",
  flags = "train_flags must hold one 0 or 1 per data row",
  n_trees = "n_trees must be a nonnegative integer",
  train_groups = "training rows must contain both groups",
  not_matrix = "Not a matrix.",
  no_elements = "index_min(): object has no elements"
)
valid_probs <- c(0.4, 0.4, 0.2)
sub1 <- function(...) matrix(as.integer(c(...)), ncol = 1)  # one subsample column

# Each case: overrides, the exact message, and the first class of the condition.
# Message checks of the module are Rcpp exceptions; failed conversions carry
# Rcpp's own exception types; the matrix library's errors their std types.
cases <- list(
  # driver checks, tried first and in this order
  list("thin 0", list(thin = 0L), msg$thin, "Rcpp::exception"),
  list("thin NA", list(thin = NA), msg$thin, "Rcpp::exception"),
  list("thin -3", list(thin = -3L), msg$thin, "Rcpp::exception"),
  list("thin 0.9 truncates to 0", list(thin = 0.9), msg$thin, "Rcpp::exception"),
  list("burn-in -1 without backfitting", list(size_burnin = -1L), msg$burnin, "Rcpp::exception"),
  list("burn-in NA", list(size_burnin = NA_integer_), msg$burnin, "Rcpp::exception"),
  list("backfitting -1", list(size_backfitting = -1L), msg$backfitting, "Rcpp::exception"),
  list("backfitting NA", list(size_backfitting = NA_integer_), msg$backfitting, "Rcpp::exception"),
  list("zero move probability", list(size_backfitting = 1L, max_resol = 0L, prob_moves = c(0.5, 0.5, 0)),
       msg$probs, "Rcpp::exception"),
  list("negative move probability, sum one", list(size_backfitting = 1L, max_resol = 0L,
       prob_moves = c(-0.5, 0.75, 0.75)), msg$probs, "Rcpp::exception"),
  list("infinite move probability", list(size_backfitting = 1L, max_resol = 0L,
       prob_moves = c(Inf, 0.5, 0.5)), msg$probs, "Rcpp::exception"),
  list("two move probabilities", list(size_backfitting = 1L, max_resol = 0L, prob_moves = c(0.5, 0.5)),
       msg$probs, "Rcpp::exception"),
  list("max_resol 1 with backfitting", list(size_backfitting = 1L, max_resol = 1L, prob_moves = valid_probs),
       msg$resol, "Rcpp::exception"),
  list("max_resol -1 with backfitting", list(size_backfitting = 1L, max_resol = -1L, prob_moves = valid_probs),
       msg$resol, "Rcpp::exception"),
  # precedence among the driver checks and over the set-up
  list("thin before bad labels", list(thin = 0L, group_labels = rep(2L, 8)), msg$thin, "Rcpp::exception"),
  list("burn-in before backfitting", list(size_burnin = -1L, size_backfitting = -1L), msg$burnin,
       "Rcpp::exception"),
  list("probabilities before max_resol", list(size_backfitting = 1L, max_resol = 3L, prob_moves = c(0.5, NaN, 0.5)),
       msg$probs, "Rcpp::exception"),
  list("max_resol before bad labels", list(size_backfitting = 1L, max_resol = 1L, prob_moves = valid_probs,
       group_labels = g8[-1]), msg$resol, "Rcpp::exception"),

  # data set-up checks, in their order
  list("labels one short", list(group_labels = g8[-1]), msg$label_length, "Rcpp::exception"),
  list("labels short and invalid", list(group_labels = c(5L, 5L)), msg$label_length, "Rcpp::exception"),
  list("no rows", list(X = matrix(0, 0, 2), group_labels = integer(0), train_flags = integer(0)),
       msg$both_groups, "Rcpp::exception"),
  list("labels 0, 1, 2, 5", list(X = X8[1:4, ], group_labels = c(0L, 1L, 2L, 5L)), msg$only_01,
       "Rcpp::exception"),
  list("label -1", list(group_labels = c(g8[-8], -1L)), msg$only_01, "Rcpp::exception"),
  list("labels 1 and one 2: invalid label reported first", list(group_labels = c(rep(1L, 7), 2L)),
       msg$only_01, "Rcpp::exception"),
  list("labels all 1", list(group_labels = rep(1L, 8)), msg$both_groups, "Rcpp::exception"),
  list("labels all 0", list(group_labels = rep(0L, 8)), msg$both_groups, "Rcpp::exception"),
  list("flags shorter than the data", list(train_flags = rep(1L, 7)), msg$bounds, "std::out_of_range"),
  list("short flags before bad subsamples", list(train_flags = rep(1L, 7), n_trees = 1L,
       subsample_indices = sub1(0, 0)), msg$bounds, "std::out_of_range"),
  list("two columns for three trees", list(n_trees = 3L, subsample_indices = cbind(sub1(0, 1), sub1(2, 3))),
       msg$columns, "Rcpp::exception"),
  list("column count before bad entries", list(n_trees = 2L, subsample_indices = sub1(-1, 1)),
       msg$columns, "Rcpp::exception"),
  list("(4, 2, 4) repeats after sorting", list(n_trees = 1L, subsample_indices = sub1(4, 2, 4)),
       msg$repeats, "Rcpp::exception"),
  list("(7, -1, 7): -1 sorts first", list(n_trees = 1L, subsample_indices = sub1(7, -1, 7)),
       msg$index, "Rcpp::exception"),
  list("row n_obs", list(n_trees = 1L, subsample_indices = sub1(0, 1, 8)), msg$index, "Rcpp::exception"),
  list("a test row", list(n_trees = 1L, train_flags = c(1L, 1L, 1L, 0L, 1L, 1L, 1L, 1L),
       subsample_indices = sub1(0, 3, 5)), msg$index, "Rcpp::exception"),
  list("one group only", list(n_trees = 1L, subsample_indices = sub1(1, 3, 5)), msg$sub_groups,
       "Rcpp::exception"),
  list("repeat in column 1 before bad index in column 2", list(n_trees = 2L,
       subsample_indices = cbind(sub1(0, 1, 1), sub1(-1, 2, 3))), msg$repeats, "Rcpp::exception"),
  list("one-group column 1 before bad index in column 2", list(n_trees = 2L,
       subsample_indices = cbind(sub1(1, 3, 5), sub1(-1, 2, 3))), msg$sub_groups, "Rcpp::exception"),

  # inputs the stages cannot handle, rejected after all of the above
  list("flags longer than the data", list(train_flags = rep(1L, 9)), msg$flags, "Rcpp::exception"),
  list("a flag of 2", list(train_flags = c(1L, 2L, rep(1L, 6))), msg$flags, "Rcpp::exception"),
  list("a flag NA", list(train_flags = c(rep(1L, 7), NA)), msg$flags, "Rcpp::exception"),
  list("subsample checks before the flag check", list(train_flags = c(1L, 1L, 2L, rep(1L, 5)), n_trees = 1L,
       subsample_indices = sub1(0, 1, 2)), msg$index, "Rcpp::exception"),
  list("column count before the flag check", list(train_flags = rep(1L, 9), n_trees = 2L,
       subsample_indices = sub1(0, 1)), msg$columns, "Rcpp::exception"),
  list("n_trees -1", list(n_trees = -1L), msg$n_trees, "Rcpp::exception"),
  list("n_trees NA", list(n_trees = NA_integer_), msg$n_trees, "Rcpp::exception"),
  list("training rows all group 1", list(train_flags = g8), msg$train_groups, "Rcpp::exception"),
  list("training rows all group 0", list(train_flags = 1L - g8), msg$train_groups, "Rcpp::exception"),

  # conversions, from the last argument to the first, before any check
  list("X a plain vector", list(X = X8[, 1]), msg$not_matrix, "Rcpp::not_a_matrix"),
  list("X a data frame", list(X = as.data.frame(X8)), msg$not_matrix, "Rcpp::not_a_matrix"),
  list("n_trees of length 2", list(n_trees = c(1, 2)), "Expecting a single value: [extent=2].",
       "Rcpp::not_compatible"),
  list("n_trees NULL", list(n_trees = NULL), "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
  list("n_trees a string", list(n_trees = "a"),
       "Not compatible with requested type: [type=character; target=integer].", "Rcpp::not_compatible"),
  list("split_props NULL", list(split_props = NULL),
       "Not compatible with requested type: [type=NULL; target=double].", "Rcpp::not_compatible"),
  list("X and subsample_indices both non-matrices", list(X = X8[, 1], subsample_indices = NULL),
       msg$not_matrix, "Rcpp::not_a_matrix"),
  # the two failures differ here, so this shows which argument is converted first
  list("character subsample matrix before non-matrix X", list(X = X8[, 1], subsample_indices = matrix("a")),
       "Not compatible with requested type: [type=character; target=integer].", "Rcpp::not_compatible"),
  list("quiet before X", list(X = as.data.frame(X8), quiet = "yes"),
       "Not compatible with requested type: [type=character; target=logical].", "Rcpp::not_compatible"),
  list("conversion before the thin check", list(thin = 0L, n_trees = "a"),
       "Not compatible with requested type: [type=character; target=integer].", "Rcpp::not_compatible"),

  # failures of the boosting stage itself
  list("no split proportions", list(split_props = numeric(0)), msg$no_elements, "std::logic_error")
)

test_that("every rejected fit fails with its exact message and condition class", {
  for (case in cases) {
    e <- fit_error(case[[2]])
    expect_s3_class(e, "error")
    if (is.null(e)) next
    expect_identical(conditionMessage(e), case[[3]], label = case[[1]])
    expect_identical(class(e)[1], case[[4]], label = paste("class:", case[[1]]))
  }
})

test_that("arguments the checks must let through are accepted", {
  accepted <- list(
    # without backfitting, the sampler's arguments are not looked at
    list(size_backfitting = 0L, prob_moves = c(0, 0, 0), max_resol = 5L),
    list(size_backfitting = 0L, prob_moves = numeric(0), max_resol = -1L, size_burnin = 0L),
    list(size_backfitting = 1L, max_resol = 0L, prob_moves = c(1, 1, 1) / 3),
    list(ignored_scalar = NaN)
  )
  for (overrides in accepted) expect_type(fit8(overrides), "list")

  # any subsample matrix without elements means "use every training row"
  reference <- fit8(list(n_trees = 3L))
  for (empty in list(matrix(0L, 0, 3), matrix(0L, 4, 0), matrix(0L, 0, 0))) {
    expect_identical(fit8(list(n_trees = 3L, subsample_indices = empty)), reference)
  }
})

test_that("scalars are coerced as R coerces them", {
  # quiet NA or 0.5 reads as true; FALSE prints the progress line
  for (quiet in list(NA, 0.5, 1L)) expect_silent(fit8(list(quiet = quiet)))
  expect_output(fit8(list(quiet = FALSE)), "boosting in progress...", fixed = TRUE)

  # thin 2.9 truncates to 2: the same chain as thin 2, another than thin 3
  sampler_fit <- function(thin) {
    set.seed(11)
    fit8(list(n_trees = 2L, max_resol = 0L, size_backfitting = 2L, thin = thin))
  }
  expect_identical(sampler_fit(2.9), sampler_fit(2L))
  expect_false(identical(sampler_fit(3L), sampler_fit(2L)))

  # an integer data matrix is converted to doubles and fits like one
  Xi <- matrix(c(0L, 1L, 1L, 0L, 0L, 1L, 1L, 1L, 0L, 0L, 1L, 0L), ncol = 2)
  gi <- c(0L, 1L, 0L, 1L, 0L, 1L)
  expect_identical(run_fit(Xi, gi, split_props = c(0.25, 0.5, 0.75)),
                   run_fit(Xi + 0, gi, split_props = c(0.25, 0.5, 0.75)))
})

test_that("a failed fit hands R's random-number state back as it left it", {
  # a boosting-stage failure draws nothing: the state is unchanged
  set.seed(5)
  before <- .Random.seed
  expect_error(fit8(list(split_props = numeric(0))), msg$no_elements, fixed = TRUE)
  expect_identical(.Random.seed, before)
  expect_error(fit8(list(thin = 0L)), msg$thin, fixed = TRUE)
  expect_identical(.Random.seed, before)

  # a sampler failure after draws: with no coordinates, the first GROW picks a
  # coordinate from none and fails after two uniforms (move type, leaf index)
  no_coordinates <- list(X = matrix(0, 8, 0), n_trees = 1L, max_resol = 0L, size_backfitting = 1L,
                         prob_moves = c(0.98, 0.01, 0.01))
  set.seed(5)
  expect_error(fit8(no_coordinates),
               "randi(): incorrect distribution parameters; a must be less than b", fixed = TRUE)
  after_failure <- .Random.seed
  set.seed(5)
  stopifnot(stats::runif(1) < 0.98)  # seed 5 does choose GROW
  stats::runif(1)
  expect_identical(after_failure, .Random.seed)
})

test_that("after any failed call the next one works as in a fresh session", {
  # A sampler fit under a fixed seed, and an evaluation, taken before any failure.
  sampler_fit <- function() {
    set.seed(21)
    fit8(list(n_trees = 2L, max_resol = 0L, size_backfitting = 3L))
  }
  reference <- sampler_fit()
  points <- matrix(c(0.2, 0.7, 0.9, 0.1), 2, 2)
  reference_weights <- evaluate_posterior(reference$forest_list, points)

  # Failures of every routine: its checks, its conversions, a malformed record,
  # the rotation's size check, and the sampler part-way through its draws.
  failing <- list(
    function() fit8(list(thin = 0L)),
    function() fit8(list(n_trees = "a")),
    function() fit8(list(X = matrix(0, 8, 0), n_trees = 1L, max_resol = 0L, size_backfitting = 1L,
                          prob_moves = c(0.98, 0.01, 0.01))),
    function() evaluate_boosting(list(list(d = c(5L, -1L, -1L), l = c(0.5, -1, -1), beta = c(-1, 1, 1))),
                                 points),
    function() evaluate_posterior(list(list(list(d = 0L, l = 0.5, beta = 1))), points),
    function() .Call(KELVO:::`_KELVO_rotation_matrix`, -1L)
  )
  for (i in seq_along(failing)) {
    set.seed(3)
    expect_error(suppressWarnings(failing[[i]]()))
    # Only the sampler draws before it fails; evaluations never draw.
    if (i %in% 4:6) {
      after <- .Random.seed
      set.seed(3)
      expect_identical(after, .Random.seed, label = paste("failure", i))
    }
    expect_identical(sampler_fit(), reference, label = paste("fit after failure", i))
    expect_identical(evaluate_posterior(reference$forest_list, points), reference_weights,
                     label = paste("evaluation after failure", i))
  }
})
