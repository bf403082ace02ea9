# The sampler's prior parameters: the ranges in which every term the sampler
# computes from them is a finite number, checked by the fit routine once the
# data set-up has passed, and the edges of those ranges that stay accepted.

d_prior <- simulate_groups(40, 2, seed = 31)

# A short sampler run on d_prior with `overrides` applied.
prior_fit <- function(overrides = list(), seed = 1) {
  args <- utils::modifyList(
    list(X = d_prior$X, group_labels = d_prior$g, n_trees = 3L, max_resol = 0L,
         size_burnin = 5L, size_backfitting = 10L, prob_moves = c(0.6, 0.2, 0.2)),
    overrides
  )
  set.seed(seed)
  do.call(run_fit, args)
}

prior_msg <- list(
  lambda_scale = "lambda_scale must be a finite positive number",
  omega_a = "omega_a must be a finite positive number",
  omega_b = "omega_b must be a finite positive number",
  prior_alpha = "prior_alpha must be a number strictly between 0 and 1",
  prior_beta = "prior_beta must be a finite nonnegative number"
)

# Each case: the argument, its bad value. Every argument meets 0, a negative
# value, NaN, NA and both infinities; the prior's own boundaries come on top.
bad_values <- list(
  lambda_scale = list(0, -1, -1e-300, NaN, NA_real_, Inf, -Inf),
  omega_a = list(0, -1, NaN, NA_real_, Inf, -Inf),
  omega_b = list(0, -1, NaN, NA_real_, Inf, -Inf),
  # at or above 1 the root's term is infinite or the log of a negative number;
  # 0 gives log 0; below 0 the quotient is negative
  prior_alpha = list(0, 1, 1 + 1e-15, 1.5, -0.5, NaN, NA_real_, Inf, -Inf),
  # below 0, (d + 1)^prior_beta falls under prior_alpha at some depth
  prior_beta = list(-1e-300, -1, NaN, NA_real_, Inf, -Inf)
)
rejected <- unlist(lapply(names(bad_values), function(name) {
  lapply(bad_values[[name]], function(value) list(name = name, value = value))
}), recursive = FALSE)

# The R-level check with the fit defaults and `overrides` applied.
check_r <- function(overrides = list()) {
  args <- utils::modifyList(fit_defaults[c("lambda_scale", "omega_a", "omega_b", "prior_alpha",
                                           "prior_beta")], overrides)
  do.call(KELVO:::check_sampler_arguments, args)
}

test_that("each prior parameter outside its range is rejected by both layers", {
  for (case in rejected) {
    label <- paste(case$name, "=", format(case$value))
    overrides <- stats::setNames(list(case$value), case$name)
    e <- tryCatch({
      prior_fit(overrides)
      NULL
    }, error = function(e) e)
    expect_s3_class(e, "error")
    if (is.null(e)) next
    expect_identical(conditionMessage(e), prior_msg[[case$name]], label = label)
    expect_identical(class(e)[1], "Rcpp::exception", label = label)
    # the R layer states the same range in the same words, with the value given
    r_message <- sprintf("`%s`%s, not %s", case$name, sub("^\\S+", "", prior_msg[[case$name]]),
                         format(case$value))
    expect_error(check_r(overrides), r_message, fixed = TRUE, label = paste("R layer:", label))
  }
})

test_that("the R layer names the value it was given and checks in argument order", {
  expect_error(check_r(list(lambda_scale = -1)),
               "`lambda_scale` must be a finite positive number, not -1", fixed = TRUE)
  expect_error(check_r(list(prior_alpha = 1.5)),
               "`prior_alpha` must be a number strictly between 0 and 1, not 1.5", fixed = TRUE)
  # what the core would refuse to convert, or convert without a number
  expect_error(check_r(list(omega_a = "1")), "`omega_a` must be a finite positive number, not \"1\"",
               fixed = TRUE)
  expect_error(check_r(list(omega_b = c(1, 2))), "`omega_b` must be a finite positive number, not a numeric of length 2",
               fixed = TRUE)
  expect_error(check_r(list(prior_beta = TRUE)), "`prior_beta` must be a finite nonnegative number, not TRUE",
               fixed = TRUE)
  expect_error(KELVO:::check_sampler_arguments(NULL, 1, 1, 0.5, 1),
               "`lambda_scale` must be a finite positive number, not NULL", fixed = TRUE)
  expect_error(check_r(list(omega_b = 0, prior_alpha = 2)), "`omega_b`", fixed = TRUE)
  # the call is not part of the message
  e <- tryCatch(check_r(list(lambda_scale = 0)), error = function(e) e)
  expect_null(conditionCall(e))
  expect_identical(withVisible(check_r())$visible, FALSE)
  expect_true(check_r(list(lambda_scale = 2L)))
})

test_that("the prior checks come after every earlier check, in argument order", {
  first_error <- function(overrides) {
    tryCatch({
      prior_fit(overrides)
      "no error"
    }, error = conditionMessage)
  }
  # the driver's own checks and the data set-up's keep their precedence
  expect_identical(first_error(list(lambda_scale = -1, thin = 0L)), "thin must be a positive integer")
  expect_identical(first_error(list(lambda_scale = -1, max_resol = 2L)),
                   "BART requires max_resol = 0 so every initial tree is unsplit")
  expect_identical(first_error(list(lambda_scale = -1, group_labels = rep(1L, 40))),
                   "group_labels must contain both groups")
  expect_identical(first_error(list(prior_beta = -1, train_flags = rep(2L, 40))),
                   "train_flags must hold one 0 or 1 per data row")
  expect_identical(first_error(list(omega_b = 0, n_trees = 2L,
                                    subsample_indices = matrix(0:3, ncol = 1))),
                   "subsample_indices must have one column per tree")
  # they are tried before the boosting stage runs
  expect_identical(first_error(list(omega_a = 0, split_props = numeric(0))), prior_msg$omega_a)
  # among themselves, in argument order
  expect_identical(first_error(list(lambda_scale = NaN, omega_a = 0, omega_b = 0, prior_alpha = 2,
                                    prior_beta = -1)), prior_msg$lambda_scale)
  expect_identical(first_error(list(omega_a = 0, omega_b = 0, prior_alpha = 2)), prior_msg$omega_a)
  expect_identical(first_error(list(omega_b = 0, prior_alpha = 2, prior_beta = -1)), prior_msg$omega_b)
  expect_identical(first_error(list(prior_alpha = 2, prior_beta = -1)), prior_msg$prior_alpha)
  # without the sampler, none of them is looked at
  expect_length(prior_fit(list(size_backfitting = 0L, lambda_scale = NaN, omega_a = -1,
                               omega_b = Inf, prior_alpha = 2, prior_beta = -1)), 5L)
})

test_that("the edges of the prior ranges give finite results", {
  edges <- list(
    list(lambda_scale = 1e-4), list(lambda_scale = 1e250),
    list(omega_a = 5e-324), list(omega_a = 1e100),
    list(omega_b = 5e-324), list(omega_b = 1e300),
    # a tiny prior_alpha or a huge prior_beta makes growing past the root a
    # probability below the smallest double; the term then rounds to -Inf and
    # the move is rejected, as that probability says
    list(prior_alpha = 5e-324), list(prior_alpha = 1 - 2^-53),
    list(prior_beta = 0), list(prior_beta = 1e300)
  )
  for (edge in edges) {
    expect_true(check_r(edge))
    for (seed in 1:2) {
      fit <- prior_fit(edge, seed = seed)
      values <- c(fit$balance_weight_boosting_data, fit$c, fit$balance_weight_BART_data,
                  fit$omega_store, fit$lambda_store,
                  unlist(lapply(unlist(fit$forest_list, recursive = FALSE), `[[`, "beta")))
      expect_true(all(is.finite(values)),
                  label = paste(names(edge), format(edge[[1]]), "seed", seed))
    }
  }
})

test_that("a fit whose weights leave the finite range is refused, not returned", {
  boosting_msg <- paste("learning_rate gives boosting weights that are not finite numbers;",
                        "use a smaller positive learning_rate")
  sampler_msg <- paste("the sampler's draws are not finite numbers; lambda_scale, omega_a or",
                       "omega_b is too extreme for these data")
  grown <- list(max_resol = 3L, size_backfitting = 0L)
  cases <- list(
    # boosting factors are (group-0 share / group-1 share)^learning_rate
    list(c(grown, learning_rate = NaN), boosting_msg),
    list(c(grown, learning_rate = Inf), boosting_msg),
    list(c(grown, learning_rate = -Inf), boosting_msg),
    list(c(grown, learning_rate = 1e10, l2_loss = TRUE), boosting_msg),
    list(c(grown, learning_rate = -1e10), boosting_msg),
    # inside their ranges, but the inverse-Gaussian and gamma draws overflow
    list(list(lambda_scale = 1e-300), sampler_msg),
    list(list(lambda_scale = 1e307), sampler_msg),
    list(list(omega_a = 1e300), sampler_msg)
  )
  for (case in cases) {
    for (seed in 1:2) {
      expect_error(prior_fit(case[[1]], seed = seed), case[[2]], fixed = TRUE,
                   label = paste(names(case[[1]]), format(case[[1]]), collapse = ", "))
    }
  }
  # a learning rate that no leaf uses leaves every factor 1 and stays accepted
  expect_identical(prior_fit(list(learning_rate = NaN, size_backfitting = 0L)),
                   prior_fit(list(learning_rate = 1, size_backfitting = 0L)))
})
