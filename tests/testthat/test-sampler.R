# The backfitting sampler: draw-for-draw agreement with the plain-R replay in
# helper-replay.R, reproducibility, the result list, thinning, progress output,
# the sampler's argument checks and a longer run.

# A fit that goes straight into the sampler: max_resol 0 leaves every boosting
# tree a single leaf.
sampler_fit <- function(d, ...) {
  run_fit(d$X, d$g, max_resol = 0L, ...)
}

# Everything written to R's standard output, byte for byte (trailing newline
# included, which capture.output() would hide).
exact_output <- function(expr) {
  path <- tempfile()
  con <- file(path, "w")
  sink(con)
  tryCatch(force(expr), finally = {
    sink()
    close(con)
  })
  if (file.size(path) == 0) return("")
  readChar(path, file.size(path), useBytes = TRUE)
}

test_that("the sampler draws exactly what the replay draws, in the same order", {
  cases <- list(
    list(seed = 1, n = 10, n_trees = 3L, prob_moves = c(0.5, 0.25, 0.25), burnin = 3L, thin = 2L),
    list(seed = 2, n = 10, n_trees = 2L, prob_moves = c(0.3, 0.4, 0.3), burnin = 3L, thin = 2L),
    list(seed = 3, n = 12, n_trees = 3L, prob_moves = c(0.4, 0.2, 0.4), burnin = 3L, thin = 2L),
    list(seed = 4, n = 8, n_trees = 3L, prob_moves = c(0.5, 0.25, 0.25), burnin = 0L, thin = 1L),
    list(seed = 5, n = 10, n_trees = 2L, prob_moves = c(1, 1, 1) / 3, burnin = 1L, thin = 3L,
         lambda_scale = 0.5, omega_a = 3, omega_b = 2),
    # test rows still take part in every sweep and in omega's rate
    list(seed = 6, n = 12, n_trees = 3L, prob_moves = c(0.4, 0.3, 0.3), burnin = 2L, thin = 2L,
         train_flags = rep(c(1L, 1L, 0L), 4)),
    # prior_alpha near the smallest double: the tree prior term outweighs the
    # rest, so GROW always rejects
    list(seed = 7, n = 10, n_trees = 3L, prob_moves = c(0.5, 0.25, 0.25), burnin = 2L, thin = 2L,
         prior_alpha = 1e-300, prior_beta = 0)
  )
  accepted <- c(GROW = 0L, PRUNE = 0L, CHANGE = 0L)
  for (case in cases) {
    args <- utils::modifyList(
      list(lambda_scale = 1, omega_a = 2, omega_b = 1, prior_alpha = 0.95, prior_beta = 2,
           train_flags = NULL),
      case
    )
    d <- simulate_groups(case$n, 2, seed = 100 + case$seed)
    set.seed(case$seed)
    fit <- sampler_fit(
      d, n_trees = case$n_trees, size_burnin = case$burnin, size_backfitting = 5L,
      thin = case$thin, prob_moves = case$prob_moves, lambda_scale = args$lambda_scale,
      omega_a = args$omega_a, omega_b = args$omega_b, prior_alpha = args$prior_alpha,
      prior_beta = args$prior_beta, train_flags = args$train_flags
    )
    set.seed(case$seed)
    replay <- replay_sampler(
      d$X, d$g, fit, case$burnin, 5L, case$thin, case$prob_moves, args$lambda_scale,
      args$omega_a, args$omega_b, args$prior_alpha, args$prior_beta
    )
    label <- paste("seed", case$seed)
    expect_equal(fit$balance_weight_BART_data, replay$balance_weight_BART_data,
                 tolerance = 1e-12, label = label)
    expect_equal(fit$omega_store[, 1], replay$omega_store, tolerance = 1e-12, label = label)
    expect_equal(fit$forest_list, replay$forest_list, tolerance = 1e-12, label = label)
    # tree shapes and split coordinates must agree exactly, not just closely
    expect_identical(
      lapply(fit$forest_list, lapply, `[[`, "d"),
      lapply(replay$forest_list, lapply, `[[`, "d"),
      label = label
    )
    # a kept draw is stored after the last of its thin sweeps, burn-in sweeps first
    expect_identical(replay$store_sweeps, case$thin * (case$burnin + 1:5), label = label)
    if (args$prior_alpha < 1e-100) {
      expect_identical(replay$accepted[["GROW"]], 0L)
      expect_true(all(vapply(unlist(fit$forest_list, recursive = FALSE),
                             function(r) length(r$d), 0L) == 1L))
    }
    accepted <- accepted + replay$accepted
  }
  # the agreement above covers every kind of accepted move
  expect_true(all(accepted > 0), label = paste(names(accepted), accepted, collapse = ", "))
})

test_that("a fit is reproducible under R's seed and changes with it", {
  d <- simulate_groups(30, 2, seed = 11)
  fit_seeded <- function(seed) {
    set.seed(seed)
    sampler_fit(d, n_trees = 4L, size_burnin = 2L, size_backfitting = 4L, thin = 2L)
  }
  first <- fit_seeded(42)
  expect_identical(fit_seeded(42), first)
  other <- fit_seeded(43)
  expect_false(any(other$omega_store == first$omega_store))
  expect_false(identical(other$balance_weight_BART_data, first$balance_weight_BART_data))
  # the boosting stage draws nothing, so its part does not depend on the seed
  expect_identical(other[1:5], first[1:5])
})

test_that("the result list has nine elements whose draws agree with the stored forests", {
  d <- simulate_groups(40, 3, seed = 12)
  n_trees <- 4L
  size_backfitting <- 6L
  set.seed(5)
  fit <- sampler_fit(d, n_trees = n_trees, size_burnin = 5L, size_backfitting = size_backfitting,
                     thin = 1L, lambda_scale = 0.75, prob_moves = c(0.5, 0.25, 0.25))
  expect_identical(names(fit), c("balance_weight_boosting_data", "n_nodes", "loss_curve",
                                 "tree_list", "c", "balance_weight_BART_data", "omega_store",
                                 "lambda_store", "forest_list"))
  # The sampler leaves the boosting results as a boosting-only fit gives them.
  boosting_only <- sampler_fit(d, n_trees = n_trees, size_backfitting = 0L)
  expect_identical(fit[1:5], boosting_only)
  expect_identical(fit$n_nodes, rep(1L, n_trees))

  expect_true(is.double(fit$balance_weight_BART_data))
  expect_identical(dim(fit$balance_weight_BART_data), c(40L, size_backfitting))
  expect_identical(dim(fit$omega_store), c(size_backfitting, 1L))
  expect_true(all(is.finite(fit$omega_store) & fit$omega_store > 0))
  # lambda = n_trees * lambda_scale = 3, never redrawn
  expect_identical(fit$lambda_store, matrix(3, size_backfitting, 1))

  expect_length(fit$forest_list, size_backfitting)
  expect_null(names(fit$forest_list))
  for (draw in fit$forest_list) {
    expect_length(draw, n_trees)
    for (record in draw) {
      expect_identical(names(record), c("d", "l", "beta"))
      expect_type(record$d, "integer")
      expect_length(record$beta, length(record$d))
    }
  }
  # the stored forests reproduce the stored weights once the boosting scale c is applied
  expect_equal(evaluate_posterior(fit$forest_list, d$X) * fit$c,
               fit$balance_weight_BART_data, tolerance = 1e-12)
})

test_that("store_forest = FALSE leaves forest_list empty and changes nothing else", {
  d <- simulate_groups(25, 2, seed = 13)
  fit_stored <- function(store) {
    set.seed(8)
    sampler_fit(d, n_trees = 3L, size_burnin = 2L, size_backfitting = 4L, thin = 2L,
                store_forest = store)
  }
  with_forests <- fit_stored(TRUE)
  without <- fit_stored(FALSE)
  expect_identical(without$forest_list, list())
  expect_identical(without[-9], with_forests[-9])
})

test_that("burn-in and thinning both count sweeps of one and the same chain", {
  d <- simulate_groups(25, 2, seed = 14)
  fit_thinned <- function(size_burnin, size_backfitting, thin) {
    set.seed(21)
    sampler_fit(d, n_trees = 3L, size_burnin = size_burnin,
                size_backfitting = size_backfitting, thin = thin,
                prob_moves = c(0.5, 0.25, 0.25))
  }
  every_sweep <- fit_thinned(0L, 6L, 1L)
  # thin 2 after one burn-in draw: sweeps 1-2 are burn-in, draws are stored after sweeps 4 and 6
  thinned <- fit_thinned(1L, 2L, 2L)
  expect_identical(dim(thinned$balance_weight_BART_data), c(25L, 2L))
  expect_length(thinned$forest_list, 2L)
  expect_identical(thinned$balance_weight_BART_data, every_sweep$balance_weight_BART_data[, c(4, 6)])
  expect_identical(thinned$omega_store, every_sweep$omega_store[c(4, 6), , drop = FALSE])
  expect_identical(thinned$forest_list, every_sweep$forest_list[c(4, 6)])
  # three burn-in draws of one sweep each end where one draw of three sweeps ends
  expect_identical(fit_thinned(0L, 1L, 3L), fit_thinned(2L, 1L, 1L))
})

test_that("progress output is the exact frame with fifty stars, and quiet prints nothing", {
  d <- simulate_groups(10, 2, seed = 15)
  expected <- paste0("backfitting in progress...\n",
                     "0%|", strrep("-", 50), "|100%\n",
                     "   ", strrep("*", 50), "  \n")
  for (size_backfitting in c(1L, 3L, 100L)) {
    out <- exact_output(sampler_fit(d, n_trees = 1L, size_backfitting = size_backfitting,
                                    quiet = FALSE))
    expect_identical(out, expected, label = paste("size_backfitting", size_backfitting))
  }
  expect_identical(exact_output(sampler_fit(d, n_trees = 2L, size_backfitting = 3L, quiet = TRUE)), "")
})

test_that("the sampler's arguments are checked before anything runs", {
  d <- simulate_groups(10, 2, seed = 16)
  probability_message <- "prob_moves must contain three finite positive probabilities summing to one"
  resolution_message <- "BART requires max_resol = 0 so every initial tree is unsplit"
  cases <- list(
    list(prob_moves = c(0.5, 0.5, 0), max_resol = 0L, message = probability_message),
    list(prob_moves = c(0.4, 0.4, 0.4), max_resol = 0L, message = probability_message),
    list(prob_moves = c(0.5, NaN, 0.5), max_resol = 0L, message = probability_message),
    list(prob_moves = c(0.25, 0.25, 0.25, 0.25), max_resol = 0L, message = probability_message),
    list(prob_moves = c(0.5, 0.5, 0), max_resol = 2L, message = probability_message),
    list(prob_moves = c(1, 1, 1) / 3, max_resol = 1L, message = resolution_message),
    list(prob_moves = c(1, 1, 1) / 3, max_resol = -1L, message = resolution_message),
    list(prob_moves = c(1, 1, 1) / 3, max_resol = 0L, message = NA)
  )
  for (case in cases) {
    fit_case <- function() {
      run_fit(d$X, d$g, n_trees = 2L, max_resol = case$max_resol, size_backfitting = 2L,
              prob_moves = case$prob_moves)
    }
    if (is.na(case$message)) {
      expect_length(fit_case(), 9L)
    } else {
      expect_error(fit_case(), case$message, fixed = TRUE)
    }
  }
})

test_that("a longer run growing deep trees keeps every weight finite and positive", {
  d <- simulate_groups(300, 3, seed = 17)
  set.seed(99)
  fit <- sampler_fit(d, n_trees = 20L, size_backfitting = 200L,
                     prob_moves = c(0.6, 0.2, 0.2), store_forest = TRUE)
  weights <- fit$balance_weight_BART_data
  expect_identical(dim(weights), c(300L, 200L))
  expect_true(all(is.finite(weights) & weights > 0))
  expect_true(all(is.finite(fit$omega_store) & fit$omega_store > 0))
  last_draw <- fit$forest_list[[200]]
  expect_gt(max(vapply(last_draw, function(r) length(r$d), 0L)), 1L)
  expect_equal(evaluate_posterior(fit$forest_list[c(1, 200)], d$X) * fit$c,
               weights[, c(1, 200)], tolerance = 1e-10)
})

test_that("store_draw_weights = FALSE returns the draws' weights with no columns and all else as is", {
  cases <- list(
    list(seed = 1, n = 30, n_trees = 3L, burnin = 2L, draws = 4L, thin = 2L, store_forest = TRUE),
    list(seed = 2, n = 25, n_trees = 2L, burnin = 0L, draws = 1L, thin = 1L, store_forest = TRUE),
    list(seed = 3, n = 40, n_trees = 4L, burnin = 3L, draws = 6L, thin = 3L, store_forest = FALSE),
    # no sampler: nothing changes, and there is no matrix to leave out
    list(seed = 4, n = 30, n_trees = 3L, burnin = 0L, draws = 0L, thin = 1L, store_forest = TRUE)
  )
  for (case in cases) {
    d <- simulate_groups(case$n, 2, seed = 200 + case$seed)
    # the fit and the generator's state after it
    fit_with <- function(...) {
      set.seed(case$seed)
      fit <- sampler_fit(d, n_trees = case$n_trees, size_burnin = case$burnin,
                         size_backfitting = case$draws, thin = case$thin,
                         prob_moves = c(0.5, 0.25, 0.25), store_forest = case$store_forest, ...)
      list(fit = fit, seed = get(".Random.seed", envir = globalenv()))
    }
    label <- paste("seed", case$seed)
    default <- fit_with()
    expect_identical(fit_with(store_draw_weights = NULL), default, label = label)
    expect_identical(fit_with(store_draw_weights = TRUE), default, label = label)
    off <- fit_with(store_draw_weights = FALSE)
    expect_identical(off$seed, default$seed, label = label)
    expect_identical(names(off$fit), names(default$fit), label = label)
    if (case$draws == 0L) {
      expect_identical(off$fit, default$fit, label = label)
      next
    }
    draw_weights <- "balance_weight_BART_data"
    expect_identical(off$fit[names(off$fit) != draw_weights],
                     default$fit[names(default$fit) != draw_weights], label = label)
    expect_identical(off$fit[[draw_weights]], matrix(0, case$n, 0L), label = label)
    expect_identical(dim(default$fit[[draw_weights]]), c(as.integer(case$n), case$draws),
                     label = label)
  }
  # native_sample() passes the switch on
  s <- simulate_groups(30, 2, seed = 205)
  sampled <- withr_seed(1, KELVO:::native_sample(s$X, s$g, n_trees = 2L, burnin = 1L, draws = 3L,
                                                 store_draw_weights = FALSE))
  expect_identical(dim(sampled$balance_weight_BART_data), c(30L, 0L))
})

test_that("without the stored draws a draw that is not finite is refused as before", {
  d <- simulate_groups(40, 2, seed = 31)
  sampler_msg <- paste("the sampler's draws are not finite numbers; lambda_scale, omega_a or",
                       "omega_b is too extreme for these data")
  # the message and the generator's state when the fit stops
  stopped <- function(..., size_burnin = 5L, size_backfitting = 10L, seed = 1) {
    set.seed(seed)
    message <- tryCatch({
      sampler_fit(d, n_trees = 3L, size_burnin = size_burnin, size_backfitting = size_backfitting,
                  prob_moves = c(0.6, 0.2, 0.2), ...)
      "no error"
    }, error = conditionMessage)
    list(message = message, seed = get(".Random.seed", envir = globalenv()))
  }
  extremes <- list(list(lambda_scale = 1e-300), list(lambda_scale = 1e307), list(omega_a = 1e300),
                   # the last draw's weights overflow while omega stays finite: without
                   # the forests, only the check of each draw's weights refuses this
                   list(lambda_scale = 1e-100, size_burnin = 2L, size_backfitting = 1L, seed = 15))
  for (extreme in extremes) {
    for (store_forest in c(TRUE, FALSE)) {
      label <- paste(names(extreme), vapply(extreme, format, ""), collapse = ", ")
      label <- paste(label, "store_forest", store_forest)
      args <- c(extreme, list(store_forest = store_forest))
      off <- do.call(stopped, c(args, list(store_draw_weights = FALSE)))
      expect_identical(off$message, sampler_msg, label = label)
      expect_identical(off, do.call(stopped, args), label = label)
    }
  }
})

test_that("a store_draw_weights other than NULL, TRUE or FALSE is an R error", {
  d <- simulate_groups(20, 2, seed = 32)
  bad <- list(NA, c(TRUE, FALSE), logical(0), 1, 0L, "TRUE", list(TRUE), NA_integer_,
              factor("TRUE"), sum)
  for (value in bad) {
    expect_error(sampler_fit(d, n_trees = 2L, size_backfitting = 2L, store_draw_weights = value),
                 "store_draw_weights must be NULL, TRUE or FALSE", fixed = TRUE,
                 label = paste(deparse(value), collapse = ""))
  }
  # the fit without the sampler checks it all the same
  expect_error(run_fit(d$X, d$g, store_draw_weights = NA),
               "store_draw_weights must be NULL, TRUE or FALSE", fixed = TRUE)
})
