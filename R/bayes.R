# The Bayesian method: the sampler grows and reshapes the trees, and each kept
# draw of the chain gives one set of multipliers, hence one set of estimand
# weights. Chains run as futures, so the user's future::plan() decides where,
# and future.seed gives every chain its own reproducible stream.

#' Sampler settings for `method = "bayes"`
#'
#' The settings of the backfitting sampler that [kelvo()] runs when
#' `method = "bayes"`: how many draws each chain keeps, and the priors of the
#' tree model.
#'
#' Every tree starts as one leaf. A sweep visits the trees in turn; for each it
#' proposes one move (grow a leaf into two, prune two leaves back into one, or
#' change the cut of a node whose children are leaves), accepts it by
#' Metropolis-Hastings, and redraws the tree's leaf factors. A leaf factor
#' multiplies the treated weights of its rows and divides the control weights,
#' and has an inverse-Gaussian prior with mean 1 and shape
#' `n_trees * lambda_scale`, so that the prior variance of a row's log
#' multiplier is about `1 / lambda_scale` whatever the number of trees. A node
#' at depth \eqn{d} is cut with prior probability
#' \eqn{\alpha (1 + d)^{-\beta}}, the usual prior that keeps trees shallow.
#' The rate of the weight likelihood, `omega`, has a gamma prior with shape
#' `omega_a` and rate `omega_b`.
#'
#' How the defaults were chosen: by the simulation of `bench/defaults.R`
#' (`Rscript bench/defaults.R bayes`: three designs from mild to poor
#' overlap, n = 1000, the ATT). The prior settings are the usual ones of
#' tree-ensemble samplers: `prior_alpha = 0.95` and `prior_beta = 2` keep
#' trees shallow, and the prior variance of each row's log multiplier is
#' about 1.
#' * Exact balance mattered most. Without it, the RMSE of the effect was
#'   2 to 3 times larger.
#' * Within that study, 20 or 100 trees, `lambda_scale` 0.25 or 4 and longer
#'   chains changed the RMSE by no more than the noise.
#' * Convergence set the chain length. The effective sample size of the
#'   weights mixes slowest. With one sweep per draw its R-hat reached 1.13
#'   in the poor-overlap design; with four it reached 1.06. A `lambda_scale`
#'   of 0.25 mixed worst (1.63), and 100 trees mixed best (1.01) at twice
#'   the time.
#' * So the R-hat warning can show with the defaults when overlap is poor.
#'   Longer chains or more trees then help.
#'
#' `bench/coverage.R` reports the coverage of the effect's interval with
#' these defaults.
#'
#' @param draws Number of draws each chain keeps (default 250).
#' @param burnin Number of draws each chain discards first (default 250).
#' @param thin Number of sweeps per draw (default 4).
#' @param prob_moves Probabilities of proposing a grow, a prune and a change
#'   move (default `c(0.25, 0.25, 0.5)`); positive, scaled to sum to one.
#' @param lambda_scale Prior precision of a row's log multiplier (default 1);
#'   larger values shrink the weights towards equal weights.
#' @param omega_a,omega_b Shape and rate of the gamma prior of `omega`
#'   (default 1 and 1).
#' @param prior_alpha,prior_beta The tree prior: a node at depth \eqn{d} is
#'   cut with probability `prior_alpha * (1 + d)^-prior_beta` (defaults 0.95
#'   and 2).
#' @return A list of class "kelvo_sampler" holding the checked settings.
#' @seealso [kelvo()]
#' @examples
#' sampler_control(draws = 500, burnin = 500)
#' @export
sampler_control <- function(draws = 250L, burnin = 250L, thin = 4L,
                            prob_moves = c(0.25, 0.25, 0.5), lambda_scale = 1,
                            omega_a = 1, omega_b = 1, prior_alpha = 0.95, prior_beta = 2) {
  if (!is.numeric(prob_moves) || length(prob_moves) != 3L || !all(is.finite(prob_moves)) ||
      !all(prob_moves > 0)) {
    stop("`prob_moves` must be three finite positive numbers (grow, prune, change)",
         call. = FALSE)
  }
  check_sampler_arguments(lambda_scale, omega_a, omega_b, prior_alpha, prior_beta)
  structure(list(
    draws = check_count(draws, "draws", minimum = 1L),
    burnin = check_count(burnin, "burnin", minimum = 0L),
    thin = check_count(thin, "thin", minimum = 1L),
    prob_moves = as.double(prob_moves) / sum(prob_moves),
    lambda_scale = as.double(lambda_scale), omega_a = as.double(omega_a),
    omega_b = as.double(omega_b), prior_alpha = as.double(prior_alpha),
    prior_beta = as.double(prior_beta)
  ), class = "kelvo_sampler")
}

check_sampler_control <- function(sampler) {
  if (!inherits(sampler, "kelvo_sampler")) {
    stop("`sampler` must come from sampler_control()", call. = FALSE)
  }
  sampler
}

# Runs the chains as futures and pools their draws. Returns the multipliers
# and the estimand weights (rows x draws), each draw's weight model, the chain
# of each draw, omega and the forests (for predict).
fit_posterior <- function(scaled, design, group, estimand, settings, sampler, chains) {
  verbose <- settings$verbose
  runs <- seeded_lapply(
    chains, run_chain, scaled = scaled, design = design, group = group,
    estimand = estimand, settings = settings, sampler = sampler,
    quiet = !(verbose && chains == 1L), announce = verbose && chains > 1L
  )
  report_unreachable_balance(runs)
  chain <- rep(seq_len(chains), each = sampler$draws)
  list(
    multiplier = do.call(cbind, lapply(runs, `[[`, "multiplier")),
    weights = do.call(cbind, lapply(runs, `[[`, "weights")),
    summaries = do.call(rbind, lapply(runs, `[[`, "summaries")),
    models = do.call(c, lapply(runs, `[[`, "models")),
    forests = do.call(c, lapply(runs, `[[`, "forests")),
    scale = unlist(lapply(runs, function(run) rep(run$scale, sampler$draws))),
    omega = unlist(lapply(runs, `[[`, "omega")),
    chain = chain
  )
}

# One chain: the fit routine with the sampler, then every kept draw's
# multipliers and weight model, all computed where the chain ran.
run_chain <- function(k, scaled, design, group, estimand, settings, sampler, quiet, announce) {
  started <- proc.time()[["elapsed"]]
  core <- native_run_adaboost(
    scaled, group, settings$n_trees, 0L, settings$learning_rate, settings$split_props,
    rep(1L, nrow(scaled)), settings$min_node_size, 0, settings$loss == "squared",
    sampler$burnin, sampler$draws, sampler$thin, sampler$prob_moves, sampler$lambda_scale,
    sampler$omega_a, sampler$omega_b, sampler$prior_alpha, sampler$prior_beta, TRUE, quiet,
    matrix(0L, 0L, 0L)
  )
  forests <- core$forest_list
  scale <- core$c[[1L]]
  # Multipliers from the recorded forests, not the sampler's running products,
  # so that predict() on the fit's rows gives the fit's weights bit for bit.
  multiplier <- forest_multipliers(forests, scaled, scale)
  unreachable <- 0L
  models <- vector("list", ncol(multiplier))
  frame <- calibration_frame(design)
  previous <- NULL
  for (s in seq_along(models)) {
    m <- multiplier[, s]
    model <- weight_model(m, group, estimand)
    if (settings$exact_balance) {
      w <- estimand_weights(model, m, group)
      model$calibration <- previous <- learn_calibration_counted(
        estimand, design, group, w, frame = frame, start = previous,
        on_unreachable = function() unreachable <<- unreachable + 1L)
    }
    models[[s]] <- model
  }
  if (announce) {
    message(sprintf("chain %d: %d draws in %.1f s", k, ncol(multiplier),
                    proc.time()[["elapsed"]] - started))
  }
  # Each draw's weights too, here where the chain ran rather than after all
  # chains have come back.
  weights <- draw_weights(models, multiplier, group, design)
  list(multiplier = multiplier, models = models, forests = forests, scale = scale,
       weights = weights, summaries = weight_summaries(weights, group, estimand),
       omega = core$omega_store[, 1L], unreachable = unreachable)
}

# Multipliers of the rows of `scaled` under each forest, on the fit's scale.
forest_multipliers <- function(forests, scaled, scale) {
  native_evaluate_posterior(forests, scaled)$balance_store * scale
}

report_unreachable_balance <- function(runs) {
  unreachable <- sum(vapply(runs, `[[`, 1L, "unreachable"))
  if (unreachable > 0L) {
    warning(sprintf(paste0("exact balance was out of reach for a group in %d draws: the target ",
                           "means lie outside what reweighting it can give; those draws keep ",
                           "their tree weights for that group"), unreachable), call. = FALSE)
  }
}

# FUN(1), ..., FUN(n) as futures on the user's plan, each with its own
# random stream (L'Ecuyer-CMRG seeds derived from one draw of the caller's
# generator), so that results reproduce under set.seed() whatever the plan.
# The caller's generator, kind included, is left as that one draw leaves it:
# futures run in this session would otherwise leave their own kind behind.
# `chunk_size` NULL sends one chunk of tasks per worker, for many small tasks.
seeded_lapply <- function(n, FUN, ..., chunk_size = 1L) {
  start <- sample.int(.Machine$integer.max, 1L)
  restore <- save_random_state()
  on.exit(restore())
  RNGkind("L'Ecuyer-CMRG")
  set.seed(start)
  seeds <- vector("list", n)
  seed <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(n)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  future.apply::future_lapply(seq_len(n), FUN, ..., future.seed = seeds,
                              future.chunk.size = chunk_size)
}

# A function that puts R's generator back as it is now.
save_random_state <- function() {
  kinds <- RNGkind()
  saved <- get(".Random.seed", envir = globalenv())
  function() {
    RNGkind(kinds[[1L]], kinds[[2L]], kinds[[3L]])
    assign(".Random.seed", saved, envir = globalenv())
  }
}

# Estimand weights of every draw (rows x draws) for rows with multipliers `M`,
# groups `group` and design `design`.
draw_weights <- function(models, M, group, design) {
  out <- M
  for (s in seq_len(ncol(M))) out[, s] <- estimand_weights(models[[s]], M[, s], group, design)
  out
}

# Each row's mean over the draws (columns), summed draw by draw in order so
# that the fit and predict() agree to the last bit.
mean_over_draws <- function(W) {
  total <- numeric(nrow(W))
  for (s in seq_len(ncol(W))) total <- total + W[, s]
  total / ncol(W)
}

# Estimand weights of every draw at the fit's rows.
posterior_weights <- function(fit) {
  design <- design_matrix(fit$design, fit$covs)
  draw_weights(fit$draws$models, fit$draws$multiplier, fit$group, design)
}
